#pragma once
// Fatal-signal handling: one process-wide handler for the crash signals,
// installed with sigaction on an alternate signal stack, so that a stack
// overflow can still be reported. The handler gets a plain description of the
// signal; it runs on the crashing thread and must not return normally.
#include <cstdint>

namespace platform {

struct FatalSignalInfo {
  int signal = 0;
  int code = 0;  // si_code (for SIGFPE: FPE_INTDIV, FPE_INTOVF, ...)
  // True for a fault raised by the processor (bad access, illegal instruction,
  // division by zero, breakpoint); false for a signal sent with kill/raise/abort.
  bool hardwareFault = false;
  bool isWrite = false;            // a SIGSEGV/SIGBUS fault that was a write
  uintptr_t faultAddress = 0;      // si_addr for faults, 0 otherwise
  uintptr_t instructionAddress = 0;  // the interrupted program counter
};

using FatalSignalHandler = void (*)(const FatalSignalInfo& info);

// Installs handler for each of the given signals (SA_SIGINFO | SA_ONSTACK |
// SA_NODEFER off), replacing earlier dispositions, and gives the calling thread
// an alternate stack. Safe to call again to replace the handler.
void InstallFatalSignalHandler(const int* signals, int count, FatalSignalHandler handler);

// Gives the calling thread an alternate signal stack when it has none yet.
// Threads that may crash deep in their stack call this once after starting.
void EnsureAlternateSignalStack();

// Restores the default action of signal, unblocks it and raises it again on
// this thread; when that returns (the default action is to continue), ends the
// process with _exit(128 + signal).
[[noreturn]] void RaiseWithDefaultAction(int signal);

// The name of a signal ("SIGSEGV"), or "signal" when unknown; static storage.
const char* SignalName(int signal);

}  // namespace platform
