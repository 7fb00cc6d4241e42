#include "platform/Signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/Thread.h"

namespace platform {

const char* const kHostRegisterNames[18] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8",
                                            "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip", "eflags"};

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
    out.stackPointer = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
    if (out.hardwareFault && (sig == SIGSEGV || sig == SIGBUS))
      out.isWrite = (uc->uc_mcontext.gregs[REG_ERR] & kPageFaultWriteBit) != 0;
  }
  out.threadId = int(syscall(SYS_gettid));
  // prctl is a plain system call: safe in a signal handler, unlike pthread_getname_np.
  prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(out.threadName), 0, 0, 0);
  out.threadName[sizeof(out.threadName) - 1] = '\0';
  if (context) {
    const auto& g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const int order[18] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
                           REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
    for (int i = 0; i < 18; ++i) out.registers[i] = uint64_t(g[order[i]]);
    out.hasRegisters = true;
  }
  FatalSignalHandler handler = g_handler.load(std::memory_order_acquire);
  if (handler) handler(out);
  RaiseWithDefaultAction(sig);
}

}  // namespace

namespace {
// The alternate stack of one thread (with its guard page), released when that
// thread ends so that a title creating many short-lived threads leaves no
// mappings behind.
struct AlternateStack {
  void* mapping = nullptr;  // guard page first
  size_t mappingSize = 0;
  void* stack() const { return static_cast<char*>(mapping) + PageSize(); }
  static size_t PageSize() { return size_t(sysconf(_SC_PAGESIZE)); }
  ~AlternateStack() {
    if (!mapping) return;
    stack_t current{};
    // Disabled only while it is still ours: someone may have replaced it.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack()) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(mapping, mappingSize);
  }
};
thread_local AlternateStack t_alternateStack;
}  // namespace

size_t AlternateSignalStackBytes() {
  size_t bytes = 256 * 1024;
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  if (minimum > 0 && size_t(minimum) * 4 > bytes) bytes = size_t(minimum) * 4;
  return bytes;
}

void EnsureAlternateSignalStack() {
  const size_t needed = AlternateSignalStackBytes();
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return;
  // Running on it now (inside a handler): it cannot be changed.
  if (current.ss_flags & SS_ONSTACK) return;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_sp && current.ss_size >= needed) return;
  AlternateStack& own = t_alternateStack;
  if (!own.mapping) {
    const size_t page = AlternateStack::PageSize();
    const size_t size = page + ((needed + page - 1) / page) * page;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    // A report that overruns the stack faults on the guard page instead of
    // writing over whatever lies below.
    mprotect(memory, page, PROT_NONE);
    own.mapping = memory;
    own.mappingSize = size;
  }
  stack_t stack{};
  stack.ss_sp = own.stack();
  stack.ss_size = own.mappingSize - AlternateStack::PageSize();
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);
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

namespace {

std::atomic<QuitSignalHandler> g_onQuit{nullptr};
std::atomic<int> g_quitSignals{0};  // deliveries so far
int g_quitPipe[2] = {-1, -1};       // handler -> watcher

// Runs in the signal handler: only async-signal-safe calls.
void OnQuitSignal(int sig) {
  if (g_quitSignals.fetch_add(1) == 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (write(g_quitPipe[1], &byte, 1) == 1) return;
  }
  RaiseWithDefaultAction(sig);
}

void WatchQuitSignals() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = read(g_quitPipe[0], &byte, 1);
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
  if (QuitSignalHandler onQuit = g_onQuit.load(std::memory_order_acquire)) onQuit(byte);
}

// The watcher belongs to the process that started it: a forked child (which
// has no copy of the thread) starts its own.
pid_t g_watchingProcess = 0;

bool EnsureQuitWatcher() {
  if (g_watchingProcess == getpid()) return true;
  for (int& fd : g_quitPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (pipe2(g_quitPipe, O_CLOEXEC) != 0) return false;
  if (!StartDetachedThread(WatchQuitSignals, 256 * 1024)) return false;
  g_quitSignals.store(0);
  g_watchingProcess = getpid();
  return true;
}

}  // namespace

namespace {

constexpr int kMaxQuitSignals = 8;
std::atomic<int> g_quitSignalList[kMaxQuitSignals];
std::atomic<int> g_quitSignalCount{0};
std::atomic<bool> g_helpersEnd{false};
std::atomic<pid_t> g_forkingProcess{0};

void BeforeFork() { g_forkingProcess.store(getpid()); }

// Runs in the new child right after fork: only async-signal-safe calls.
void InForkedChild() {
  if (!g_helpersEnd.load()) return;
  for (int i = 0; i < g_quitSignalCount.load(); ++i) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(g_quitSignalList[i].load(), &action, nullptr);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the request took hold.
  if (getppid() != g_forkingProcess.load()) _exit(0);
}

}  // namespace

void EndForkedHelpersWithProcess(bool on) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(BeforeFork, nullptr, InForkedChild); });
  g_helpersEnd.store(on);
}

void InstallQuitSignalHandler(const int* signals, int count, QuitSignalHandler onQuit) {
  g_onQuit.store(onQuit, std::memory_order_release);
  const int kept = count < kMaxQuitSignals ? count : kMaxQuitSignals;
  for (int i = 0; i < kept; ++i) g_quitSignalList[i].store(signals[i]);
  g_quitSignalCount.store(kept);
  if (!EnsureQuitWatcher()) return;  // the signals keep their default action
  for (int i = 0; i < count; ++i) {
    struct sigaction current {};
    if (sigaction(signals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signals[i], &action, nullptr);
  }
}

void IgnoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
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
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace platform
