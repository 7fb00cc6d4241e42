// The keyboard-and-mouse report of port 0 and the hand-over to a gamepad.
#include <cstring>

#include "input/Desktop.h"
#include "input/DesktopInternal.h"

namespace input {
namespace {

using detail::Desktop;

constexpr int32_t kKeyE = SDL_SCANCODE_E;
constexpr int32_t kKeyR = SDL_SCANCODE_R;
constexpr int32_t kEscape = SDL_SCANCODE_ESCAPE;

bool Held(const DesktopInputState& s, int32_t code) {
  if (code >= 0) return code < detail::kMaxScancode && s.keyDown[code];
  return code >= -detail::kMaxMouseButton && s.buttonDown[-code];
}

bool Pressed(const DesktopInputState& s, int32_t code) {
  if (code >= 0) return code < detail::kMaxScancode && s.keyPressed[code];
  return code >= -detail::kMaxMouseButton && s.buttonPressed[-code];
}

bool Active(const DesktopInputState& s, int32_t code) { return Held(s, code) || Pressed(s, code); }

uint8_t On(const DesktopInputState& s, int32_t code) { return Active(s, code) ? 255 : 0; }

// Gameplay: the bindings drive the left stick and the analog buttons; true
// when Escape asked for Start.
bool GameplayReport(const Desktop& d, PadState& r) {
  const DesktopInputState& s = d.state;
  const BindingTable& b = d.bindings;
  const int f = Held(s, b[kMoveForward]), back = Held(s, b[kMoveBackward]);
  const int l = Held(s, b[kMoveLeft]), rt = Held(s, b[kMoveRight]);
  // Both axes at once is a diagonal of the same length as one axis.
  const int m = (f == back || l == rt) ? 32767 : 23170;
  r.thumbLX = int16_t((rt - l) * m);
  r.thumbLY = int16_t((f - back) * m);
  r.analog[kAnalogA] = On(s, b[kJump]);
  r.analog[kAnalogB] = On(s, b[kGrab]);
  r.analog[kAnalogX] = Active(s, kKeyE) ? 255 : On(s, b[kReload]);
  r.analog[kAnalogY] = On(s, b[kEvade]);
  r.analog[kAnalogWhite] = On(s, b[kHeal]);
  r.analog[kAnalogLeftTrigger] = On(s, b[kCrouch]);
  r.analog[kAnalogRightTrigger] = On(s, b[kFire]);
  if (!Active(s, kEscape)) return false;
  r.buttons = kPadStart;
  return true;
}

// Menus: a fixed layout; only X follows a binding.
void MenuReport(Desktop& d, PadState& r) {
  DesktopInputState& s = d.state;
  s.shiftHeld = Active(s, SDL_SCANCODE_LSHIFT) || Active(s, SDL_SCANCODE_RSHIFT);
  if (Active(s, SDL_SCANCODE_UP) || Active(s, SDL_SCANCODE_W)) r.buttons |= kPadDpadUp;
  if (Active(s, SDL_SCANCODE_DOWN) || Active(s, SDL_SCANCODE_S)) r.buttons |= kPadDpadDown;
  if (Active(s, SDL_SCANCODE_LEFT) || Active(s, SDL_SCANCODE_A)) r.buttons |= kPadDpadLeft;
  if (Active(s, SDL_SCANCODE_RIGHT) || Active(s, SDL_SCANCODE_D)) r.buttons |= kPadDpadRight;
  // Confirm and back act on the press only, so a held key does not repeat.
  if (Pressed(s, SDL_SCANCODE_RETURN) || Pressed(s, SDL_SCANCODE_SPACE)) r.analog[kAnalogA] = 255;
  if (Pressed(s, kEscape) || Pressed(s, SDL_SCANCODE_BACKSPACE)) r.analog[kAnalogB] = 255;
  r.analog[kAnalogX] = (Active(s, kKeyR) || Active(s, kKeyE)) ? 255 : On(s, d.bindings[kReload]);
}

}  // namespace

PadState KeyboardMousePadState() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = detail::TheDesktop();
  DesktopInputState& s = d.state;
  PadState r;
  r.connected = 1;
  s.shiftHeld = false;
  // Unfocused or handed to the pad: an idle pad; presses wait for a report.
  if (!s.focused || s.lookSuspended) return r;

  bool start = false;
  if (s.cameraPolled) start = GameplayReport(d, r);
  else MenuReport(d, r);

  if (s.wheelQueueEnabled && Pressed(s, kEscape)) {
    // Escape leaves the weapon selection as Start alone.
    r.buttons = kPadStart;
    r.analog[kAnalogB] = 0;
    detail::DisarmWheel(d);
  } else if (start) {
    detail::DisarmWheel(d);
  }
  if (s.wheelArmed && (s.cameraPolled || s.wheelQueueEnabled)) r.analog[kAnalogBlack] = 255;

  std::memset(s.keyPressed, 0, sizeof s.keyPressed);
  std::memset(s.buttonPressed, 0, sizeof s.buttonPressed);
  return r;
}

void MarkPadUsed() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = detail::TheDesktop();
  d.state.padUsedLast = true;
  if (d.state.lookSuspended) return;
  d.state.lookSuspended = true;
  detail::DisarmWheel(d);
  detail::ClearKeyAndMouse(d);
}

}  // namespace input
