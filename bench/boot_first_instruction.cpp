// Warm start to the title's first instruction: the test executable started in
// a folder with a prepared module runs start-up (log, settings, report,
// preparation with a cache hit, SDL video, the game window, the Vulkan
// surface, Dear ImGui), boots the test title and runs its entry, whose first
// translated instructions end the process through HalReturnToFirmware(0). So
// launch-to-exit is launch-to-first-instruction plus an exit of a few
// microseconds. The baseline, in the same run: this program started again
// as a trivial SDL program that opens a window and quits. The counter
// "vs_trivial_sdl" is ours / baseline. Needs DISPLAY (an X server or Xvfb).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path BuildDir() { return fs::path(platform::ExecutablePath()).parent_path().parent_path(); }
fs::path Kit() { return BuildDir() / "tests" / "kit"; }

int TrivialSdlProgram() {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Window* window = SDL_CreateWindow("baseline", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480, 0);
  if (!window) return 1;
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}

// Seconds from spawn to exit; negative when the program did not exit with 0.
double Run(const std::string& program, const std::vector<std::string>& arguments, const fs::path& cwd) {
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void WarmStartToFirstInstruction(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs DISPLAY");
    return;
  }
  const fs::path root = fs::temp_directory_path() / ("kestrel-bench-boot-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "assets");
  fs::copy(Kit() / "compiler", root / "compiler", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(Kit() / "assets" / "default.xbe", root / "assets" / "default.xbe");
  fs::copy_file(Kit() / "Kestrelmoor", root / "Kestrelmoor");
  const std::string exe = (root / "Kestrelmoor").string();
  if (Run(exe, {}, root) < 0) {  // prepares the module once
    state.SkipWithError("the first start did not boot the test title");
    fs::remove_all(root);
    return;
  }
  const std::string self = platform::ExecutablePath();
  double ours = 0, base = 0;
  for (auto _ : state) {
    const double t = Run(exe, {}, root);
    state.PauseTiming();
    const double b = Run(self, {"--trivial-sdl"}, root);
    state.ResumeTiming();
    if (t < 0 || b < 0) {
      state.SkipWithError("a run failed");
      break;
    }
    ours += t;
    base += b;
  }
  std::ifstream log(root / "userdata" / "logs" / "kestrelmoor.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  if (text.find("guest: preparing") != std::string::npos || text.find("Exit (0)") == std::string::npos)
    state.SkipWithError("the timed starts were not warm boots");
  if (state.iterations() > 0 && base > 0) {
    state.counters["ours_ms"] = 1000 * ours / double(state.iterations());
    state.counters["baseline_ms"] = 1000 * base / double(state.iterations());
    state.counters["vs_trivial_sdl"] = ours / base;
  }
  fs::remove_all(root);
}
BENCHMARK(WarmStartToFirstInstruction)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--trivial-sdl") == 0) return TrivialSdlProgram();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
