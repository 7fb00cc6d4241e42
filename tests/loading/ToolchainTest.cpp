/*
 * Runs app::RunTool and app::Build in a kitrt::Runtime folder and checks what they return or
 * throw, what they log and how far they count. Most tests put a fake tool in the compiler folder,
 * driven by key=value lines, and read back the files it leaves: an argument dump, pid files or a
 * start and end trace. The last test uses the real compiler and linker. An app::Progress carries
 * the cancel flag in and the done and total counts out. A runtime is set up first, then the log
 * capture is opened, then the tool or build runs.
 */
#include "app/loading/Toolchain.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <functional>
#include <thread>

#include "tests/fixtures/LogCapture.h"
#include "tests/loading/KitRuntime.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) { return fixtures::ReadHostFile(p.string()); }

// Signal 0 delivers nothing and only asks whether the pid exists, which is still true of a process
// that has exited but was not yet waited for. The state letter in /proc tells these apart: Z
// counts as not running. The process name before it stands in parentheses and may itself contain
// one, so the search starts from the last: in "12 (a) b) Z 1" the state is two characters after
// the second.
bool Running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pids the fake tool wrote into folder, by kind ("tool" or "grandchild").
std::vector<pid_t> Pids(const fs::path& folder, const std::string& kind) {
  std::vector<pid_t> out;
  // With an error code, a folder that cannot be opened gives an empty list instead of an
  // exception, so callers can poll. A file named 1234.tool yields pid 1234 for the kind "tool".
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == "." + kind) out.push_back(std::atoi(e.path().stem().c_str()));
  return out;
}

// Builds from the runtime's own default.xbe and turns the outcome into text: the message of the
// exception Build threw, or an empty string when it returned normally. The caller owns progress,
// so it can cancel beforehand and read the counts afterwards.
std::string BuildFailure(kitrt::Runtime& rt, app::Progress& progress) {
  app::GameFiles game;
  const std::string xbe = Read(rt.Root() / "assets/default.xbe");
  game.xbe.assign(xbe.begin(), xbe.end());
  try {
    app::Build(rt.Paths(), game, rt.Compiler(), rt.GuestDir() / "build", progress);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The arguments are ones that joining into a single command line would spoil: a space, a trailing
// backslash, a quote and an empty string. Each must arrive as its own unchanged argument, with the
// tool's path as the first.
TEST(RunTool, ArgumentsFolderStreamsAndExitCode) {
  kitrt::Runtime rt;
  const fs::path dump = rt.Root() / "argv.txt";
  rt.FakeTool("tool", "argv_dump=" + dump.string() + "\nstdout=to stdout\nstderr=to stderr\nexit_code=2\n");
  // Text already in the build log shows that a run appends to it rather than starting it afresh.
  fixtures::WriteHostFile(rt.BuildLog().string(), "earlier\n");
  app::Progress progress;
  testlog::Capture log;
  EXPECT_FALSE(app::RunTool(rt.Paths(), progress, {"compiler/tool", "a b", "ends\\", "has\"quote", ""}));
  EXPECT_TRUE(log.Has("3|guest: compiler/tool failed (exit 2)")) << log.Dump();
  EXPECT_EQ(Read(dump), "arg=compiler/tool\narg=a b\narg=ends\\\narg=has\"quote\narg=\ncwd=" + rt.Root().string() +
                            "\nstdin=null\nextra_fds=0\n");
  // Both streams end up in the same file. They run together because the fake writes no line ends
  // of its own.
  EXPECT_EQ(Read(rt.BuildLog()), "earlier\nto stdoutto stderr");

  rt.FakeTool("tool", "exit_code=0\n");
  // A new capture, so that the failure line of the first run does not count against the successful
  // one.
  testlog::Capture quiet;
  EXPECT_TRUE(app::RunTool(rt.Paths(), progress, {"compiler/tool"}));
  EXPECT_TRUE(quiet.Lines().empty());
}

// Two ways for a tool not to start, both returning false: a failed spawn is logged with the
// system's error, while a cancel set beforehand leaves no log line at all.
TEST(RunTool, SpawnRedirectAndCancelledStart) {
  kitrt::Runtime rt;
  app::Progress progress;
  {
    testlog::Capture log;
    EXPECT_FALSE(app::RunTool(rt.Paths(), progress, {"compiler/missing-tool"}));
    EXPECT_TRUE(log.Has("3|guest: cannot spawn compiler/missing-tool (error 2: No such file or directory)"))
        << log.Dump();
  }
  {
    const fs::path dump = rt.Root() / "argv.txt";
    rt.FakeTool("tool", "argv_dump=" + dump.string() + "\n");
    app::Progress cancelled;
    cancelled.cancel = true;
    testlog::Capture log;
    EXPECT_FALSE(app::RunTool(rt.Paths(), cancelled, {"compiler/tool"}));
    EXPECT_FALSE(fs::exists(dump));  // never started
    EXPECT_TRUE(log.Lines().empty());
  }
}

// A build log that cannot be written does not stop the tools: they run with
// their output dropped, the main log says why once per preparation, and
// nothing is written where a link in its place points.
TEST(RunTool, AnUnwritableBuildLogIsNoReasonToStop) {
  struct Case {
    const char* name;
    std::function<void(kitrt::Runtime&)> make;
    std::string reason;
  };
  // The reason is the system's own error text. For the two links it is the one given when a path
  // ends in a link that the opener refuses to follow, so it also shows that the link was not
  // followed.
  const Case cases[] = {
      {"a folder in its place", [](kitrt::Runtime& rt) { fs::create_directories(rt.BuildLog() / "inner"); },
       "Is a directory"},
      {"a file in the logs folder's place",
       [](kitrt::Runtime& rt) {
         // The folder has to go first, because a plain file cannot be written over it.
         fs::remove_all(rt.BuildLog().parent_path());
         fixtures::WriteHostFile(rt.BuildLog().parent_path().string(), "not a folder");
       },
       "Not a directory"},
      {"a link to a file elsewhere",
       [](kitrt::Runtime& rt) { fs::create_symlink(rt.Root() / "outside.txt", rt.BuildLog()); },
       "Too many levels of symbolic links"},
      {"a dangling link",
       [](kitrt::Runtime& rt) { fs::create_symlink(rt.Root() / "nowhere.txt", rt.BuildLog()); },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kitrt::Runtime rt;
    // A file with known content for the link case to point at; any write through the link would
    // change it.
    fixtures::WriteHostFile((rt.Root() / "outside.txt").string(), "outside");
    const fs::path dump = rt.Root() / "argv.txt";
    rt.FakeTool("tool", "argv_dump=" + dump.string() + "\nstdout=to stdout\nexit_code=0\n");
    c.make(rt);
    // Both runs share this Progress, like two steps of one preparation, and together they may log
    // only one line.
    app::Progress progress;
    testlog::Capture log;
    EXPECT_TRUE(app::RunTool(rt.Paths(), progress, {"compiler/tool"}));
    EXPECT_TRUE(fs::exists(dump));  // it ran
    // Without this removal the dump of the first run would satisfy the check after the second.
    fs::remove(dump);
    EXPECT_TRUE(app::RunTool(rt.Paths(), progress, {"compiler/tool"}));
    EXPECT_TRUE(fs::exists(dump));
    const std::string line = "3|guest: cannot write the build log " + rt.BuildLog().string() + " (" + c.reason +
                             "); building without it, the tools' messages are not kept";
    // One line for both runs, and nothing else.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{line}) << log.Dump();
    EXPECT_EQ(Read(rt.Root() / "outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(rt.Root() / "nowhere.txt"));
  }
}

// The fake tool starts a grandchild and both sleep for 60 s, so neither ends by itself within the
// test. Killing only the direct child would leave the grandchild running.
TEST(RunTool, CancelKillsTheWholeGroup) {
  kitrt::Runtime rt;
  const fs::path pids = rt.Root() / "pids";
  fs::create_directories(pids);
  rt.FakeTool("tool", "pid_dir=" + pids.string() + "\ngrandchild_sleep_ms=60000\nsleep_ms=60000\n");
  app::Progress progress;
  testlog::Capture log;
  // Atomic because this thread polls it while the runner is still working. The plain result is
  // read only after the join.
  std::atomic<bool> finished{false};
  bool result = true;
  std::thread runner([&] {
    result = app::RunTool(rt.Paths(), progress, {"compiler/tool"});
    finished = true;
  });
  // Waits up to 3000 times 5 ms, 15 s, for both pid files. Cancelling before the grandchild exists
  // would prove nothing about it.
  for (int i = 0; i < 3000 && (Pids(pids, "tool").empty() || Pids(pids, "grandchild").empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto tool = Pids(pids, "tool"), grandchild = Pids(pids, "grandchild");
  ASSERT_EQ(tool.size(), 1u);
  ASSERT_EQ(grandchild.size(), 1u);
  const auto cancelAt = std::chrono::steady_clock::now();
  progress.cancel = true;
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto returned = std::chrono::steady_clock::now() - cancelAt;
  runner.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(Running(tool[0]));
  // RunTool's return says nothing about when the grandchild is gone, since that is not its direct
  // child. It gets up to 5000 times 2 ms, 10 s, to disappear.
  for (int i = 0; i < 5000 && Running(grandchild[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(Running(grandchild[0]));
  // The wait polls every 25 ms. The bound holds on a machine whose every core
  // is busy and still catches a cancel that waits for the tool's 60 s run.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned).count(), 20000);
  EXPECT_FALSE(log.HasSubstring("3|"));  // a cancel is not reported as a failure
}

// The batch size follows the thread count but stays within 1 to 4, so an unknown count of 0 still
// compiles one unit at a time and 16 threads give 4. Tool paths lose the program folder and the
// slash after it.
TEST(Toolchain, BatchSizes) {
  EXPECT_EQ(app::CompileBatchSize(0), 1u);
  EXPECT_EQ(app::CompileBatchSize(1), 1u);
  EXPECT_EQ(app::CompileBatchSize(3), 3u);
  EXPECT_EQ(app::CompileBatchSize(4), 4u);
  EXPECT_EQ(app::CompileBatchSize(16), 4u);
  kitrt::Runtime rt;
  rt.Paths().exeDirectory = "/opt/k";
  EXPECT_EQ(app::ToolPathArgument(rt.Paths(), "/opt/k/compiler/clang"), "compiler/clang");
  EXPECT_EQ(app::ToolPathArgument(rt.Paths(), "/opt/k/userdata/guest/build/x.o"), "userdata/guest/build/x.o");
}

TEST(Toolchain, CompileBatchesAreWaitedForInFull) {
  // Five units (mapping, three partitions, module glue). The fake compiler
  // traces its start and end; jobs of one batch overlap, batches never do.
  struct Case {
    unsigned threads;
    std::vector<unsigned> batches;
  };
  // Five units split by batch size: 2 threads give 2 + 2 + 1, and 16 threads are capped at 4,
  // giving 4 + 1.
  for (const Case& c : {Case{1, {1, 1, 1, 1, 1}}, Case{2, {2, 2, 1}}, Case{16, {4, 1}}}) {
    SCOPED_TRACE(c.threads);
    kitrt::Runtime rt;
    rt.Paths().hardwareThreads = c.threads;
    const fs::path trace = rt.Root() / "trace.txt";
    // Long enough that the jobs of one batch overlap even when starting a
    // process takes a while on a loaded machine.
    rt.FakeTool("clang", "trace=" + trace.string() + "\nsleep_ms=600\n");
    app::Progress progress;
    EXPECT_EQ(BuildFailure(rt, progress), "Guest module link failed.");  // the fake made no objects
    EXPECT_EQ(progress.done.load(), 5u);
    // Replays the trace with a count of running jobs; whenever it falls to zero a batch has ended,
    // and its size is the number of starts since the previous zero. Two starts, two ends, a start
    // and an end give {2, 1}. Overlapping batches would merge into one larger number, and jobs run
    // one by one would show up as ones.
    std::vector<unsigned> batches;
    unsigned running = 0, started = 0;
    std::stringstream in(Read(trace));
    for (std::string line; std::getline(in, line);) {
      if (line == "start") {
        if (running == 0) started = 0;
        ++running;
        ++started;
      } else if (--running == 0) {
        batches.push_back(started);
      }
    }
    EXPECT_EQ(batches, c.batches) << Read(trace);
  }
}

// What a compiler folder without its tools says: which are missing, and what to do.
const std::string kIncomplete =
    "The compiler folder is incomplete. It comes with the program and is needed to prepare the game code: copy it "
    "back beside the program, or install the program again. Missing in {compiler}: ";

// Every case spoils one thing in a new runtime. The expected total shows how far Build came: 0
// means it stopped before the units were counted, 5 or 6 that it stopped at the link inputs.
TEST(Toolchain, FailuresBeforeCompiling) {
  struct Case {
    const char* name;
    std::function<void(kitrt::Runtime&, app::Progress&)> setup;
    std::string error;
    std::string logLine;
    uint32_t total;
  };
  const std::vector<Case> cases = {
      {"translator fails",
       [](kitrt::Runtime& rt, app::Progress&) { rt.AppendConfig("[process]\nexit_code = 5"); },
       "XBE translation failed", "3|guest: compiler/xbe_vantor failed (exit 5)", 0},
      {"no partitions",
       [](kitrt::Runtime& rt, app::Progress&) { rt.AppendConfig("[process]\nno_partitions = true"); },
       "no guest partitions generated", "", 0},
      {"release the translator was not written for",
       [](kitrt::Runtime& rt, app::Progress&) { rt.SetConfigLine("xbe_sha1 =", "xbe_sha1 = \"" + std::string(40, '0') + "\""); },
       "XBE translation failed", "3|guest: compiler/xbe_vantor failed (exit 3)", 0},
      {"missing host runtime library",
       [](kitrt::Runtime& rt, app::Progress&) { fs::remove(rt.Compiler() / "lib/libgcc_s.so"); },
       "Missing guest link input: compiler/lib/libgcc_s.so", "", 5},
      {"one guest runtime library needs all three",
       [](kitrt::Runtime& rt, app::Progress&) {
         // An archive with a header and no members. Its presence alone makes the other guest
         // runtime libraries required and raises the total from 5 to 6.
         fixtures::WriteHostFile((rt.Compiler() / "lib/libxbe-vcruntime.a").string(), "!<arch>\n");
       },
       "Missing guest link input: compiler/lib/libxbe-ucrt-heap.a", "", 6},
      {"cancelled", [](kitrt::Runtime&, app::Progress& p) { p.cancel = true; }, "Preparation cancelled.", "", 0},
      {"local XBE cannot be written",
       [](kitrt::Runtime& rt, app::Progress&) { fs::create_directories(rt.GuestDir() / "build/default.xbe"); },
       "cannot write the local XBE for the recompiler", "", 0},
      {"an empty compiler folder",
       [](kitrt::Runtime& rt, app::Progress&) {
         // The folder is made again, empty, so the case tests for missing tools and not for a
         // missing folder.
         fs::remove_all(rt.Compiler());
         fs::create_directories(rt.Compiler());
       },
       kIncomplete + "xbe_vantor, config/game.toml, clang, ld.lld", "", 0},
      {"no translator, and a linker link that leads nowhere",
       [](kitrt::Runtime& rt, app::Progress&) {
         fs::remove(rt.Compiler() / "xbe_vantor");
         fs::remove(rt.Compiler() / "ld.lld");
         // The link itself exists but its target does not, and that must count as a missing tool.
         fs::create_symlink(rt.Root() / "no-such-lld", rt.Compiler() / "ld.lld");
       },
       kIncomplete + "xbe_vantor, ld.lld", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kitrt::Runtime rt;
    app::Progress progress;
    c.setup(rt, progress);
    testlog::Capture log;
    std::string error = c.error;
    // Only messages that begin with the incomplete-folder text hold the 10-character placeholder.
    // The real path differs per runtime, so it is filled in here.
    if (error.rfind(kIncomplete, 0) == 0)
      error.replace(error.find("{compiler}"), 10, rt.Compiler().string());
    EXPECT_EQ(BuildFailure(rt, progress), error);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.Has(c.logLine)) << log.Dump();
    }
    EXPECT_EQ(progress.total.load(), c.total);
    EXPECT_EQ(progress.done.load(), 0u);  // nothing was compiled
    // In the excepted case the setup itself put a folder at this path, so it exists whatever Build
    // does.
    if (c.error != "cannot write the local XBE for the recompiler") {
      EXPECT_FALSE(fs::exists(rt.GuestDir() / "build/default.xbe"));
    }
  }
}

TEST(Toolchain, CompileAndLinkFailuresWithRealTools) {
  struct Case {
    const char* name;
    const char* switches;
    std::string error;
    uint32_t done;
  };
  const std::vector<Case> cases = {
      {"a broken unit fails after every job was waited for", "broken_partition = true", "guest compilation failed", 2},
      {"an undefined symbol fails the link", "undefined_symbol = true", "Guest module link failed.", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kitrt::Runtime rt;
    // One partition makes three units, which fit in a single batch of four, so all of them are
    // started before a failure is acted on.
    rt.Paths().hardwareThreads = 4;
    rt.SetConfigLine("partitions =", "partitions = 1");
    rt.AppendConfig(std::string("[process]\n") + c.switches);
    app::Progress progress;
    testlog::Capture log;
    EXPECT_EQ(BuildFailure(rt, progress), c.error);
    EXPECT_EQ(progress.total.load(), 3u);
    // A failed unit is not counted: with one of three broken, done stops at 2, while a link
    // failure comes after all 3.
    EXPECT_EQ(progress.done.load(), c.done);
    const std::string tool = c.done == 2 ? "compiler/clang" : "compiler/ld.lld";
    EXPECT_TRUE(log.Has("3|guest: " + tool + " failed (exit 1)")) << log.Dump();
    // The tools' own diagnostics are in the build log.
    EXPECT_NE(Read(rt.BuildLog()).find(c.done == 2 ? "error" : "KitFunctionNobodyDefines"), std::string::npos);
  }
}

}  // namespace
