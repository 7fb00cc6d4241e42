// Critical sections, delays and calendar conversions.
#include <atomic>
#include <thread>
#include <vector>

#include "kernel/CriticalSection.h"
#include "kernel/ObjectBinding.h"
#include "kernel/Time.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Block;
using kestrel_test::CallExport;
using kestrel_test::Eventually;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;

// The stage number orders the two threads: 1 means the first owns the section, 2 that the second
// has tried and failed, 3 that the first is about to leave. A second thread that got in early
// would read 2 instead of 3.
TEST_F(KernelObjects, ContendedSectionBlocksUntilTheOwnerLeaves) {
  uint32_t cs = Block(kCriticalSectionSize);
  InitializeCriticalSection(cs);
  std::atomic<int> stage{0};
  ThreadPtr first = StartGuest([&](X86Context&) -> uint32_t {
    EnterCriticalSection(cs);
    stage = 1;
    while (stage.load() < 2) std::this_thread::yield();
    // Gives the second thread time to get from its failed try into the blocking Enter, so that
    // leaving has a waiter to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stage = 3;
    LeaveCriticalSection(cs);
    return 0;
  });
  ASSERT_TRUE(Eventually([&] { return stage.load() == 1; }));
  std::atomic<int> seenStage{0};
  // Starts as true so that the check below fails unless the second thread really stored a failed
  // try.
  std::atomic<bool> triedOthers{true};
  ThreadPtr second = StartGuest([&](X86Context&) -> uint32_t {
    triedOthers = TryEnterCriticalSection(cs);
    stage = 2;
    EnterCriticalSection(cs);
    seenStage = stage.load();
    EXPECT_EQ(ReadU32(cs + kCsOwningThread), CurrentThread()->kthread);
    EXPECT_EQ(ReadU32(cs + kCsRecursionCount), 1u);
    LeaveCriticalSection(cs);
    return 0;
  });
  ASSERT_TRUE(Join(first));
  ASSERT_TRUE(Join(second));
  EXPECT_FALSE(triedOthers.load()) << "TryEnter by another thread fails";
  EXPECT_EQ(seenStage.load(), 3) << "entered only after the owner left";
  // A free section has a lock count of -1; a single hold without waiters brings it to 0.
  EXPECT_EQ(int32_t(ReadU32(cs + kCsLockCount)), -1);
  EXPECT_EQ(ReadU32(cs + kCsOwningThread), 0u);
}

// Mixes the try, blocking and nested paths on one section. Any lapse in exclusion can lose an
// increment of the unguarded counter and leave it short of 160000.
TEST_F(KernelObjects, ManyThreadsCountExactlyUnderOneSection) {
  uint32_t cs = Block(kCriticalSectionSize);
  InitializeCriticalSection(cs);
  int counter = 0;  // plain: the section is the only guard
  std::vector<ThreadPtr> threads;
  for (int i = 0; i < 8; ++i) {
    threads.push_back(StartGuest([&](X86Context&) -> uint32_t {
      for (int k = 0; k < 20000; ++k) {
        // A failed try falls through to the blocking path, so each pass adds exactly one whichever
        // way it goes.
        if (k % 7 == 0 && TryEnterCriticalSection(cs)) {
          ++counter;
          LeaveCriticalSection(cs);
          continue;
        }
        EnterCriticalSection(cs);
        // The owner enters again without blocking, and the section stays held until the second
        // Leave.
        EnterCriticalSection(cs);
        ++counter;
        LeaveCriticalSection(cs);
        LeaveCriticalSection(cs);
      }
      return 0;
    }));
  }
  for (auto& t : threads) ASSERT_TRUE(Join(t));
  EXPECT_EQ(counter, 8 * 20000);
  EXPECT_EQ(int32_t(ReadU32(cs + kCsLockCount)), -1);
  EXPECT_EQ(ReadU32(cs + kCsRecursionCount), 0u);
}

// Host threads without a kernel thread (audio callbacks, workers) take the
// title's sections too: each must count as an owner of its own.
TEST_F(KernelObjects, PlainHostThreadsAreDistinctOwners) {
  uint32_t cs = Block(kCriticalSectionSize);
  InitializeCriticalSection(cs);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    EnterCriticalSection(cs);
    held = true;
    while (!release.load()) std::this_thread::yield();
    LeaveCriticalSection(cs);
  });
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  // Read while the holder is still inside. If threads without a kernel thread shared one owner id,
  // the try below would count as a nested entry and succeed.
  EXPECT_NE(ReadU32(cs + kCsOwningThread), CurrentOwnerId());
  EXPECT_FALSE(TryEnterCriticalSection(cs)) << "another host thread owns it";
  EXPECT_EQ(int32_t(ReadU32(cs + kCsLockCount)), 0) << "a failed TryEnter changes nothing";
  EXPECT_EQ(ReadU32(cs + kCsRecursionCount), 1u);
  release = true;
  holder.join();

  // With the section free again, four plain threads now contend for it, which also exercises
  // blocking and waking without a kernel thread.
  int counter = 0;  // plain: the section is the only guard
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        EnterCriticalSection(cs);
        ++counter;
        LeaveCriticalSection(cs);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 4 * 20000);
  EXPECT_EQ(int32_t(ReadU32(cs + kCsLockCount)), -1);
  EXPECT_EQ(ReadU32(cs + kCsOwningThread), 0u);
}

TEST_F(KernelObjects, BadSectionAddressesAreIgnored) {
  // Null, a low address and one at the very top of the address space: the first two calls pass
  // simply by returning, the try by reporting failure.
  EnterCriticalSection(0);
  LeaveCriticalSection(0x10);
  EXPECT_FALSE(TryEnterCriticalSection(0xFFFFFFF0));
}

TEST_F(KernelObjects, DelayExecution) {
  uint32_t interval = Block(8);
  // Negative intervals are relative and count units of 100 ns: 200000 of them make 20 ms, or the
  // 20000000 ns compared below.
  Write<int64_t>(interval, -200000);  // 20 ms
  int64_t start = SteadyNow();
  EXPECT_EQ(CallExport(ctx, 99, {0, 0, interval}).eax, 0u);
  EXPECT_GE(SteadyNow() - start, 20000000);
  std::atomic<uint32_t> result{0};
  std::atomic<int64_t> took{0};
  auto t = StartGuest([&](X86Context& g) -> uint32_t {
    // The thread queues the call to itself, so it is certainly pending before the delay starts.
    // The second argument of 1 makes that delay alertable, and it returns the APC status instead
    // of sleeping for 10 s; the 5 s limit leaves room for a slow machine.
    CurrentThread()->QueueApc(guest::HostCallbackAddress([](X86Context&, uint8_t*) {}), 0, 0, 0);
    uint32_t longInterval = Block(8);
    Write<int64_t>(longInterval, -100000000);  // 10 s
    int64_t s = SteadyNow();
    result = CallExport(g, 99, {0, 1, longInterval}).eax;
    took = SteadyNow() - s;
    return 0;
  });
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(result.load(), status::UserApc);
  EXPECT_LT(took.load(), 5000000000) << "returned before sleeping";
}

// Times count 100 ns units from the start of 1601, and weekdays count from Sunday as 0. 1970 lies
// 134774 days later, which at 864000000000 units a day gives 116444736000000000. The 2000 case
// covers the leap day of a century year divisible by 400.
TEST_F(KernelObjects, TimeFieldConversions) {
  struct Case {
    TimeFields fields;
    int64_t time;
  } cases[] = {
      {{1601, 1, 1, 0, 0, 0, 0, 1}, 0},
      {{1970, 1, 1, 0, 0, 0, 0, 4}, 116444736000000000},
      {{2000, 2, 29, 23, 59, 58, 999, 2}, 125963423989990000},
      {{2026, 12, 17, 3, 4, 5, 6, 4}, 134419502450060000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(TimeFieldsToTime(c.fields), c.time);
    TimeFields back = TimeToTimeFields(c.time);
    EXPECT_EQ(back.year, c.fields.year);
    EXPECT_EQ(back.month, c.fields.month);
    EXPECT_EQ(back.day, c.fields.day);
    EXPECT_EQ(back.hour, c.fields.hour);
    EXPECT_EQ(back.minute, c.fields.minute);
    EXPECT_EQ(back.second, c.fields.second);
    EXPECT_EQ(back.milliseconds, c.fields.milliseconds);
    EXPECT_EQ(back.weekday, c.fields.weekday);
  }
  // A day past the end of the month carries over instead of being refused: 30 February 2000 is one
  // day after the 29th, so it equals 1 March.
  EXPECT_EQ(TimeFieldsToTime({2000, 2, 30, 0, 0, 0, 0, 0}), TimeFieldsToTime({2000, 3, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
