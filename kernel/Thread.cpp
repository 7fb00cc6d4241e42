/*
 * Tracks which kernel thread each host thread is, and carries out suspension, APC delivery and
 * exit signalling. A suspend request only raises a count; the target stops when it reaches
 * ParkIfSuspended itself and sleeps there until Resume brings the count to zero. Each thread's
 * mutex covers its APC queue and the parking handshake, while the dispatcher mutex covers signal
 * state. The methods here release the thread mutex before taking the dispatcher mutex or running
 * guest code.
 */
#include "kernel/Thread.h"

#include <algorithm>
#include <cstdlib>

#include "app/services/RenderTrace.h"
#include "kernel/Dispatcher.h"
#include "kernel/ThreadCall.h"
#include "kernel/ThreadInternal.h"
#include "kernel/X86Context.h"
#include "platform/Process.h"

namespace kernel {
namespace {

// An owning reference, so the Thread outlives its other holders while this host thread still uses
// it.
thread_local ThreadPtr tCurrent;

struct RunningThreadList {
  std::mutex mutex;
  std::vector<ThreadPtr> threads;
};

RunningThreadList& Running() {
  // Never deleted, so threads still running during process exit can use the list and its mutex.
  static RunningThreadList* list = new RunningThreadList;
  return *list;
}

std::atomic<ThreadTraceWriter> gTraceWriter{nullptr};

}  // namespace

Thread::~Thread() = default;

// Tracing is on only when XBE_VIDEO_TRACE is set at the time the writer is
// installed; the check is not repeated per row.
void SetThreadTraceWriter(ThreadTraceWriter writer) {
  gTraceWriter.store(std::getenv("XBE_VIDEO_TRACE") != nullptr ? writer : nullptr);
}

void TraceThreadEvent(const char* event, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // The pointer is loaded once, so the value tested is the value called even if another thread
  // replaces the writer.
  if (ThreadTraceWriter writer = gTraceWriter.load()) writer(event, a, b, c, d);
  if (app::RenderTraceEnabled()) app::RenderTraceEvent(event, a, b, c, d);
}

constinit thread_local uint32_t tOwnerId = 0;

// The owner id is copied here, so kthread must be set before this call; a later change would not
// reach tOwnerId.
void SetCurrentThread(ThreadPtr thread) {
  tCurrent = std::move(thread);
  tOwnerId = tCurrent ? tCurrent->kthread : 0;
}
Thread* CurrentThread() { return tCurrent.get(); }
ThreadPtr CurrentThreadRef() { return tCurrent; }
X86Context* CurrentContext() { return tCurrent ? tCurrent->context : nullptr; }

void Thread::SetExitStatus(uint32_t status) {
  // Stored before the signal, so a waiter woken by it finds the final status.
  exitStatus = status;
  std::lock_guard lock(GetDispatcherMutex());
  SetSignalState(1);
  WakeAllWaiters();
}

int32_t Thread::Suspend() {
  int32_t previous = suspendCount.fetch_add(1);
  if (this == CurrentThread()) ParkIfSuspended();
  return previous;
}

int32_t Thread::Resume() {
  std::lock_guard lock(mutex);
  int32_t previous = suspendCount.load();
  // Suspend adds without the mutex: decrement only a positive count, atomically.
  while (previous > 0 && !suspendCount.compare_exchange_weak(previous, previous - 1)) {
  }
  // The count falls under the mutex the parking thread holds while testing it, so this wake-up
  // cannot slip between its test and its sleep. With a count of 2, Resume returns 2 and leaves 1,
  // and the woken thread goes back to sleep.
  resume.notify_all();
  return std::max(previous, 0);
}

void ParkIfSuspended() {
  Thread* self = CurrentThread();
  if (!self) return;
  std::unique_lock lock(self->mutex);
  if (self->suspendCount.load() <= 0) return;
  TraceThreadEvent("thread_park", self->threadId, uint32_t(self->suspendCount.load()), 0, 0);
  self->parked.store(1);
  self->parkedSignal.notify_all();
  self->resume.wait(lock, [self] { return self->suspendCount.load() <= 0; });
  self->parked.store(0);
  lock.unlock();
  TraceThreadEvent("thread_unpark", self->threadId, 0, 0, 0);
}

void Thread::QueueApc(uint32_t routine, uint32_t argument1, uint32_t argument2,
                      uint32_t argument3) {
  {
    // Testing ended and appending under one lock keeps entries from joining the queue after the
    // thread has been marked ended.
    std::lock_guard lock(mutex);
    if (ended) return;
    apcQueue.push_back({routine, argument1, argument2, argument3});
  }
  // Taking the dispatcher mutex before the broadcast closes the window in
  // which a waiter has checked its queue but not yet gone to sleep.
  { std::lock_guard lock(GetDispatcherMutex()); }
  WakeAllWaiters();
}

bool Thread::HasPendingApcs() {
  std::lock_guard lock(mutex);
  return !apcQueue.empty();
}

bool Thread::DeliverApcs() {
  std::unique_lock lock(mutex);
  bool any = !apcQueue.empty();
  while (!apcQueue.empty()) {
    ApcEntry entry = apcQueue.front();
    // The entry is copied and removed before unlocking, because the routine may queue further APCs
    // on this thread; the loop then runs those too. An entry with routine 0 is consumed without a
    // call but still counts for the result.
    apcQueue.pop_front();
    X86Context* ctx = context;
    lock.unlock();
    if (ctx && entry.routine != 0) {
      // An APC runs inside a wait: the waiting code's x87 and SSE modes must
      // come back unchanged.
      uint16_t control = ctx->x87Control;
      uint32_t mxcsr = ctx->mxcsr;
      CallGuestRoutine(*ctx, entry.routine, {entry.argument1, entry.argument2, entry.argument3});
      ctx->x87Control = control;
      ctx->mxcsr = mxcsr;
    }
    lock.lock();
  }
  return any;
}

void AddRunningThread(const ThreadPtr& thread) {
  RunningThreadList& list = Running();
  std::lock_guard lock(list.mutex);
  list.threads.push_back(thread);
}

std::vector<ThreadPtr> SnapshotRunningThreads() {
  RunningThreadList& list = Running();
  std::lock_guard lock(list.mutex);
  // The copy holds references, so the threads stay valid after unlocking, though some may have
  // left the list by then.
  return list.threads;
}

void RemoveRunningThread(const Thread* thread) {
  RunningThreadList& list = Running();
  // Declared before the lock, so it is destroyed after it: if this was the last reference, the
  // Thread destructor runs without the list mutex.
  std::vector<ThreadPtr> removed;  // released after unlocking
  std::lock_guard lock(list.mutex);
  // A partition keeps the removed pointers intact at the tail, where std::remove_if would leave
  // unspecified values.
  auto it = std::stable_partition(list.threads.begin(), list.threads.end(),
                                  [thread](const ThreadPtr& t) { return t.get() != thread; });
  removed.assign(std::make_move_iterator(it), std::make_move_iterator(list.threads.end()));
  list.threads.erase(it, list.threads.end());
}

void SetHostThreadName(const char* name) { platform::SetCurrentThreadName(name); }

bool CopyThreadContext(Thread& thread, X86Context& out) {
  std::lock_guard lock(thread.mutex);
  // The context lives on the target's host stack, so the mutex must stay held from this test to
  // the end of the copy.
  if (!thread.context) return false;
  out = *thread.context;
  return true;
}

}  // namespace kernel
