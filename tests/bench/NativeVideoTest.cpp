// The benchmarks' native baselines open their windows on SDL's real video
// driver: with no display they fail naming it, where SDL would fall back to
// its offscreen driver and the baseline would measure no window at all. The
// offscreen and dummy drivers serve only when SDL_VIDEODRIVER asks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/NativeWindow.h"
#include "tests/fixtures/TempDir.h"

extern char** environ;

namespace {

// A display number no X server listens on.
std::string UnusedDisplay() {
  for (int n = 900;; ++n)
    if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0) return ":" + std::to_string(n);
}

// The environment of a machine whose only display is `display` (none there).
void NoDisplayBut(const std::string& display) {
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
}

TEST(NativeVideo, NoDisplayFailsTheInProcessBaselineNamingTheDisplay) {
  const std::string display = UnusedDisplay();
  NoDisplayBut(display);
  std::string error;
  EXPECT_EQ(nativewindow::FramesPerSecond(0.05, error), 0.0);
  EXPECT_NE(error.find("DISPLAY=" + display), std::string::npos) << error;
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST(NativeVideo, NoDisplayFailsTheBootBaselineProgramNamingTheDisplay) {
  const std::string display = UnusedDisplay();
  NoDisplayBut(display);
  const fixtures::TempDir dir("native-video");
  const std::string errors = dir / "baseline.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char program[] = KESTREL_BOOT_BENCHMARK;
  char option[] = "--sdl-vulkan-window";
  char* argv[] = {program, option, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(errors);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("no display"), std::string::npos) << text;
  EXPECT_NE(text.find("DISPLAY=" + display), std::string::npos) << text;
}

TEST(NativeVideo, OffscreenAndDummyServeWhenAsked) {
  for (const char* driver : {"offscreen", "dummy"}) {
    SCOPED_TRACE(driver);
    NoDisplayBut(UnusedDisplay());
    setenv("SDL_VIDEODRIVER", driver, 1);
    std::string error;
    ASSERT_TRUE(nativewindow::StartVideo(error)) << error;
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), driver);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  unsetenv("SDL_VIDEODRIVER");
}

}  // namespace
