// The kernel's thread events reach the video trace that the graphics layer
// owns: the kernel sits below it and gets the writer from it at load time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gpu/VideoTrace.h"
#include "kernel/Dispatch.h"
#include "kernel/Dispatcher.h"
#include "kernel/GuestMemory.h"
#include "kernel/Thread.h"
#include "tests/fixtures/TempDir.h"

namespace {

void ReturnSeven(X86Context& ctx, uint8_t*) {
  ctx.eax = 7;
  ctx.esp += 8;  // return address and the start context
}

// XBE_VIDEO_TRACE is read when the program loads, so the traced run is a fresh
// copy of this program (the thread-safe death-test style re-executes it). The
// folder is this process's: the copy writes to the path it found at load and
// ends inside the statement, so it makes no folder of its own to leave behind.
TEST(ThreadVideoTrace, GuestThreadRowsReachTheVideoTrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<fixtures::TempDir> dir;
  if (!testing::internal::InDeathTestChild()) dir.emplace("thread-video-trace");
  const std::string path = dir ? *dir / "trace.csv" : std::string();
  if (dir) setenv("XBE_VIDEO_TRACE", path.c_str(), 1);
  EXPECT_EXIT(
      {
        bool ok = kernel::ReserveGuestSpace();
        kernel::ThreadPtr t =
            ok ? kernel::CreateGuestThread(0, 0, 0, guest::HostCallbackAddress(&ReturnSeven), 0, false) : nullptr;
        ok = t && kernel::StartThread(t) && kernel::WaitForObjects({t}, false, -200000000, false) == 0;
        gpu::FlushVideoTrace();
        std::fprintf(stderr, "traced thread %X\n", t ? t->threadId : 0);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "traced thread");
  unsetenv("XBE_VIDEO_TRACE");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ns,event,a,b,c,d,host_thread");
  // The first guest thread of the fresh process is 0x10.
  bool started = false;
  for (const std::string& line : lines) started = started || line.find(",thread_start,16,0,0,0,") != std::string::npos;
  EXPECT_TRUE(started) << testing::PrintToString(lines);
}

}  // namespace
