/*
 * Deferred routines run one at a time, in queue order, on a single host thread that the first
 * append starts. The queue's mutex covers the entries, the start flag and changes to the guest
 * Inserted byte. It is released before a routine runs, so a routine may queue or remove DPCs
 * itself.
 */
#include "kernel/Dpc.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/services/Log.h"
#include "kernel/GuestMemory.h"
#include "kernel/Thread.h"
#include "kernel/ThreadCall.h"

namespace kernel {
namespace {

// The arguments are copied here because a later append for the same DPC overwrites those in guest
// memory, perhaps before this entry has run.
struct DpcEntry {
  uint32_t dpc = 0;
  uint32_t argument1 = 0;
  uint32_t argument2 = 0;
};

struct DpcQueue {
  std::mutex mutex;
  std::condition_variable condition;
  std::deque<DpcEntry> entries;
  bool started = false;
};

DpcQueue& Queue() {
  static DpcQueue* queue = new DpcQueue;
  return *queue;
}

bool QueuedLocked(DpcQueue& q, uint32_t dpc) {
  return std::any_of(q.entries.begin(), q.entries.end(),
                     [dpc](const DpcEntry& e) { return e.dpc == dpc; });
}

void RunDpcQueue(X86Context& context) {
  DpcQueue& q = Queue();
  for (;;) {
    DpcEntry entry;
    {
      std::unique_lock lock(q.mutex);
      q.condition.wait(lock, [&] { return !q.entries.empty(); });
      entry = q.entries.front();
      q.entries.pop_front();
      // Cleared under the queue's mutex so an insert racing with the dequeue
      // is either this run or a new entry, never lost.
      WriteU8(entry.dpc + kDpcInserted, 0);
    }
    // Routine and context are read when the entry runs, not when it was queued, so the KDPC must
    // stay valid until then. A routine of 0 is skipped.
    uint32_t routine = ReadU32(entry.dpc + kDpcDeferredRoutine);
    uint32_t deferred = ReadU32(entry.dpc + kDpcDeferredContext);
    if (routine != 0) {
      CallGuestRoutine(context, routine, {entry.dpc, deferred, entry.argument1, entry.argument2});
    }
  }
}

// Caller holds the queue's mutex.
void AppendLocked(DpcQueue& q, uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  WriteU32(dpc + kDpcSystemArgument1, argument1);
  WriteU32(dpc + kDpcSystemArgument2, argument2);
  q.entries.push_back({dpc, argument1, argument2});
  q.condition.notify_one();
  if (!q.started) {
    // A failed start is tried again at the next append, and the entries stay queued meanwhile. The
    // mutex is held, so two callers cannot start two threads.
    q.started = StartHostThread("dpc", RunDpcQueue) != nullptr;
    if (!q.started) app::LogPrint(3, "objects: cannot start the dpc thread");
  }
}

}  // namespace

bool QueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  if (dpc == 0 || GuestSpan(dpc, kDpcSize) == nullptr) return false;
  DpcQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  AppendLocked(q, dpc, argument1, argument2);
  return true;
}

bool InsertQueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
  if (dpc == 0 || GuestSpan(dpc, kDpcSize) == nullptr) return false;
  DpcQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  // The byte alone is not enough: an entry from QueueDpc leaves it at 0 yet is already in the
  // queue.
  if (ReadU8(dpc + kDpcInserted) != 0 || QueuedLocked(q, dpc)) return false;
  WriteU8(dpc + kDpcInserted, 1);
  AppendLocked(q, dpc, argument1, argument2);
  return true;
}

bool RemoveQueueDpc(uint32_t dpc) {
  if (dpc == 0 || GuestSpan(dpc, kDpcSize) == nullptr) return false;
  DpcQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  bool inserted = ReadU8(dpc + kDpcInserted) != 0;
  WriteU8(dpc + kDpcInserted, 0);
  q.entries.erase(std::remove_if(q.entries.begin(), q.entries.end(),
                                 [dpc](const DpcEntry& e) { return e.dpc == dpc; }),
                  q.entries.end());
  // The result is the byte, so dropping an entry that only QueueDpc made returns false.
  return inserted;
}

size_t PendingDpcCount() {
  DpcQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  return q.entries.size();
}

}  // namespace kernel
