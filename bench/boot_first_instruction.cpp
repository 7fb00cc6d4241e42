// Warm start to the title's first instruction: the test executable started in
// a folder with a prepared module runs start-up (log, settings, report,
// preparation with a cache hit, SDL video, the game window, the Vulkan
// instance and surface, Dear ImGui, the display mode), boots the test title
// and runs its entry, whose first translated instructions end the process
// through HalReturnToFirmware(0). So launch-to-exit is
// launch-to-first-instruction plus an exit of a few milliseconds.
//
// The baseline, in the same run and interleaved with ours: this program
// started again as a plain native program that opens an SDL window with a
// Vulkan instance and surface, then closes everything and exits. The counter
// "vs_sdl_vulkan_window" is ours / baseline.
//
// Where the time goes: our runs have the render trace on, and start-up marks
// the end of each of its phases there; after the runs a table shows, per
// mark, its mean time after launch and the mean time since the mark before.
// Needs DISPLAY (an X server or Xvfb) and a Vulkan driver.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/NativeVulkan.h"
#include "bench/NativeWindow.h"
#include "platform/Process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool g_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

fs::path BuildDir() { return fs::path(platform::ExecutablePath()).parent_path().parent_path(); }
fs::path Kit() { return BuildDir() / "tests" / "kit"; }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The baseline program: an SDL window with a Vulkan instance (the extensions
// SDL asks for, Vulkan 1.2) and its surface. 0 when all of it worked.
int SdlFailure(int code, const char* step) {
  std::fprintf(stderr, "%s: %s\n", step, SDL_GetError());
  return code;
}

int SdlVulkanWindowProgram() {
  std::string error;
  if (!nativewindow::StartVideo(error)) {
    std::fprintf(stderr, "SDL video: %s\n", error.c_str());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("baseline", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480,
                                        SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
  if (!window) return SdlFailure(2, "SDL_CreateWindow");
  unsigned count = 0;
  if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) return SdlFailure(3, "extensions");
  std::vector<const char*> names(count);
  if (!SDL_Vulkan_GetInstanceExtensions(window, &count, names.data())) return SdlFailure(3, "extensions");
  VkInstance instance = nativevk::CreateInstance(names);
  if (!instance) return 4;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) return SdlFailure(5, "SDL_Vulkan_CreateSurface");
  vkDestroySurfaceKHR(instance, surface, nullptr);
  vkDestroyInstance(instance, nullptr);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}

struct RunResult {
  double seconds = -1;       // from spawn to exit
  int64_t launchNs = 0;      // steady clock at spawn
  int exitCode = -1;         // -1: ended by a signal or not started
};

// Standard error of every run goes to errorPath (replaced), so a failed run can say why.
RunResult Run(const std::string& program, const std::vector<std::string>& arguments, const fs::path& cwd,
              const std::string& errorPath, const std::string& tracePath = {}) {
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XBE_RENDER_TRACE=", 17) != 0) env.push_back(*e);
  if (!tracePath.empty()) env.push_back("XBE_RENDER_TRACE=" + tracePath);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  result.launchNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Start-up marks of one traced run: (name, ns after launch) in trace order.
std::vector<std::pair<std::string, double>> StartupMarks(const fs::path& trace, int64_t launchNs) {
  std::vector<std::pair<std::string, double>> marks;
  std::ifstream in(trace);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string ns, name;
    if (!std::getline(row, ns, ',') || !std::getline(row, name, ',')) continue;
    if (name.rfind("startup ", 0) != 0 && name.rfind("preparation ", 0) != 0) continue;
    marks.emplace_back(name, double(std::stoll(ns) - launchNs));
  }
  return marks;
}

struct PhaseTotals {
  double afterLaunch = 0;  // summed over runs, ns
  int runs = 0;
};

void PrintPhases(const std::map<std::string, PhaseTotals>& phases, double meanTotalMs) {
  std::vector<std::pair<std::string, PhaseTotals>> rows(phases.begin(), phases.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.afterLaunch / a.second.runs < b.second.afterLaunch / b.second.runs;
  });
  std::printf("Warm start, phase by phase (mean of the traced runs; marks on concurrent threads interleave):\n");
  std::printf("  %-32s %12s %14s\n", "mark (end of phase)", "ms after launch", "ms since previous");
  double previous = 0;
  for (const auto& [name, t] : rows) {
    const double at = t.afterLaunch / t.runs / 1e6;
    std::printf("  %-32s %12.1f %14.1f\n", name.c_str(), at, at - previous);
    previous = at;
  }
  // The title's first instructions end the process: this last step is the
  // first guest thread running up to them, and the exit.
  std::printf("  %-32s %12.1f %14.1f\n", "first instruction and exit", meanTotalMs, meanTotalMs - previous);
}

void WarmStartToFirstInstruction(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    Fail(state, "needs DISPLAY");
    return;
  }
  // This process stays a client of the display for the whole run. An X
  // server started without -noreset (xvfb-run's Xvfb) resets when its last
  // client disconnects, and a client connecting meanwhile fails to open the
  // display: the baseline, started the moment ours exits, would find none.
  std::string displayError;
  if (!nativewindow::StartVideo(displayError)) {
    Fail(state, "the benchmark could not open the display: " + displayError);
    return;
  }
  struct VideoHeld {
    ~VideoHeld() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
  } videoHeld;
  const fs::path root = fs::temp_directory_path() / ("kestrel-bench-boot-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "assets");
  fs::copy(Kit() / "compiler", root / "compiler", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(Kit() / "assets" / "default.xbe", root / "assets" / "default.xbe");
  fs::copy_file(Kit() / "Kestrelmoor", root / "Kestrelmoor");
  const std::string exe = (root / "Kestrelmoor").string();
  const std::string self = platform::ExecutablePath();
  const fs::path trace = root / "startup-trace.csv";
  const std::string errors = (root / "stderr.txt").string(), baseErrors = (root / "baseline-stderr.txt").string();
  if (const RunResult first = Run(exe, {}, root, errors); first.exitCode != 0) {  // prepares the module once
    Fail(state, "the first start did not boot the test title (exit " + std::to_string(first.exitCode) + ")");
    fs::remove_all(root);
    return;
  }
  if (const RunResult probe = Run(self, {"--sdl-vulkan-window"}, root, errors); probe.exitCode != 0) {
    Fail(state, "the baseline program failed (exit " + std::to_string(probe.exitCode) + "): " + ReadText(errors));
    fs::remove_all(root);
    return;
  }
  double ours = 0, base = 0;
  std::map<std::string, PhaseTotals> phases;
  for (auto _ : state) {
    fs::remove(trace);
    const RunResult t = Run(exe, {}, root, errors, trace.string());
    state.PauseTiming();
    const RunResult b = Run(self, {"--sdl-vulkan-window"}, root, baseErrors);
    if (t.exitCode != 0 || b.exitCode != 0) {
      Fail(state, "a run failed: ours exit " + std::to_string(t.exitCode) + ", baseline exit " +
                      std::to_string(b.exitCode) + " (" + ReadText(baseErrors) + ")");
      break;
    }
    for (const auto& [name, at] : StartupMarks(trace, t.launchNs)) {
      PhaseTotals& p = phases[name];
      p.afterLaunch += at;
      ++p.runs;
    }
    state.ResumeTiming();
    ours += t.seconds;
    base += b.seconds;
  }
  const std::string text = ReadText(root / "userdata" / "logs" / "kestrelmoor.log");
  if (text.find("guest: preparing") != std::string::npos || text.find("Exit (0)") == std::string::npos)
    Fail(state, "the timed starts were not warm boots");
  if (phases.count("startup entered main") == 0 || phases.count("startup boot") == 0)
    Fail(state, "the traced runs carry no start-up marks");
  if (!g_failed && state.iterations() > 0 && base > 0) {
    const double n = double(state.iterations());
    state.counters["ours_ms"] = 1000 * ours / n;
    state.counters["baseline_ms"] = 1000 * base / n;
    state.counters["vs_sdl_vulkan_window"] = ours / base;
    benchsupport::Result(state,
                         "boot_first_instruction: warm start to the first instruction vs an SDL window with Vulkan",
                         1000 * ours / n, 1000 * base / n, "ms");
    PrintPhases(phases, 1000 * ours / n);
  }
  fs::remove_all(root);
}
BENCHMARK(WarmStartToFirstInstruction)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsupport::Iterations(10))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--sdl-vulkan-window") == 0) return SdlVulkanWindowProgram();
  return benchsupport::RunAll(argc, argv);
}
