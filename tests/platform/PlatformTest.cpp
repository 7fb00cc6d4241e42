#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/fixtures/TempDir.h"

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
  const fixtures::TempDir temp("pf");
  const std::filesystem::path dir = temp.Path();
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
}

// The program's own files are never written through a symbolic link, to an
// existing file or a dangling one: every way a file is opened or saved either
// refuses the link (ELOOP) or replaces the link itself, and the link's target,
// outside the folder, is neither changed nor created.
TEST(PlatformFiles, WritersOfOwnedFilesNeverFollowLinks) {
  namespace fs = std::filesystem;
  const fixtures::TempDir temp("pf-links");
  const fs::path dir = temp.Path();
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "owned");
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  struct Writer {
    const char* name;
    std::function<bool(const std::string&)> write;  // whether the write went ahead
    bool planted;  // the links stand at the temporary names of an atomic save
  };
  auto opened = [](int fd) {
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(fd >= 0 || errno == ELOOP) << std::strerror(errno);
    return fd >= 0;
  };
  const Writer writers[] = {
      {"open for writing",
       [&](const std::string& p) { return opened(platform::OpenRegularFile(p, O_WRONLY | O_CREAT | O_TRUNC)); },
       false},
      {"open for appending",
       [&](const std::string& p) { return opened(platform::OpenRegularFile(p, O_WRONLY | O_CREAT | O_APPEND)); },
       false},
      {"lock file", [&](const std::string& p) { return opened(platform::OpenLockFile(p)); }, false},
      {"atomic save over the link", [](const std::string& p) { return platform::WriteFileAtomically(p, "new", 3); },
       false},
      {"atomic save with links at its temporary names",
       [](const std::string& p) { return platform::WriteFileAtomically(p, "new", 3); }, true},
  };
  for (const Writer& w : writers) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (dangling ? ", dangling link" : ", link to a file"));
      fs::remove_all(dir / "owned");
      fs::create_directories(dir / "owned");
      fs::remove(dir / "outside" / "target");
      if (!dangling) std::ofstream(dir / "outside" / "target") << "outside";
      const fs::path path = dir / "owned" / "file";
      const std::string stem = path.string() + ".tmp." + std::to_string(::getpid()) + ".";
      if (w.planted) {
        // The counter in the temporary name counts this process's saves.
        for (int n = 0; n < 256; ++n) fs::create_symlink(dir / "outside" / "target", stem + std::to_string(n));
      } else {
        fs::create_symlink(dir / "outside" / "target", path);
      }
      const bool wrote = w.write(path.string());
      if (dangling) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "outside" / "target")));
      } else {
        EXPECT_EQ(read(dir / "outside" / "target"), "outside");
      }
      if (wrote && !w.planted) {
        // Only a save by rename goes ahead: it replaces the link itself.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(read(path), "new");
      }
      if (w.planted) {
        EXPECT_TRUE(wrote);
        EXPECT_EQ(read(path), "new");
      }
    }
  }
}

// A bounded whole-file read tells a missing file from a folder, a pipe and a
// file over the limit, and never blocks on the pipe.
TEST(PlatformFiles, BoundedReadsOfRegularFilesOnly) {
  const fixtures::TempDir temp("pf-read");
  const std::filesystem::path dir = temp.Path();
  std::filesystem::create_directories(dir / "folder");
  ASSERT_TRUE(platform::WriteFileAtomically((dir / "ten").string(), "0123456789", 10));
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::string out = "stale";
  struct Case {
    const char* name;
    size_t limit;
    platform::ReadOutcome outcome;
    const char* text;
  } cases[] = {
      {"ten", 10, platform::ReadOutcome::Read, "0123456789"},
      {"ten", 9, platform::ReadOutcome::TooLarge, ""},
      {"missing", 10, platform::ReadOutcome::Missing, ""},
      {"ten/below", 10, platform::ReadOutcome::Missing, ""},
      {"folder", 10, platform::ReadOutcome::NotAFile, ""},
      {"pipe", 10, platform::ReadOutcome::NotAFile, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ReadRegularFile((dir / c.name).string(), c.limit, out), c.outcome) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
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

// A smaller stack someone else installed is replaced; a large enough one is
// kept as it is.
TEST(PlatformSignals, AlternateStackIsAtLeastWhatCrashReportsNeed) {
  std::thread([] {
    static char small[8192];
    stack_t mine{};
    mine.ss_sp = small;
    mine.ss_size = sizeof(small);
    ASSERT_EQ(sigaltstack(&mine, nullptr), 0);
    platform::EnsureAlternateSignalStack();
    stack_t current{};
    ASSERT_EQ(sigaltstack(nullptr, &current), 0);
    EXPECT_FALSE(current.ss_flags & SS_DISABLE);
    EXPECT_NE(current.ss_sp, static_cast<void*>(small));
    EXPECT_GE(current.ss_size, platform::AlternateSignalStackBytes());
    EXPECT_GE(platform::AlternateSignalStackBytes(), 256u * 1024);
  }).join();
  std::thread([] {
    const size_t size = platform::AlternateSignalStackBytes() * 2;
    std::vector<char> large(size);
    stack_t theirs{};
    theirs.ss_sp = large.data();
    theirs.ss_size = size;
    ASSERT_EQ(sigaltstack(&theirs, nullptr), 0);
    platform::EnsureAlternateSignalStack();
    stack_t current{};
    ASSERT_EQ(sigaltstack(nullptr, &current), 0);
    EXPECT_EQ(current.ss_sp, static_cast<void*>(large.data()));
    EXPECT_EQ(current.ss_size, size);
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }).join();
}

#include <dlfcn.h>

#include "platform/CodeMap.h"

namespace {
[[gnu::noinline]] int Callee(uintptr_t* found, int* count, uintptr_t* returnAddress) {
  *returnAddress = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t sp;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  *count = platform::FindReturnAddresses(sp, found, 16);
  return *count;
}
[[gnu::noinline]] int Caller(uintptr_t* found, int* count, uintptr_t* returnAddress) {
  int n = Callee(found, count, returnAddress);
  asm volatile("" ::: "memory");  // no tail call: the return address stays on the stack
  return n + 1;
}
}  // namespace

// The mapped file and offset of an address agree with the dynamic loader's
// view; the stack scan finds a known return address.
TEST(PlatformCodeMap, LocatesCodeAndFindsReturnAddresses) {
  struct Case {
    const char* what;
    uintptr_t address;
  } cases[] = {
      {"this test's code", reinterpret_cast<uintptr_t>(&Caller) + 3},
      {"the C library", reinterpret_cast<uintptr_t>(&::write) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::CodeLocation where;
    ASSERT_TRUE(platform::LocateCode(c.address, where));
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(c.address), &info), 0);
    EXPECT_EQ(std::filesystem::canonical(where.module), std::filesystem::canonical(info.dli_fname));
    EXPECT_EQ(where.base, reinterpret_cast<uintptr_t>(info.dli_fbase));
    EXPECT_EQ(where.offset, c.address - where.base);
  }
  int local = 0;
  platform::CodeLocation stack;
  ASSERT_TRUE(platform::LocateCode(reinterpret_cast<uintptr_t>(&local), stack));
  EXPECT_STREQ(stack.module, "[stack]");
  platform::CodeLocation nowhere;
  EXPECT_FALSE(platform::LocateCode(16, nowhere));

  uintptr_t found[16];
  int count = 0;
  uintptr_t returnAddress = 0;
  Caller(found, &count, &returnAddress);
  ASSERT_GT(count, 0);
  EXPECT_NE(std::find(found, found + count, returnAddress), found + count) << std::hex << returnAddress;
  for (int i = 0; i < count; ++i) {
    platform::CodeLocation where;
    EXPECT_TRUE(platform::LocateCode(found[i], where));
  }
  // A stack pointer outside any mapping yields nothing.
  EXPECT_EQ(platform::FindReturnAddresses(16, found, 16), 0);
}
