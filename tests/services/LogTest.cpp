#include "app/services/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("logtest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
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

}  // namespace
