/*
 * Folds SDL events into one shared Desktop object and hands its motion, wheel steps and flags to
 * readers on other threads. HandleDesktopEvent locks the mutex and dispatches to the Handle*
 * helpers, which rely on that lock and on the focus, camera-poll and relative-mode flags that
 * UpdateRelativeMouse refreshes. MarkMouseLookPoll stamps the time from which the next
 * UpdateRelativeMouse pass decides whether the camera is still polling. Window and clock calls go
 * through a replaceable table, so tests can drive the same logic.
 */
#include "input/Desktop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/services/Log.h"
#include "app/services/TitleProfile.h"
#include "input/DesktopInternal.h"
#include "platform/Clock.h"

namespace input {
namespace detail {

// Hands out the object without locking: callers take DesktopInputMutex first and keep it while
// they use the reference.
Desktop& TheDesktop() {
  static Desktop desktop;
  return desktop;
}

// Clears both the held state and the latched presses, so a press not yet reported is dropped too.
// Mouse motion and the wheel stay as they are.
void ClearKeysAndButtons(Desktop& d) {
  DesktopInputState& s = d.state;
  s.shiftHeld = false;
  std::memset(s.keyDown, 0, sizeof s.keyDown);
  std::memset(s.keyPressed, 0, sizeof s.keyPressed);
  std::memset(s.buttonDown, 0, sizeof s.buttonDown);
  std::memset(s.buttonPressed, 0, sizeof s.buttonPressed);
}

void ClearKeyAndMouse(Desktop& d) {
  ClearKeysAndButtons(d);
  d.state.motionX = 0;
  d.state.motionY = 0;
}

// Drops queued steps and the fractional remainder, so the next arming starts from zero.
// wheelCounter keeps counting: an id handed out before the disarm can then never match a step
// queued after it.
void DisarmWheel(Desktop& d) {
  d.state.wheelArmed = false;
  d.state.wheelRemainder = 0;
  d.wheel.clear();
}

}  // namespace detail

namespace {

using detail::Desktop;
using detail::TheDesktop;

constexpr int64_t kCameraPollWindowNs = 110'000'000;
constexpr int kEscape = SDL_SCANCODE_ESCAPE;
constexpr int kReturn = SDL_SCANCODE_RETURN;

// The window calls and the clock; replaced only by tests.
uint32_t SdlWindowId(SDL_Window* window) { return SDL_GetWindowID(window); }
uint32_t SdlWindowFlags(SDL_Window* window) { return SDL_GetWindowFlags(window); }
int SdlSetRelativeMouseMode(bool on) { return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE); }
const DesktopSystemCalls kSdlCalls{&SdlWindowId, &SdlWindowFlags, &SdlSetRelativeMouseMode, &platform::MonotonicNanoseconds};
std::atomic<const DesktopSystemCalls*> g_calls{&kSdlCalls};

// The acquire load pairs with the release store in SetDesktopSystemCallsForTesting, so a reader
// that sees the new table also sees its filled entries.
const DesktopSystemCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

// The game window once the main loop named it; 0 until then (focus events of
// any window count, the next pass corrects them from the window's flags).
std::atomic<uint32_t> g_gameWindowId{0};

bool IsOurWindow(uint32_t windowId) {
  const uint32_t game = g_gameWindowId.load(std::memory_order_relaxed);
  return game == 0 || windowId == game;
}

// During a capture presses stop here and never reach the key state, while releases pass through,
// so a key let go meanwhile does not stay down. The first key wins until TakeCapturedCode resets
// the code to 0, but Escape overrides it.
void HandleKey(Desktop& d, const SDL_KeyboardEvent& key) {
  DesktopInputState& s = d.state;
  const int code = int(key.keysym.scancode);
  if (!s.focused || key.repeat || code < 0 || code >= detail::kMaxScancode) return;
  const bool down = key.state == SDL_PRESSED;
  const int32_t wheelCode = d.bindings[kWeaponInventory];
  if (down) {
    s.padUsedLast = false;
    if (s.capturing) {
      if (code == kEscape) s.capturedCode = kCaptureCancelled;
      else if (s.capturedCode == 0) s.capturedCode = code;
      return;
    }
    // Alt+Return belongs to the shell (fullscreen).
    if (code == kReturn && (key.keysym.mod & KMOD_ALT)) return;
    // Tests keyDown before it is updated below, so only the change from up to down arms the wheel.
    if (code == wheelCode && !s.keyDown[code] && s.cameraPolled) s.wheelArmed = true;
  } else if (code == wheelCode) {
    detail::DisarmWheel(d);
  }
  // The latch is separate from keyDown and a release leaves it set, so a tap that starts and ends
  // between two reports is not lost.
  if (down && !s.keyDown[code]) s.keyPressed[code] = 1;
  s.keyDown[code] = down ? 1 : 0;
  if (down) s.lookSuspended = false;
}

void HandleMotion(Desktop& d, const SDL_MouseMotionEvent& motion) {
  DesktopInputState& s = d.state;
  if (!s.focused || !s.relativeMode || !s.cameraPolled) return;
  s.lookSuspended = false;
  // A touch or a twitch of a few pixels does not take the port from the pad.
  if (motion.which != SDL_TOUCH_MOUSEID && std::abs(int64_t(motion.xrel)) + std::abs(int64_t(motion.yrel)) >= 4)
    s.padUsedLast = false;
  s.motionX += float(motion.xrel);
  s.motionY += float(motion.yrel);
}

void HandleButton(Desktop& d, const SDL_MouseButtonEvent& button) {
  DesktopInputState& s = d.state;
  const int b = int(button.button);
  if (!s.focused || b < 1 || b > detail::kMaxMouseButton) return;
  const bool press = button.state == SDL_PRESSED;
  // SDL numbers the buttons 1 to 5 from left to X2, so negating gives the binding code: right, 3,
  // becomes -3.
  const int32_t code = -b;
  const bool isWheelButton = d.bindings[kWeaponInventory] == code;
  if (press && button.which != SDL_TOUCH_MOUSEID) s.padUsedLast = false;
  if (s.capturing) {
    if (press) {
      if (s.capturedCode == 0) s.capturedCode = code;
      return;
    }
    if (isWheelButton) detail::DisarmWheel(d);
  } else if (isWheelButton) {
    if (!press) detail::DisarmWheel(d);
    else if (!s.buttonDown[b] && s.cameraPolled) s.wheelArmed = true;
  }
  const bool bound = std::find(d.bindings.begin(), d.bindings.end(), code) != d.bindings.end();
  // The left button is recorded even when no action is bound to it, the others only when bound.
  // Outside relative mode nothing is recorded, not even a release; the switch in
  // UpdateRelativeMouse clears the button state instead.
  if (!s.relativeMode || (b != SDL_BUTTON_LEFT && !bound)) return;
  s.lookSuspended = false;
  if (press && !s.buttonDown[b]) s.buttonPressed[b] = 1;
  s.buttonDown[b] = press ? 1 : 0;
}

void HandleWheel(Desktop& d, const SDL_MouseWheelEvent& wheel) {
  DesktopInputState& s = d.state;
  float y = wheel.preciseY;
  // Non-finite values must go before the clamp, which would let NaN through to the remainder and
  // the integer conversion.
  if (!s.focused || s.lookSuspended || !s.wheelArmed || !s.wheelQueueEnabled || !std::isfinite(y)) return;
  if (wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
  y = std::clamp(y, -64.0f, 64.0f);
  // Carries fractions between events: three events of 0.4 add up to 0.4, 0.8 and 1.2, so the third
  // yields one step and leaves about 0.2. Steps that find the queue full are dropped, not carried.
  const float a = y + s.wheelRemainder;
  const float steps = std::trunc(a);
  s.wheelRemainder = a - steps;
  if (steps == 0) return;
  const int32_t direction = steps > 0 ? -1 : 1;
  for (int i = 0; i < int(std::fabs(steps)) && d.wheel.size() < detail::kWheelQueueLimit; ++i)
    d.wheel.push_back({direction, ++s.wheelCounter});
}

}  // namespace

void HandleDesktopEvent(const SDL_Event& event) {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = TheDesktop();
  switch (event.type) {
    case SDL_WINDOWEVENT:
      if (!IsOurWindow(event.window.windowID)) return;
      if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
        d.state.focused = true;
      } else if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        d.state.focused = false;
        if (d.state.capturing) d.state.capturedCode = kCaptureCancelled;
        detail::DisarmWheel(d);
        // Releases that happen while another window has the focus do not arrive here, so held keys
        // would otherwise stick.
        detail::ClearKeyAndMouse(d);
      }
      return;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      HandleKey(d, event.key);
      return;
    case SDL_MOUSEMOTION:
      HandleMotion(d, event.motion);
      return;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      HandleButton(d, event.button);
      return;
    case SDL_MOUSEWHEEL:
      HandleWheel(d, event.wheel);
      return;
    default:
      return;
  }
}

void UpdateRelativeMouse(SDL_Window* window) {
  if (!window) return;
  const DesktopSystemCalls& calls = Calls();
  g_gameWindowId.store(calls.windowId(window), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = TheDesktop();
  DesktopInputState& s = d.state;
  // A poll 109 ms ago still counts, one 110 ms ago does not.
  const bool polled = calls.nowNs() - s.lastPoll < kCameraPollWindowNs;
  if (polled != s.cameraPolled) {
    s.cameraPolled = polled;
    // With the queue enabled the wheel stays armed when camera polls stop, and the condition for
    // wanted below then keeps the mouse captured.
    if (!polled && !s.wheelQueueEnabled) detail::DisarmWheel(d);
    // The keys change meaning between menu and gameplay, so a key held across the change must not
    // act in the new mode.
    detail::ClearKeyAndMouse(d);
  }
  s.focused = (calls.windowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
  if (!s.focused) detail::DisarmWheel(d);
  const bool wanted = s.focused && (s.cameraPolled || (s.wheelArmed && s.wheelQueueEnabled));
  // On a refused switch relativeMode keeps its old value, so the next pass sees the same
  // difference and tries again.
  if (wanted == s.relativeMode || calls.setRelativeMouseMode(wanted) != 0) return;
  s.relativeMode = wanted;
  app::LogPrint(4, "desktop input: relative mouse %s", wanted ? "captured" : "released");
  std::memset(s.buttonDown, 0, sizeof s.buttonDown);
  std::memset(s.buttonPressed, 0, sizeof s.buttonPressed);
  s.motionX = 0;
  s.motionY = 0;
}

void MarkMouseLookPoll() {
  const int64_t now = Calls().nowNs();
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  DesktopInputState& s = TheDesktop().state;
  s.lastPoll = now;
  if (s.motionX != 0 || s.motionY != 0) {  // NaN counts as motion too
    s.lookSuspended = false;
    // Every poll with motion, several per frame: kept out of the visible log.
    app::LogPrint(1, "desktop input: relative delta %.2f %.2f", double(s.motionX), double(s.motionY));
  }
}

bool IsMouseLookActive() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  const DesktopInputState& s = TheDesktop().state;
  return s.focused && s.relativeMode && !s.lookSuspended;
}

bool TakeMouseDelta(float* dx, float* dy) {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  DesktopInputState& s = TheDesktop().state;
  // Repeats the test of IsMouseLookActive because calling it here would lock the non-recursive
  // mutex a second time.
  const bool active = s.focused && s.relativeMode && !s.lookSuspended;
  if (dx) *dx = active ? s.motionX : 0.0f;
  if (dy) *dy = active ? s.motionY : 0.0f;
  if (active) {
    s.motionX = 0;
    s.motionY = 0;
  }
  return active;
}

float MouseSensitivityScale() {
  uint32_t p = std::atomic_ref<uint32_t>(MouseSensitivity).load(std::memory_order_relaxed);
  // SetMouseSensitivity stores the percentage unchecked, so the limits are applied on each read:
  // 250 gives 2.5 * 0.000625 = 0.0015625, and 5 is raised to 10.
  p = std::clamp<uint32_t>(p, 10, 400);
  return float(p) / 100.0f * 0.000625f;
}

void SetMouseSensitivity(uint32_t percent) {
  std::atomic_ref<uint32_t>(MouseSensitivity).store(percent, std::memory_order_relaxed);
}

bool SuppressLookAxis(float* value) {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  const DesktopInputState& s = TheDesktop().state;
  if (!(s.focused && s.relativeMode && !s.lookSuspended)) return false;
  if (value) *value = 0.0f;
  return true;
}

bool IsKeyboardMouseLastUsed() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  return !TheDesktop().state.padUsedLast;
}

void SetWheelQueueEnabled(bool on) {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = TheDesktop();
  // Disarms only on the change from on to off; repeated calls with false leave an armed wheel
  // alone.
  if (!on && d.state.wheelQueueEnabled) detail::DisarmWheel(d);
  d.state.wheelQueueEnabled = on;
}

WheelStep PeekWheelStep() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  const Desktop& d = TheDesktop();
  if (!d.state.wheelQueueEnabled || d.wheel.empty()) return {0, 0};
  return d.wheel.front();
}

void PopWheelStep(uint64_t id) {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = TheDesktop();
  // The queue may have been cleared and refilled since the caller's PeekWheelStep; comparing ids
  // keeps a newer step from being removed in its place.
  if (!d.wheel.empty() && d.wheel.front().id == id) d.wheel.pop_front();
}

// Ignores focus and the actual mouse mode, unlike IsMouseLookActive.
bool IsMouseLookWanted() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  const DesktopInputState& s = TheDesktop().state;
  return s.wheelQueueEnabled || s.cameraPolled;
}

bool IsShiftHeld() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  return TheDesktop().state.shiftHeld;
}

// A function-local static is constructed on first use, so callers do not depend on the
// initialization order of other source files.
std::mutex& DesktopInputMutex() {
  static std::mutex mutex;
  return mutex;
}

DesktopInputState DesktopInputSnapshot() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  return TheDesktop().state;
}

size_t WheelQueueSize() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  return TheDesktop().wheel.size();
}

void SetDesktopSystemCallsForTesting(const DesktopSystemCalls* calls) {
  if (!calls) {
    g_calls.store(&kSdlCalls, std::memory_order_release);
    return;
  }
  // Entries a test leaves null keep SDL's and the clock's.
  static DesktopSystemCalls merged;
  // g_calls keeps the address of this table, hence the static storage. The entries are filled
  // before the pointer is published.
  merged.windowId = calls->windowId ? calls->windowId : kSdlCalls.windowId;
  merged.windowFlags = calls->windowFlags ? calls->windowFlags : kSdlCalls.windowFlags;
  merged.setRelativeMouseMode = calls->setRelativeMouseMode ? calls->setRelativeMouseMode : kSdlCalls.setRelativeMouseMode;
  merged.nowNs = calls->nowNs ? calls->nowNs : kSdlCalls.nowNs;
  g_calls.store(&merged, std::memory_order_release);
}

void ResetDesktopInputForTesting() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = TheDesktop();
  d.state = DesktopInputState{};
  d.bindings = DefaultBindings;
  d.wheel.clear();
  // With id 0, focus events of any window count again until the next UpdateRelativeMouse.
  g_gameWindowId.store(0, std::memory_order_relaxed);
}

}  // namespace input
