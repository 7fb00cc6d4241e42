// Bounded stress runs of the dispatcher with invariants and a no-progress
// watchdog. Each run lasts about a second of wall time.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "kernel/Dpc.h"
#include "kernel/Handles.h"
#include "kernel/IoCompletion.h"
#include "kernel/Timer.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Block;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;

// Aborts the process with a message when the progress counter stands still
// for 15 s: a deadlock cannot be unwound, and a clear report beats a time-out.
class Watchdog {
 public:
  explicit Watchdog(const char* what) : what_(what), thread_([this] { Run(); }) {}
  // Joining can take up to one polling interval of 50 ms, because Run looks at stop_ between
  // sleeps.
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  // Relaxed order is enough: Run needs to see that the value changed, and no other data depends on
  // it.
  void Tick() { progress_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // Samples the counter every 50 ms and restarts the 15 s whenever it has moved. One thread that
  // still ticks is enough to keep it quiet, even if others are stuck.
  void Run() {
    uint64_t last = progress_.load();
    auto lastChange = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      uint64_t now = progress_.load();
      if (now != last) {
        last = now;
        lastChange = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastChange > std::chrono::seconds(15)) {
        std::fprintf(stderr, "watchdog: no progress in %s for 15 s\n", what_);
        std::abort();
      }
    }
  }
  const char* what_;
  std::atomic<uint64_t> progress_{0};
  std::atomic<bool> stop_{false};
  // Declared last so that what_, progress_ and stop_ are initialised before the thread starts to
  // use them.
  std::thread thread_;
};

bool Running(int64_t end) { return SteadyNow() < end; }
// Times are in nanoseconds. The cast comes before the multiplication because an int would overflow
// above 2147 ms.
int64_t EndIn(int ms) { return SteadyNow() + int64_t(ms) * 1000000; }

TEST_F(KernelObjects, StressManyWaitersOnMixedObjects) {
  Watchdog dog("mixed waits");
  constexpr int kObjects = 32, kWaiters = 64, kSignallers = 8;
  std::vector<ObjectPtr> objects;
  // Sized once here, since atomics cannot be moved when a vector grows.
  std::vector<std::atomic<int64_t>> acquired(kObjects), released(kObjects);
  // The kthread of the waiter that holds each mutant, or 0. It is kept apart from the kernel's own
  // record so that two owners at once can be noticed.
  std::vector<std::atomic<uint32_t>> shadowOwner(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    // The index modulo 4 fixes the kind of object, and the code below relies on it: 2 is a
    // semaphore that starts at 1, 3 a mutant, and the rest are events.
    switch (i % 4) {
      case 0: objects.push_back(MakeEvent(false, false)); break;
      case 1: objects.push_back(MakeEvent(true, false)); break;
      case 2: objects.push_back(MakeSemaphore(1, 4)); break;
      default: objects.push_back(MakeMutant(true)); break;
    }
  }
  std::atomic<int> earlyTimeouts{0}, ownerClashes{0}, waitsDone{0};
  int64_t end = EndIn(1200);
  std::vector<ThreadPtr> threads;
  for (int w = 0; w < kWaiters; ++w) {
    threads.push_back(StartGuest([&, w](X86Context&) -> uint32_t {
      std::mt19937 rng(w);
      // Negative values are relative times in units of 100 ns: -10000 is 1 ms and -500000 is 50
      // ms. 0 polls without waiting.
      const int64_t timeouts[] = {0, -10000, -100000, -500000};
      uint32_t me = CurrentThread()->kthread;
      while (Running(end)) {
        int n = 1 + int(rng() % 4);
        std::vector<int> picks;
        std::vector<ObjectPtr> list;
        for (int k = 0; k < n; ++k) {
          int p = int(rng() % kObjects);
          // Duplicates are dropped, so n is an upper bound. picks and list grow together, which
          // lets a wait index be mapped back to an object.
          if (std::find(picks.begin(), picks.end(), p) != picks.end()) continue;
          picks.push_back(p);
          list.push_back(objects[p]);
        }
        bool all = rng() % 3 == 0;
        int64_t timeout = timeouts[rng() % 4];
        int64_t start = SteadyNow();
        uint32_t r = WaitForObjects(list, all, timeout, false);
        dog.Tick();
        waitsDone++;
        if (r == status::Timeout) {
          // Converts the timeout to nanoseconds: -10000 * -100 is 1000000, so a 1 ms wait that
          // ends sooner is counted.
          if (SteadyNow() - start < -timeout * 100) earlyTimeouts++;
          continue;
        }
        std::vector<int> got;
        // A wait for all has taken every picked object; otherwise the low six bits of the status
        // are the index of the one that was taken.
        if (all) got = picks;
        else got.push_back(picks[r & 0x3F]);
        for (int p : got) {
          acquired[p]++;
          if (p % 4 == 3) {
            uint32_t expected = 0;
            // The exchange fails if another waiter is still recorded as owner, which would mean
            // the mutant was granted twice.
            if (!shadowOwner[p].compare_exchange_strong(expected, me)) ownerClashes++;
          }
        }
        for (int p : got) {
          if (p % 4 == 3) {
            // Cleared before the release: once the mutant is free another waiter may take it at
            // once and would find the old owner here.
            shadowOwner[p].store(0);
            uint32_t st = 0;
            objects[p]->ReleaseMutant(st);
            if (st != 0) ownerClashes++;
          }
        }
      }
      return 0;
    }));
  }
  std::vector<std::thread> signallers;
  for (int s = 0; s < kSignallers; ++s) {
    signallers.emplace_back([&, s] {
      std::mt19937 rng(1000 + s);
      while (Running(end)) {
        int p = int(rng() % kObjects);
        if (p % 4 == 2) {
          uint32_t st = 0;
          objects[p]->ReleaseSemaphore(1, st);
          // A release that would exceed the limit of 4 fails and must not enter the balance
          // checked at the end.
          if (st == 0) released[p]++;
        } else if (p % 4 == 1) {
          if (rng() % 2) objects[p]->SetEvent(); else objects[p]->ResetEvent();
        } else if (p % 4 == 0) {
          objects[p]->PulseEvent();
        }
        dog.Tick();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  // The waiters need no final signal to finish, because their waits time out after 50 ms at the
  // latest.
  for (auto& s : signallers) s.join();
  for (auto& t : threads) ASSERT_TRUE(Join(t));
  EXPECT_EQ(earlyTimeouts.load(), 0);
  EXPECT_EQ(ownerClashes.load(), 0);
  EXPECT_GT(waitsDone.load(), kWaiters);
  for (int p = 2; p < kObjects; p += 4) {
    EXPECT_GE(objects[p]->signalState, 0);
    // Nothing may be lost or granted twice: with 10 successful releases and 8 acquisitions the
    // count must be 1 + 10 - 8 = 3.
    EXPECT_EQ(objects[p]->signalState, 1 + released[p].load() - acquired[p].load()) << p;
  }
  for (int p = 3; p < kObjects; p += 4) EXPECT_EQ(objects[p]->signalState, 1) << "mutant free";
}

std::mutex gApcMutex;
std::vector<std::vector<uint32_t>> gApcSeen;  // per target: sequence numbers in run order
std::atomic<int> gApcWrongThread{0};

// Takes target index, sequence number and expected thread id from the guest stack. The id check
// catches an APC that runs on the wrong thread.
void StressApc(X86Context& c, uint8_t*) {
  uint32_t target = ReadU32(c.esp + 4), sequence = ReadU32(c.esp + 8);
  std::lock_guard lock(gApcMutex);
  if (CurrentThread() == nullptr || ReadU32(c.esp + 12) != CurrentThread()->threadId) gApcWrongThread++;
  gApcSeen[target].push_back(sequence);
}

TEST_F(KernelObjects, StressApcDeliveryUnderLoad) {
  Watchdog dog("APC delivery");
  constexpr int kTargets = 16, kProducers = 4;
  gApcSeen.assign(kTargets, {});
  int64_t end = EndIn(1000);
  std::atomic<bool> producing{true};
  std::vector<ThreadPtr> targets;
  // Never signalled, so waits on it end by timeout or by an APC.
  ObjectPtr never = MakeEvent(false, false);
  uint32_t interval = Block(8);
  Write<int64_t>(interval, -10000);
  for (int t = 0; t < kTargets; ++t) {
    targets.push_back(StartGuest([&, t](X86Context& g) -> uint32_t {
      X86Context own = kestrel_test::ExportContext();
      own.fsBase = g.fsBase;
      int k = 0;
      // producing must be read first. It turns false after the producers are joined, so an empty
      // queue seen after that is final; in the other order an APC queued in between could be left
      // undelivered.
      while (producing.load() || CurrentThread()->HasPendingApcs()) {
        // Rotates between an alertable wait, a delay through export 99 and a non-alertable wait,
        // so APCs arrive in different thread states.
        switch (k++ % 3) {
          case 0: WaitForObjects({never}, false, -20000, true); break;
          case 1: kestrel_test::CallExport(own, 99, {0, 1, interval}); break;
          default: WaitForObjects({never}, false, -10000, false); break;
        }
        dog.Tick();
      }
      (void)t;
      return 0;
    }));
  }
  std::vector<std::atomic<uint32_t>> sent(kTargets);
  std::vector<std::thread> producers;
  uint32_t routine = guest::HostCallbackAddress(&StressApc);
  std::mutex orderMutex;  // one producer per target at a time keeps FIFO checkable
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 rng(p);
      while (Running(end)) {
        int t = int(rng() % kTargets);
        {
          std::lock_guard lock(orderMutex);
          // The number is taken under the same lock as the queueing, so sequence order equals
          // queue order for each target.
          targets[t]->QueueApc(routine, uint32_t(t), sent[t]++, targets[t]->threadId);
        }
        dog.Tick();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  for (auto& p : producers) p.join();
  producing = false;
  for (auto& t : targets) ASSERT_TRUE(Join(t));
  EXPECT_EQ(gApcWrongThread.load(), 0);
  for (int t = 0; t < kTargets; ++t) {
    ASSERT_EQ(gApcSeen[t].size(), sent[t].load()) << "each APC exactly once";
    for (uint32_t i = 0; i < gApcSeen[t].size(); ++i) EXPECT_EQ(gApcSeen[t][i], i) << "FIFO";
  }
}

std::atomic<int> gDpcRuns{0};
void CountDpc(X86Context&, uint8_t*) { gDpcRuns++; }

TEST_F(KernelObjects, StressConcurrentDpcInsertsAndRemoves) {
  Watchdog dog("DPC inserts");
  X86Context c = kestrel_test::ExportContext();
  uint32_t dpc = Block(kDpcSize);
  kestrel_test::CallExport(c, 107, {dpc, guest::HostCallbackAddress(&CountDpc), 0});
  std::atomic<int> inserted{0}, removed{0};
  int64_t end = EndIn(800);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(i);
      while (Running(end)) {
        // Inserting fails while the DPC is already queued. Each success must therefore end in
        // exactly one run or one successful removal, which is the sum checked below.
        if (InsertQueueDpc(dpc, 0, 0)) inserted++;
        if (rng() % 3 == 0 && RemoveQueueDpc(dpc)) removed++;
        dog.Tick();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(kestrel_test::Eventually([&] { return PendingDpcCount() == 0; }));
  // An empty queue does not prove that the last routine has finished counting, so it gets a little
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(inserted.load(), gDpcRuns.load() + removed.load());
  EXPECT_GT(inserted.load(), 0);
}

TEST_F(KernelObjects, StressTimerChurn) {
  Watchdog dog("timer churn");
  std::vector<ObjectPtr> timers;
  for (int i = 0; i < 16; ++i) timers.push_back(MakeTimer(i % 2 == 0));
  int64_t end = EndIn(800);
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(i);
      while (Running(end)) {
        ObjectPtr& t = timers[rng() % timers.size()];
        switch (rng() % 3) {
          // Due times range from 0 to just under 2 ms. The cast comes before the minus because
          // negating an unsigned value would wrap.
          case 0: SetTimer(t, -int64_t(rng() % 20000), 0, 0, {}, 0, 0); break;
          case 1: SetTimer(t, -int64_t(rng() % 20000), 1 + int(rng() % 3), 0, {}, 0, 0); break;
          default: CancelTimer(t); break;
        }
        dog.Tick();
      }
    });
  }
  // A dedicated one-shot that must never come early.
  for (int k = 0; k < 20; ++k) {
    ObjectPtr own = MakeTimer(true);
    // Taken before the timer is set, so the measured time cannot come out shorter than the real
    // delay of 20000 * 100 ns = 2 ms.
    int64_t start = SteadyNow();
    SetTimer(own, -20000, 0, 0, {}, 0, 0);
    EXPECT_EQ(WaitForObjects({own}, false, -100000000, false), 0u);
    if (SteadyNow() - start < 2000000) early++;
    EXPECT_FALSE(CancelTimer(own)) << "a fired one-shot is disarmed";
    dog.Tick();
  }
  for (auto& t : threads) t.join();
  // Stops timers that may still be periodic. This comes after the join, since a churning thread
  // could set them again.
  for (auto& t : timers) CancelTimer(t);
  EXPECT_EQ(early.load(), 0);
}

TEST_F(KernelObjects, StressThreadChurnWithSuspendResume) {
  Watchdog dog("thread churn");
  constexpr int kThreads = 300;
  std::vector<ThreadPtr> threads;
  // Guards threads while it still grows. The join loop further down reads it without the lock
  // because nothing is added by then.
  std::mutex listMutex;
  std::atomic<bool> done{false};
  std::thread controller([&] {
    std::mt19937 rng(7);
    while (!done.load()) {
      // A counted copy keeps the thread object alive after the lock is dropped, so thread creation
      // is not held up during the suspension.
      ThreadPtr t;
      {
        std::lock_guard lock(listMutex);
        if (!threads.empty()) t = threads[rng() % threads.size()];
      }
      if (t) {
        t->Suspend();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Each Suspend is paired with a Resume; a thread left suspended would never finish and its
        // Join would fail.
        t->Resume();
      }
      dog.Tick();
    }
  });
  uint32_t lastId = 0;
  for (int i = 0; i < kThreads; ++i) {
    ThreadPtr t = StartGuest([i](X86Context&) -> uint32_t {
      for (int k = 0; k < 20; ++k) ParkIfSuspended();
      // Odd threads end through ExitCurrentThread and even ones by returning, so both ways must
      // set exitStatus: 3 gives 0x1003, 4 gives 4.
      if (i % 2) ExitCurrentThread(0x1000 + uint32_t(i));
      return uint32_t(i);
    });
    ASSERT_NE(t, nullptr);
    // Ids must keep rising even though earlier threads may already have ended, so none is reused.
    EXPECT_GT(t->threadId, lastId);
    lastId = t->threadId;
    std::lock_guard lock(listMutex);
    threads.push_back(t);
    dog.Tick();
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(Join(threads[i]));
    EXPECT_EQ(threads[i]->exitStatus, uint32_t(i % 2 ? 0x1000 + i : i));
    dog.Tick();
  }
  done = true;
  controller.join();
  for (auto& running : SnapshotRunningThreads()) {
    // The test still holds pointers to the ended threads, but they must be gone from the running
    // list.
    for (auto& t : threads) EXPECT_NE(running, t);
  }
}

TEST_F(KernelObjects, StressManyConsumersOnOneCompletionPort) {
  Watchdog dog("completion port");
  auto port = CreateIoCompletion(1);
  constexpr int kPosters = 4, kConsumers = 8, kEach = 5000;
  // Each consumer writes to its own list, so no lock is needed, and the lists are read after the
  // joins.
  std::vector<std::vector<uint32_t>> seen(kConsumers);
  std::atomic<int> total{0};
  std::vector<ThreadPtr> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(StartGuest([&, c](X86Context&) -> uint32_t {
      while (total.load() < kPosters * kEach) {
        CompletionPacket p;
        if (TryRemoveCompletionPacket(*port, p)) {
          // Packs poster and sequence number into one word: poster 2, packet 7 is 0x20007. This
          // works because kEach, 5000, fits in 16 bits.
          seen[c].push_back(p.key << 16 | p.context);
          total++;
          dog.Tick();
          continue;
        }
        // Limited to 1 ms because another consumer may take the last packet; this one must then
        // wake up and see that total is complete.
        WaitForObjects({port}, false, -10000, false);
      }
      return 0;
    }));
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        CompleteIo(port, uint32_t(p), uint32_t(i), 0, 0);
        dog.Tick();
      }
    });
  }
  for (auto& p : posters) p.join();
  for (auto& c : consumers) ASSERT_TRUE(Join(c));
  std::vector<int> count(kPosters * kEach, 0);
  for (auto& list : seen) {
    // A consumer sees gaps where others took packets, but the numbers from one poster must still
    // rise. -1 lets packet 0 pass the first comparison.
    std::vector<int> last(kPosters, -1);
    for (uint32_t v : list) {
      int poster = int(v >> 16), seq = int(v & 0xFFFF);
      count[poster * kEach + seq]++;
      EXPECT_GT(seq, last[poster]) << "posting order per consumer";
      last[poster] = seq;
    }
  }
  for (int n : count) ASSERT_EQ(n, 1);
  EXPECT_EQ(port->signalState, 0);
}

}  // namespace
