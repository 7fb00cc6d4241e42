// The crash report on kernel threads: a crash on a guest thread names it and
// dumps its guest registers and return addresses; F3 dumps every running
// thread, also while threads end.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <vector>

#include "app/CrashHandlers.h"
#include "app/services/Log.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/kernel/LogCapture.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using kestrel_test::Eventually;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;
using shelltest::ChildEnd;
using shelltest::ReadText;
using shelltest::RunInChild;
using shelltest::TempDir;

constexpr uint32_t kCodeLow = 0x00010000, kCodeHigh = 0x00020000;
constexpr uint32_t kReturnAddress = 0x00010040;  // inside the code range

// A child with the crash handlers, a log file and a code range for the dump.
void StartCrashChild(const std::filesystem::path& dir) {
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);
  app::OpenLogFile(dir.string(), "crash", false);
  app::InstallCrashHandlers();
  if (!kernel::ReserveGuestSpace()) _exit(2);
  static const guest::TranslatedFunction kNoFunctions[1] = {};
  static const uint32_t kNoResumes[1] = {0};
  if (!guest::InitDispatch(kNoFunctions, kNoResumes, kCodeLow, kCodeHigh)) _exit(2);
}

[[gnu::noinline]] int Recurse(int depth) {
  volatile char pad[4096];
  pad[0] = char(depth);
  return depth > 1000000000 ? pad[0] : Recurse(depth + 1) + pad[0];
}

// Runs crash on a guest thread of a child after giving it recognisable
// registers and a return address on its guest stack.
ChildEnd CrashOnGuestThread(const std::filesystem::path& dir, void (*crash)()) {
  return RunInChild([&] {
    StartCrashChild(dir);
    StartGuest([crash](X86Context& ctx) -> uint32_t {
      ctx.eax = 0xA1A2A3A4;
      ctx.edi = 0xD1D2D3D4;
      ctx.esp -= 4;
      kernel::WriteU32(ctx.esp, kReturnAddress);
      app::LogPrint(4, "crashing thread %X", kernel::CurrentThread()->threadId);
      crash();
      return 0;
    });
    sleep(60);
    _exit(3);
  });
}

struct GuestCrashCase {
  const char* name;
  void (*crash)();
  const char* detail;  // what follows the "exception" line
};

const GuestCrashCase kGuestCrashes[] = {
    {"write to an uncommitted guest page",
     [] { *reinterpret_cast<volatile uint8_t*>(GuestMemoryBase + 0x10) = 1; },
     R"(\] error:   write [0-9A-F]+, guest 00000010\n)"},
    // Without an alternate stack on the guest thread this would die silently.
    {"stack overflow", [] { Recurse(0); }, R"(\] error:   write [0-9A-F]+, guest [0-9A-F]+\n)"},
};

TEST(CrashReport, CrashOnGuestThreadNamesItAndDumpsItsRegisters) {
  for (const GuestCrashCase& c : kGuestCrashes) {
    SCOPED_TRACE(c.name);
    TempDir dir("guest-crash");
    ChildEnd end = CrashOnGuestThread(dir.path(), c.crash);
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.signal, SIGSEGV);
    std::string log = ReadText(dir.path() / "crash.log");
    std::smatch id;
    ASSERT_TRUE(std::regex_search(log, id, std::regex(R"(crashing thread ([0-9A-F]+)\n)"))) << log;
    const std::string expected =
        R"(\] error: exception C0000005 at 0x[0-9a-f]+ on guest thread )" + id[1].str() + R"(\n)" +
        R"([\s\S]*)" + c.detail +
        R"([\s\S]*\] error:   eax A1A2A3A4 ecx [0-9A-F]{8} edx [0-9A-F]{8} ebx [0-9A-F]{8} )"
        R"(esp [0-9A-F]{8} ebp [0-9A-F]{8} esi [0-9A-F]{8} edi D1D2D3D4\n)"
        R"([\s\S]*\] error:   \[esp\+000\] 00010040\n)";
    EXPECT_TRUE(std::regex_search(log, std::regex(expected))) << log;
  }
}

TEST_F(KernelObjects, ThreadDumpListsEveryRunningGuestThread) {
  constexpr int kThreads = 3;
  std::atomic<bool> release{false};
  std::atomic<int> ready{0};
  std::vector<kernel::ThreadPtr> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(StartGuest([&, i](X86Context& ctx) -> uint32_t {
      ctx.ebx = 0xB0B00000 + uint32_t(i);
      ready.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }));
    ASSERT_NE(threads.back(), nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return ready.load() == kThreads; }));
  std::vector<kestrel_test::LogCapture::Line> lines;
  {
    kestrel_test::LogCapture capture;
    app::FrameCaptureRequested.store(false);
    app::DumpGuestThreads();
    EXPECT_TRUE(app::FrameCaptureRequested.exchange(false));
    lines = capture.Lines();
  }
  release.store(true);
  // Each thread's lines begin with its id and are kept by the log (level 4),
  // not marked as errors; nothing of the dump is dropped or left unnamed.
  for (const auto& line : lines) EXPECT_EQ(line.level, 4) << line.text;
  for (int i = 0; i < kThreads; ++i) {
    char registers[48], ebx[32];
    std::snprintf(registers, sizeof(registers), "thread %X:  eax ", threads[i]->threadId);
    std::snprintf(ebx, sizeof(ebx), " ebx %08X ", 0xB0B00000 + unsigned(i));
    int found = 0;
    for (const auto& line : lines)
      found += line.text.rfind(registers, 0) == 0 && line.text.find(ebx) != std::string::npos;
    EXPECT_EQ(found, 1) << registers;
  }
  const std::regex named(R"(^thread [0-9A-F]+:  (eax [0-9A-F]{8} |\[esp\+[0-9A-F]{3}\] [0-9A-F]{8}$))");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line.text, named)) << line.text;
  for (auto& t : threads) EXPECT_TRUE(Join(t));
}

// Threads end and release their stacks while the dump reads them.
TEST(CrashReport, ThreadDumpWhileThreadsEndDoesNotCrash) {
  ChildEnd end = RunInChild([] {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    if (!kernel::ReserveGuestSpace()) _exit(2);
    std::atomic<bool> stop{false};
    std::atomic<int> dumps{0};
    std::thread dumper([&] {
      while (!stop.load()) {
        app::DumpGuestThreads();
        dumps.fetch_add(1);
      }
    });
    for (int round = 0; round < 200; ++round) {
      std::vector<kernel::ThreadPtr> threads;
      for (int i = 0; i < 4; ++i) {
        threads.push_back(StartGuest([](X86Context& ctx) -> uint32_t {
          for (int k = 0; k < 64; ++k) {
            ctx.esp -= 4;
            kernel::WriteU32(ctx.esp, uint32_t(k));
          }
          return 0;
        }));
      }
      for (auto& t : threads) {
        if (!t || !Join(t)) _exit(4);
      }
    }
    stop.store(true);
    dumper.join();
    _exit(dumps.load() > 0 ? 0 : 5);
  }, 120000);
  EXPECT_FALSE(end.timedOut);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
