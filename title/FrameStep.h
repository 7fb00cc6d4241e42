#pragma once
// The variable frame step: hooks that replace the title's fixed 1/30-s
// simulation step with one scaled by the real frame time, and that correct
// routines whose per-frame increments would otherwise depend on the frame
// rate. All run on the title's simulation thread; the host state is plain
// globals without locks. Each hook takes the guest register file and the host
// base of guest memory, reads stack arguments at esp+4, esp+8, ...; the ones
// that return themselves pop only the return address.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// Guest variables of the title that the frame step reads and writes.
inline constexpr uint32_t kLastFrameSeconds = 0x30E648;  // written by the title
inline constexpr uint32_t kRequestedStep = 0x2E0D3C;
inline constexpr uint32_t kEffectiveStep = 0x2E0D38;
inline constexpr uint32_t kStepIncrement = 0x323040;
inline constexpr uint32_t kStepActive = 0x323044;  // u8
inline constexpr uint32_t kIntegrateObject = 0x32F7C0;  // u32
inline constexpr uint32_t kRampOutput = 0x337440;

inline constexpr float kConsoleStep = 1.0f / 30.0f;

// The host step state, exposed for inspection.
struct FrameStepState {
  bool active = false;
  float target = kConsoleStep;
  float current = kConsoleStep;
  float increment = 0.0f;
  bool rampActive = false;
  float rampTime = 0.0f;
};
FrameStepState CurrentFrameStepState();
// Back to rest (active 0, current and target 1/30, no ramp).
void ResetFrameStepState();

// The real-time factor: the title's last frame time clamped to
// [0.0001, 0.05] s, times 30 (1 at 30 fps, 0.5 at 60, at most 1.5). A frame
// time that is not finite counts as 1/30 s so that it cannot poison the
// title's steps with NaN.
float RealTimeFactor(float lastFrameSeconds);
// The ramp curve at t frames of 1/30 s: exponential, then linear from
// t = 44.49296 on.
float RampCurveValue(float t);
// A step argument within 0.0002 of 1/30 becomes min(1/30, effective) while
// the effective step is above 0.0001; any other value is returned unchanged.
float ReplaceStepArgument(float argument, float effectiveStep);

// Hook-table entries.
void FrameStepBeginHook(X86Context& ctx, uint8_t* mem);    // [esp+4] f32 step, [esp+8] u32 spread
void FrameStepResetHook(X86Context& ctx, uint8_t* mem);
void FrameStepAdvanceHook(X86Context& ctx, uint8_t* mem);  // once per frame
void FixedStepArgHook(X86Context& ctx, uint8_t* mem);      // then 0x32950
void FixedStepArgTailHook(X86Context& ctx, uint8_t* mem);  // then 0xEF7D0
void IntegrateCallerHook(X86Context& ctx, uint8_t* mem);   // calls 0x1245F0 itself
void RampStartHook(X86Context& ctx, uint8_t* mem);         // then 0x8F550
void RampStopHook(X86Context& ctx, uint8_t* mem);          // then 0x8F700
void RampCurveHook(X86Context& ctx, uint8_t* mem);         // ecx object, then 0x8F770
// ecx emitter, [esp+4] f32 step: the step replacement with telemetry rows
// before and after 0x1245F0.
void IntegrateHook(X86Context& ctx, uint8_t* mem);
// 0x11DD30, keeping a negative float of the main record for one call site.
void PreserveNegativeFloatHook(X86Context& ctx, uint8_t* mem);

}  // namespace title
