#pragma once
// Crash reporting. The handlers are installed first thing at start-up; they
// only log where the process crashed (in host code, or on a guest thread with
// its guest registers and return addresses), flush the log and let the
// process end with the signal's default action. Nothing is repaired.
#include <cstdint>

#include "app/services/CrashHooks.h"
#include "platform/Signals.h"

namespace app {

// The hooks the kernel registers (CrashHooks, SetCrashHooks) and the F3
// capture flag live in app/services/CrashHooks.h.

// The signals the handler covers, in installation order: SIGABRT, SIGSEGV,
// SIGILL, SIGFPE, then SIGBUS and SIGTRAP (a guest trap on Linux).
extern const int kFatalSignals[6];

// SIGTERM, SIGINT and SIGHUP mean "please quit" on Linux (a logout, kill,
// Ctrl+C in a terminal), not a crash.
extern const int kQuitSignals[3];

// Installs OnFatalSignal for kFatalSignals on an alternate signal stack, and
// OnQuitSignal for kQuitSignals; SIGPIPE is ignored.
void InstallCrashHandlers();

// The first quit signal: logged, then the same orderly exit as closing the
// window (exit code 0); before the window exists the process ends at once
// through ExitNow(0). A second quit signal ends the process at once.
void OnQuitSignal(int signal);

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
