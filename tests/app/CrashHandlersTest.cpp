#include "app/CrashHandlers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/services/Log.h"
#include "tests/fixtures/ChildProcess.h"

namespace {

using shelltest::ChildEnd;
using shelltest::ReadText;
using shelltest::RunInChild;
using shelltest::TempDir;

void StartLoggedChild(const std::filesystem::path& dir) {
  // The child's stderr goes nowhere, so only the log file tells.
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);
  app::OpenLogFile(dir.string(), "crash", false);
  app::InstallCrashHandlers();
  app::LogPrint(4, "started");
}

[[gnu::noinline]] void WriteThrough(volatile int* p) { *p = 1; }
volatile int g_quotient = 0;
[[gnu::noinline]] void Divide(int a, int b) {
  volatile int x = a, y = b;
  g_quotient = x / y;
}
[[gnu::noinline]] int Recurse(int depth) {
  volatile char pad[4096];
  pad[0] = char(depth);
  return depth > 1000000000 ? pad[0] : Recurse(depth + 1) + pad[0];
}

struct FaultCase {
  const char* name;
  void (*crash)();
  int signal;
  const char* expected;  // regex on the log
};

const FaultCase kFaults[] = {
    {"null write", [] { WriteThrough(nullptr); }, SIGSEGV,
     R"(\] error: host exception C0000005 at 0x[0-9a-f]+\n)"},
    {"divide by zero", [] { Divide(1, 0); }, SIGFPE,
     R"(\] error: host exception C0000094 at 0x[0-9a-f]+\n)"},
    {"illegal instruction", [] { __builtin_trap(); }, SIGILL,
     R"(\] error: host exception C000001D at 0x[0-9a-f]+\n)"},
    {"breakpoint", [] { asm volatile("int3"); }, SIGTRAP,
     R"(\] error: host exception 80000003 at 0x[0-9a-f]+\n)"},
    {"stack overflow", [] { Recurse(0); }, SIGSEGV,
     R"(\] error: host exception C0000005 at 0x[0-9a-f]+\n)"},
    {"bus error",
     [] {
       // A mapped page beyond the end of its (empty) file.
       FILE* f = tmpfile();
       auto* p = static_cast<volatile int*>(
           mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(f), 0));
       WriteThrough(p);
     },
     SIGBUS, R"(\] error: host exception C0000005 at 0x[0-9a-f]+\n)"},
    {"abort", [] { abort(); }, SIGABRT, R"(\] error: signal 6\n)"},
    {"sent SIGSEGV", [] { kill(getpid(), SIGSEGV); pause(); }, SIGSEGV,
     R"(\] error: signal 11\n)"},
};

TEST(CrashHandlers, HostCrashesAreLoggedFlushedAndEndBySignal) {
  for (const FaultCase& c : kFaults) {
    TempDir dir("crash");
    ChildEnd end = RunInChild([&] {
      StartLoggedChild(dir.path());
      c.crash();
    });
    EXPECT_FALSE(end.timedOut) << c.name;
    EXPECT_EQ(end.signal, c.signal) << c.name;
    std::string log = ReadText(dir.path() / "crash.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(c.expected))) << c.name << "\n" << log;
    EXPECT_NE(log.find("started"), std::string::npos) << c.name;
  }
}

[[gnu::noinline]] void FaultFromCaller() {
  WriteThrough(nullptr);
  asm volatile("" ::: "memory");  // no tail call: this frame's return address stays
}

// Offset of a function of this program inside its file, as the loader sees it
// (the same in the child: one executable).
uintptr_t OffsetInThisProgram(const void* function) {
  Dl_info info{};
  if (!dladdr(function, &info)) return 0;
  return reinterpret_cast<uintptr_t>(function) - reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// A host fault names the file and the offset of the faulting code and of the
// return addresses on the stack, so the report means something under address
// randomisation.
TEST(CrashHandlers, HostFaultNamesModuleOffsetAndReturnAddresses) {
  TempDir dir("crash");
  ChildEnd end = RunInChild([&] {
    StartLoggedChild(dir.path());
    FaultFromCaller();
  });
  EXPECT_EQ(end.signal, SIGSEGV);
  const std::string log = ReadText(dir.path() / "crash.log");
  const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(error:   host code 0x[0-9a-f]+ is (.+)\+0x([0-9a-f]+)\n)")))
      << log;
  EXPECT_EQ(m[1].str(), exe);
  const uintptr_t faultOffset = std::stoull(m[2].str(), nullptr, 16);
  const uintptr_t writeThrough = OffsetInThisProgram(reinterpret_cast<const void*>(&WriteThrough));
  EXPECT_GE(faultOffset, writeThrough);
  EXPECT_LT(faultOffset, writeThrough + 64);

  // The caller's return address is among the host return addresses.
  const uintptr_t caller = OffsetInThisProgram(reinterpret_cast<const void*>(&FaultFromCaller));
  bool callerFound = false;
  std::regex line(R"(error:   host return address 0x[0-9a-f]+ is (.+)\+0x([0-9a-f]+)\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), endIt; it != endIt; ++it) {
    const uintptr_t offset = std::stoull((*it)[2].str(), nullptr, 16);
    if ((*it)[1].str() == exe && offset > caller && offset < caller + 64) callerFound = true;
  }
  EXPECT_TRUE(callerFound) << log;
}

// A thread that already has a small alternate stack (as some libraries give
// their threads) still gets a full report of a stack overflow.
TEST(CrashHandlers, SmallExistingAlternateStackIsReplaced) {
  TempDir dir("crash");
  ChildEnd end = RunInChild([&] {
    static char small[4096];
    stack_t theirs{};
    theirs.ss_sp = small;
    theirs.ss_size = sizeof(small);
    sigaltstack(&theirs, nullptr);
    StartLoggedChild(dir.path());
    Recurse(0);
  });
  EXPECT_EQ(end.signal, SIGSEGV);
  const std::string log = ReadText(dir.path() / "crash.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] error: host exception C0000005 at 0x[0-9a-f]+\n.*error:   host code 0x[0-9a-f]+ is .+\+0x[0-9a-f]+\n)")))
      << log;
}

// A fake guest runtime: one guest thread id and a guest space to fault in.
char* g_guestBase = nullptr;
bool FakeCurrentGuestThread(uint32_t* id) {
  *id = 0x10;
  return true;
}
void FakeDump(int words) {
  app::LogPrint(3, "  eax %08X ecx %08X edx %08X ebx %08X esp %08X ebp %08X esi %08X edi %08X", 1u,
                2u, 3u, 4u, 0x1000u, 0u, 0u, 0u);
  app::LogPrint(3, "  [esp+%03X] %08X", 4u, unsigned(words));
}
uintptr_t FakeBase() { return reinterpret_cast<uintptr_t>(g_guestBase); }

TEST(CrashHandlers, GuestThreadFaultNamesThreadGuestAddressAndDumps) {
  TempDir dir("crash");
  ChildEnd end = RunInChild([&] {
    g_guestBase = static_cast<char*>(
        mmap(nullptr, 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    app::SetCrashHooks({FakeCurrentGuestThread, FakeDump, FakeBase, nullptr});
    StartLoggedChild(dir.path());
    WriteThrough(reinterpret_cast<volatile int*>(g_guestBase + 0x10));
  });
  EXPECT_EQ(end.signal, SIGSEGV);
  std::string log = ReadText(dir.path() / "crash.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(error: exception C0000005 at 0x[0-9a-f]+ on guest thread 10\n.*error:   write [0-9A-F]+, guest 00000010\n.*error:   eax 00000001 ecx 00000002 .*\n.*error:   \[esp\+004\] 00000100\n)")))
      << log;

  TempDir dir2("crash");
  end = RunInChild([&] {
    app::SetCrashHooks({FakeCurrentGuestThread, FakeDump, nullptr, nullptr});
    StartLoggedChild(dir2.path());
    abort();
  });
  EXPECT_EQ(end.signal, SIGABRT);
  log = ReadText(dir2.path() / "crash.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(error: signal 6 on guest thread 10\n.*error:   eax )")))
      << log;
}

// SIGTERM, SIGINT and SIGHUP ask the program to quit. Before a window exists
// there is nothing to wind down: the log says why, and the orderly exit ends
// the process with code 0, wherever the signal lands.
TEST(CrashHandlers, QuitSignalsBeforeAWindowEndInTheOrderlyExit) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool fromThread : {false, true}) {
      TempDir dir("crash");
      ChildEnd end = RunInChild([&] {
        StartLoggedChild(dir.path());
        if (fromThread) {
          std::thread([signal] { kill(getpid(), signal); }).detach();
        } else {
          kill(getpid(), signal);
        }
        for (;;) pause();
      });
      SCOPED_TRACE(std::string(strsignal(signal)) + (fromThread ? " from a thread" : ""));
      EXPECT_FALSE(end.timedOut);
      EXPECT_TRUE(end.exited);
      EXPECT_EQ(end.exitCode, 0);
      const std::string log = ReadText(dir.path() / "crash.log");
      EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] Quit requested by SIG(TERM|INT|HUP)\n)"))) << log;
      EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] Exit \(0\)\n$)"))) << log;
      EXPECT_EQ(log.find("error: signal"), std::string::npos) << log;
    }
  }
}

// A process forked after the handlers were installed (which has no copy of
// the parent's threads) answers its own quit signals, and leaves the parent
// running.
TEST(CrashHandlers, AForkedProcessAnswersItsOwnQuitSignals) {
  TempDir dir("crash");
  ChildEnd end = RunInChild([&] {
    StartLoggedChild(dir.path());
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      app::InstallCrashHandlers();
      kill(getpid(), SIGTERM);
      for (;;) pause();
    }
    const ChildEnd inner = shelltest::WaitChild(grandchild, 20000);
    usleep(200000);  // time for a wrongly woken parent to quit
    _exit(inner.exited && inner.exitCode == 0 ? 7 : 8);
  });
  EXPECT_FALSE(end.timedOut);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 7) << ReadText(dir.path() / "crash.log");
}

// The main thread blocks inside the logger while holding its lock (stderr is
// a pipe nobody drains). The first SIGTERM's orderly exit waits for the log
// like any code; a second SIGTERM ends the process at once, whichever thread
// either lands on.
void SigtermWhileLogLockHeld(bool toHolder, const std::filesystem::path& dir) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], 2);
    app::OpenLogFile(dir.string(), "crash", false);
    app::InstallCrashHandlers();
    // Fill the pipe so the next stderr write blocks.
    fcntl(2, F_SETFL, O_NONBLOCK);
    char junk[4096] = {};
    while (write(2, junk, sizeof junk) > 0) {
    }
    fcntl(2, F_SETFL, 0);
    pthread_t holder = pthread_self();
    std::thread other([holder, toHolder] {
      // Keep SIGTERM off this thread when it must reach the holder.
      if (toHolder) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      for (int i = 0; i < 2; ++i) {
        usleep(300000);
        if (toHolder) pthread_kill(holder, SIGTERM);
        else kill(getpid(), SIGTERM);
      }
      for (;;) pause();
    });
    other.detach();
    app::LogPrint(4, "this line blocks on stderr");
    for (;;) pause();
  }
  close(pipeFds[1]);
  ChildEnd end = shelltest::WaitChild(pid, 30000);
  close(pipeFds[0]);
  EXPECT_FALSE(end.timedOut) << "the second signal did not end the process";
  EXPECT_EQ(end.signal, SIGTERM);
}

TEST(CrashHandlers, SigtermWhileLogLockHeldDoesNotHang) {
  for (bool toHolder : {true, false}) {
    TempDir dir("crash");
    SigtermWhileLogLockHeld(toHolder, dir.path());
  }
}

TEST(CrashHandlers, ExceptionCodesAndF3Request) {
  platform::FatalSignalInfo info;
  info.signal = SIGFPE;
  info.code = FPE_INTOVF;
  EXPECT_EQ(app::ExceptionCodeFor(info), 0xC0000095u);
  info.code = FPE_FLTINV;
  EXPECT_EQ(app::ExceptionCodeFor(info), 0xC0000090u);
  info.signal = SIGBUS;
  EXPECT_EQ(app::ExceptionCodeFor(info), 0xC0000005u);

  static int dumped = 0;
  // The kernel's hooks go back afterwards: later tests dump real guest threads.
  const app::CrashHooks kernelHooks = app::GetCrashHooks();
  app::SetCrashHooks({nullptr, nullptr, nullptr, [](int words) { dumped = words; }});
  app::FrameCaptureRequested = false;
  app::DumpGuestThreads();
  EXPECT_TRUE(app::FrameCaptureRequested.exchange(false));
  EXPECT_EQ(dumped, 32);
  app::SetCrashHooks(kernelHooks);
}

}  // namespace
