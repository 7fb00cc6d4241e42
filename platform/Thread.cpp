/*
 * Runs a callable on a detached pthread by passing a heap copy of it through the void* argument,
 * and yields the processor through sched_yield.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>

#include <memory>

namespace platform {
namespace {
void* ThreadEntry(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

bool StartDetachedThread(std::function<void()> fn, size_t stackBytes) {
  auto heap = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            (stackBytes == 0 || pthread_attr_setstacksize(&attr, stackBytes) == 0);
  pthread_t thread;
  if (ok) ok = pthread_create(&thread, &attr, ThreadEntry, heap.get()) == 0;
  pthread_attr_destroy(&attr);
  // ThreadEntry may already have freed the callable, so release only drops the pointer; after a
  // failure heap still owns it.
  if (ok) heap.release();
  return ok;
}

void YieldThread() { sched_yield(); }

}  // namespace platform
