#pragma once
// The keyboard-and-mouse mapping driven by hand-made SDL events, with the
// window calls and the clock replaced: the window is "focused" unless a test
// says otherwise, relative mode switches succeed unless a test refuses them,
// and time moves only when a test moves it.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "input/Desktop.h"

namespace inputtest {

class DesktopTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kGameWindowId = 7;

  void SetUp() override {
    input::ResetDesktopInputForTesting();
    now_ = 5'000'000'000'000;
    flags_ = SDL_WINDOW_INPUT_FOCUS;
    refuseRelative_ = false;
    relativeCalls_.clear();
    input::DesktopSystemCalls calls;
    calls.windowId = [](SDL_Window*) { return kGameWindowId; };
    calls.windowFlags = [](SDL_Window*) { return flags_; };
    calls.setRelativeMouseMode = [](bool on) {
      relativeCalls_.push_back(on);
      return refuseRelative_ ? -1 : 0;
    };
    calls.nowNs = [] { return now_; };
    input::SetDesktopSystemCallsForTesting(&calls);
    Focus(true);
  }
  void TearDown() override {
    input::SetDesktopSystemCallsForTesting(nullptr);
    input::ResetDesktopInputForTesting();
  }

  // Only ever handed to the replaced window calls.
  static SDL_Window* Window() { return reinterpret_cast<SDL_Window*>(uintptr_t(0x1000)); }

  static void Advance(int64_t ns) { now_ += ns; }
  static void Update() { input::UpdateRelativeMouse(Window()); }

  // The camera polls and the main loop follows: gameplay with relative mode.
  static void EnterGameplay() {
    input::MarkMouseLookPoll();
    Update();
  }
  // No poll for longer than the camera window: menus, relative mode off.
  static void EnterMenus() {
    Advance(200'000'000);
    Update();
  }

  static void Send(const SDL_Event& e) { input::HandleDesktopEvent(e); }

  static void Focus(bool gained, uint32_t windowId = kGameWindowId) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = windowId;
    e.window.event = gained ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST;
    Send(e);
  }
  static void Key(int scancode, bool down, uint16_t mod = 0, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = SDL_Scancode(scancode);
    e.key.keysym.mod = mod;
    Send(e);
  }
  static void Tap(int scancode) {
    Key(scancode, true);
    Key(scancode, false);
  }
  static void Button(int button, bool down, uint32_t which = 0) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = uint8_t(button);
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.which = which;
    Send(e);
  }
  static void Motion(int dx, int dy, uint32_t which = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    e.motion.which = which;
    Send(e);
  }
  static void Wheel(float y, bool flipped = false) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = y;
    e.wheel.y = int(y);
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    Send(e);
  }

  static inline int64_t now_ = 0;
  static inline uint32_t flags_ = 0;
  static inline bool refuseRelative_ = false;
  static inline std::vector<bool> relativeCalls_;
};

}  // namespace inputtest
