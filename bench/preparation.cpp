// Guest preparation of the synthetic test title with the real clang and lld.
//  - ColdPreparation/jobs:N: a full build (translate, 5 compiles, link, trial
//    and kept load) with N compile jobs; the counter "scaling" on the 4-job run
//    is time(1 job) / time(4 jobs).
//  - WarmStart: the test executable started with a valid cache, from launch to
//    exit (preparation ends with the module bound), against a program that only
//    initialises SDL video; the counter "vs_sdl_video" is ours / baseline.
// Uses the test kit beside the build: build/tests/kit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/loading/Toolchain.h"

#include "app/loading/BuildCache.h"
#include "app/services/Log.h"
#include "platform/Process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path BuildDir() { return fs::path(platform::ExecutablePath()).parent_path().parent_path(); }
fs::path Kit() { return BuildDir() / "tests" / "kit"; }

std::string Digest() {
  std::ifstream in(Kit() / "generated" / "KitTestDigest.h");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t q = text.find('"');
  return q == std::string::npos ? "" : text.substr(q + 1, 40);
}

// A runtime folder as beside the executable, with a copy of the test executable.
fs::path MakeRuntime(const std::string& name) {
  const fs::path root = fs::temp_directory_path() / ("kestrel-bench-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "assets" / "data");
  fs::copy(Kit() / "compiler", root / "compiler", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(Kit() / "assets" / "default.xbe", root / "assets" / "default.xbe");
  std::ofstream(root / "assets" / "data" / "hello.txt") << "hello\n";
  fs::copy_file(Kit() / "Kestrelmoor", root / "Kestrelmoor");
  fs::create_directories(root / "userdata" / "logs");
  return root;
}

std::map<int, double> g_coldSeconds;

void ColdPreparation(benchmark::State& state) {
  const int jobs = int(state.range(0));
  const fs::path root = MakeRuntime("cold" + std::to_string(jobs));
  app::PreparePaths paths;
  paths.exeDirectory = root;
  paths.executable = root / "Kestrelmoor";
  paths.userdata = root / "userdata";
  paths.assets = root / "assets";
  paths.supportedSha1 = Digest();
  paths.hardwareThreads = unsigned(jobs);
  app::SetLogCapture([](int, const std::string&) {});
  double total = 0;
  for (auto _ : state) {
    fs::remove_all(root / "userdata" / "guest");
    app::GameFiles game;
    app::Progress progress;
    const auto start = std::chrono::steady_clock::now();
    try {
      app::PrepareGuestCacheWith(paths, game, progress);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  app::SetLogCapture(nullptr);
  if (state.iterations() > 0) g_coldSeconds[jobs] = total / double(state.iterations());
  if (jobs == 4 && g_coldSeconds.count(1)) state.counters["scaling"] = g_coldSeconds[1] / g_coldSeconds[4];
  fs::remove_all(root);
}
BENCHMARK(ColdPreparation)->Arg(1)->Arg(4)->ArgName("jobs")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

double RunProgram(const fs::path& program, const fs::path& cwd) {
  const std::string dir = cwd.string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "SDL_VIDEODRIVER=", 16) != 0) env.push_back(*e);
  env.push_back("SDL_VIDEODRIVER=dummy");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WarmStart(benchmark::State& state) {
  const fs::path root = MakeRuntime("warm");
  RunProgram(root / "Kestrelmoor", root);  // builds the cache once
  if (!fs::exists(root / "userdata" / "guest" / "guest.key")) {
    state.SkipWithError("the first start built no module");
    return;
  }
  const fs::path baseline = BuildDir() / "bench" / "sdl_video_baseline";
  double ours = 0, base = 0;
  for (auto _ : state) {
    ours += RunProgram(root / "Kestrelmoor", root);
    state.PauseTiming();
    base += RunProgram(baseline, root);
    state.ResumeTiming();
  }
  std::ifstream log(root / "userdata" / "logs" / "kestrelmoor.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  if (text.find("guest: loaded") == std::string::npos || text.find("guest: preparing") != std::string::npos)
    state.SkipWithError("the warm start did not bind the cached module");
  state.counters["baseline_ms"] = 1000 * base / double(state.iterations());
  state.counters["vs_sdl_video"] = ours / base;
  fs::remove_all(root);
}
BENCHMARK(WarmStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// From the cancel request to RunTool's return, with the tool and a grandchild
// sleeping; both are gone when it returns. The counter "vs_poll" relates it to
// the 25 ms polling step.
void CancelLatency(benchmark::State& state) {
  const fs::path root = MakeRuntime("cancel");
  fs::copy_file(Kit() / "fake_tool", root / "compiler" / "sleeper");
  std::ofstream(root / "compiler" / "sleeper.cfg") << "grandchild_sleep_ms=60000\nsleep_ms=60000\n";
  app::PreparePaths paths;
  paths.exeDirectory = root;
  paths.userdata = root / "userdata";
  double total = 0;
  for (auto _ : state) {
    app::Progress progress;
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point returned;
    std::thread runner([&] {
      app::RunTool(paths, progress, {"compiler/sleeper"});
      returned = std::chrono::steady_clock::now();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto cancelAt = std::chrono::steady_clock::now();
    progress.cancel = true;
    runner.join();
    const double seconds = std::chrono::duration<double>(returned - cancelAt).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["vs_poll"] = (total / double(state.iterations())) / 0.025;
  fs::remove_all(root);
}
BENCHMARK(CancelLatency)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
