#pragma once
// Fatal-signal handling: one process-wide handler for the crash signals,
// installed with sigaction on an alternate signal stack, so that a stack
// overflow can still be reported. The handler gets a plain description of the
// signal; it runs on the crashing thread and must not return normally.
#include <cstddef>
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
  uintptr_t stackPointer = 0;        // the interrupted stack pointer
  // The thread the signal was delivered to: its kernel thread id and its
  // name as the kernel holds it (at most 15 bytes, empty when unknown).
  int threadId = 0;
  char threadName[16] = {};
  // The interrupted host registers, from the signal context (valid when
  // hasRegisters): rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, r8 to r15, rip,
  // eflags, in that order (kHostRegisterNames).
  bool hasRegisters = false;
  uint64_t registers[18] = {};
};

// The names of FatalSignalInfo::registers, in their order.
extern const char* const kHostRegisterNames[18];

using FatalSignalHandler = void (*)(const FatalSignalInfo& info);

// Installs handler for each of the given signals (SA_SIGINFO | SA_ONSTACK |
// SA_NODEFER off), replacing earlier dispositions, and gives the calling thread
// an alternate stack. Safe to call again to replace the handler.
void InstallFatalSignalHandler(const int* signals, int count, FatalSignalHandler handler);

// What a crash report needs on the alternate stack: the logger's buffers, the
// maps reader's, the register dump and a margin.
size_t AlternateSignalStackBytes();

// Gives the calling thread an alternate signal stack of at least
// AlternateSignalStackBytes(), with a guard page below it. A stack someone
// else installed (a library, a sanitizer) is kept when it is large enough and
// replaced when it is smaller. Threads that may crash deep in their stack call
// this once after starting.
void EnsureAlternateSignalStack();

// The signals that ask the program to quit on Linux (a logout, kill, Ctrl+C in
// a terminal) rather than report a crash: the first delivery calls
// onQuit(signal) on a thread of its own, where it may log, lock and queue
// events as any code may; a second delivery ends the process at once by the
// signal's default action. A signal the parent set to be ignored (nohup)
// stays ignored. Safe to call again to replace onQuit.
using QuitSignalHandler = void (*)(int signal);
void InstallQuitSignalHandler(const int* signals, int count, QuitSignalHandler onQuit);

// While on, a process this one forks without exec (SDL's X11 message box
// draws in one) gets SIGKILL when the thread that forked it ends, and takes
// the quit signals with their default action: it holds a copy of the display
// connection, which would keep this program's windows on the screen after the
// program ended.
void EndForkedHelpersWithProcess(bool on);
// Ignores SIGPIPE for the whole process: a write to a pipe or socket whose
// reader is gone (stderr piped into `head`) fails with EPIPE instead of
// ending the program. Child processes get the default action back at exec.
void IgnoreBrokenPipes();

// Restores the default action of signal, unblocks it and raises it again on
// this thread; when that returns (the default action is to continue), ends the
// process with _exit(128 + signal).
[[noreturn]] void RaiseWithDefaultAction(int signal);

// The name of a signal ("SIGSEGV"), or "signal" when unknown; static storage.
const char* SignalName(int signal);

}  // namespace platform
