#include "kernel/Timer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "app/services/Log.h"
#include "kernel/Dispatcher.h"
#include "kernel/Dpc.h"
#include "kernel/Thread.h"
#include "platform/Process.h"
#include "platform/Thread.h"

namespace kernel {
namespace {

struct TimerEntry {
  ObjectPtr timer;  // keeps the timer alive while armed
  int32_t period = 0;
  uint32_t dpc = 0;
  std::weak_ptr<Thread> apcThread;
  uint32_t apcRoutine = 0;
  uint32_t apcContext = 0;
};

// Entries ordered by (deadline, sequence); a cancel or re-arm erases the
// entry at once, so nothing stale piles up.
using Key = std::pair<int64_t, uint64_t>;

struct TimerQueue {
  std::mutex mutex;
  std::condition_variable condition;
  std::map<Key, TimerEntry> entries;
  std::unordered_map<const Object*, Key> armed;  // the current arming per timer
  uint64_t sequence = 1;
  bool started = false;
};

TimerQueue& Queue() {
  static TimerQueue* queue = new TimerQueue;
  return *queue;
}

constexpr int64_t kHourNs = 3600LL * 1000 * 1000 * 1000;

void RunTimerThread() {
  platform::SetCurrentThreadName("timer");
  TimerQueue& q = Queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    if (q.entries.empty()) {
      q.condition.wait(lock);
      continue;
    }
    auto first = q.entries.begin();
    int64_t now = SteadyNow();
    if (now < first->first.first) {
      int64_t wait = std::min(first->first.first - now, kHourNs);
      q.condition.wait_for(lock, std::chrono::nanoseconds(wait));
      continue;
    }
    Key key = first->first;
    TimerEntry entry = std::move(first->second);
    q.entries.erase(first);
    {
      std::lock_guard dispatcher(GetDispatcherMutex());
      entry.timer->SetSignalState(1);
      WakeAllWaiters();
    }
    int64_t systemTime = GetSystemTime();
    uint32_t low = uint32_t(uint64_t(systemTime)), high = uint32_t(uint64_t(systemTime) >> 32);
    // Every expiry queues its own DPC and APC, also while an earlier one
    // waits: a periodic timer's routines run once per period. A thread that
    // has ended refuses the APC at its queue.
    if (entry.dpc != 0) QueueDpc(entry.dpc, low, high);
    if (entry.apcRoutine != 0) {
      if (ThreadPtr apcThread = entry.apcThread.lock()) {
        apcThread->QueueApc(entry.apcRoutine, entry.apcContext, low, high);
      }
    }
    if (entry.period < 1) {
      q.armed.erase(entry.timer.get());
      continue;
    }
    int64_t step = int64_t(entry.period) * 1'000'000;
    Key next{key.first > INT64_MAX - step ? INT64_MAX : key.first + step, key.second};
    q.armed[entry.timer.get()] = next;
    q.entries.emplace(next, std::move(entry));
  }
}

}  // namespace

void SetTimer(const ObjectPtr& timer, int64_t due, int32_t period, uint32_t dpc,
              std::weak_ptr<Thread> apcThread, uint32_t apcRoutine, uint32_t apcContext) {
  if (!timer) return;
  TimerQueue& q = Queue();
  std::lock_guard lock(q.mutex);
  if (!q.started) {
    q.started = platform::StartDetachedThread(RunTimerThread, 0);
    if (!q.started) app::LogPrint(3, "objects: cannot start the timer thread");
  }
  {
    std::lock_guard dispatcher(GetDispatcherMutex());
    timer->SetSignalState(0);
  }
  auto previous = q.armed.find(timer.get());
  if (previous != q.armed.end()) q.entries.erase(previous->second);
  Key key{TimeoutToDeadline(due), q.sequence++};
  q.armed[timer.get()] = key;
  q.entries.emplace(key, TimerEntry{timer, period, dpc, std::move(apcThread), apcRoutine,
                                    apcContext});
  q.condition.notify_all();
}

bool CancelTimer(const ObjectPtr& timer) {
  if (!timer) return false;
  TimerQueue& q = Queue();
  ObjectPtr last;  // the entry's reference is released after unlocking
  std::lock_guard lock(q.mutex);
  auto it = q.armed.find(timer.get());
  if (it == q.armed.end()) return false;
  auto entry = q.entries.find(it->second);
  if (entry != q.entries.end()) {
    last = std::move(entry->second.timer);
    q.entries.erase(entry);
  }
  q.armed.erase(it);
  return true;
}

}  // namespace kernel
