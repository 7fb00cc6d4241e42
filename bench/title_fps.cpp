// The test title's frame rate on the installed Vulkan driver (lavapipe in
// CI): the test executable runs the title's looping graphics run (clear, one
// textured triangle through the user-pointer ring, swap, every frame) in a
// 640x480 window with no vsync and no frame cap, for a few seconds; the
// frames are the "swap_begin" rows of its video trace, counted after the
// first so start-up is left out.
//
// The baseline, in the same run: a small native program that opens a 640x480
// SDL window and every frame clears, draws one textured triangle and presents
// through Vulkan on the same driver (bench/NativeWindow.h), without vsync.
// Like for like, its triangle covers the whole window as the title's does
// (corners at 0,0, 1280,0 and 0,960 of the 640x480 frame, texture coordinates
// 0 to 1 across it): on a software driver the shading of the covered pixels
// is most of a frame's cost, and the program's default triangle covers about
// a third of the window.
// The counter "vs_native" is ours / baseline; the goal is at least 0.5 at
// render scale 100 %. Needs DISPLAY (an X server or Xvfb) and a Vulkan driver.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/NativeWindow.h"
#include "platform/Process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path Kit() { return fs::path(platform::ExecutablePath()).parent_path().parent_path() / "tests" / "kit"; }

// ns of the "swap_begin" rows of a video trace.
std::vector<int64_t> SwapTimes(const fs::path& trace) {
  std::vector<int64_t> times;
  std::ifstream in(trace);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string ns, name;
    if (std::getline(row, ns, ',') && std::getline(row, name, ',') && name == "swap_begin") times.push_back(std::stoll(ns));
  }
  return times;
}

pid_t Start(const fs::path& root, const fs::path& trace) {
  const std::string program = (root / "Kestrelmoor").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XBE_VIDEO_TRACE=", 16) != 0) env.push_back(*e);
  env.push_back("XBE_VIDEO_TRACE=" + trace.string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void TitleFramesPerSecond(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs DISPLAY");
    return;
  }
  // This process stays a client of the display for the whole run: an X
  // server started without -noreset resets when its last client
  // disconnects, and the title, started the moment the native program has
  // closed its window, could fail to open the display meanwhile.
  std::string displayError;
  if (!nativewindow::StartVideo(displayError)) {
    state.SkipWithError(("the benchmark could not open the display: " + displayError).c_str());
    return;
  }
  struct VideoHeld {
    ~VideoHeld() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
  } videoHeld;
  const fs::path root = fs::temp_directory_path() / ("kestrel-bench-fps-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "assets");
  fs::create_directories(root / "userdata");
  fs::copy(Kit() / "compiler", root / "compiler", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(Kit() / "configs" / "title.toml", root / "compiler" / "config" / "game.toml",
                fs::copy_options::overwrite_existing);
  fs::copy_file(Kit() / "assets" / "default.xbe", root / "assets" / "default.xbe");
  fs::copy_file(Kit() / "Kestrelmoor", root / "Kestrelmoor");
  fs::copy_file(Kit() / "libkestrel-shaderc.so", root / "libkestrel-shaderc.so");
  std::ofstream(root / "assets" / "graphics.flag") << "1\n";
  std::ofstream(root / "assets" / "loop.flag") << "1\n";
  std::ofstream(root / "userdata" / "settings.toml")
      << "display_mode = \"windowed\"\nwidth = 640\nheight = 480\nrender_percent = 100\nvsync = false\nfps_cap = 0\n";
  const fs::path trace = root / "video-trace.csv";
  const double seconds = double(state.range(0));
  double fps = 0, baseline = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    std::string error;
    baseline = nativewindow::FramesPerSecond(seconds, error, true);
    if (baseline <= 0) {
      state.SkipWithError(("the native program did not run: " + error).c_str());
      break;
    }
    const pid_t pid = Start(root, trace);
    if (pid < 0) {
      state.SkipWithError("the test executable did not start");
      break;
    }
    // Preparation of the guest module, start-up and the first frame are
    // outside the measured span: the title persists its first frame, then
    // loops. SIGTERM lets the program end through its handler, which
    // flushes the trace.
    const fs::path persisted = root / "userdata" / "hdd" / "display.bin";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(persisted) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.5));
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // SIGTERM ends the program as closing its window does, with exit code 0;
    // anything else (a crash before or at the end) makes the figure void.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("the title ended with " +
                           (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status))))
                              .c_str());
      break;
    }
    const std::vector<int64_t> times = SwapTimes(trace);
    if (times.size() < 2) {
      state.SkipWithError("the title presented fewer than two frames");
      break;
    }
    // Only the last `seconds` of the run count, so a slow start does not.
    size_t first = 0;
    while (first + 1 < times.size() && times.back() - times[first] > int64_t(seconds * 1e9)) ++first;
    frames = int64_t(times.size() - 1 - first);
    fps = double(frames) / (double(times.back() - times[first]) / 1e9);
  }
  state.counters["title_fps"] = fps;
  state.counters["frames"] = double(frames);
  state.counters["native_fps"] = baseline;
  state.counters["vs_native"] = baseline > 0 ? fps / baseline : 0;
  benchsupport::Result(state, "title_fps: the test title's frame rate vs a native SDL and Vulkan program", fps,
                       baseline, "fps", benchsupport::AtLeast(0.5));
  fs::remove_all(root);
}
BENCHMARK(TitleFramesPerSecond)
    ->Arg(benchsupport::Quick() ? 1 : 5)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
