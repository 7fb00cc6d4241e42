#pragma once
// The keyboard and mouse standing in for the pad of port 0.
//
// The main thread feeds every SDL event to HandleDesktopEvent and calls
// UpdateRelativeMouse once per loop pass; guest threads read the pad report,
// the mouse-camera delta and the wheel steps. One mutex (DesktopInputMutex)
// guards the whole state, the binding table and the wheel queue; every call
// below holds it for its whole body unless its comment says otherwise, so a
// report, a delta or a wheel step is taken together with the clearing that
// goes with it. No callback runs under it, and the gamepad mutex is never
// held together with it.
//
// Two modes shape the report: while the mouse camera polled within the last
// 110 ms (gameplay) the keys go through the binding table; otherwise (menus)
// a fixed layout applies: arrows or WASD, Return, Space, Escape, Backspace.
#include <SDL.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "input/PadState.h"

namespace input {

// ---- Bindings ---------------------------------------------------------------

// Actions of the binding table, in table order.
enum BindingAction : uint32_t {
  kMoveForward, kMoveBackward, kMoveLeft, kMoveRight, kFire, kJump, kReload,
  kCrouch, kEvade, kGrab, kHeal, kWeaponInventory, kBindingCount
};

// A code is an SDL scancode (1..511) or -1..-5 for the mouse buttons left,
// middle, right, X1, X2. No two actions share a code.
using BindingTable = std::array<int32_t, kBindingCount>;
inline constexpr BindingTable DefaultBindings = {26, 22, 4, 7, -1, 44, 21, 224, 225, 9, 20, 43};

// Result of a cancelled capture (Escape or focus loss); never bound.
constexpr int32_t kCaptureCancelled = -256;

// The keyboard page's label and the settings key of an action; null past 11.
const char* BindingLabel(uint32_t index);
const char* BindingSettingsKey(uint32_t index);

// No lock. Mouse buttons -5..-1 and the scancodes 1-7, 9-39, 43-78, 83-87 and
// 89-511: E (8, always the action button), Return, Escape, Backspace, the
// arrows and keypad Enter stay reserved.
bool IsBindableCode(int32_t code);

BindingTable GetBindings();
// Disarms the wheel and resets the table to the defaults, then takes all
// twelve codes only when every one is bindable and none repeats.
void SetBindings(const int32_t codes[kBindingCount]);
void ResetBindings();
// 0 stored; 1 the code is not bindable (or the index is past 11); 2 another
// action holds it. Changing the Weapon Inventory code disarms the wheel.
int SetBinding(uint32_t index, int32_t code);
// "Mouse Left" ... "Mouse X2" for buttons, SDL's scancode name otherwise, or
// "Key 100" (the code) for a scancode SDL gives no name.
std::string BindingName(uint32_t index);
// The same name for a code; empty for 0 and for codes outside -5..511.
std::string KeyCodeName(int32_t code);

// The keyboard page's capture: begin clears the held and pressed keys and
// buttons; the result is taken with TakeCapturedCode (0 while nothing was
// pressed, a code, or kCaptureCancelled), which also resets it to 0.
void BeginBindingCapture();
void EndBindingCapture();
int32_t TakeCapturedCode();

// ---- Events and relative mouse (main thread) -------------------------------

// Sees every SDL event first; never consumes or changes it.
void HandleDesktopEvent(const SDL_Event& event);

// Once per loop pass with the game window (nothing for null): follows the
// camera poll window and the focus, and switches SDL's relative mouse mode
// when wanted changes; a refused switch is tried again on the next pass.
void UpdateRelativeMouse(SDL_Window* window);

// ---- Mouse camera, wheel and arbitration (guest threads) -------------------

// Each camera poll; motion pending ends look suspension. The motion is logged
// at level 1 ("desktop input: relative delta %.2f %.2f").
void MarkMouseLookPoll();
// Focused, relative mode on and look not suspended.
bool IsMouseLookActive();
// While look is active: hands out the accumulated motion and clears it (true).
// Otherwise writes 0 to both and keeps the motion (false). Outputs may be null.
bool TakeMouseDelta(float* dx, float* dy);
// No lock: MouseSensitivity clamped to 10..400 percent, as camera radians per
// pixel (0.000625 at 100 %).
float MouseSensitivityScale();
// Stores the sensitivity for the camera hooks of other threads.
void SetMouseSensitivity(uint32_t percent);
// While look is active: writes 0 to the value and returns true.
bool SuppressLookAxis(float* value);

// A gamepad on port 0 was used: the keyboard report steps aside.
void MarkPadUsed();
bool IsKeyboardMouseLastUsed();

struct WheelStep {
  int32_t direction;  // -1 a step away from the user, +1 towards; 0 none
  uint64_t id;
};
void SetWheelQueueEnabled(bool on);
// The oldest step while the queue is enabled and holds one, else {0, 0}.
WheelStep PeekWheelStep();
// Removes the oldest step only when its id matches.
void PopWheelStep(uint64_t id);

bool IsMouseLookWanted();
bool IsShiftHeld();

// The report of port 0 from the keyboard and mouse (always connected). Each
// key or button press is on in exactly one report.
PadState KeyboardMousePadState();

// ---- State, for diagnostics and tests --------------------------------------

struct DesktopInputState {
  bool focused = false;
  bool capturing = false;
  int32_t capturedCode = 0;
  uint8_t keyDown[512] = {};
  bool padUsedLast = false;
  uint8_t keyPressed[512] = {};
  bool lookSuspended = false;
  bool wheelArmed = false;
  bool wheelQueueEnabled = false;
  float wheelRemainder = 0;
  uint64_t wheelCounter = 0;
  uint8_t buttonDown[6] = {};     // [1..5]
  bool relativeMode = false;
  uint8_t buttonPressed[6] = {};  // [1..5]
  bool cameraPolled = false;
  float motionX = 0;
  float motionY = 0;
  int64_t lastPoll = 0;           // steady clock, ns; 0 before any poll
  bool shiftHeld = false;
};

std::mutex& DesktopInputMutex();

// A copy of the state and the number of queued wheel steps.
DesktopInputState DesktopInputSnapshot();
size_t WheelQueueSize();

// Test seams. The SDL window calls and the clock that UpdateRelativeMouse and
// MarkMouseLookPoll use (null restores SDL and the steady clock), and a reset
// of the state, bindings and queue to their start. Not while other threads
// use the input layer.
struct DesktopSystemCalls {
  uint32_t (*windowId)(SDL_Window* window) = nullptr;
  uint32_t (*windowFlags)(SDL_Window* window) = nullptr;
  int (*setRelativeMouseMode)(bool on) = nullptr;  // 0 on success
  int64_t (*nowNs)() = nullptr;
};
void SetDesktopSystemCallsForTesting(const DesktopSystemCalls* calls);
void ResetDesktopInputForTesting();

}  // namespace input
