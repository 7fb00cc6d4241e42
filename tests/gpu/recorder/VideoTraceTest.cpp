#include "gpu/VideoTrace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "app/services/Exit.h"
#include "app/services/RenderTrace.h"
#include "gpu/GpuState.h"
#include "gpu/Threaded.h"
#include "kernel/GuestMemory.h"
#include "platform/Process.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/gpu/support/RecordingBackend.h"

namespace {

TEST(VideoTrace, RowsHeaderThreadHashAndFlushEvery128) {
  shelltest::TempDir dir("vtrace");
  const auto path = dir.path() / "video.csv";
  auto end = shelltest::RunInChild([&] {
    gpu::SetVideoTracePathForTesting(path.string());
    for (int i = 0; i < 127; ++i) gpu::WriteVideoTraceRow("swap", uint64_t(i), 2, 3, 4);
    // Not yet flushed: the 64 KiB buffer holds the rows.
    if (shelltest::ReadText(path).size() > 40) _exit(2);
    gpu::WriteVideoTraceRow("swap", 127, 2, 3, 4);
    std::thread([] { gpu::WriteVideoTraceRow("other thread", 1, 0, 0, 0); }).join();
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
    std::filesystem::create_directories(dir.path() / "missing");
    gpu::WriteVideoTraceRow("b", 0, 0, 0, 0);
    gpu::FlushVideoTrace();
    _exit(std::filesystem::exists(dir.path() / "missing" / "video.csv") ? 1 : 0);
  });
  EXPECT_EQ(end.exitCode, 0);
}

// The recorder's present rows, through XBE_VIDEO_TRACE as the product sets it,
// and the rows since the last 128th kept by the exit path.
// The trace reads its variable once per process, so the rows are written by
// this test program started afresh with the variable set.
TEST(VideoTrace, PresentRowsReachTheFileThroughExit) {
  if (std::getenv("KESTREL_VIDEO_TRACE_CHILD")) {
    kernel::ReserveGuestSpace();
    auto recorder = gpu::MakeThreaded(std::make_unique<gpu::RecordingBackend>());
    GpuState live;
    const gpu::SurfaceDesc front{0, 0x00123000, 0, 0};
    recorder->Draw(&live, 5, 0, 3, nullptr);
    recorder->Present(&front);
    recorder->Present(&front);  // waits for the first: both replayed rows exist
    recorder->Flush();
    app::ExitNow(0);
  }
  shelltest::TempDir dir("vtrace");
  const auto path = dir.path() / "video.csv";
  auto end = shelltest::RunInChild([&] {
    setenv("XBE_VIDEO_TRACE", path.c_str(), 1);
    setenv("KESTREL_VIDEO_TRACE_CHILD", "1", 1);
    execl("/proc/self/exe", "gpu_recorder_tests", "--gtest_filter=VideoTrace.PresentRowsReachTheFileThroughExit",
          static_cast<char*>(nullptr));
    _exit(127);
  });
  ASSERT_EQ(end.exitCode, 0);
  std::istringstream in(shelltest::ReadText(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ns,event,a,b,c,d,host_thread");
  std::vector<std::string> rows;
  std::regex row(R"((\d+),([a-z_]+),(\d+),(\d+),0,0,(\d+))");
  std::map<std::string, std::string> threads;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    rows.push_back(m[2].str() + " " + m[3].str() + " " + m[4].str());
    threads[m[2].str()] = m[5].str();
  }
  // Batch 1 holds the draw and the first present; the second present is
  // batch 2. 0x123000 is 1191936. Title and render rows may interleave.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"execute_present 1 1191936", "execute_present 2 1191936",
                                            "record_present 1 1191936", "record_present 2 1191936"}));
  EXPECT_NE(threads["record_present"], threads["execute_present"]);  // title and render threads
}

}  // namespace
