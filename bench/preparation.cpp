// Guest preparation of the synthetic test title with the real clang and lld,
// each against a native baseline measured in the same run:
//  - ColdPreparation/jobs:N: a full build (discovery, build key, translate,
//    5 compiles in batches of N, link, trial and kept load). Baseline: the
//    same clang and lld command lines that preparation ran (recorded once
//    from a build through recording wrappers), run directly in batches of
//    the same size from the same folder. "vs_clang_lld" is ours / baseline;
//    "translate_ms" is the translator's own share, which the baseline leaves
//    out. "scaling" on the 4-job run is time(1 job) / time(4 jobs).
//  - CancelLatency: from the cancel request to RunTool's return, with the
//    tool and a grandchild sleeping in its process group; both are gone when
//    it returns. Baseline: killing a sleeping process group of the same
//    shape directly and reaping its leader. "vs_kill_group" is ours /
//    baseline; the preparation side polls every 25 ms by design.
// A child that fails (ours or the baseline's) fails the benchmark, and the
// program then exits with 1. Preparation's log lines go to standard error.
// Uses the test kit beside the build: build/tests/kit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bench/BenchSupport.h"
#include "app/loading/BuildCache.h"
#include "app/loading/Toolchain.h"
#include "platform/Process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool g_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

fs::path BuildDir() { return fs::path(platform::ExecutablePath()).parent_path().parent_path(); }
fs::path Kit() { return BuildDir() / "tests" / "kit"; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Digest() {
  const std::string text = ReadFile(Kit() / "generated" / "KitTestDigest.h");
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

app::PreparePaths Paths(const fs::path& root, unsigned jobs) {
  app::PreparePaths paths;
  paths.exeDirectory = root;
  paths.executable = root / "Kestrelmoor";
  paths.userdata = root / "userdata";
  paths.assets = root / "assets";
  paths.supportedSha1 = Digest();
  paths.hardwareThreads = jobs;
  return paths;
}

// Starts argv[0] (a path relative to cwd) with the remaining arguments, the
// standard streams on /dev/null; optionally as the leader of a new process group.
pid_t Spawn(const fs::path& cwd, const std::vector<std::string>& arguments, bool newGroup = false) {
  std::vector<std::string> args = arguments;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = arguments[0][0] == '/' ? arguments[0] : (cwd / arguments[0]).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (newGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// The exit code, or -1 when it ended by a signal.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The toolchain command lines of one cold build, as preparation ran them
// (argument 0 is the tool's path relative to the runtime folder).
struct ToolchainCommands {
  std::vector<std::string> translate;
  std::vector<std::vector<std::string>> compiles;  // in the order preparation started them
  std::vector<std::string> link;
  std::string error;
};

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Puts a wrapper in place of compiler/<tool> that records its arguments in
// records/<tool>.<n> and then runs the real tool, moved to
// compiler/recorded/<tool> so it still sees its own name.
void WrapTool(const fs::path& root, const std::string& tool, const fs::path& records) {
  const fs::path path = root / "compiler" / tool;
  const fs::path real = root / "compiler" / "recorded" / tool;
  fs::create_directories(real.parent_path());
  fs::rename(path, real);
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(mktemp '" << (records / tool).string()
                      << ".XXXXXX')\"\nexec '" << real.string() << "' \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void UnwrapTool(const fs::path& root, const std::string& tool) {
  fs::remove(root / "compiler" / tool);
  fs::rename(root / "compiler" / "recorded" / tool, root / "compiler" / tool);
}

// One cold build through recording wrappers in a folder of its own.
ToolchainCommands RecordToolchainCommands() {
  ToolchainCommands commands;
  const fs::path root = MakeRuntime("record");
  const fs::path records = root / "records";
  fs::create_directories(records);
  const char* const tools[] = {"xbe_vantor", "clang", "ld.lld"};
  for (const char* tool : tools) WrapTool(root, tool, records);
  app::GameFiles game;
  app::Progress progress;
  try {
    app::PrepareGuestCacheWith(Paths(root, 4), game, progress);
  } catch (const std::exception& e) {
    commands.error = std::string("the recording build failed: ") + e.what();
  }
  for (const char* tool : tools) UnwrapTool(root, tool);
  std::map<std::string, std::vector<std::string>> compileByObject;
  for (const auto& entry : fs::directory_iterator(records)) {
    const std::string name = entry.path().filename().string();
    std::vector<std::string> args = SplitNul(ReadFile(entry.path()));
    const std::string tool = name.substr(0, name.rfind('.'));
    args.insert(args.begin(), "compiler/" + tool);
    if (tool == "xbe_vantor") commands.translate = args;
    if (tool == "ld.lld") commands.link = args;
    if (tool == "clang") {
      const auto o = std::find(args.begin(), args.end(), "-o");
      if (o != args.end() && o + 1 != args.end()) compileByObject[*(o + 1)] = args;
    }
  }
  // Preparation starts the compiles in the order their objects are linked.
  for (const std::string& a : commands.link)
    if (auto it = compileByObject.find(a); it != compileByObject.end()) commands.compiles.push_back(it->second);
  if (commands.error.empty() && (commands.translate.empty() || commands.link.empty() || commands.compiles.empty() ||
                                 commands.compiles.size() != compileByObject.size()))
    commands.error = "the recorded toolchain commands are incomplete";
  fs::remove_all(root);
  return commands;
}

const ToolchainCommands& Commands() {
  static const ToolchainCommands commands = RecordToolchainCommands();
  return commands;
}

// Runs one command to its end: true with exit code 0.
bool RunCommand(const fs::path& root, const std::vector<std::string>& arguments) {
  const pid_t pid = Spawn(root, arguments);
  return pid > 0 && Reap(pid) == 0;
}

// The baseline's compiles: batches of the given size, each waited for in full.
bool CompileAndLinkDirectly(const fs::path& root, const ToolchainCommands& commands, unsigned batch) {
  bool ok = true;
  std::vector<pid_t> running;
  auto waitAll = [&] {
    for (pid_t pid : running) ok = Reap(pid) == 0 && ok;
    running.clear();
  };
  for (const auto& compile : commands.compiles) {
    const pid_t pid = Spawn(root, compile);
    if (pid < 0) ok = false;
    else running.push_back(pid);
    if (running.size() >= batch) waitAll();
  }
  waitAll();
  return ok && RunCommand(root, commands.link);
}

std::map<int, double> g_coldSeconds;

void ColdPreparation(benchmark::State& state) {
  const int jobs = int(state.range(0));
  const ToolchainCommands& commands = Commands();
  if (!commands.error.empty()) {
    Fail(state, commands.error);
    return;
  }
  const fs::path root = MakeRuntime("cold" + std::to_string(jobs));
  const app::PreparePaths paths = Paths(root, unsigned(jobs));
  const fs::path scratch = root / "userdata" / "guest" / "build";
  double ours = 0, base = 0, translate = 0;
  for (auto _ : state) {
    fs::remove_all(root / "userdata" / "guest");
    app::GameFiles game;
    app::Progress progress;
    const auto start = std::chrono::steady_clock::now();
    try {
      app::PrepareGuestCacheWith(paths, game, progress);
    } catch (const std::exception& e) {
      Fail(state, e.what());
      break;
    }
    ours += Seconds(std::chrono::steady_clock::now() - start);

    state.PauseTiming();
    // The baseline works in the scratch folder preparation used, filled by the
    // translator as preparation fills it.
    fs::remove_all(root / "userdata" / "guest");
    fs::create_directories(scratch);
    fs::copy_file(root / "assets" / "default.xbe", scratch / "default.xbe");
    const auto translateStart = std::chrono::steady_clock::now();
    const bool translated = RunCommand(root, commands.translate);
    translate += Seconds(std::chrono::steady_clock::now() - translateStart);
    fs::remove(scratch / "default.xbe");
    const auto baseStart = std::chrono::steady_clock::now();
    const bool built = translated && CompileAndLinkDirectly(root, commands, app::CompileBatchSize(unsigned(jobs)));
    base += Seconds(std::chrono::steady_clock::now() - baseStart);
    if (!built || !fs::exists(scratch / "guest.so")) {
      Fail(state, translated ? "a baseline compile or the link failed" : "the baseline translation failed");
      break;
    }
    state.ResumeTiming();
  }
  if (!g_failed && state.iterations() > 0 && base > 0) {
    const double n = double(state.iterations());
    g_coldSeconds[jobs] = ours / n;
    state.counters["baseline_ms"] = 1000 * base / n;
    state.counters["translate_ms"] = 1000 * translate / n;
    state.counters["vs_clang_lld"] = ours / base;
    if (jobs == 4 && g_coldSeconds.count(1)) state.counters["scaling"] = g_coldSeconds[1] / g_coldSeconds[4];
    benchsupport::Result(state, "preparation: cold preparation, " + std::to_string(jobs) +
                             " job(s), vs the same clang and lld runs",
                         1000 * ours / n, 1000 * base / n, "ms");
  }
  fs::remove_all(root);
}
BENCHMARK(ColdPreparation)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("jobs")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsupport::Iterations(5))
    ->UseRealTime();

bool Running(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

std::vector<pid_t> PidsNamed(const fs::path& folder, const std::string& extension) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == extension) pids.push_back(pid_t(std::atoi(e.path().stem().c_str())));
  return pids;
}

// Waits (up to 5 s) until the sleeper has written both its pids.
bool WaitForSleepers(const fs::path& pids) {
  for (int i = 0; i < 2500; ++i) {
    if (!PidsNamed(pids, ".tool").empty() && !PidsNamed(pids, ".grandchild").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void CancelLatency(benchmark::State& state) {
  const fs::path root = MakeRuntime("cancel");
  const fs::path pids = root / "pids";
  fs::copy_file(Kit() / "fake_tool", root / "compiler" / "sleeper");
  std::ofstream(root / "compiler" / "sleeper.cfg")
      << "pid_dir=" << pids.string() << "\ngrandchild_sleep_ms=60000\nsleep_ms=60000\n";
  app::PreparePaths paths;
  paths.exeDirectory = root;
  paths.userdata = root / "userdata";
  double ours = 0, base = 0;
  for (auto _ : state) {
    fs::remove_all(pids);
    fs::create_directories(pids);
    app::Progress progress;
    std::atomic<bool> result{true};
    std::chrono::steady_clock::time_point returned;
    std::thread runner([&] {
      result = app::RunTool(paths, progress, {"compiler/sleeper"});
      returned = std::chrono::steady_clock::now();
    });
    const bool started = WaitForSleepers(pids);
    const auto cancelAt = std::chrono::steady_clock::now();
    progress.cancel = true;
    runner.join();
    const double seconds = Seconds(returned - cancelAt);
    state.SetIterationTime(seconds);
    ours += seconds;
    bool gone = started && !result;
    for (pid_t pid : PidsNamed(pids, ".tool")) gone = gone && !Running(pid);
    if (!gone) {
      Fail(state, started ? "the cancelled tool did not end" : "the sleeping tool did not start");
      break;
    }

    // The baseline: a group of the same shape (a leader and a sleeping
    // grandchild), killed and its leader reaped directly.
    const pid_t leader = Spawn(root, {"/bin/sh", "-c", "sleep 60 & exec sleep 60"}, true);
    if (leader < 0) {
      Fail(state, "the baseline group did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto killAt = std::chrono::steady_clock::now();
    kill(-leader, SIGKILL);
    const int code = Reap(leader);
    base += Seconds(std::chrono::steady_clock::now() - killAt);
    if (code != -1) {
      Fail(state, "the baseline group was not killed");
      break;
    }
  }
  if (!g_failed && state.iterations() > 0 && base > 0) {
    state.counters["baseline_ms"] = 1000 * base / double(state.iterations());
    state.counters["vs_kill_group"] = ours / base;
    benchsupport::Result(state, "preparation: cancel to return vs killing a process group directly",
                         1000 * ours / double(state.iterations()), 1000 * base / double(state.iterations()), "ms");
  }
  fs::remove_all(root);
}
BENCHMARK(CancelLatency)->UseManualTime()->Iterations(benchsupport::Iterations(10))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return benchsupport::ExitCode();
}
