/*
 * Scales the title's simulation step by the length of the last frame. The begin hook records a
 * target step, the advance hook moves the current step toward it and writes the effective step to
 * guest memory, and the argument hooks read that value when they rewrite a stack argument. They
 * therefore use the step of the latest advance, or of a begin without spread. The ramp hooks keep
 * a clock of their own, in real seconds, in the same host record.
 */
#include "title/FrameStep.h"

#include <algorithm>
#include <cmath>

#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"
#include "title/Telemetry.h"

namespace title {
namespace {

// The arithmetic uses this host copy: the requested step and the increment are written to the
// guest but not read back here. The active flag is the exception, as the advance goes by the
// guest's value.
FrameStepState g_state;

constexpr uint32_t kIntegrateRoutine = 0x1245F0;
constexpr uint32_t kIntegrateReturn = 0x44EF0;
// At this t both halves of the curve give about 9.9733, so the output does not jump; changing one
// constant means recomputing the others. The slope goes from about 1.82 to 2.
constexpr float kRampJoin = 44.49296f;

// Finiteness is tested first because a NaN fails both comparisons of a clamp and would not be
// bounded. A 0.2 s stall counts as 0.05 s.
float ClampedFrameSeconds() {
  const float seconds = ReadF32(kLastFrameSeconds);
  if (!std::isfinite(seconds)) return kConsoleStep;
  return std::clamp(seconds, 0.0001f, 0.05f);
}

float Factor() { return ClampedFrameSeconds() * 30.0f; }

void ReplaceArgumentAtEsp4(const X86Context& ctx) {
  const uint32_t at = ctx.esp + 4;
  float argument = 0.0f;
  if (!kernel::TryRead(at, argument)) return;
  const float replaced = ReplaceStepArgument(argument, ReadF32(kEffectiveStep));
  if (replaced != argument) WriteF32(at, replaced);
}

}  // namespace

FrameStepState CurrentFrameStepState() { return g_state; }
void ResetFrameStepState() { g_state = FrameStepState{}; }

float RealTimeFactor(float lastFrameSeconds) {
  if (!std::isfinite(lastFrameSeconds)) return 1.0f;
  return std::clamp(lastFrameSeconds, 0.0001f, 0.05f) * 30.0f;
}

float RampCurveValue(float t) {
  if (t <= kRampJoin) return (std::pow(1.2f, t) - 1.0f) * 0.003f - 0.0006f * t;
  return (t - kRampJoin) * 2.0f + 9.973304f;
}

float ReplaceStepArgument(float argument, float effectiveStep) {
  // The minimum keeps a slow frame from lengthening the step: an effective step of 0.05 still
  // gives 1/30. A NaN effective step fails the comparison and leaves the argument alone.
  if (std::fabs(argument - kConsoleStep) <= 0.0002f && effectiveStep > 0.0001f)
    return std::min(kConsoleStep, effectiveStep);
  return argument;
}

void FrameStepBeginHook(X86Context& ctx, uint8_t*) {
  float step = 0.0f;
  kernel::TryRead(ctx.esp + 4, step);
  const uint32_t spread = kernel::ReadU32(ctx.esp + 8);
  const bool wasActive = g_state.active;
  const bool wasRequested = kernel::ReadU8(kStepActive) != 0;

  WriteF32(kRequestedStep, step);
  kernel::WriteU8(kStepActive, 1);
  g_state.target = step;
  g_state.active = true;

  if (spread != 0) {
    // A change spread over three frames continues from where a running
    // spread stands, else from the console step.
    if (!(wasActive && wasRequested)) g_state.current = kConsoleStep;
    // Going from 1/30 to 1/60 gives about -0.00556 per console frame. The effective step is left
    // to the next advance, while the branch below writes it at once.
    g_state.increment = (step - g_state.current) / 3.0f;
    WriteF32(kStepIncrement, g_state.increment);
  } else {
    g_state.current = step;
    g_state.increment = 0.0f;
    WriteF32(kStepIncrement, 0.0f);
    WriteF32(kEffectiveStep, Factor() * step);
  }
  ctx.esp += 4;
}

void FrameStepResetHook(X86Context& ctx, uint8_t*) {
  // The current and effective steps stay as they are; the next advance sees the cleared guest flag
  // and returns them to real time.
  g_state.active = false;
  g_state.increment = 0.0f;
  kernel::WriteU8(kStepActive, 0);
  WriteF32(kStepIncrement, 0.0f);
  ctx.esp += 4;
}

void FrameStepAdvanceHook(X86Context& ctx, uint8_t*) {
  const float r = Factor();
  if (kernel::ReadU8(kStepActive) != 0) {
    if (g_state.increment != 0.0f) {
      // Weighted by r, so the spread lasts three console frames of time: at 60 fps r is 0.5 and it
      // takes six calls, about 0.1 s.
      g_state.current += g_state.increment * r;
      // The sign of the increment tells which side of the target lies past it; snapping to the
      // target then removes the overshoot.
      const bool reached = (g_state.increment > 0.0f && g_state.current >= g_state.target) ||
                           (g_state.increment < 0.0f && g_state.current <= g_state.target);
      if (reached) {
        g_state.current = g_state.target;
        g_state.increment = 0.0f;
        WriteF32(kStepIncrement, 0.0f);
      }
    }
    WriteF32(kEffectiveStep, r * g_state.current);
  } else {
    g_state.active = false;
    g_state.increment = 0.0f;
    g_state.current = kConsoleStep;
    WriteF32(kStepIncrement, 0.0f);
    WriteF32(kEffectiveStep, r / 30.0f);
  }
  ctx.esp += 4;
}

void FixedStepArgHook(X86Context& ctx, uint8_t* mem) {
  ReplaceArgumentAtEsp4(ctx);
  CallReplaced(ctx, mem, 0x32950);
}

void FixedStepArgTailHook(X86Context& ctx, uint8_t* mem) {
  ReplaceArgumentAtEsp4(ctx);
  CallReplaced(ctx, mem, 0xEF7D0);
}

void IntegrateCallerHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t object = kernel::ReadU32(kIntegrateObject);
  if (object != 0) {
    float step = ReadF32(kEffectiveStep);
    step = std::isfinite(step) ? std::clamp(step, 0.0001f, kConsoleStep) : kConsoleStep;
    // The frame the title's own call would build: the step argument, then
    // the return address; the routine pops both.
    const uint32_t esp = ctx.esp;
    WriteF32(esp - 4, step);
    kernel::WriteU32(esp - 8, kIntegrateReturn);
    ctx.ecx = object;
    ctx.esp = esp - 8;
    CallReplaced(ctx, mem, kIntegrateRoutine);
  }
  ctx.esp += 4;
}

void RampStartHook(X86Context& ctx, uint8_t* mem) {
  g_state.rampTime = 0.0f;
  g_state.rampActive = true;
  CallReplaced(ctx, mem, 0x8F550);
}

void RampStopHook(X86Context& ctx, uint8_t* mem) {
  g_state.rampTime = 0.0f;
  g_state.rampActive = false;
  CallReplaced(ctx, mem, 0x8F700);
}

void RampCurveHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t object = ctx.ecx;
  // Without an object the replaced routine is skipped, so this branch pops in its place: the
  // return address and eight bytes of arguments.
  if (object == 0) {
    ctx.eax = 0;
    ctx.esp += 12;
    return;
  }
  if (kernel::ReadU8(object + 512) == 1) {
    g_state.rampTime = 0.0f;
    g_state.rampActive = true;
  }
  if (kernel::ReadU32(object + 532) != 0) {
    g_state.rampActive = false;
  } else {
    // Seconds are summed and then converted to console frames, so two frames at 60 fps advance t
    // by 1, as one does at 30 fps. The correction to offset 524 is then -0.005, a net 0.005 per
    // call.
    const float dt = ClampedFrameSeconds();
    g_state.rampTime += dt;
    const float t = g_state.rampTime * 30.0f;
    const float e = RampCurveValue(t);
    float w = ReadF32(object + 480);
    // A zero, tiny or negative w becomes 1 because it is the divisor below. With e = 5, w = 2 and
    // 4 at offset 484 the output is (10 - 4) / 2 = 3.
    if (w <= 0.00001f) w = 1.0f;
    WriteF32(kRampOutput, std::max(0.0f, std::max(0.0f, e) * w - ReadF32(object + 484)) / w);
    // The routine adds 0.01 per call; this makes the rise per second the
    // same at every frame rate.
    WriteF32(object + 524, ReadF32(object + 524) + (dt * 30.0f - 1.0f) * 0.01f);
  }
  CallReplaced(ctx, mem, 0x8F770);
}

void IntegrateHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t emitter = ctx.ecx;
  float dtIn = 0.0f;
  kernel::TryRead(ctx.esp + 4, dtIn);
  ReplaceArgumentAtEsp4(ctx);
  float dtUsed = dtIn;
  kernel::TryRead(ctx.esp + 4, dtUsed);
  if (TelemetryEnabled()) TelemetryIntegrateRow(emitter, dtIn, dtUsed);
  CallReplaced(ctx, mem, kIntegrateRoutine);
  if (TelemetryEnabled()) TelemetryPostIntegrateRow(emitter, dtUsed);
}

void PreserveNegativeFloatHook(X86Context& ctx, uint8_t* mem) {
  constexpr uint32_t kCallSite = 0x6A78C;
  constexpr uint32_t kMainRecord = 0x32DCFC;
  uint32_t kept = 0;  // address of the float to keep, 0 for none
  float before = 0.0f;
  const uint32_t record = kernel::ReadU32(kMainRecord);
  if (kernel::ReadU32(ctx.esp) == kCallSite && record != 0) {
    const uint32_t block = record + 0x31E0;
    if (kernel::ReadU32(ctx.esp + 4) == block && kernel::ReadU32(ctx.esp + 8) == block &&
        kernel::ReadU32(record + 0x32A0) == 2 && kernel::ReadU8(record + 0x18) == 0) {
      kept = block + 4;
      before = ReadF32(kept);
    }
  }
  CallReplaced(ctx, mem, 0x11DD30);
  // A value of -0.5 held before the call is put back; zero or a positive one leaves whatever the
  // routine wrote.
  if (kept != 0 && before < 0.0f) WriteF32(kept, before);
}

namespace {
const guest::HookInstaller kInstallers[] = {
    {29, "title::PreserveNegativeFloatHook", &PreserveNegativeFloatHook},
    {32, "title::IntegrateHook", &IntegrateHook},
    {4, "title::FrameStepBeginHook", &FrameStepBeginHook},
    {5, "title::FrameStepResetHook", &FrameStepResetHook},
    {6, "title::FrameStepAdvanceHook", &FrameStepAdvanceHook},
    {7, "title::FixedStepArgHook", &FixedStepArgHook},
    {9, "title::IntegrateCallerHook", &IntegrateCallerHook},
    {18, "title::RampStartHook", &RampStartHook},
    {19, "title::RampStopHook", &RampStopHook},
    {20, "title::RampCurveHook", &RampCurveHook},
    {25, "title::FixedStepArgTailHook", &FixedStepArgTailHook},
};
}  // namespace

}  // namespace title
