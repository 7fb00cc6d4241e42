#pragma once
// SDL virtual game controllers standing in for real gamepads: attached and
// detached like a hot-plugged pad, with buttons and axes set by the test and
// rumble requests recorded. Device events reach the input layer through the
// shell's own event handler, as in the main loop.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/Startup.h"
#include "input/Gamepads.h"

namespace inputtest {

class VirtualPad {
 public:
  explicit VirtualPad(const char* name = "Kestrel Test Pad") {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = name;
    desc.userdata = this;
    desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
      auto* pad = static_cast<VirtualPad*>(self);
      pad->rumbleLow = low;
      pad->rumbleHigh = high;
      pad->rumbles.fetch_add(1);
      return 0;
    };
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    id_ = SDL_JoystickGetDeviceInstanceID(index);
    joystick_ = SDL_JoystickOpen(index);
    EXPECT_NE(joystick_, nullptr) << SDL_GetError();
    // A virtual trigger reads (v + 32768) / 2: rest is -32768.
    SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
  }
  ~VirtualPad() { Detach(); }
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;

  SDL_JoystickID id() const { return id_; }

  void Detach() {
    if (!joystick_) return;
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id_) SDL_JoystickDetachVirtual(i);
  }

  void SetButton(int button, bool down) {
    SDL_JoystickSetVirtualButton(joystick_, button, down ? 1 : 0);
    SDL_GameControllerUpdate();
  }
  void SetAxis(int axis, int16_t value) {
    SDL_JoystickSetVirtualAxis(joystick_, axis, value);
    SDL_GameControllerUpdate();
  }
  // A trigger that reads `raw` (0..32767) through the controller API, which
  // scales the joystick's full range onto 0..32767 rounding down.
  void SetTrigger(int axis, int raw) {
    const int64_t shifted = (int64_t(raw) * 65535 + 32766) / 32767;
    SetAxis(axis, int16_t(std::min<int64_t>(shifted - 32768, 32767)));
  }

  std::atomic<int> rumbles{0};
  std::atomic<uint16_t> rumbleLow{0};
  std::atomic<uint16_t> rumbleHigh{0};

 private:
  SDL_JoystickID id_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

// Drains SDL's queue through the shell's event handler (hot-plug included).
inline void PumpEvents() {
  SDL_Event event;
  SDL_PumpEvents();
  while (SDL_PollEvent(&event)) app::HandleSdlEvent(event);
}

// The port a controller sits on, or -1; waits briefly for its event.
inline int PortOf(SDL_JoystickID id) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    PumpEvents();
    for (uint32_t p = 0; p < input::kPortCount; ++p)
      if (input::GamepadOnPort(p) == id) return int(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// Starts the controller subsystem once for the process.
inline void StartGamepads() {
  if (!input::GamepadsStarted()) input::InitGamepads();
  ASSERT_TRUE(input::GamepadsStarted());
}

// Detaches what a test left and waits until every port is free.
inline void FreeAllPorts() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    PumpEvents();
    bool any = false;
    for (uint32_t p = 0; p < input::kPortCount; ++p) any = any || input::GamepadOnPort(p) != -1;
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "ports still hold controllers";
}

}  // namespace inputtest
