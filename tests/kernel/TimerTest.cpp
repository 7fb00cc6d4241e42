// Timers, DPCs on the "dpc" thread, and APCs to alertable waiters.
#include <atomic>
#include <mutex>
#include <vector>

#include "kernel/Dpc.h"
#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "kernel/Timer.h"
#include "platform/Process.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Block;
using kestrel_test::CallExport;
using kestrel_test::Eventually;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;

// One run of the recorder: the four argument words, the steady clock in nanoseconds, and the
// thread it ran on. threadId is 0 when that thread has no Thread object.
struct Call {
  uint32_t a[4];
  int64_t at;
  std::string thread;
  uint32_t threadId;
};

std::mutex gCallsMutex;
// Never cleared between tests. Each test finds its own runs by the first argument, which is the
// address of its KDPC or a tag of its own.
std::vector<Call> gCalls;

// The word at esp is the return address, so the arguments start at esp + 4. The clock is read
// before the lock is taken, so waiting for the lock does not make a call look later than it was.
void Recorder(X86Context& ctx, uint8_t*) {
  Call c{{ReadU32(ctx.esp + 4), ReadU32(ctx.esp + 8), ReadU32(ctx.esp + 12), ReadU32(ctx.esp + 16)},
         SteadyNow(), platform::CurrentThreadName(), CurrentThread() ? CurrentThread()->threadId : 0};
  std::lock_guard lock(gCallsMutex);
  gCalls.push_back(c);
}

// Returns copies in the order of the calls, so the caller can go through them without the lock
// while new ones arrive.
std::vector<Call> CallsWith(uint32_t first) {
  std::lock_guard lock(gCallsMutex);
  std::vector<Call> out;
  for (auto& c : gCalls) {
    if (c.a[0] == first) out.push_back(c);
  }
  return out;
}

uint32_t RecorderAddress() { return guest::HostCallbackAddress(&Recorder); }

// A DPC whose routine is the recorder (first argument: the KDPC itself).
uint32_t MakeDpc(X86Context& ctx, uint32_t context = 0x77) {
  uint32_t dpc = Block(kDpcSize);
  // The context comes back to the recorder as its second argument, a[1].
  CallExport(ctx, 107, {dpc, RecorderAddress(), context});
  return dpc;
}

uint32_t MakeKTimer(X86Context& ctx, uint32_t type) {
  uint32_t timer = Block(40);
  CallExport(ctx, 113, {timer, type});
  return timer;
}

TEST_F(KernelObjects, OneShotTimerWithDpcRunsItOnTheDpcThread) {
  uint32_t timer = MakeKTimer(ctx, 0), dpc = MakeDpc(ctx);
  int64_t before = GetSystemTime();
  // Both clocks are read before the timer is set, so the lower bounds hold however slowly the next
  // lines run.
  int64_t armed = SteadyNow();
  int64_t due = -200000;  // 20 ms
  // The 64-bit due time is passed as two 32-bit words, the low one first.
  EXPECT_EQ(CallExport(ctx, 149, {timer, uint32_t(due), uint32_t(due >> 32), dpc}).eax, 0u);
  ASSERT_TRUE(Eventually([&] { return CallsWith(dpc).size() == 1; }));
  Call c = CallsWith(dpc)[0];
  EXPECT_EQ(c.thread, "dpc");
  EXPECT_EQ(c.a[1], 0x77u);
  // The routine's third and fourth arguments are the low and high half of the system time of the
  // expiry.
  int64_t fired = int64_t(uint64_t(c.a[2]) | uint64_t(c.a[3]) << 32);
  EXPECT_GE(fired, before);
  EXPECT_LE(fired, GetSystemTime());
  // The due time of 200000 units of 100 ns is 20000000 ns on the steady clock.
  EXPECT_GE(c.at - armed, 20000000) << "never early";
  EXPECT_EQ(ReadU32(timer + 4), 1u) << "expired state mirrored";
  EXPECT_EQ(ReadU8(dpc + kDpcInserted), 0u);
  EXPECT_EQ(CallExport(ctx, 97, {timer}).eax, 0u) << "a fired one-shot is no longer armed";
}

TEST_F(KernelObjects, RearmedOneShotFiresOnceAtTheLaterDeadline) {
  uint32_t timer = MakeKTimer(ctx, 1), dpc = MakeDpc(ctx);
  int64_t armed = SteadyNow();
  int64_t first = -100000, second = -600000;  // 10 ms, then 60 ms
  CallExport(ctx, 150, {timer, uint32_t(first), uint32_t(first >> 32), 0, dpc});
  // Returns 1 because the timer was still armed for the first deadline. This call replaces that
  // deadline instead of adding a second one.
  EXPECT_EQ(CallExport(ctx, 150, {timer, uint32_t(second), uint32_t(second >> 32), 0, dpc}).eax, 1u);
  EXPECT_EQ(ReadU32(timer + 32), dpc);
  ASSERT_TRUE(Eventually([&] { return CallsWith(dpc).size() == 1; }));
  EXPECT_GE(CallsWith(dpc)[0].at - armed, 60000000);
  // Leaves time for a second run to show up, so the count below proves that the timer fired once
  // and not once for each arming.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(CallsWith(dpc).size(), 1u);
  EXPECT_EQ(CallExport(ctx, 97, {timer}).eax, 0u);
}

TEST_F(KernelObjects, CancelledTimerNeverFires) {
  uint32_t timer = MakeKTimer(ctx, 0), dpc = MakeDpc(ctx);
  int64_t due = -300000;
  CallExport(ctx, 149, {timer, uint32_t(due), uint32_t(due >> 32), dpc});
  EXPECT_EQ(CallExport(ctx, 97, {timer}).eax, 1u);
  ObjectPtr object = ObjectFromGuest(timer);
  // Waits 80 ms, well past the cancelled deadline of 30 ms. The timeout shows that the timer was
  // never signalled, and the empty list that its DPC never ran.
  EXPECT_EQ(WaitForObjects({object}, false, -800000, false), status::Timeout);
  EXPECT_TRUE(CallsWith(dpc).empty());
}

TEST_F(KernelObjects, PeriodicTimerKeepsAFixedRateFromItsFirstDeadline) {
  uint32_t timer = MakeKTimer(ctx, 1), dpc = MakeDpc(ctx);
  // Read before arming, so it is no later than the first deadline.
  int64_t start = SteadyNow();
  // Due time 0: an absolute time long past, so the first expiry is at once.
  CallExport(ctx, 150, {timer, 0, 0, 16, dpc});
  ASSERT_TRUE(Eventually([&] { return CallsWith(dpc).size() >= 12; }));
  CallExport(ctx, 97, {timer});
  auto calls = CallsWith(dpc);
  // Expiry k is due k periods after the first, so number 3 may not come before 48000000 ns. Only
  // early runs fail, since a busy machine can make any of them late.
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_GE(calls[k].at - start, int64_t(k) * 16000000) << "expiry " << k << " early";
  }
}

TEST_F(KernelObjects, InsertTwiceQueuesOnceAndRemovedDpcNeverRuns) {
  // Hold the dpc thread inside a routine so that the queue can be inspected.
  ObjectPtr gate = MakeEvent(true, false);
  // The blocker's routine has to convert to a plain function pointer, so it cannot capture the
  // gate and reaches it through this static.
  static ObjectPtr* sGate;
  sGate = &gate;
  uint32_t blocker = Block(kDpcSize);
  CallExport(ctx, 107, {blocker, guest::HostCallbackAddress([](X86Context&, uint8_t*) {
                          WaitForObjects({*sGate}, false, -200000000, false);
                        }), 0});
  EXPECT_EQ(CallExport(ctx, 119, {blocker, 0, 0}).eax, 1u);
  // An empty queue means that the dpc thread has taken the blocker, so what is inserted from here
  // on stays queued until the gate opens.
  ASSERT_TRUE(Eventually([&] { return PendingDpcCount() == 0; }));
  uint32_t once = MakeDpc(ctx), removed = MakeDpc(ctx), marker = MakeDpc(ctx);
  EXPECT_EQ(CallExport(ctx, 119, {once, 1, 2}).eax, 1u);
  // A DPC that is already queued is refused with 0 and keeps its first arguments, which is why 1
  // and 2 are expected below and not 3 and 4.
  EXPECT_EQ(CallExport(ctx, 119, {once, 3, 4}).eax, 0u);
  EXPECT_EQ(CallExport(ctx, 119, {removed, 5, 6}).eax, 1u);
  EXPECT_EQ(CallExport(ctx, 137, {removed}).eax, 1u);
  EXPECT_EQ(CallExport(ctx, 137, {removed}).eax, 0u);
  // Queued last, so once the marker has run, an entry queued before it would have had its turn.
  EXPECT_EQ(CallExport(ctx, 119, {marker, 0, 0}).eax, 1u);
  gate->SetEvent();
  ASSERT_TRUE(Eventually([&] { return CallsWith(marker).size() == 1; }));
  ASSERT_EQ(CallsWith(once).size(), 1u);
  EXPECT_EQ(CallsWith(once)[0].a[2], 1u);
  EXPECT_EQ(CallsWith(once)[0].a[3], 2u);
  EXPECT_TRUE(CallsWith(removed).empty());
}

TEST_F(KernelObjects, ApcRunsOnTheAlertableWaiterAndWaitReturnsUserApc) {
  ObjectPtr e = MakeEvent(false, false);
  std::atomic<uint32_t> result{0};
  std::atomic<bool> waiting{false};
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    waiting = true;
    result = WaitForObjects({e}, false, kNoTimeout, true);
    return 0;
  });
  // The flag is set just before the wait, so the APC may arrive shortly before it or during it.
  // Both must end the wait with UserApc.
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  uint32_t tag = 0xA9C00001;
  t->QueueApc(RecorderAddress(), tag, 2, 3);
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(result.load(), status::UserApc);
  auto calls = CallsWith(tag);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].threadId, t->threadId);
  EXPECT_EQ(calls[0].a[1], 2u);
  EXPECT_EQ(calls[0].a[2], 3u);
}

TEST_F(KernelObjects, SatisfiedWaitWinsOverApcsAndPlainWaitsNeverRunThem) {
  ObjectPtr set = MakeEvent(true, true), clear = MakeEvent(false, false);
  uint32_t tag = 0xA9C00002;
  // They start at 1, so the 0 expected from the first wait cannot be a value that was never
  // written.
  std::atomic<uint32_t> first{1}, second{1}, third{1};
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    CurrentThread()->QueueApc(RecorderAddress(), tag, 0, 0);
    // The event is already set, so the wait succeeds at once and leaves the APC queued, although
    // the wait is alertable.
    first = WaitForObjects({set}, false, kNoTimeout, true);
    // This wait is not alertable, so it runs its full 10 ms and times out with the APC still
    // queued. Only the third wait delivers it.
    second = WaitForObjects({clear}, false, -100000, false);
    third = WaitForObjects({clear}, false, -100000, true);
    return 0;
  });
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(first.load(), 0u);
  EXPECT_EQ(second.load(), status::Timeout);
  EXPECT_EQ(third.load(), status::UserApc);
  EXPECT_EQ(CallsWith(tag).size(), 1u);
}

TEST_F(KernelObjects, TimerApcGoesToTheArmingThread) {
  uint32_t tag = 0xA9C00003;
  std::atomic<uint32_t> result{0};
  auto t = StartGuest([&](X86Context& g) -> uint32_t {
    uint32_t handleOut = Block(4), dueBlock = Block(8);
    EXPECT_EQ(CallExport(g, 194, {handleOut, 0, 1}).eax, 0u);
    // This export takes the address of the 64-bit due time, so the value is first written to guest
    // memory.
    Write<int64_t>(dueBlock, -100000);
    EXPECT_EQ(CallExport(g, 229, {ReadU32(handleOut), dueBlock, RecorderAddress(), 1, tag, 0, 0, 0}).eax, 0u);
    // Nothing sets this event. If the APC went to another thread, the wait would end with a
    // timeout after 10 seconds and fail the check.
    result = WaitForObjects({MakeEvent(false, false)}, false, -100000000, true);
    return 0;
  });
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(result.load(), status::UserApc);
  auto calls = CallsWith(tag);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].threadId, t->threadId);
}

}  // namespace

namespace {

using kestrel_test::KernelObjects;

TEST_F(KernelObjects, PeriodicTimerQueuesAnApcPerExpiryAndNoneReachEndedThreads) {
  using namespace kernel;
  const uint32_t tag = 0xA9C00004;
  ObjectPtr timer = MakeTimer(false);
  ObjectPtr release = MakeEvent(true, false);
  std::atomic<size_t> queuedBeforeDelivery{0};
  std::atomic<uint32_t> delivery{0};
  ThreadPtr t = kestrel_test::StartGuest([&](X86Context&) -> uint32_t {
    // First due after 1 ms and then every 1 ms, with the APC aimed at the thread that makes this
    // call.
    SetTimer(timer, -10000, 1, 0, CurrentThreadRef(), RecorderAddress(), tag);
    // Not alertable: the timer's APCs stay queued, one per expiry.
    WaitForObjects({release}, false, -200000000, false);
    // Stops the expiries before the queue is counted, so that the number matches what the next
    // wait delivers.
    CancelTimer(timer);
    {
      // The timer thread adds to this queue too, so its size is read under the thread's mutex. The
      // block ends the lock before the wait below.
      std::lock_guard lock(CurrentThread()->mutex);
      queuedBeforeDelivery = CurrentThread()->apcQueue.size();
    }
    // A timeout of 0 is enough, as the APCs are already queued; this one wait runs them all.
    delivery = WaitForObjects({MakeEvent(false, false)}, false, 0, true);
    return 0;
  });
  // Wait until several expiries have queued theirs, however slow the timer
  // thread is.
  ASSERT_TRUE(kestrel_test::Eventually([&] {
    std::lock_guard lock(t->mutex);
    return t->apcQueue.size() >= 3;
  }));
  release->SetEvent();
  ASSERT_TRUE(kestrel_test::Join(t));
  EXPECT_GE(queuedBeforeDelivery.load(), 3u);
  EXPECT_EQ(delivery.load(), status::UserApc);
  auto calls = CallsWith(tag);
  EXPECT_EQ(calls.size(), queuedBeforeDelivery.load()) << "every queued expiry ran once";
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].threadId, t->threadId);
    if (k > 0) {
      // Here the tag takes the first place, so the expiry time is in a[1] and a[2], low half
      // first. A DPC has it in a[2] and a[3].
      const uint64_t before = uint64_t(calls[k - 1].a[1]) | uint64_t(calls[k - 1].a[2]) << 32;
      const uint64_t now = uint64_t(calls[k].a[1]) | uint64_t(calls[k].a[2]) << 32;
      EXPECT_LE(before, now) << "each APC carries its own expiry time";
    }
  }
  // Armed for a thread that has ended: the expiry happens, no APC is kept.
  SetTimer(timer, -10000, 0, 0, t, RecorderAddress(), tag);
  // The timer still has to signal for its expiry. Once this wait returns, the queue of the ended
  // thread can be checked.
  EXPECT_EQ(WaitForObjects({timer}, false, -50000000, false), 0u);
  std::lock_guard lock(t->mutex);
  EXPECT_TRUE(t->apcQueue.empty()) << "nothing queued to an ended thread";
}

// The "dpc" thread held inside a routine, so that expiries pile up in its queue.
class HeldDpcThread {
 public:
  // Returns once the dpc thread has taken the blocker, so the caller starts with an empty queue
  // that nothing drains until Release.
  explicit HeldDpcThread(X86Context& ctx) : gate_(MakeEvent(true, false)) {
    sGate = &gate_;
    blocker_ = Block(kDpcSize);
    CallExport(ctx, 107, {blocker_, guest::HostCallbackAddress([](X86Context&, uint8_t*) {
                            WaitForObjects({*sGate}, false, -200000000, false);
                          }), 0});
    EXPECT_EQ(CallExport(ctx, 119, {blocker_, 0, 0}).eax, 1u);
    EXPECT_TRUE(Eventually([] { return PendingDpcCount() == 0; })) << "the dpc thread took the blocker";
  }
  ~HeldDpcThread() { Release(); }
  // Called by hand and again by the destructor. Setting the gate a second time changes nothing, as
  // it stays set.
  void Release() { gate_->SetEvent(); }

 private:
  // Shared by all instances, because the routine cannot capture anything. Only one holder may
  // therefore exist at a time, which the two separate blocks in the test below keep to.
  static inline ObjectPtr* sGate = nullptr;
  ObjectPtr gate_;
  uint32_t blocker_ = 0;
};

TEST_F(KernelObjects, EveryExpiryQueuesTheTimerDpcAndARemovedOneNeverRuns) {
  uint32_t timer = MakeKTimer(ctx, 1);
  const uint32_t each = MakeDpc(ctx, 0x51), removed = MakeDpc(ctx, 0x52), marker = MakeDpc(ctx, 0x53);
  {
    HeldDpcThread held(ctx);
    // Period 1 ms from a due time long past: expiries while the thread is busy.
    CallExport(ctx, 150, {timer, 0, 0, 1, each});
    ASSERT_TRUE(Eventually([] { return PendingDpcCount() >= 3; }));
    // Cancelling stops new expiries but leaves the queued entries in place, so the count read next
    // stays fixed while the dpc thread is held.
    EXPECT_EQ(CallExport(ctx, 97, {timer}).eax, 1u);
    const size_t queued = PendingDpcCount();
    EXPECT_EQ(ReadU8(each + kDpcInserted), 0u) << "the timer path does not set Inserted";
    held.Release();
    // The same KDPC is queued once per expiry and must run exactly that many times, unlike the
    // insert export, which refuses a second entry.
    ASSERT_TRUE(Eventually([&] { return CallsWith(each).size() == queued; }));
    auto calls = CallsWith(each);
    for (size_t k = 1; k < calls.size(); ++k) {
      const uint64_t before = uint64_t(calls[k - 1].a[2]) | uint64_t(calls[k - 1].a[3]) << 32;
      const uint64_t now = uint64_t(calls[k].a[2]) | uint64_t(calls[k].a[3]) << 32;
      EXPECT_LE(before, now) << "each run has its own expiry's arguments";
    }
  }
  {
    HeldDpcThread held(ctx);
    CallExport(ctx, 150, {timer, 0, 0, 1, removed});
    ASSERT_TRUE(Eventually([] { return PendingDpcCount() >= 2; }));
    EXPECT_EQ(CallExport(ctx, 97, {timer}).eax, 1u);
    // The result reports the Inserted byte, which the timer path leaves at 0, yet the call still
    // takes the queued entries out, as the next check shows.
    EXPECT_EQ(CallExport(ctx, 137, {removed}).eax, 0u) << "Inserted was never set";
    EXPECT_EQ(PendingDpcCount(), 0u) << "every queued entry of it is gone";
    // Goes in behind the place of the removed entries. When it has run, any of them left in the
    // queue would have run too.
    EXPECT_EQ(CallExport(ctx, 119, {marker, 0, 0}).eax, 1u);
    held.Release();
    ASSERT_TRUE(Eventually([&] { return CallsWith(marker).size() == 1; }));
  }
  EXPECT_TRUE(CallsWith(removed).empty());
}

}  // namespace
