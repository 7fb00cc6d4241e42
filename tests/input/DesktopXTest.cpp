// A real X server (Xvfb) and real input from xdotool: a key held down and a
// relative mouse motion travel through SDL and the shell's event handler to
// port 0's report and to the mouse-camera delta.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Startup.h"
#include "app/Window.h"
#include "input/Desktop.h"
#include "input/Gamepads.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/fixtures/XWindows.h"

namespace {

const char* const kXdotool = "/usr/bin/xdotool";

class DesktopOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (Xvfb)";
    ASSERT_TRUE(std::filesystem::exists(kXdotool)) << "xdotool is missing (scripts/deps.sh installs it)";
    server_ = std::make_unique<shelltest::PrivateXServer>();
    ASSERT_TRUE(server_->valid()) << "Xvfb did not start";
    input::ResetDesktopInputForTesting();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("input", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480, 0);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    app::SetMainWindow(window_);
    SDL_RaiseWindow(window_);
  }
  void TearDown() override {
    app::SetMainWindow(nullptr);
    if (window_) {
      SDL_SetRelativeMouseMode(SDL_FALSE);
      SDL_DestroyWindow(window_);
    }
    // Only video: the controller subsystem other tests started stays up.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    server_.reset();
    input::ResetDesktopInputForTesting();
  }
  // One pass of the main loop: the events through the shell's handler, then
  // the relative mouse. The mouse camera polls every pass, as in gameplay.
  // A pass that a busy machine stalls past the camera's poll window (110 ms)
  // reads as gameplay that stopped polling the camera, which by design
  // forgets held keys and motion; such a pass is noted, so a step can press
  // or move again.
  void Pass() {
    const auto start = std::chrono::steady_clock::now();
    input::MarkMouseLookPoll();
    SDL_Event event;
    while (SDL_PollEvent(&event)) app::HandleSdlEvent(event);
    input::UpdateRelativeMouse(window_);
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100)) stalled_ = true;
  }
  // Runs passes until done() or ten seconds passed (the X server and the
  // program share a machine that may be busy); true when done.
  bool PassUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      Pass();
      if (done()) return true;
      SDL_Delay(5);
    }
    return false;
  }
  static void Xdotool(const std::vector<std::string>& args) {
    const testsupport::RunResult r = testsupport::RunProgram(kXdotool, args, std::filesystem::temp_directory_path());
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  }

  // Runs step (a key press, a motion) and passes until reached(); again when
  // a stalled pass forgot what the step did (at most five times). True when
  // reached.
  bool StepReaches(const std::function<void()>& step, const std::function<bool()>& reached) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      stalled_ = false;
      step();
      if (PassUntil([&] { return reached() || stalled_; }) && reached()) return true;
      if (!stalled_) return false;  // ten seconds of passes, none stalled
      for (int i = 0; i < 5 && !reached(); ++i) Pass();  // what came after the stall
      if (reached()) return true;
    }
    return false;
  }

  std::unique_ptr<shelltest::PrivateXServer> server_;
  SDL_Window* window_ = nullptr;
  bool stalled_ = false;
};

TEST_F(DesktopOnX, ARealKeyAndARealRelativeMotionReachThePadAndTheCamera) {
  ASSERT_TRUE(PassUntil([] {
    const input::DesktopInputState s = input::DesktopInputSnapshot();
    return s.focused && s.relativeMode;
  })) << "the window never got focus and relative mode";

  input::PadState pad;
  EXPECT_TRUE(StepReaches(
      [&] {
        Xdotool({"keyup", "w"});
        Xdotool({"keydown", "w"});
      },
      [&] {
        pad = input::GetPadState(0);
        return pad.thumbLY != 0;
      }));
  EXPECT_EQ(pad.connected, 1);
  EXPECT_EQ(pad.thumbLY, 32767) << "W moves forward";
  EXPECT_EQ(pad.thumbLX, 0);
  Xdotool({"keyup", "w"});
  EXPECT_TRUE(PassUntil([&] { return input::GetPadState(0).thumbLY == 0; }));

  float x = 0, y = 0, dx = 0, dy = 0;
  EXPECT_TRUE(StepReaches(
      [&] {
        input::TakeMouseDelta(&x, &y);  // whatever came before
        dx = dy = 0;
        Xdotool({"mousemove_relative", "--", "40", "25"});
      },
      [&] {
        if (input::TakeMouseDelta(&x, &y)) {
          dx += x;
          dy += y;
        }
        return dx >= 40 && dy >= 25;
      }))
      << dx << " " << dy;
  EXPECT_EQ(dx, 40.0f);
  EXPECT_EQ(dy, 25.0f);
}

}  // namespace
