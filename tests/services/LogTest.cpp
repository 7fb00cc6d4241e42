#include "app/services/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PrivateMounts.h"
#include "tests/fixtures/TempDir.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  // The log folder does not exist yet: opening the log makes it.
  fixtures::TempDir temp_{"logtest"};
  std::filesystem::path dir_ = std::filesystem::path(temp_.Path()) / "logs";
};

TEST_F(LogTest, LevelsFormatAndTruncation) {
  app::OpenLogFile(dir_.string(), "kestrelmoor", false);
  EXPECT_EQ(app::LogPath(), (dir_ / "kestrelmoor.log").string());
  testing::internal::CaptureStderr();
  for (int level : {-1, 0, 1, 2}) app::LogPrint(level, "dropped %d", level);
  app::LogPrint(3, "bad %s", "thing");
  app::LogPrint(4, "Exit (%d)", 0);
  std::string big(5000, 'x');
  app::LogPrint(4, "%s", big.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  std::string file = ReadAll(app::LogPath());
  EXPECT_EQ(err, file);

  std::vector<std::string> lines;
  std::stringstream ss(file);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  std::regex head(R"(^\[[ \d]{4}\d\.\d{3}\] )");
  for (auto& l : lines) EXPECT_TRUE(std::regex_search(l, head)) << l;
  EXPECT_EQ(lines[0].substr(12), "error: bad thing");
  EXPECT_EQ(lines[1].substr(12), "Exit (0)");
  EXPECT_EQ(lines[2].substr(12), std::string(4095, 'x'));
}

TEST_F(LogTest, AppendKeepsEarlierLinesAndCaptureSeesEveryLevel) {
  app::OpenLogFile(dir_.string(), "k", false);
  app::LogPrint(4, "first run");
  std::vector<std::pair<int, std::string>> seen;
  app::SetLogCapture([&](int level, const std::string& m) { seen.emplace_back(level, m); });
  testing::internal::CaptureStderr();
  app::OpenLogFile(dir_.string(), "k", true);
  app::LogPrint(1, "debug %d", 7);
  app::LogPrint(4, "Relaunched: %s", "default.xbe");
  testing::internal::GetCapturedStderr();
  app::SetLogCapture(nullptr);
  std::string file = ReadAll((dir_ / "k.log").string());
  EXPECT_NE(file.find("first run"), std::string::npos);
  EXPECT_NE(file.find("Relaunched: default.xbe"), std::string::npos);
  EXPECT_EQ(file.find("debug 7"), std::string::npos);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(1, std::string("debug 7")));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  app::OpenLogFile(dir_.string(), "threads", false);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) app::LogPrint(4, "thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  std::stringstream ss(ReadAll((dir_ / "threads.log").string()));
  std::regex whole(R"(^\[ *\d+\.\d{3}\] thread \d line \d+ end$)");
  int count = 0;
  for (std::string l; std::getline(ss, l); ++count) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  EXPECT_EQ(count, 16000);
}

// A fresh start keeps the previous run's log beside the new one (one
// generation): a crash report at the end of a run survives the restart. A
// relaunch continues the same file and keeps nothing aside.
TEST_F(LogTest, AFreshStartKeepsThePreviousRunsLog) {
  testing::internal::CaptureStderr();
  app::OpenLogFile(dir_.string(), "k", false);
  app::LogPrint(3, "signal 11 in the first run");
  app::OpenLogFile(dir_.string(), "k", true);
  app::LogPrint(4, "Relaunched: default.xbe");
  app::OpenLogFile(dir_.string(), "k", false);
  app::LogPrint(4, "second run");
  const std::string afterSecond = ReadAll((dir_ / "k.previous.log").string());
  app::OpenLogFile(dir_.string(), "k", false);
  app::LogPrint(4, "third run");
  testing::internal::GetCapturedStderr();
  EXPECT_NE(afterSecond.find("error: signal 11 in the first run\n"), std::string::npos) << afterSecond;
  EXPECT_NE(afterSecond.find("Relaunched: default.xbe\n"), std::string::npos) << afterSecond;
  const std::string previous = ReadAll((dir_ / "k.previous.log").string());
  const std::string current = ReadAll((dir_ / "k.log").string());
  // One generation: the first run is gone once the third starts.
  EXPECT_EQ(previous.find("first run"), std::string::npos) << previous;
  EXPECT_NE(previous.find("second run"), std::string::npos) << previous;
  EXPECT_EQ(current.find("second run"), std::string::npos) << current;
  EXPECT_NE(current.find("third run"), std::string::npos) << current;
}

// A logs folder that takes no rename (read-only) while the log file itself
// can still be written: the previous run's log cannot be kept aside, so this
// run's lines follow it in the same file instead of emptying it.
TEST_F(LogTest, ALogThatCannotBeKeptAsideIsContinuedNotEmptied) {
  std::string why;
  if (!fixtures::CanMakePrivateMounts(why)) GTEST_SKIP() << why;
  std::filesystem::create_directories(dir_);
  const std::filesystem::path log = dir_ / "k.log";
  std::ofstream(log) << "[    1.000] error: signal 11 in the previous run\n";
  const shelltest::ChildEnd end = shelltest::RunInChild(
      [&] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        if (!fixtures::EnterPrivateMountNamespace() || !fixtures::BindReadOnly(dir_.string()) ||
            !fixtures::BindWritable(log.string()))
          _exit(2);
        app::OpenLogFile(dir_.string(), "k", false);
        app::LogPrint(4, "this run");
      },
      20000);
  ASSERT_TRUE(end.exited);
  ASSERT_EQ(end.exitCode, 0) << "the mounts could not be made";
  const std::string text = ReadAll(log.string());
  EXPECT_EQ(text.rfind("[    1.000] error: signal 11 in the previous run\n", 0), 0u) << text;
  EXPECT_NE(text.find("] error: log: the previous log could not be kept as " + (dir_ / "k.previous.log").string() +
                      " (Read-only file system); this run's lines follow it in " + log.string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] this run\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "k.previous.log"));
}

// Another process may add a line to the same file (a second copy that was
// refused says so in the running copy's log): later lines go after it, never
// over it.
TEST_F(LogTest, LinesAddedByAnotherWriterAreNotOverwritten) {
  testing::internal::CaptureStderr();
  app::OpenLogFile(dir_.string(), "shared", false);
  app::LogPrint(4, "first line of the running copy");
  const int other = ::open((dir_ / "shared.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  const std::string foreign = "a line of another process\n";
  ASSERT_EQ(::write(other, foreign.data(), foreign.size()), ssize_t(foreign.size()));
  ::close(other);
  app::LogPrint(4, "second line of the running copy");
  testing::internal::GetCapturedStderr();
  const std::string file = ReadAll((dir_ / "shared.log").string());
  const size_t first = file.find("first line of the running copy\n");
  const size_t middle = file.find(foreign);
  const size_t second = file.find("second line of the running copy\n");
  ASSERT_NE(first, std::string::npos) << file;
  ASSERT_NE(middle, std::string::npos) << file;
  ASSERT_NE(second, std::string::npos) << file;
  EXPECT_LT(first, middle);
  EXPECT_LT(middle, second);
}

// Nothing standing at the log's path is waited on (a FIFO would hold the log
// mutex, and every thread that logs, forever): it is replaced and the log
// says what stood there. The open runs in a child with a time-out, so the
// old wait fails the test instead of hanging it.
TEST_F(LogTest, AFifoDeviceOrFolderAtTheLogsPathIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string kind, outcome;
  };
  const Case cases[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "a FIFO",
       "it was removed"},
      {"emptyfolder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }, "a folder",
       "it was removed"},
      {"fullfolder",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p);
         std::ofstream(p / "keep.txt") << "user text";
       },
       "a folder", "it was moved to "},
      {"device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); },
       "a symbolic link", "it was removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_ / c.name;
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / "k.log";
    c.make(path);
    const shelltest::ChildEnd end = shelltest::RunInChild(
        [&] {
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, 2);
          app::OpenLogFile(folder.string(), "k", false);
          app::LogPrint(4, "the run goes on");
        },
        20000);
    ASSERT_FALSE(end.timedOut) << "the log's open waited on what stood at its path";
    EXPECT_TRUE(end.exited);
    const std::string log = ReadAll(path.string());
    EXPECT_NE(log.find("error: log: " + path.string() + " was " + c.kind + ", not a file; " + c.outcome),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] the run goes on\n"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    if (std::string(c.name) == "fullfolder") {
      EXPECT_EQ(ReadAll((folder / "k.log.aside" / "keep.txt").string()), "user text");
    }
  }
}

}  // namespace
