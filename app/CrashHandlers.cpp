#include "app/CrashHandlers.h"

#include <signal.h>

#include "app/services/Log.h"

namespace app {

const int kFatalSignals[7] = {SIGABRT, SIGSEGV, SIGILL, SIGFPE, SIGTERM, SIGBUS, SIGTRAP};

namespace {

constexpr int kCrashDumpWords = 256;
constexpr int kF3DumpWords = 32;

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
    } else {
      LogPrint(3, "host exception %08lX at %p", static_cast<unsigned long>(code), at);
    }
  } else if (guest) {
    LogPrint(3, "signal %d on guest thread %X", info.signal, threadId);
    if (dump) dump(kCrashDumpWords);
  } else {
    LogPrint(3, "signal %d", info.signal);
  }
  FlushLog();
  // The caller (platform/Signals) restores the default action and re-raises.
}

namespace {
void Dispatch(const platform::FatalSignalInfo& info) { OnFatalSignal(info); }
}  // namespace

void InstallCrashHandlers() {
  platform::InstallFatalSignalHandler(kFatalSignals, 7, Dispatch);
}

void DumpGuestThreads() {
  FrameCaptureRequested.store(true);
  if (auto dumpAll = GetCrashHooks().dumpAllGuestThreads) dumpAll(kF3DumpWords);
}

}  // namespace app
