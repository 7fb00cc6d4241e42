#include "input/Gamepads.h"

#include <cstdlib>

#include "app/services/Log.h"
#include "app/services/TitleProfile.h"
#include "input/Desktop.h"

namespace input {
namespace {

struct GamepadSlots {
  SDL_GameController* port[kPortCount] = {};
  bool started = false;
};

GamepadSlots& Slots() {
  static GamepadSlots slots;
  return slots;
}

// SDL controller button of each bit of PadState::buttons.
constexpr SDL_GameControllerButton kDigital[8] = {
    SDL_CONTROLLER_BUTTON_DPAD_UP,    SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
    SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_START,     SDL_CONTROLLER_BUTTON_BACK,
    SDL_CONTROLLER_BUTTON_LEFTSTICK,  SDL_CONTROLLER_BUTTON_RIGHTSTICK};

// SDL controller button of analog A, B, X, Y, black and white (by position:
// south, east, west, north).
constexpr SDL_GameControllerButton kAnalog[6] = {
    SDL_CONTROLLER_BUTTON_A,           SDL_CONTROLLER_BUTTON_B,           SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_Y,           SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_CONTROLLER_BUTTON_LEFTSHOULDER};

// Activity on port 0 past these values gives the port to the gamepad; the
// values themselves do not count.
constexpr int kTriggerActivity = 3199;
constexpr int kAnalogActivity = 24;
constexpr int kStickActivity = 7500;

SDL_JoystickID IdOf(SDL_GameController* pad) {
  return pad ? SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad)) : -1;
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

// The gamepad report of an open controller; `active` tells whether anything
// on it is past the activity thresholds. Caller holds GamepadMutex.
PadState ReadGamepad(SDL_GameController* pad, bool& active) {
  PadState r;
  r.connected = 1;
  for (int i = 0; i < 8; ++i)
    if (SDL_GameControllerGetButton(pad, kDigital[i])) r.buttons |= uint16_t(1u << i);
  for (int i = 0; i < 6; ++i) r.analog[i] = SDL_GameControllerGetButton(pad, kAnalog[i]) ? 255 : 0;
  const int lt = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
  const int rt = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
  r.analog[kAnalogLeftTrigger] = lt < 1 ? 0 : uint8_t(lt >> 7);
  r.analog[kAnalogRightTrigger] = rt < 1 ? 0 : uint8_t(rt >> 7);
  int axes[4];
  for (int i = 0; i < 4; ++i) axes[i] = SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(i));
  // The complement turns SDL's down-positive y into up-positive without the
  // overflow a negation of -32768 would give.
  r.thumbLX = int16_t(axes[0]);
  r.thumbLY = int16_t(~axes[1]);
  r.thumbRX = int16_t(axes[2]);
  r.thumbRY = int16_t(~axes[3]);

  active = r.buttons != 0 || lt > kTriggerActivity || rt > kTriggerActivity;
  for (int i = 0; i < 6; ++i) active = active || r.analog[i] > kAnalogActivity;
  for (int v : axes) active = active || std::abs(v) > kStickActivity;
  return r;
}

bool HasInput(const PadState& r) {
  if (r.buttons != 0 || r.thumbLX != 0 || r.thumbLY != 0) return true;
  for (uint8_t a : r.analog)
    if (a != 0) return true;
  return false;
}

}  // namespace

std::mutex& GamepadMutex() {
  static std::mutex mutex;
  return mutex;
}

void InitGamepads() {
  SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  SDL_SetHint("SDL_JOYSTICK_WGI", "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_RAWINPUT, "0");
  SDL_SetHint(SDL_HINT_XINPUT_ENABLED, "0");
  SDL_SetHint(SDL_HINT_DIRECTINPUT_ENABLED, "0");
  SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_SYSTEM_SCALE, "0");
  // Face buttons by position (south is A), as on the console's pad, not by
  // the labels some controllers print on them.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
  // Only the return code counts: SDL may leave a stale error text behind.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    app::LogPrint(3, "input: SDL failed to start, no controllers: %s", SDL_GetError());
    return;
  }
  SDL_version v;
  SDL_GetVersion(&v);
  app::LogPrint(1, "input: SDL %d.%d.%d", v.major, v.minor, v.patch);

  std::lock_guard<std::mutex> lock(GamepadMutex());
  Slots().started = true;
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i)
    if (SDL_IsGameController(i)) OpenGamepad(SDL_JoystickGetDeviceInstanceID(i));
}

bool GamepadsStarted() {
  std::lock_guard<std::mutex> lock(GamepadMutex());
  return Slots().started;
}

void OpenGamepad(SDL_JoystickID id) {
  GamepadSlots& slots = Slots();
  uint32_t free = kPortCount;
  for (uint32_t p = 0; p < kPortCount; ++p) {
    if (slots.port[p] && IdOf(slots.port[p]) == id) return;
    if (!slots.port[p] && free == kPortCount) free = p;
  }
  if (free == kPortCount) return;  // a fifth controller is ignored
  // SDL2 opens by device index: find the index that has this instance id now.
  int index = -1;
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count && index < 0; ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) index = i;
  SDL_GameController* pad = index >= 0 ? SDL_GameControllerOpen(index) : nullptr;
  if (index < 0) SDL_SetError("no joystick with instance id %d", int(id));
  slots.port[free] = pad;
  app::LogPrint(1, "input: controller %d %s: %s", int(free) + 1, pad ? "plugged in" : "failed to open",
                pad ? OrEmpty(SDL_GameControllerName(pad)) : OrEmpty(SDL_GetError()));
}

void HandleGamepadDevice(SDL_JoystickID id, bool added) {
  std::lock_guard<std::mutex> lock(GamepadMutex());
  GamepadSlots& slots = Slots();
  if (!slots.started) return;
  if (added) {
    OpenGamepad(id);
    return;
  }
  for (uint32_t p = 0; p < kPortCount; ++p) {
    if (!slots.port[p] || IdOf(slots.port[p]) != id) continue;
    SDL_GameControllerClose(slots.port[p]);
    slots.port[p] = nullptr;
    app::LogPrint(1, "input: controller %d unplugged", int(p) + 1);
  }
}

bool IsPortConnected(uint32_t port) {
  if (port == 0) return true;
  if (port >= kPortCount) return false;
  std::lock_guard<std::mutex> lock(GamepadMutex());
  return Slots().port[port] != nullptr;
}

SDL_JoystickID GamepadOnPort(uint32_t port) {
  if (port >= kPortCount) return -1;
  std::lock_guard<std::mutex> lock(GamepadMutex());
  return IdOf(Slots().port[port]);
}

PadState GetPadState(uint32_t port) {
  PadState report;
  bool padOpen = false, active = false;
  if (port < kPortCount) {
    std::lock_guard<std::mutex> lock(GamepadMutex());
    if (SDL_GameController* pad = Slots().port[port]) {
      padOpen = true;
      report = ReadGamepad(pad, active);
    }
  }
  // Port 0: the keyboard and mouse take over whenever they report anything.
  if (port == 0) {
    if (padOpen && active) MarkPadUsed();
    const PadState keyboard = KeyboardMousePadState();
    if (!padOpen || HasInput(keyboard)) report = keyboard;
  }
  if (const auto filter = app::Profile().pad_filter) filter(int(port), &report);
  return report;
}

void SetRumble(uint32_t port, uint16_t low, uint16_t high) {
  if (const auto filter = app::Profile().rumble_filter) filter(int(port), &low, &high);
  if (port >= kPortCount) return;
  std::lock_guard<std::mutex> lock(GamepadMutex());
  if (SDL_GameController* pad = Slots().port[port]) SDL_GameControllerRumble(pad, low, high, 0);
}

}  // namespace input
