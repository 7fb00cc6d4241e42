#pragma once
// Crash reporting. The handlers are installed first thing at start-up; they
// only log where the process crashed (in host code, or on a guest thread with
// its guest registers and return addresses), flush the log and let the
// process end with the signal's default action. Nothing is repaired.
#include <atomic>
#include <cstdint>

#include "platform/Signals.h"

namespace app {

// Set by DumpGuestThreads (F3); the GPU back end's present exchanges it with
// false and writes a frame capture when it was set.
extern std::atomic<bool> FrameCaptureRequested;

// What the crash handlers need of the guest runtime. The kernel registers
// these once it exists; until then every thread counts as a host thread.
// All entries are optional and may be called from a signal handler.
struct CrashHooks {
  // True when the calling thread is a kernel thread with a guest register
  // file; fills its thread id.
  bool (*currentGuestThread)(uint32_t* threadId) = nullptr;
  // Logs (level 3) the calling guest thread's register line and the return
  // addresses among up to `words` stack words.
  void (*dumpCurrentGuestThread)(int words) = nullptr;
  // Host address of guest address 0, to report a fault as a guest address.
  uintptr_t (*guestMemoryBase)() = nullptr;
  // F3: for each running guest thread, "thread %X" (level 1) and its dump.
  void (*dumpAllGuestThreads)(int words) = nullptr;
};
void SetCrashHooks(const CrashHooks& hooks);

// The signals the handler covers, in installation order: SIGABRT, SIGSEGV,
// SIGILL, SIGFPE, SIGTERM, then SIGBUS and SIGTRAP (a guest trap on Linux).
extern const int kFatalSignals[7];

// Installs OnFatalSignal for kFatalSignals on an alternate signal stack.
void InstallCrashHandlers();

// The handler. A processor fault logs the "exception"/"host exception" lines
// (with the Windows-style exception code the log format uses), a sent signal
// the "signal %d" line; then the log is flushed and the signal's default
// action ends the process (or _exit(128 + signal) should that return).
void OnFatalSignal(const platform::FatalSignalInfo& info);

// The exception code a processor fault is reported with: C0000005 access
// violation, C000001D illegal instruction, C0000094/C0000095/C0000090 integer
// divide by zero / overflow / floating-point, 80000003 breakpoint.
uint32_t ExceptionCodeFor(const platform::FatalSignalInfo& info);

// F3 on the main thread: requests a frame capture and dumps every guest thread.
void DumpGuestThreads();

}  // namespace app
