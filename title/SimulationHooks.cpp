/*
 * Rescales two guest routines that otherwise advance by a fixed amount per frame. The particle
 * update is done here in full, without calling the routine it replaces. The trail routine still
 * runs, and its result is then pulled back towards a snapshot taken before the call. Telemetry
 * gets the trail's chain twice, before the routine and after the blend.
 */
#include "title/SimulationHooks.h"

#include <cmath>
#include <cstring>

#include "app/services/SampleClock.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/FrameStep.h"
#include "title/GuestAccess.h"
#include "title/Telemetry.h"

namespace title {
namespace {

constexpr uint32_t kTrailRoutine = 0x124090;
constexpr uint16_t kEndOfChain = 0xFFFF;
constexpr uint32_t kNodeSize = 96;
constexpr uint32_t kBlendedOffsets[6] = {16, 20, 24, 32, 36, 40};

float ParticleFloat(uint32_t address) {
  const uint32_t word = ReadParticleWord(address);
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

float CurrentFactor() { return RealTimeFactor(ReadF32(kLastFrameSeconds)); }

struct SavedNode {
  uint16_t index;
  float values[6];
};

}  // namespace

uint32_t ReadParticleWord(uint32_t address) {
  if (address == kAudioSampleCounter) return audio::SampleClock();
  return kernel::ReadU32(address);
}

void ParticleUpdateHook(X86Context& ctx, uint8_t*) {
  const uint32_t object = ctx.ecx;
  // Popped before the null check, so the early return also leaves the guest stack balanced.
  ctx.esp += 4;
  if (object == 0) return;
  const float s = CurrentFactor();

  // Guest counts and bases: all address arithmetic wraps at 32 bits.
  const uint32_t firstCount = ReadParticleWord(object);
  const uint32_t firstBase = ReadParticleWord(object + 16);
  if (firstCount != 0 && firstBase != 0) {
    for (uint32_t k = 0; k < firstCount; ++k) {
      const uint32_t record = firstBase + 12 + 24 * k;
      const float value = ParticleFloat(record);
      if (value > 0.0f) WriteF32(record, value + ParticleFloat(record + 4) * s);
    }
  }

  const uint32_t secondCount = ReadParticleWord(object + 4);
  const uint32_t secondBase = ReadParticleWord(object + 20);
  if (secondCount == 0 || secondBase == 0) return;
  const float limit = ParticleFloat(kParticleValueLimit);
  for (uint32_t k = 0; k < secondCount; ++k) {
    const uint32_t record = secondBase + 32 * k;
    float life = ParticleFloat(record + 24);
    // Negated so that a NaN life is skipped along with one at or below 0.
    if (!(life > 0.0f)) continue;
    life += ParticleFloat(record + 28) * s;
    const float velocity = ParticleFloat(record + 16);
    const float value = std::fmin(limit, ParticleFloat(record + 12) + velocity * s);
    float decay = ParticleFloat(record + 20);
    // A per-frame multiplier is raised to the factor, not scaled by it: decay 0.81 with s 0.5
    // gives 0.9, and two such steps give 0.81 again. The new value above uses the velocity from
    // before this decay.
    if (decay > 0.0f && decay < 1.0f) decay = std::pow(decay, s);
    WriteF32(record + 24, life);
    WriteF32(record + 12, value);
    WriteF32(record + 16, velocity * decay);
  }
}

void TrailInterpolateHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t object = ctx.ecx;
  if (object == 0) {
    ctx.eax = 0;
    // Returns in the routine's place: 4 bytes of return address plus five 4-byte arguments, the
    // last at esp+20.
    ctx.esp += 24;
    return;
  }
  const uint16_t first = kernel::ReadU16(ctx.esp + 4);
  if (first == kEndOfChain) {
    CallReplaced(ctx, mem, kTrailRoutine);
    return;
  }
  float argument = 0.0f;
  kernel::TryRead(ctx.esp + 20, argument);
  const float effective = ReadF32(kEffectiveStep);
  const float dt = (effective > 0.0001f && effective < 0.05f) ? effective : argument;
  const float f = dt * 30.0f;
  // 1/60 s gives a blend of 0.5; 0.04 s gives 1.2, which is out of range and becomes 1, the
  // routine's full change.
  const float blend = (f > 0.0f && f <= 1.0f) ? f : 1.0f;

  SavedNode saved[kMaxBlendedNodes];
  uint32_t count = 0;
  const uint32_t nodes = kernel::ReadU32(object + 12);
  if (nodes != 0 && blend < 0.999f) {
    uint16_t index = first;
    // The walk ends at the end mark, on coming back to the first node, or when the array is full;
    // nodes beyond that keep the full change.
    while (count < kMaxBlendedNodes) {
      const uint32_t node = nodes + kNodeSize * index;
      SavedNode& entry = saved[count++];
      entry.index = index;
      for (int i = 0; i < 6; ++i) entry.values[i] = ReadF32(node + kBlendedOffsets[i]);
      index = kernel::ReadU16(node + 62);
      if (index == kEndOfChain || index == first) break;
    }
  }

  if (TelemetryEnabled()) TelemetryFieldBeforeRow(object, first, dt);
  CallReplaced(ctx, mem, kTrailRoutine);
  // A frame shorter than 1/30 s applies only its share of the routine's
  // 1/30-s change.
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t node = nodes + kNodeSize * saved[n].index;
    for (int i = 0; i < 6; ++i) {
      const float old = saved[n].values[i];
      // With old 10, a routine result of 14 and blend 0.5, the node ends at 12.
      WriteF32(node + kBlendedOffsets[i], old + (ReadF32(node + kBlendedOffsets[i]) - old) * blend);
    }
  }
  if (TelemetryEnabled()) TelemetryFieldAfterRow(object, first, dt);
}

namespace {
const guest::HookInstaller kInstallers[] = {
    {23, "title::ParticleUpdateHook", &ParticleUpdateHook},
    {31, "title::TrailInterpolateHook", &TrailInterpolateHook},
};
}  // namespace

}  // namespace title
