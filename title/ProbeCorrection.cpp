/*
 * Wraps the title's movement routine so that the player's movement follows the ground downhill.
 * The original runs first on every call; only for the main record's own movement at one call site
 * does the hook go on to read velocity and ground normal, probe the ground below, and perhaps
 * write a downward velocity. The probe runs on a copy of the registers taken before the original
 * call, so the caller's registers stay as the original left them.
 */
#include "title/ProbeCorrection.h"

#include <cmath>

#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

constexpr uint32_t kMovementRoutine = 0xF41D0;
constexpr uint32_t kProbeRoutine = 0xF4A00;
// Adding the 0x30 offset of the position to this value wraps to address 0, so it has to be ruled
// out before the position is read.
constexpr uint32_t kNoFrame = 0xFFFFFFD0;

struct Vec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

Vec3 ReadVec3(uint32_t address) { return {ReadF32(address), ReadF32(address + 4), ReadF32(address + 8)}; }

void WritePoint(uint32_t address, float x, float y, float z) {
  WriteF32(address, x);
  WriteF32(address + 4, y);
  WriteF32(address + 8, z);
  WriteF32(address + 12, 0.0f);
}

// Casts the title's ray probe straight down through the player's position on
// a copy of the register file the hook received; the hit normal, when any.
bool ProbeGround(const X86Context& saved, uint8_t* mem, uint32_t world, const Vec3& position, Vec3& normal) {
  // The call frame is built by hand below the saved stack pointer, aligned to 16 bytes: return
  // address at d - 0x1F4, four arguments above it, then the result buffer, then the two end points
  // of the ray.
  X86Context probe = saved;
  const uint32_t d = saved.esp & ~15u;
  const uint32_t start = d - 0x40;
  const uint32_t end = d - 0x30;
  const uint32_t result = d - 0x1E0;
  WritePoint(start, position.x, position.y + 0.1f, position.z);
  // The ray runs from 0.1 above the position to 0.5 below it, so it is 0.6 long.
  WritePoint(end, position.x, position.y - 0.5f, position.z);
  kernel::WriteU32(d - 0x1F0, start);
  kernel::WriteU32(d - 0x1EC, end);
  kernel::WriteU32(d - 0x1E8, result);
  kernel::WriteU32(d - 0x1E4, 0);
  kernel::WriteU32(d - 0x1F4, kProbeReturn);
  probe.esp = d - 0x1F4;
  probe.ecx = world;
  CallReplaced(probe, mem, kProbeRoutine);
  if (kernel::ReadU32(result) == 0) return false;
  normal = ReadVec3(result + 192);
  return true;
}

}  // namespace

void ProbeCorrectionHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t record = kernel::ReadU32(kMainRecordPointer);
  uint32_t movement = 0;
  // Has to be decided before the original runs, while esp still points at the return address and
  // ecx still holds the object.
  if (kernel::ReadU32(ctx.esp) == kProbeCallSite && record != 0 && ctx.ecx == kernel::ReadU32(record + 0x32C4) &&
      kernel::ReadU8(record + 0x18) == 1) {
    movement = kernel::ReadU32(ctx.ecx);
  }
  const X86Context saved = ctx;
  CallReplaced(ctx, mem, kMovementRoutine);
  if (movement == 0) return;

  bool havePosition = false;
  Vec3 position;
  const uint32_t body = kernel::ReadU32(movement + 0x30);
  if (body != 0) {
    const uint32_t frame = kernel::ReadU32(body + 0x1C);
    if (frame != kNoFrame) {
      position = ReadVec3(frame + 0x30);
      havePosition = true;
    }
  }
  const Vec3 velocity = ReadVec3(movement + 0x10);
  const float walkable = ReadF32(movement + 0xA4);
  Vec3 normal = ReadVec3(record + 0x4170);

  const uint32_t world = kernel::ReadU32(kernel::ReadU32(kCollisionHolder) + 0x6C);
  Vec3 hit;
  if (havePosition && world != 0 && ProbeGround(saved, mem, world, position, hit)) {
    const bool walkableHit = walkable <= hit.y && hit.y < 0.999f;
    const bool downhill = hit.x * velocity.x + velocity.z * hit.z > 0.0f;
    // The probed normal replaces the recorded one only if it is clearly steeper, or if the
    // recorded ground is practically flat: 0.95 against 0.88 passes, 0.95 against 0.92 does not.
    const bool steeper = normal.y > hit.y + 0.05f || normal.y >= 0.999f;
    if (walkableHit && downhill && steeper) normal = hit;
  }

  WriteF32(movement + 0x5C, 0.15f);
  // Any vertical velocity already present is left alone. The negated comparisons also return when
  // a value is NaN.
  if (velocity.y != 0.0f || !(walkable > 0.0f) || !(walkable <= normal.y && normal.y < 1.0f)) return;
  const float d = normal.x * velocity.x + velocity.z * normal.z;
  if (!(d > 0.0f)) return;
  // Makes the velocity parallel to the slope, so that its dot product with the normal is 0. With
  // normal (0.6, 0.8, 0) and velocity x of 4, d is 2.4 and vy is -3.
  const float vy = -d / normal.y;
  if (std::isfinite(vy)) WriteF32(movement + 0x14, vy);
}

namespace {
const guest::HookInstaller kInstaller{26, "title::ProbeCorrectionHook", &ProbeCorrectionHook};
}  // namespace

}  // namespace title
