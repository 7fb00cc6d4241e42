#include "app/CrashHandlers.h"

#include <signal.h>

#include <cstdio>

#include "app/Window.h"
#include "app/services/Exit.h"
#include "app/services/Log.h"
#include "app/services/WindowState.h"
#include "platform/CodeMap.h"

namespace app {

const int kFatalSignals[6] = {SIGABRT, SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP};
const int kQuitSignals[3] = {SIGTERM, SIGINT, SIGHUP};

namespace {

constexpr int kCrashDumpWords = 256;
constexpr int kF3DumpWords = 32;
constexpr int kHostReturnAddresses = 16;

// "  host code 0x... is <file>+0x<offset>": under address-space randomisation
// only the file and the offset inside it say which code this was.
void LogHostCode(const char* what, uintptr_t address) {
  platform::CodeLocation where;
  if (platform::LocateCode(address, where) && where.module[0])
    LogPrint(3, "  %s %p is %s+0x%llx", what, reinterpret_cast<void*>(address), where.module,
             static_cast<unsigned long long>(where.offset));
  else
    LogPrint(3, "  %s %p is in no mapped file", what, reinterpret_cast<void*>(address));
}

// The return addresses found on the interrupted stack, each with its file.
void LogHostReturnAddresses(uintptr_t stackPointer) {
  uintptr_t addresses[kHostReturnAddresses];
  const int count = platform::FindReturnAddresses(stackPointer, addresses, kHostReturnAddresses);
  for (int i = 0; i < count; ++i) LogHostCode("host return address", addresses[i]);
}

// The crashing host thread and its registers as the signal interrupted them:
// without them a crash in host code (the dynamic loader, a driver) says
// where, but not on which thread nor with what values.
void LogHostThreadAndRegisters(const platform::FatalSignalInfo& info) {
  LogPrint(3, "  on host thread %d (%s)", info.threadId, info.threadName[0] ? info.threadName : "unnamed");
  if (!info.hasRegisters) return;
  constexpr int kCount = 18, kPerLine = 4;
  for (int first = 0; first < kCount; first += kPerLine) {
    char line[160];
    int used = 0;
    for (int i = first; i < first + kPerLine && i < kCount; ++i) {
      const int n = std::snprintf(line + used, sizeof(line) - size_t(used), " %s %016llX",
                                  platform::kHostRegisterNames[i],
                                  static_cast<unsigned long long>(info.registers[i]));
      if (n < 0 || used + n >= int(sizeof(line))) break;
      used += n;
    }
    LogPrint(3, " %s", line);
  }
}

}  // namespace

uint32_t ExceptionCodeFor(const platform::FatalSignalInfo& info) {
  switch (info.signal) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE:
      if (info.code == FPE_INTDIV) return 0xC0000094u;
      if (info.code == FPE_INTOVF) return 0xC0000095u;
      return 0xC0000090u;
    case SIGTRAP: return 0x80000003u;
    default: return 0;
  }
}

void OnFatalSignal(const platform::FatalSignalInfo& info) {
  EnterCrashLogging();
  const CrashHooks hooks = GetCrashHooks();
  uint32_t threadId = 0;
  const bool guest = hooks.currentGuestThread && hooks.currentGuestThread(&threadId);
  auto dump = hooks.dumpCurrentGuestThread;
  if (info.hardwareFault) {
    const uint32_t code = ExceptionCodeFor(info);
    void* at = reinterpret_cast<void*>(info.instructionAddress);
    if (guest) {
      LogPrint(3, "exception %08lX at %p on guest thread %X", static_cast<unsigned long>(code), at,
               threadId);
      if (code == 0xC0000005u) {
        auto base = hooks.guestMemoryBase;
        const uintptr_t b = base ? base() : 0;
        LogPrint(3, "  %s %llX, guest %08llX", info.isWrite ? "write" : "read",
                 static_cast<unsigned long long>(info.faultAddress),
                 static_cast<unsigned long long>(info.faultAddress - b));
      }
      if (dump) dump(kCrashDumpWords);
      LogHostCode("host code", info.instructionAddress);
    } else {
      LogPrint(3, "host exception %08lX at %p", static_cast<unsigned long>(code), at);
      LogHostCode("host code", info.instructionAddress);
      LogHostThreadAndRegisters(info);
      LogHostReturnAddresses(info.stackPointer);
    }
  } else if (guest) {
    LogPrint(3, "signal %d on guest thread %X", info.signal, threadId);
    if (dump) dump(kCrashDumpWords);
  } else {
    LogPrint(3, "signal %d", info.signal);
    LogHostThreadAndRegisters(info);
    LogHostReturnAddresses(info.stackPointer);
  }
  FlushLog();
  // The caller (platform/Signals) restores the default action and re-raises.
}

namespace {
void Dispatch(const platform::FatalSignalInfo& info) { OnFatalSignal(info); }
}  // namespace

void InstallCrashHandlers() {
  // A closed terminal or a pipe into `head` must not end the game: the log
  // file goes on, and the failed write to stderr is dropped.
  platform::IgnoreBrokenPipes();
  platform::InstallFatalSignalHandler(kFatalSignals, 6, Dispatch);
  platform::InstallQuitSignalHandler(kQuitSignals, 3, OnQuitSignal);
}

void OnQuitSignal(int signal) {
  LogPrint(4, "Quit requested by %s", platform::SignalName(signal));
  // A start-up failure waiting in its box for the user ends now, with the
  // failure's exit code (the box goes with the program).
  if (FailureBoxShown()) ExitNow(1);
  // The main loop takes the request as it takes a closed window; until the
  // window and its loop exist there is nothing to wind down but the log.
  if (!RequestQuit()) ExitNow(0);
}

void DumpGuestThreads() {
  FrameCaptureRequested.store(true);
  if (auto dumpAll = GetCrashHooks().dumpAllGuestThreads) dumpAll(kF3DumpWords);
}

}  // namespace app
