#pragma once
// What the shell's start-up and event loop use of the input layer. The
// controller ports, the keyboard-and-mouse pad and the relative-mouse camera
// join behind these calls; until then events are only observed.
#include <SDL.h>

namespace input {

struct PadState;  // the 20-byte Xbox pad report of one port

// Main thread, at start-up: sets SDL's joystick hints and starts its game
// controller subsystem; logs "input: SDL %d.%d.%d" (level 1), or "input: SDL
// failed to start, no controllers: %s" (level 3) and leaves the ports empty.
void InitGamepads();

// True once InitGamepads started the controller subsystem.
bool GamepadsStarted();

// Main thread: sees every SDL event first; never consumes or changes it.
void HandleDesktopEvent(const SDL_Event& event);

// Main thread: a controller was added (opened on a free port) or removed.
void HandleGamepadDevice(SDL_JoystickID which, bool added);

// Main thread, once per loop pass: keeps relative mouse mode in step with
// the mouse camera.
void UpdateRelativeMouse(SDL_Window* window);

}  // namespace input
