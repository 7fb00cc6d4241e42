#include "platform/Signals.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace platform {
namespace {

std::atomic<FatalSignalHandler> g_handler{nullptr};

// Page-fault error code bit 1 is set for a write access (x86-64).
constexpr unsigned long kPageFaultWriteBit = 0x2;

void Dispatch(int sig, siginfo_t* info, void* context) {
  FatalSignalInfo out;
  out.signal = sig;
  out.code = info ? info->si_code : 0;
  // si_code > 0 means the kernel raised it for a fault; <= 0 means a sender
  // (kill, tgkill, raise, abort, sigqueue).
  out.hardwareFault = info && info->si_code > 0 &&
                      (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                       sig == SIGTRAP);
  if (out.hardwareFault) out.faultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
  if (context) {
    auto* uc = static_cast<ucontext_t*>(context);
    out.instructionAddress = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
    if (out.hardwareFault && (sig == SIGSEGV || sig == SIGBUS))
      out.isWrite = (uc->uc_mcontext.gregs[REG_ERR] & kPageFaultWriteBit) != 0;
  }
  FatalSignalHandler handler = g_handler.load(std::memory_order_acquire);
  if (handler) handler(out);
  RaiseWithDefaultAction(sig);
}

}  // namespace

namespace {
// The alternate stack of one thread, released when that thread ends so that
// a title creating many short-lived threads leaves no mappings behind.
struct AlternateStack {
  void* memory = nullptr;
  size_t size = 0;
  ~AlternateStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, size);
  }
};
thread_local AlternateStack t_alternateStack;
}  // namespace

void EnsureAlternateSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp)
    return;
  // Large enough for the logger's formatting buffers (about 8 KiB) and a margin.
  const size_t size = 256 * 1024;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size);
    return;
  }
  t_alternateStack.memory = memory;
  t_alternateStack.size = size;
}

void InstallFatalSignalHandler(const int* signals, int count, FatalSignalHandler handler) {
  g_handler.store(handler, std::memory_order_release);
  EnsureAlternateSignalStack();
  for (int i = 0; i < count; ++i) {
    struct sigaction action {};
    action.sa_sigaction = Dispatch;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // While one fatal signal is handled, the others wait: a SIGTERM arriving
    // during a crash report must not cut it short.
    for (int j = 0; j < count; ++j) sigaddset(&action.sa_mask, signals[j]);
    sigaction(signals[i], &action, nullptr);
  }
}

void RaiseWithDefaultAction(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTERM: return "SIGTERM";
    case SIGTRAP: return "SIGTRAP";
    case SIGINT: return "SIGINT";
    default: return "signal";
  }
}

}  // namespace platform
