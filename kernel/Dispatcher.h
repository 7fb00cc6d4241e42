#pragma once
// The dispatcher: one process-wide mutex and condition variable guard every
// signal state, wait check and completion queue. There are no wait lists:
// every change that can satisfy a wait broadcasts, and every waiter re-checks
// its own objects then, and at least every 50 ms.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/Object.h"

namespace kernel {

std::mutex& GetDispatcherMutex();
std::condition_variable& GetDispatcherCondition();

// Broadcasts the dispatcher condition variable. Callers normally hold the
// mutex; a caller that does not may have its wake-up missed for one 50 ms slice.
void WakeAllWaiters();

// Xbox time-out meaning "none".
constexpr int64_t kNoTimeout = INT64_MAX;
// Most objects one wait accepts; more is an invalid parameter.
constexpr size_t kMaximumWaitObjects = 64;

// Owner id of the calling thread for mutants and critical sections: its KTHREAD
// address, or on a host thread without a kernel thread an odd number of that
// host thread's own (the first such thread gets 1).
uint32_t CurrentOwnerId();

// Waits on the objects (null entries allowed). Returns the index of the
// acquired object for wait-any (0x80 + index when it was an abandoned mutant),
// 0 for wait-all, 0xC0 after delivering APCs (alertable waits of kernel
// threads), 0x102 on time-out, 0xC000000D for more than 64 objects or a
// consumable object listed twice in a wait-all. Passes the caller's suspension
// point on entry and exit.
uint32_t WaitForObjects(const std::vector<ObjectPtr>& objects, bool waitAll, int64_t timeout,
                        bool alertable);

// Xbox time-out (100 ns; negative relative, otherwise absolute system time) to
// a steady-clock deadline in ns. Saturates at INT64_MAX: a huge time-out never
// turns into an immediate one.
int64_t TimeoutToDeadline(int64_t timeout);

// The inverse for a remaining span: a relative Xbox time-out of -ceil(ns/100).
int64_t RelativeTimeoutFromNanoseconds(int64_t ns);

// Steady clock in ns (the base of all deadlines).
int64_t SteadyNow();

// System time: 100 ns units since 1601-01-01 UTC.
int64_t GetSystemTime();

// Records that the calling kernel thread now owns the mutant, so that it is
// released as abandoned when the thread ends. Caller holds the dispatcher lock.
void NoteMutantOwned(const ObjectPtr& mutant);

struct Thread;
// Releases every mutant the ending thread still holds as abandoned (state 1,
// the next acquirer sees 0x80 + index) and wakes waiters. Takes the lock.
void AbandonMutantsOf(Thread& thread);

}  // namespace kernel
