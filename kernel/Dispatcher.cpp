/*
 * Waits are decided and signal states changed under one mutex, so no other thread can come between
 * a test and the acquisition that follows it. WaitForObjects loops over TrySatisfy, pending APCs,
 * the deadline and a short sleep on the condition, in that order. The signal operations change a
 * state and broadcast when the change could let a waiter through. Mutants also carry an owner id
 * and are noted in the owner's thread, from which AbandonMutantsOf frees them when it ends.
 */
#include "kernel/Dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#include "kernel/Thread.h"
#include "kernel/ThreadInternal.h"
#include "platform/Clock.h"

namespace kernel {
namespace {

struct DispatcherLock {
  std::mutex mutex;
  std::condition_variable condition;
};

DispatcherLock& Lock() {
  static DispatcherLock* lock = new DispatcherLock;
  return *lock;
}

constexpr int64_t kSliceNs = 50'000'000;
constexpr int64_t kSystemTimeOf1970 = 116444736000000000;

int64_t SaturatingAdd(int64_t a, int64_t b) {  // b >= 0
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

int64_t HundredsToNs(int64_t units) {  // units >= 0
  return units > INT64_MAX / 100 ? INT64_MAX : units * 100;
}

// A mutant does not count, because a second acquisition by the same owner only deepens the
// recursion. A manual-reset event or timer is left unchanged by a wait.
bool Consumable(const Object& o) {
  switch (o.type) {
    case ObjectType::Semaphore:
      return true;
    case ObjectType::Event:
    case ObjectType::Timer:
      return o.manualReset == 0;
    default:
      return false;
  }
}

bool Satisfied(const Object& o, uint32_t owner) {
  if (o.type == ObjectType::Mutant) return o.signalState > 0 || o.mutantOwner == owner;
  return o.signalState > 0;
}

// Applies the per-type acquisition rule; returns true when the object was an
// abandoned mutant. Caller holds the lock.
bool Acquire(const ObjectPtr& o, uint32_t owner) {
  switch (o->type) {
    case ObjectType::Event:
    case ObjectType::Timer:
      if (o->manualReset == 0) o->SetSignalState(0);
      return false;
    case ObjectType::Semaphore:
      o->SetSignalState(o->signalState - 1);
      return false;
    case ObjectType::Mutant: {
      // An owner that waits twice raises the count to 2 and must release twice before the state
      // returns to 1.
      if (o->mutantOwner == owner && o->signalState <= 0) {
        o->mutantRecursion++;
        return false;
      }
      bool abandoned = o->mutantAbandoned;
      o->mutantAbandoned = false;
      o->mutantOwner = owner;
      o->mutantRecursion = 1;
      o->SetSignalState(0);
      // Must follow the owner assignment, because NoteMutantOwned ignores a mutant whose owner is
      // not the calling thread.
      NoteMutantOwned(o);
      return abandoned;
    }
    default:
      return false;
  }
}

// One check of the wait condition under the lock; true with the result when
// satisfied.
bool TrySatisfy(const std::vector<ObjectPtr>& objects, bool waitAll, uint32_t owner,
                uint32_t& result) {
  // All objects are tested before the first is taken, so a failed check leaves every state as it
  // was. A null entry keeps a wait-all from succeeding, while wait-any skips it.
  if (waitAll) {
    for (const ObjectPtr& o : objects) {
      if (!o || !Satisfied(*o, owner)) return false;
    }
    result = status::Success;
    for (size_t i = 0; i < objects.size(); ++i) {
      // Acquire stands first in the condition so that objects after an abandoned mutant are still
      // taken. The lowest abandoned index is reported: mutants abandoned at 1 and 3 give 0x81.
      if (Acquire(objects[i], owner) && result == status::Success) {
        result = status::Abandoned + uint32_t(i);
      }
    }
    return true;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    const ObjectPtr& o = objects[i];
    if (!o || !Satisfied(*o, owner)) continue;
    result = (Acquire(o, owner) ? status::Abandoned : status::Success) + uint32_t(i);
    return true;
  }
  return false;
}

// A consumable object twice in a wait-all would be acquired twice after one
// check (a semaphore at 1 would drop to -1).
bool HasConsumableDuplicate(const std::vector<ObjectPtr>& objects) {
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!objects[i] || !Consumable(*objects[i])) continue;
    for (size_t j = i + 1; j < objects.size(); ++j) {
      if (objects[j] == objects[i]) return true;
    }
  }
  return false;
}

}  // namespace

std::mutex& GetDispatcherMutex() { return Lock().mutex; }
std::condition_variable& GetDispatcherCondition() { return Lock().condition; }
void WakeAllWaiters() { Lock().condition.notify_all(); }

int64_t SteadyNow() { return platform::MonotonicNanoseconds(); }

int64_t GetSystemTime() { return platform::WallClockNanoseconds() / 100 + kSystemTimeOf1970; }

// A zero time-out is an absolute time long past, so the deadline is now and the wait is a poll.
// -10000 becomes now plus 1,000,000 ns (1 ms). An absolute time is converted once, so later
// wall-clock changes do not move the deadline.
int64_t TimeoutToDeadline(int64_t timeout) {
  int64_t now = SteadyNow();
  if (timeout < 0) {
    int64_t interval = timeout == INT64_MIN ? INT64_MAX : -timeout;
    return SaturatingAdd(now, HundredsToNs(interval));
  }
  int64_t d = timeout - GetSystemTime();
  if (d <= 0) return now;
  return SaturatingAdd(now, HundredsToNs(d));
}

int64_t RelativeTimeoutFromNanoseconds(int64_t ns) {
  if (ns <= 0) return 0;
  // Rounding up keeps the wait from ending early: 150 ns gives -2, not -1.
  int64_t units = ns / 100 + (ns % 100 != 0 ? 1 : 0);
  return -units;
}

uint32_t CurrentOwnerId() {
  if (tOwnerId != 0) return tOwnerId;
  Thread* self = CurrentThread();
  if (self && self->kthread != 0) return tOwnerId = self->kthread;
  // Each plain host thread gets an odd id of its own (1, 3, 5, ...): two of
  // them must not pass as one owner, and a KTHREAD address is never odd.
  static std::atomic<uint32_t> next{1};
  return tOwnerId = next.fetch_add(2, std::memory_order_relaxed) | 1;
}

void NoteMutantOwned(const ObjectPtr& mutant) {
  Thread* self = CurrentThread();
  if (!self || self->kthread == 0 || mutant->mutantOwner != self->kthread) return;
  auto& owned = self->ownedMutants;
  // ReleaseMutant leaves its entry behind, so a long list is purged of mutants that are gone or
  // have another owner.
  if (owned.size() >= 32) {
    uint32_t me = self->kthread;
    owned.erase(std::remove_if(owned.begin(), owned.end(),
                               [me](const std::weak_ptr<Object>& w) {
                                 ObjectPtr m = w.lock();
                                 return !m || m->mutantOwner != me;
                               }),
                owned.end());
  }
  for (auto& w : owned) {
    if (w.lock() == mutant) return;
  }
  owned.push_back(mutant);
}

void AbandonMutantsOf(Thread& thread) {
  std::lock_guard lock(GetDispatcherMutex());
  bool any = false;
  for (auto& w : thread.ownedMutants) {
    ObjectPtr m = w.lock();
    // Entries can be stale: the mutant may have been released, and taken by another thread, since
    // it was noted.
    if (!m || m->mutantOwner != thread.kthread || thread.kthread == 0) continue;
    m->mutantOwner = 0;
    m->mutantRecursion = 0;
    m->mutantAbandoned = true;
    m->SetSignalState(1);
    any = true;
  }
  thread.ownedMutants.clear();
  if (any) WakeAllWaiters();
}

uint32_t WaitForObjects(const std::vector<ObjectPtr>& objects, bool waitAll, int64_t timeout,
                        bool alertable) {
  if (objects.size() > kMaximumWaitObjects) return status::InvalidParameter;
  if (waitAll && HasConsumableDuplicate(objects)) return status::InvalidParameter;
  ParkIfSuspended();
  Thread* self = CurrentThread();
  uint32_t owner = CurrentOwnerId();
  bool hasDeadline = timeout != kNoTimeout;
  int64_t deadline = hasDeadline ? TimeoutToDeadline(timeout) : 0;
  uint32_t result = status::Timeout;
  {
    std::unique_lock lock(GetDispatcherMutex());
    for (;;) {
      // Tested before the deadline, so a poll with a time-out of 0 still acquires an object that
      // is already signaled.
      if (TrySatisfy(objects, waitAll, owner, result)) break;
      if (alertable && self && self->HasPendingApcs()) {
        // The mutex is not recursive, so it is released before APCs run; one that signals an
        // object would otherwise deadlock.
        lock.unlock();
        self->DeliverApcs();
        result = status::UserApc;
        break;
      }
      int64_t slice = kSliceNs;
      if (hasDeadline) {
        int64_t now = SteadyNow();
        if (now >= deadline) {
          result = status::Timeout;
          break;
        }
        slice = std::min(slice, deadline - now);
      }
      Lock().condition.wait_for(lock, std::chrono::nanoseconds(slice));
    }
  }
  ParkIfSuspended();
  return result;
}

// ---- Signal operations -------------------------------------------------------

int32_t Object::SetEvent() {
  std::lock_guard lock(GetDispatcherMutex());
  int32_t previous = signalState;
  SetSignalState(1);
  // Everyone wakes, but with an auto-reset event the first waiter to acquire it sets the state to
  // 0 and the rest sleep again.
  WakeAllWaiters();
  return previous;
}

int32_t Object::ResetEvent() {
  std::lock_guard lock(GetDispatcherMutex());
  int32_t previous = signalState;
  SetSignalState(0);
  return previous;
}

int32_t Object::PulseEvent() { return SetEvent(); }

int32_t Object::ReleaseSemaphore(int32_t count, uint32_t& statusOut) {
  std::lock_guard lock(GetDispatcherMutex());
  int32_t previous = signalState;
  // Summed in 64 bits so a large count cannot wrap before the limit checks. A limit of 0 leaves
  // only INT32_MAX as the bound, and a refused release changes nothing.
  int64_t next = int64_t(previous) + int64_t(count);
  if (count < 1) {
    statusOut = status::InvalidParameter;
    return previous;
  }
  if ((limit != 0 && next > limit) || next > INT32_MAX) {
    statusOut = status::SemaphoreLimitExceeded;
    return previous;
  }
  SetSignalState(int32_t(next));
  statusOut = status::Success;
  WakeAllWaiters();
  return previous;
}

int32_t Object::ReleaseMutant(uint32_t& statusOut) {
  uint32_t owner = CurrentOwnerId();
  std::lock_guard lock(GetDispatcherMutex());
  int32_t previous = signalState;
  if (mutantOwner != owner || mutantRecursion <= 0) {
    statusOut = status::MutantNotOwned;
    return previous;
  }
  statusOut = status::Success;
  // Inner releases only lower the count; other threads have nothing to gain from a wake-up until
  // it reaches 0.
  if (--mutantRecursion == 0) {
    mutantOwner = 0;
    SetSignalState(1);
    WakeAllWaiters();
  }
  return previous;
}

}  // namespace kernel
