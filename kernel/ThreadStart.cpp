/*
 * Creates kernel threads, gives each its guest stack, TLS and control blocks, and runs it on a
 * detached host thread. CreateGuestThread files the entry point in a table keyed by the Thread;
 * StartThread then spawns the host thread, whose body takes the entry out again and calls the
 * guest routine. A return and an exit request both end in FinishThread. Host service threads get
 * the same memory and register setup but run a host function and are never signalled.
 * CreateGuestThread has to come before StartThread, or the body finds no entry point.
 */
#include <atomic>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <unordered_map>

#include "app/services/Log.h"
#include "kernel/Dispatcher.h"
#include "kernel/GuestMemory.h"
#include "kernel/ObjectBinding.h"
#include "kernel/Thread.h"
#include "kernel/ThreadCall.h"
#include "kernel/ThreadInternal.h"
#include "kernel/X86Context.h"
#include "platform/Signals.h"
#include "platform/Thread.h"

namespace kernel {
namespace {

struct ThreadStart {
  uint32_t systemRoutine = 0;
  uint32_t startRoutine = 0;
  uint32_t startContext = 0;
};

// An entry lives from CreateGuestThread until the thread's body takes it, or until StartThread
// drops it because no host thread could be started.
struct ThreadStartTable {
  std::mutex mutex;
  std::unordered_map<const Thread*, ThreadStart> entries;
};

// Allocated once and never destroyed, so detached threads can still use it while the process runs
// its static destructors.
ThreadStartTable& Starts() {
  static ThreadStartTable* table = new ThreadStartTable;
  return *table;
}

// Ids go up in steps of 4: 0x10, 0x14, 0x18.
std::atomic<uint32_t> gNextThreadId{0x10};

// Thrown by ExitCurrentThread and caught only at a thread's base: host frames
// between (hooks holding locks) unwind on the way.
struct ThreadExitRequest {
  uint32_t status;
};

constexpr uint32_t kMinimumStack = 0x10000;

std::atomic<ThreadSignalledHook> gSignalledHook{nullptr};

// The first stack pointer is 16-byte aligned and lies below the TLS block, so pushes never
// overwrite TLS: tls 0x12344 gives esp 0x12330. The x87 word 0x27F selects 53-bit precision with
// exceptions masked; MXCSR 0x1F80 masks the SSE exceptions.
void InitialContext(X86Context& ctx, const Thread& thread) {
  ctx = X86Context{};
  ctx.esp = (thread.tls & ~15u) - 16;
  ctx.fsBase = thread.kpcr;
  ctx.x87Control = 0x27F;
  ctx.mxcsr = 0x1F80;
}

// TLS is carved from the top of the same block, so it goes with the stack. Zeroing stackTop makes
// a second call do nothing.
void ReleaseGuestMemory(Thread& thread) {
  if (thread.stackTop != 0) DeleteKernelStack(thread.stackTop);
  thread.stackTop = 0;
}

// The end of every kernel thread: state, waiters, mutants, lists, context and
// the kernel stack. Runs on the thread itself after its guest code stopped.
void FinishThread(const ThreadPtr& thread, uint32_t status, bool signal) {
  AbandonMutantsOf(*thread);
  {
    std::lock_guard lock(thread->mutex);
    // The context is a local of the thread's body. The pointer is cleared under the mutex before
    // that frame goes away.
    thread->context = nullptr;
    // An APC queued from here on could never run; refuse it at the queue.
    thread->ended = true;
    thread->apcQueue.clear();
  }
  if (!thread->hostService) ReleaseGuestMemory(*thread);
  // Off the running list before anyone is told it ended: a waiter it wakes,
  // or a thread dump taken after that, never finds it still running.
  RemoveRunningThread(thread.get());
  if (signal) {
    thread->SetExitStatus(status);
    if (ThreadSignalledHook hook = gSignalledHook.load()) hook(*thread);
  }
  {
    std::lock_guard lock(thread->mutex);
    // Whoever waits for this thread to park is let go, since an ended thread will never reach a
    // parking point.
    thread->parked.store(1);
    thread->parkedSignal.notify_all();
  }
}

// Runs one guest thread from start to end. The spawning lambda holds its own ThreadPtr, so the
// Thread outlives this call even if its creator drops it.
void GuestThreadBody(const ThreadPtr& thread) {
  // A stack overflow in guest code is still reported.
  platform::EnsureAlternateSignalStack();
  SetCurrentThread(thread);
  TraceThreadEvent("thread_start", thread->threadId, 0, 0, 0);
  char name[32];
  std::snprintf(name, sizeof(name), "guest %X", thread->threadId);
  SetHostThreadName(name);
  X86Context ctx;
  InitialContext(ctx, *thread);
  {
    // Publishing the context and checking the suspend count share one lock hold. A thread created
    // suspended waits here, before any guest code, until the count falls to 0; the wait releases
    // the mutex meanwhile.
    std::unique_lock lock(thread->mutex);
    thread->context = &ctx;
    if (thread->suspendCount.load() > 0) {
      thread->parked.store(1);
      thread->parkedSignal.notify_all();
      thread->resume.wait(lock, [&] { return thread->suspendCount.load() <= 0; });
    }
    thread->parked.store(0);  // also when resumed before it got here
  }
  ThreadStart start;
  {
    ThreadStartTable& table = Starts();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(thread.get());
    if (it != table.entries.end()) {
      // Copied out and erased under the lock, which is released before guest code runs, so a guest
      // thread that creates others does not block on it.
      start = it->second;
      table.entries.erase(it);
    }
  }
  app::LogPrint(1, "thread %X starts at %08X (%08X, %08X)", thread->threadId,
                start.systemRoutine ? start.systemRoutine : start.startRoutine, start.startRoutine,
                start.startContext);
  uint32_t result;
  try {
    // A system routine acts as a wrapper and receives the start routine and context as its two
    // arguments. Without one, the start routine is called directly with the context alone.
    if (start.systemRoutine != 0) {
      result = CallGuestRoutine(ctx, start.systemRoutine, {start.startRoutine, start.startContext});
    } else {
      result = CallGuestRoutine(ctx, start.startRoutine, {start.startContext});
    }
    app::LogPrint(1, "thread %X returned %08X", thread->threadId, result);
  } catch (const ThreadExitRequest& exit) {
    result = exit.status;
  }
  // Runs while ctx is still in scope and the thread is still current; only afterwards is the
  // current thread cleared.
  FinishThread(thread, result, true);
  SetCurrentThread(nullptr);
}

// Unlike a guest thread it does not wait out a suspend count at the start, and it finishes with
// signal false, so no exit status is set and the hook is not called.
void HostServiceBody(const ThreadPtr& thread, const std::string& name,
                     const std::function<void(X86Context&)>& body) {
  platform::EnsureAlternateSignalStack();
  SetCurrentThread(thread);
  SetHostThreadName(name.c_str());
  X86Context ctx;
  InitialContext(ctx, *thread);
  {
    std::lock_guard lock(thread->mutex);
    thread->context = &ctx;
  }
  try {
    body(ctx);
  } catch (const ThreadExitRequest&) {
    app::LogPrint(3, "thread %X (%s) is a host service thread and was ended", thread->threadId,
                  name.c_str());
  }
  FinishThread(thread, 0, false);
  SetCurrentThread(nullptr);
}

ThreadPtr MakeThread(uint32_t stackSize, uint32_t tlsSize) {
  auto thread = std::make_shared<Thread>();
  if (!SetupGuestThreadMemory(*thread, stackSize, tlsSize)) return nullptr;
  // Taken only after the memory setup succeeded, so a failed creation uses up no id. Binding comes
  // last because it needs the KTHREAD address.
  thread->threadId = gNextThreadId.fetch_add(4);
  WriteU32(thread->kthread + 300, thread->threadId);
  BindGuestObject(thread, thread->kthread);
  return thread;
}

}  // namespace

// Carves TLS from the top of the stack: tlsSize 10 rounds up to 12, so TLS starts at top - 12. The
// stack limit is still top - stackSize; the block is larger by the TLS size and 4096 bytes. Either
// everything is allocated or nothing is kept.
bool SetupGuestThreadMemory(Thread& thread, uint32_t stackSize, uint32_t tlsSize) {
  uint32_t tls = (tlsSize + 3) & ~3u;
  // Summed in 64 bits, so a huge stack size is refused by the next check instead of wrapping to a
  // small block.
  uint64_t block = uint64_t(stackSize) + tls + 4096;
  if (block > 0x10000000) return false;
  uint32_t top = CreateKernelStack(uint32_t(block));
  if (top == 0) return false;
  uint32_t kpcr = AllocateSystemMemory(1024, 64);
  uint32_t kthread = kpcr ? AllocateSystemMemory(512, 64) : 0;
  // Covers both failures, because kthread is also 0 when the KPCR could not be allocated.
  if (kthread == 0) {
    if (kpcr) FreeSystemMemory(kpcr);
    DeleteKernelStack(top);
    return false;
  }
  uint32_t limit = top - stackSize;
  thread.stackTop = top;
  thread.stackSize = stackSize;
  thread.tls = top - tls;
  thread.kpcr = kpcr;
  thread.kthread = kthread;
  // The KPCR is reached through fs, so this is fs:[0], the head of the exception handler chain;
  // all ones marks its end. The next two fields are the stack's top and limit.
  WriteU32(kpcr + 0, 0xFFFFFFFF);
  WriteU32(kpcr + 4, top);
  WriteU32(kpcr + 8, limit);
  WriteU32(kpcr + 24, kpcr);
  WriteU32(kpcr + 28, kpcr);
  WriteU32(kpcr + 32, kpcr + 40);
  WriteU8(kpcr + 36, 0);
  WriteU32(kpcr + 40, kthread);
  WriteU8(kthread + 0, 6);
  WriteU8(kthread + 2, 128);
  Write<int32_t>(kthread + 4, 0);
  WriteU32(kthread + 28, top);
  WriteU32(kthread + 32, limit);
  WriteU32(kthread + 40, thread.tls);
  return true;
}

ThreadPtr CreateGuestThread(uint32_t stackSize, uint32_t tlsSize, uint32_t systemRoutine,
                            uint32_t startRoutine, uint32_t startContext, bool suspended) {
  ThreadPtr thread = MakeThread(std::max(kMinimumStack, stackSize), tlsSize);
  if (!thread) {
    app::LogPrint(3, "objects: no guest memory for a thread (stack %08X, TLS %08X)", stackSize,
                  tlsSize);
    return nullptr;
  }
  if (suspended) {
    thread->suspendCount.store(1);
    // Marked parked at once, so a suspended thread that has not run yet already counts as stopped.
    thread->parked.store(1);
  }
  ThreadStartTable& table = Starts();
  std::lock_guard lock(table.mutex);
  table.entries[thread.get()] = {systemRoutine, startRoutine, startContext};
  return thread;
}

bool SpawnHostThread(std::function<void()> body) {
  return platform::StartDetachedThread(std::move(body), kHostThreadStackBytes);
}

bool StartThread(const ThreadPtr& thread) {
  if (!thread) return false;
  // Listed before the host thread exists; otherwise a very short thread could remove itself first
  // and then be added after its end.
  AddRunningThread(thread);
  if (SpawnHostThread([thread] { GuestThreadBody(thread); })) return true;
  app::LogPrint(3, "objects: cannot start a host thread for thread %X", thread->threadId);
  {
    ThreadStartTable& table = Starts();
    std::lock_guard lock(table.mutex);
    table.entries.erase(thread.get());
  }
  // The body never ran, so the end is played out here on the caller's thread, and waiters see a
  // finished thread with NoMemory as its status.
  FinishThread(thread, status::NoMemory, true);
  return false;
}

ThreadPtr StartHostThread(const char* name, std::function<void(X86Context&)> body) {
  ThreadPtr thread = MakeThread(kServiceStackSize, kServiceTlsSize);
  if (!thread) {
    app::LogPrint(3, "objects: no guest memory for the host service thread \"%s\"", name);
    return nullptr;
  }
  thread->hostService = true;
  // The new thread may outlive the caller's buffer, so it gets its own copy; a null name becomes
  // empty.
  std::string copy = name ? name : "";
  if (!SpawnHostThread([thread, copy, body = std::move(body)] {
        HostServiceBody(thread, copy, body);
      })) {
    app::LogPrint(3, "objects: cannot start the host service thread \"%s\"", copy.c_str());
    ReleaseGuestMemory(*thread);
    return nullptr;
  }
  return thread;
}

void SetThreadSignalledHookForTests(ThreadSignalledHook hook) { gSignalledHook.store(hook); }

// Does not return. A kernel thread unwinds by exception to its body, which then finishes it; a
// host thread without a Thread has no such base and leaves through pthread_exit.
void ExitCurrentThread(uint32_t status) {
  Thread* self = CurrentThread();
  if (self) {
    app::LogPrint(1, "thread %X exits with %08X", self->threadId, status);
    throw ThreadExitRequest{status};
  }
  pthread_exit(nullptr);
}

}  // namespace kernel
