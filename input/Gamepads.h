#pragma once
// The four controller ports. SDL game controllers fill them in the order they
// are found, a hot-plugged one taking the lowest free port; port 0 is always
// connected because the keyboard and mouse stand in for a pad there, and it
// switches between the gamepad and the keyboard-and-mouse report by activity.
//
// The slots and every SDL game controller call are under GamepadMutex. The
// XAPI layer may take it inside its own mutex; it is never held together
// with the desktop input mutex, and the title profile's pad and rumble
// filters run without it.
#include <SDL.h>

#include <cstdint>
#include <mutex>

#include "input/PadState.h"

namespace input {

constexpr uint32_t kPortCount = 4;

// Main thread, at start-up: sets the joystick hints and starts SDL's game
// controller subsystem, then opens every attached controller. On failure
// logs "input: SDL failed to start, no controllers: %s" (level 3) and leaves
// ports 1 to 3 empty for good.
void InitGamepads();

// True once InitGamepads started the controller subsystem.
bool GamepadsStarted();

// With GamepadMutex held: opens the controller with this instance id into the
// lowest free port; nothing when it is open already or all ports are taken.
void OpenGamepad(SDL_JoystickID id);

// Main thread, hot-plug (the instance id in both directions); ignored before
// InitGamepads. A removed controller frees its port.
void HandleGamepadDevice(SDL_JoystickID id, bool added);

// Port 0 always; ports 1 to 3 while a controller is open there; false above.
bool IsPortConnected(uint32_t port);

// The report of a port (any thread). Ports without a device, and ports above
// 3, give an empty report. Port 0 arbitrates between its gamepad and the
// keyboard and mouse. Every report passes through the profile's pad filter.
PadState GetPadState(uint32_t port);

// Sets the two motors of the port's controller (low frequency left, high
// frequency right) after the profile's rumble filter; nothing for a port
// without one.
void SetRumble(uint32_t port, uint16_t low, uint16_t high);

// The instance id of the controller on a port, -1 when it is free.
SDL_JoystickID GamepadOnPort(uint32_t port);

std::mutex& GamepadMutex();

}  // namespace input
