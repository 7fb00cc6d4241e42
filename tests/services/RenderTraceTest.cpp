/*
 * Checks the recorder that collects render events in memory and writes them once as CSV. Some
 * tests drive a recorder of their own with a chosen number of slots, then parse the file or read
 * the log line that sums up the write. The others go through the process-wide recorder, which an
 * environment variable switches on and the program's exit writes out, so they run in a forked
 * child and judge its exit code and the files it leaves.
 */
#include "app/services/RenderTrace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include "app/services/Exit.h"
#include "app/services/Log.h"
#include "platform/Process.h"
#include "tests/fixtures/TestSupport.h"

namespace fs = std::filesystem;
using testsupport::Lines;
using testsupport::ReadText;
using testsupport::TempDir;

namespace {

// The numbers are unsigned 64-bit, since events may carry ~0ull, the largest such value.
struct Row {
  uint64_t ns, a, b, c, d, host;
  std::string name;
};

// A malformed row is recorded as a failure and left out, so the remaining rows are still checked
// and a caller's row count comes up short as well.
std::vector<Row> ParseCsv(const std::string& text) {
  auto lines = Lines(text);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return {};
  EXPECT_EQ(lines[0], "ns,event,a,b,c,d,host_thread");
  std::regex row(R"(^(\d+),([a-z_]+),(\d+),(\d+),(\d+),(\d+),(\d+)$)");
  std::vector<Row> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, row)) {
      ADD_FAILURE() << "bad row " << i << ": " << lines[i];
      continue;
    }
    // The event name is the second column but the last member of Row, so group 2 goes at the end.
    rows.push_back({std::stoull(m[1]), std::stoull(m[3]), std::stoull(m[4]), std::stoull(m[5]),
                    std::stoull(m[6]), std::stoull(m[7]), m[2]});
  }
  return rows;
}

// Returns the messages of level 3 and above logged while body runs. The capture refers to the
// local vector, so it must be taken off before the return.
std::vector<std::string> CaptureInfoAndErrors(const std::function<void()>& body) {
  std::vector<std::string> lines;
  app::SetLogCapture([&](int level, const std::string& m) {
    if (level >= 3) lines.push_back(m);
  });
  body();
  app::SetLogCapture(nullptr);
  return lines;
}

TEST(RenderTrace, ThreadHashIsFnv1aOfTheIdBytes) {
  EXPECT_EQ(app::RenderTraceThreadHash(0x10), 0x4CD037050129DD05ull);
  EXPECT_EQ(app::RenderTraceThreadHash(0x12345678), 0xCCCFD053E47C3365ull);
}

// 8 writers at once: every row complete, each writer's rows in its own order.
TEST(RenderTrace, EightWritersEveryRowWhole) {
  TempDir dir;
  // 262,144 slots for 8 x 20,000 = 160,000 events, so none may be dropped.
  app::RenderTraceRecorder recorder(1 << 18);
  ASSERT_TRUE(recorder.allocated());
  const int per_thread = 20000;
  std::vector<std::thread> threads;
  std::vector<uint64_t> hashes(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Must run on the writer's own thread, since it hashes the current thread's id. Each thread
      // fills its own element, so no lock is needed.
      hashes[t] = app::RenderTraceThreadHash(platform::CurrentThreadId());
      for (int i = 0; i < per_thread; ++i) recorder.Record("swap", uint64_t(t), uint64_t(i), 7, ~0ull);
    });
  for (auto& th : threads) th.join();
  auto log = CaptureInfoAndErrors([&] { EXPECT_TRUE(recorder.Write((dir / "t.csv").string())); });
  EXPECT_EQ(log, std::vector<std::string>{"render trace: wrote 160000 events, dropped 0"});

  auto rows = ParseCsv(ReadText(dir / "t.csv"));
  ASSERT_EQ(rows.size(), 160000u);
  // A missing entry starts at 0, the first b of every writer. A lost, repeated or reordered event
  // breaks the sequence.
  std::map<uint64_t, uint64_t> next;  // writer -> next expected b
  for (const auto& r : rows) {
    ASSERT_LT(r.a, 8u);
    EXPECT_EQ(r.name, "swap");
    EXPECT_EQ(r.host, hashes[r.a]);
    EXPECT_EQ(r.c, 7u);
    EXPECT_EQ(r.d, ~0ull);
    ASSERT_EQ(r.b, next[r.a]) << "writer " << r.a;
    ++next[r.a];
  }
  // The file is written once: later events and writes are refused.
  recorder.Record("late", 1, 2, 3, 4);
  EXPECT_FALSE(recorder.Write((dir / "again.csv").string()));
  EXPECT_FALSE(fs::exists(dir / "again.csv"));
}

TEST(RenderTrace, OverflowIsCountedAsDropped) {
  TempDir dir;
  app::RenderTraceRecorder recorder;  // the full 1,048,576 slots
  for (int i = 0; i < 1200000; ++i) recorder.Record("frame", uint64_t(i), 0, 0, 0);
  auto log = CaptureInfoAndErrors([&] { recorder.Write((dir / "big.csv").string()); });
  // 1,200,000 events less 1,048,576 slots leaves 151,424 dropped.
  EXPECT_EQ(log, std::vector<std::string>{"render trace: wrote 1048576 events, dropped 151424"});
  std::string text = ReadText(dir / "big.csv");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1048577);
  // The text ends with a newline, so the search starts before it and finds the one that precedes
  // the last row.
  auto last = text.rfind('\n', text.size() - 2);
  // Both searches must give the position of the first comma: the expected text then follows the
  // time directly. The last row is event 1048575, so the earliest events are kept and the later
  // ones dropped.
  EXPECT_EQ(text.substr(last + 1).find(",frame,1048575,0,0,0,"), text.substr(last + 1).find(','));
}

TEST(RenderTrace, UnwritableOutputIsLoggedAndTheExitGoesOn) {
  app::RenderTraceRecorder recorder(16);
  recorder.Record("x", 0, 0, 0, 0);
  auto log = CaptureInfoAndErrors([&] { recorder.Write("/proc/no-such-dir/trace.csv"); });
  EXPECT_EQ(log, std::vector<std::string>{"render trace: could not open output"});
}

// Runs body in a forked child (the process-wide recorder reads its variable
// at first use, which happens only there) and returns its exit code.
int InChild(const std::function<void()>& body) {
  // Exit code 99 means that body returned without ending the process, and -1 that the child did
  // not exit normally.
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process-wide recorder through the real exit path.
TEST(RenderTraceExit, ExitWritesTheTraceAfterEightThreads) {
  TempDir dir;
  const std::string csv = (dir / "exit.csv").string();
  int code = InChild([&] {
    setenv("XBE_RENDER_TRACE", csv.c_str(), 1);
    app::OpenLogFile(dir.path().string(), "trace", false);
    if (!app::RenderTraceEnabled()) _exit(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 1000; ++i) app::RenderTraceEvent("present", uint64_t(t), uint64_t(i), 0, 0);
      });
    // The threads are joined first, so all 8,000 events are in before the exit writes the trace.
    for (auto& th : threads) th.join();
    app::ExitNow(3);
  });
  EXPECT_EQ(code, 3);
  auto rows = ParseCsv(ReadText(csv));
  EXPECT_EQ(rows.size(), 8000u);
  auto log = Lines(ReadText(dir / "trace.log"));
  ASSERT_EQ(log.size(), 2u);
  // The first 12 characters are the time stamp, such as "[    1.000] ".
  EXPECT_EQ(log[0].substr(12), "render trace: wrote 8000 events, dropped 0");
  EXPECT_EQ(log[1].substr(12), "Exit (3)");
}

TEST(RenderTraceExit, WithoutTheVariableNothingIsWritten) {
  TempDir dir;
  int code = InChild([&] {
    unsetenv("XBE_RENDER_TRACE");
    app::OpenLogFile(dir.path().string(), "trace", false);
    if (app::RenderTraceEnabled()) _exit(5);
    app::ExitNow(0);
  });
  EXPECT_EQ(code, 0);
  auto log = Lines(ReadText(dir / "trace.log"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(12), "Exit (0)");
  // The single entry is the log itself, so no trace file was made beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
