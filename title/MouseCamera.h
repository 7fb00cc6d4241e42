#pragma once
// The mouse turns the title's camera. While mouse look is active (focused
// window, relative mode, keyboard and mouse last used) the title's reads of
// the right-stick axes give 0, and after each of its two camera updates the
// accumulated mouse motion is added to the camera's yaw and pitch, scaled by
// the mouse sensitivity and clamped in pitch. The same hooks tell the input
// layer the camera is being driven, which keeps relative mode on. A fourth
// hook only measures, with XBE_MOUSE_TRACE set: how often each camera update
// reads the title's time.
//
// The hooks run on the title's threads; what they share with the main thread
// goes through the input layer, which locks for itself.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// Pitch limits, in the title's radians (-50 and 60 degrees).
inline constexpr float kCameraPitchMin = -0.8726646f;
inline constexpr float kCameraPitchMax = 1.0471976f;
// The title's copies of the camera angles kept by update 0x90DF0.
inline constexpr uint32_t kCameraPitchCopy = 0x322FE4;
inline constexpr uint32_t kCameraYawCopy = 0x322FE8;

// Slot 3: the title's time read (0x17890); audits it with the trace on.
void CameraTimeAuditHook(X86Context& ctx, uint8_t* mem);
// Slot 21: camera update 0x90DF0 (this = camera), then the mouse.
void MouseCamera90DF0Hook(X86Context& ctx, uint8_t* mem);
// Slot 22: camera update 0x94000 (this = camera; argument: {pitch, yaw}),
// with the camera's f64 at +456 cleared around it, then the mouse.
void MouseCamera94000Hook(X86Context& ctx, uint8_t* mem);
// Slot 30: the look-axis read 0x11F1F0 (argument: axis); right-stick reads
// from the camera's call sites give 0.0 while mouse look is active.
void LookAxisHook(X86Context& ctx, uint8_t* mem);

// One time-read call site's window of the audit, per thread.
struct MouseAuditRecord {
  int64_t windowStart = 0;  // steady clock, ns
  uint32_t updates = 0;
  double guestSum = 0;
};

// Adds the mouse motion taken from the input layer to a yaw and pitch pair;
// false (and nothing changed) when there was none. dYaw and dPitch are the
// changes made.
bool ApplyMouseToCamera(float& yaw, float& pitch, float* dx, float* dy);

// Test seams: force the trace switch, and replace the audit's clock (null
// restores the steady clock).
void SetMouseTraceForTesting(bool on);
void SetMouseAuditClockForTesting(int64_t (*nowNs)());

}  // namespace title
