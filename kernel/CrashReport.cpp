// The guest side of the crash report: which kernel thread crashed, its guest
// registers and return addresses, and the F3 dump of every running thread.
// Registered with the shell's crash handlers when the program starts.
#include <cstdio>
#include <mutex>

#include "app/services/CrashHooks.h"
#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"
#include "kernel/Thread.h"
#include "kernel/X86Context.h"

namespace kernel {
namespace {

// Runs in a signal handler on the crashing thread: reads only the thread's own
// record, without its mutex (the thread may have crashed holding it).
bool CurrentGuestThread(uint32_t* threadId) {
  Thread* thread = CurrentThread();
  if (!thread || !thread->context) return false;
  *threadId = thread->threadId;
  return true;
}

void DumpCurrentGuestThread(int words) {
  Thread* thread = CurrentThread();
  if (thread && thread->context) guest::DumpRegisters(*thread->context, words);
}

uintptr_t CrashGuestMemoryBase() { return reinterpret_cast<uintptr_t>(GuestMemoryBase); }

// The other threads keep running. Each one's mutex is held through its dump:
// a thread that ends clears its context under that mutex before its stack is
// released, so the stack words read here stay committed until the dump is
// done. The registers are copied first so the line shows one moment.
void DumpAllGuestThreads(int words) {
  for (const ThreadPtr& thread : SnapshotRunningThreads()) {
    std::lock_guard lock(thread->mutex);
    if (!thread->context) continue;
    X86Context copy = *thread->context;
    // Asked for, not a fault: every line says whose it is, at the level the
    // log keeps without marking it an error.
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "thread %X:", thread->threadId);
    guest::DumpRegisters(copy, words, 4, prefix);
  }
}

[[maybe_unused]] const bool gRegistered = [] {
  app::CrashHooks hooks;
  hooks.currentGuestThread = CurrentGuestThread;
  hooks.dumpCurrentGuestThread = DumpCurrentGuestThread;
  hooks.guestMemoryBase = CrashGuestMemoryBase;
  hooks.dumpAllGuestThreads = DumpAllGuestThreads;
  app::SetCrashHooks(hooks);
  return true;
}();

}  // namespace

}  // namespace kernel
