#include "input/Desktop.h"

#include <atomic>

#include "app/services/Log.h"

namespace input {
namespace {
std::atomic<bool> g_started{false};
}  // namespace

void InitGamepads() {
  SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_SCALING, "0");
  SDL_version v;
  SDL_GetVersion(&v);
  app::LogPrint(1, "input: SDL %d.%d.%d", v.major, v.minor, v.patch);
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    app::LogPrint(3, "input: SDL failed to start, no controllers: %s", SDL_GetError());
    return;
  }
  g_started.store(true);
}

bool GamepadsStarted() { return g_started.load(); }

// The keyboard-and-mouse mapping comes with the input layer; nothing to see yet.
void HandleDesktopEvent(const SDL_Event&) {}

// The controller ports come with the input layer.
void HandleGamepadDevice(SDL_JoystickID, bool) {}

// No mouse camera polls yet, so relative mouse mode stays off.
void UpdateRelativeMouse(SDL_Window*) {}

}  // namespace input
