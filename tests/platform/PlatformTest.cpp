#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

TEST(PlatformClock, MonotonicAdvancesAcrossSleep) {
  int64_t a = platform::MonotonicNanoseconds();
  platform::SleepNanoseconds(2'000'000);
  int64_t b = platform::MonotonicNanoseconds();
  EXPECT_GE(b - a, 2'000'000);
  // The wall clock is after 2020-01-01.
  EXPECT_GT(platform::WallClockNanoseconds(), int64_t(1577836800) * 1000000000);
}

TEST(PlatformProcess, ExecutablePathAndThreadName) {
  std::string exe = platform::ExecutablePath();
  EXPECT_TRUE(std::filesystem::exists(exe)) << exe;
  std::thread([] {
    platform::SetCurrentThreadName("a very long thread name");
    EXPECT_EQ(platform::CurrentThreadName(), "a very long thr");
  }).join();
}

TEST(PlatformFiles, CloexecAndAtomicWrite) {
  auto dir = std::filesystem::temp_directory_path() / ("pf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.txt").string();
  ASSERT_TRUE(platform::WriteFileAtomically(path, "one", 3));
  ASSERT_TRUE(platform::WriteFileAtomically(path, "second", 6));
  std::string body;
  ASSERT_TRUE(platform::ReadFile(path, body));
  EXPECT_EQ(body, "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  int fd = platform::OpenCloexec(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  std::FILE* f = platform::FopenCloexec(path, "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  std::fclose(f);
  // A folder that does not exist fails without leaving anything behind.
  EXPECT_FALSE(platform::WriteFileAtomically((dir / "no/such/file").string(), "x", 1));
  std::filesystem::remove_all(dir);
}

#include "platform/Signals.h"

#include <csignal>
#include <fstream>

namespace {
// Virtual size of the process in KiB (adjacent anonymous mappings merge in
// /proc/self/maps, so counting lines would not show a leak).
size_t VirtualKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
  return 0;
}
}  // namespace

TEST(PlatformSignals, AlternateStackIsReleasedWhenItsThreadEnds) {
  // Warm up once so lazily created mappings (thread stacks cached by the C
  // library) do not count.
  std::thread([] { platform::EnsureAlternateSignalStack(); }).join();
  size_t before = VirtualKiB();
  for (int i = 0; i < 64; ++i) {
    std::thread([] {
      platform::EnsureAlternateSignalStack();
      stack_t current{};
      ASSERT_EQ(sigaltstack(nullptr, &current), 0);
      EXPECT_FALSE(current.ss_flags & SS_DISABLE);
      EXPECT_GE(current.ss_size, 64u * 1024);
    }).join();
  }
  // 64 leaked 256 KiB stacks would add 16 MiB; allow a little noise.
  EXPECT_LT(VirtualKiB(), before + 4096);
}
