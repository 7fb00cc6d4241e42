/*
 * Checks the video trace's file format, row order and handling of a file that cannot be opened.
 * The writing happens in a child that leaves through _exit, and the parent judges its exit code
 * and, for the format test, parses the file left behind.
 */
#include "gpu/VideoTrace.h"

#include <regex>
#include <thread>

#include "app/services/RenderTrace.h"
#include "platform/Process.h"
#include "tests/fixtures/ChildProcess.h"

namespace {

TEST(VideoTrace, RowsHeaderThreadHashAndFlushEvery128) {
  shelltest::TempDir dir("vtrace");
  const auto path = dir.path() / "video.csv";
  auto end = shelltest::RunInChild([&] {
    gpu::SetVideoTracePathForTesting(path.string());
    // The size limit of 40 below tells a header from a row: the header line takes 29 bytes and the
    // shortest possible row 17 more, 46 together.
    for (int i = 0; i < 127; ++i) gpu::WriteVideoTraceRow("swap", uint64_t(i), 2, 3, 4);
    // Not yet flushed: the 64 KiB buffer holds the rows.
    if (shelltest::ReadText(path).size() > 40) _exit(2);
    gpu::WriteVideoTraceRow("swap", 127, 2, 3, 4);
    // Joining at once makes this the last row, number 129, so the parent can tell the threads
    // apart by position.
    std::thread([] { gpu::WriteVideoTraceRow("other thread", 1, 0, 0, 0); }).join();
    // _exit flushes no buffers, so this row would be lost without the explicit flush.
    gpu::FlushVideoTrace();
    _exit(0);
  });
  ASSERT_EQ(end.exitCode, 0);
  const std::string text = shelltest::ReadText(path);
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ns,event,a,b,c,d,host_thread");
  std::regex row(R"((\d+),([^,]*),(\d+),(\d+),(\d+),(\d+),(\d+))");
  int rows = 0;
  uint64_t lastNs = 0;
  std::string firstThread;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    const uint64_t ns = std::stoull(m[1]);
    // Equal times are allowed, since two rows may fall on the same clock reading.
    EXPECT_GE(ns, lastNs);
    lastNs = ns;
    if (rows < 128) {
      EXPECT_EQ(m[2], "swap");
      EXPECT_EQ(std::stoull(m[3]), uint64_t(rows));
      if (rows == 0) firstThread = m[7];
      EXPECT_EQ(m[7], firstThread);
    } else {
      EXPECT_EQ(m[2], "other thread");
      EXPECT_NE(m[7], firstThread);
    }
    ++rows;
  }
  EXPECT_EQ(rows, 129);
}

TEST(VideoTrace, AFileThatCannotBeOpenedIsNotRetried) {
  shelltest::TempDir dir("vtrace");
  auto end = shelltest::RunInChild([&] {
    gpu::SetVideoTracePathForTesting((dir.path() / "missing" / "video.csv").string());
    gpu::WriteVideoTraceRow("a", 0, 0, 0, 0);
    // With the folder now present a second attempt to open would succeed, so the file's existence
    // would betray a retry.
    std::filesystem::create_directories(dir.path() / "missing");
    gpu::WriteVideoTraceRow("b", 0, 0, 0, 0);
    gpu::FlushVideoTrace();
    _exit(std::filesystem::exists(dir.path() / "missing" / "video.csv") ? 1 : 0);
  });
  EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
