// Per-type wait rules, time-outs, mutant ownership and abandonment.
#include <atomic>
#include <climits>

#include "kernel/Handles.h"
#include "kernel/IoCompletion.h"
#include "kernel/ObjectBinding.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;

constexpr int64_t kNow = 0;  // a zero time-out: check once

// Each row does one zero time-out wait on a single object. A result of 0 is the index of the
// satisfied object, and the state afterwards shows what the wait consumed: the semaphore drops
// from 2 to 1, the auto-reset event from 1 to 0, and the manual event keeps its 1.
TEST_F(KernelObjects, WaitRulesPerType) {
  struct Case {
    const char* what;
    ObjectPtr object;
    uint32_t expect;
    int32_t stateAfter;
  };
  auto port = CreateIoCompletion(1);
  PostCompletionPacket(*port, {1, 2, 3, 4});
  Case cases[] = {
      {"clear event times out", MakeEvent(false, false), status::Timeout, 0},
      {"set auto-reset event is consumed", MakeEvent(false, true), 0, 0},
      {"set manual event stays set", MakeEvent(true, true), 0, 1},
      {"semaphore decrements", MakeSemaphore(2, 5), 0, 1},
      {"empty semaphore times out", MakeSemaphore(0, 5), status::Timeout, 0},
      {"free mutant is taken", MakeMutant(true), 0, 0},
      {"expired auto timer is consumed", [] { auto t = MakeTimer(false); t->signalState = 1; return t; }(), 0, 0},
      {"expired manual timer stays", [] { auto t = MakeTimer(true); t->signalState = 1; return t; }(), 0, 1},
      {"port with a packet is not consumed", port, 0, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WaitForObjects({c.object}, false, kNow, false), c.expect);
    EXPECT_EQ(c.object->signalState, c.stateAfter);
  }
}

TEST_F(KernelObjects, WaitAnyTakesTheFirstSatisfiedOnly) {
  ObjectPtr a = MakeEvent(false, false), b = MakeEvent(false, true), c = MakeEvent(false, true);
  // The null entry is passed over but keeps its place in the numbering: a is index 1 and clear, b
  // is index 2 and set, so the result is 2. c is set as well and must keep its signal, because a
  // wait-any acquires a single object.
  EXPECT_EQ(WaitForObjects({nullptr, a, b, c}, false, kNow, false), 2u);
  EXPECT_EQ(b->signalState, 0);
  EXPECT_EQ(c->signalState, 1);
}

TEST_F(KernelObjects, WaitAllIsAllOrNothing) {
  // The second argument is the limit; 0 stands for no limit, so a count of 1 is accepted here.
  ObjectPtr s = MakeSemaphore(1, 0), e = MakeEvent(false, false);
  EXPECT_EQ(WaitForObjects({s, e}, true, kNow, false), status::Timeout);
  EXPECT_EQ(s->signalState, 1) << "nothing acquired while one is unsatisfied";
  e->SetEvent();
  EXPECT_EQ(WaitForObjects({s, e}, true, kNow, false), 0u);
  EXPECT_EQ(s->signalState, 0);
  EXPECT_EQ(e->signalState, 0);
  // With no objects, a wait-all is satisfied at once while a wait-any has nothing that could end
  // it and times out. A null entry cannot be satisfied in a wait-all, so the set event beside it
  // does not help and the 1 ms (10000 units of 100 ns) runs out.
  EXPECT_EQ(WaitForObjects({}, true, kNow, false), 0u);
  EXPECT_EQ(WaitForObjects({MakeEvent(true, true), nullptr}, true, -10000, false), status::Timeout);
  EXPECT_EQ(WaitForObjects({}, false, -10000, false), status::Timeout);
}

TEST_F(KernelObjects, WaitAllRefusesAConsumableObjectTwice) {
  ObjectPtr s = MakeSemaphore(1, 0);
  // Acquiring s twice would need a count of 2, so the request is refused before anything is taken.
  // A manual event loses nothing when acquired, which is why the same pair passes below.
  EXPECT_EQ(WaitForObjects({s, s}, true, kNow, false), status::InvalidParameter);
  EXPECT_EQ(s->signalState, 1);
  ObjectPtr manual = MakeEvent(true, true);
  EXPECT_EQ(WaitForObjects({manual, manual}, true, kNow, false), 0u) << "harmless duplicates pass";
  // All 65 entries are set, so the refusal comes from the length of the list and not from a
  // time-out.
  std::vector<ObjectPtr> many(65, MakeEvent(true, true));
  EXPECT_EQ(WaitForObjects(many, false, kNow, false), status::InvalidParameter);
}

TEST_F(KernelObjects, SemaphoreReleaseLimitsAndBadCounts) {
  ObjectPtr s = MakeSemaphore(2, 2);
  uint32_t st = 0;
  // The return value is the count before the call, also when the release is refused; the outcome
  // is in st. A refused release must leave the count at 2.
  EXPECT_EQ(s->ReleaseSemaphore(1, st), 2);
  EXPECT_EQ(st, status::SemaphoreLimitExceeded);
  EXPECT_EQ(s->signalState, 2);
  EXPECT_EQ(s->ReleaseSemaphore(0, st), 2);
  EXPECT_EQ(st, status::InvalidParameter);
  EXPECT_EQ(s->ReleaseSemaphore(-5, st), 2);
  EXPECT_NE(st, status::Success);
  // Starting one below INT32_MAX, the first release reaches the maximum and the second has to be
  // refused rather than wrap to a negative count.
  ObjectPtr unlimited = MakeSemaphore(INT32_MAX - 1, 0);
  unlimited->ReleaseSemaphore(1, st);
  EXPECT_EQ(st, status::Success);
  unlimited->ReleaseSemaphore(1, st);
  EXPECT_EQ(st, status::SemaphoreLimitExceeded) << "no i32 wrap";
  EXPECT_EQ(unlimited->signalState, INT32_MAX);
}

TEST_F(KernelObjects, PulseLeavesTheEventSet) {
  ObjectPtr e = MakeEvent(true, false);
  // Both calls return the earlier state: 0 from the pulse, then 1 from the reset, which proves the
  // pulse left the event set.
  EXPECT_EQ(e->PulseEvent(), 0);
  EXPECT_EQ(e->signalState, 1);
  EXPECT_EQ(e->ResetEvent(), 1);
}

TEST_F(KernelObjects, MutantRecursionAndForeignRelease) {
  ObjectPtr m = MakeMutant(true);
  std::atomic<uint32_t> foreign{0}, foreignWait{0};
  auto owner = StartGuest([&](X86Context&) -> uint32_t {
    EXPECT_EQ(WaitForObjects({m}, false, kNow, false), 0u);
    EXPECT_EQ(WaitForObjects({m}, false, kNow, false), 0u);
    // The second guest thread runs and is joined while the owner still holds the mutant twice, so
    // its release must be refused and its 100 ms wait must time out. The results travel through
    // atomics and are checked once both threads have ended.
    auto other = StartGuest([&](X86Context&) -> uint32_t {
      uint32_t st = 0;
      m->ReleaseMutant(st);
      foreign = st;
      foreignWait = WaitForObjects({m}, false, -1000000, false);
      return 0;
    });
    Join(other);
    // Starting st at 1 makes the later check for 0 prove that the call wrote it. Two waits need
    // two releases: the state is 0 after the first and 1, free, after the second.
    uint32_t st = 1;
    EXPECT_EQ(m->ReleaseMutant(st), 0);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(m->signalState, 0) << "still held once";
    m->ReleaseMutant(st);
    EXPECT_EQ(m->signalState, 1);
    return 0;
  });
  ASSERT_TRUE(Join(owner));
  EXPECT_EQ(foreign.load(), status::MutantNotOwned);
  EXPECT_EQ(foreignWait.load(), status::Timeout);
  EXPECT_EQ(m->mutantOwner, 0u);
}

TEST_F(KernelObjects, MutantOfAnEndedOwnerIsReleasedAsAbandoned) {
  ObjectPtr m = MakeMutant(true);
  auto owner = StartGuest([&](X86Context&) -> uint32_t {
    EXPECT_EQ(WaitForObjects({m}, false, kNow, false), 0u);
    return 0;  // ends holding it
  });
  ASSERT_TRUE(Join(owner));
  ObjectPtr e = MakeEvent(true, false);
  // e stays clear, so only m at index 1 can end this wait, giving Abandoned + 1. The 5 s time-out
  // is just an upper bound.
  EXPECT_EQ(WaitForObjects({e, m}, false, -50000000, false), status::Abandoned + 1);
  EXPECT_EQ(m->mutantOwner, CurrentOwnerId()) << "this host thread owns it now";
  uint32_t st = 1;
  m->ReleaseMutant(st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(WaitForObjects({m}, false, kNow, false), 0u) << "abandonment is reported once";
}

TEST_F(KernelObjects, ThreadObjectStaysSatisfiedAfterItEnds) {
  auto t = StartGuest([](X86Context&) -> uint32_t { return 7; });
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(t->exitStatus, 7u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForObjects({t}, false, kNow, false), 0u);
  EXPECT_EQ(ReadU32(t->kthread + 4), 1u);
}

TEST_F(KernelObjects, TimeoutConversionSaturates) {
  // Negative time-outs are relative and positive ones absolute system time, both in units of 100
  // ns, while deadlines are in nanoseconds: -10000000 lands 1 s ahead. Values whose conversion
  // would overflow, such as INT64_MIN, must give a far deadline and not a wrapped one in the past.
  int64_t now = SteadyNow();
  struct Case {
    int64_t timeout;
    int64_t minAhead, maxAhead;  // ns after now
  } cases[] = {
      {-10000000, 900000000, 1500000000},
      {INT64_MIN, INT64_MAX / 2, INT64_MAX},
      {-INT64_MAX, INT64_MAX / 2, INT64_MAX},
      {-(INT64_MAX / 50), INT64_MAX / 2, INT64_MAX},
      {0, -1, 1000000000},
      {GetSystemTime() - 10000000, -1, 1000000000},
      {INT64_MAX - 1, INT64_MAX / 2, INT64_MAX},
      {GetSystemTime() + 10000000, 900000000, 1500000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    int64_t d = TimeoutToDeadline(c.timeout);
    EXPECT_GE(d - now, c.minAhead);
    EXPECT_LE(d > INT64_MAX - 1 ? INT64_MAX : d - now, c.maxAhead);
  }
  // Partial units round up so that a wait is not cut short: 150 ns becomes two units, the same as
  // 200 ns.
  EXPECT_EQ(RelativeTimeoutFromNanoseconds(150), -2);
  EXPECT_EQ(RelativeTimeoutFromNanoseconds(200), -2);
}

TEST_F(KernelObjects, FarFutureTimeoutDoesNotEndAtOnce) {
  ObjectPtr e = MakeEvent(false, false);
  // The start value is no wait result seen here, so finding it after 120 ms shows that the wait
  // has not returned. A wrapped deadline would have stored Timeout by then.
  std::atomic<uint32_t> result{0xFFFFFFFF};
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    result = WaitForObjects({e}, false, INT64_MIN, false);
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(result.load(), 0xFFFFFFFFu) << "still waiting";
  e->SetEvent();
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(result.load(), 0u);
}

TEST_F(KernelObjects, RelativeTimeoutWaitsAtLeastItsSpan) {
  ObjectPtr e = MakeEvent(false, false);
  int64_t start = SteadyNow();
  EXPECT_EQ(WaitForObjects({e}, false, -300000, false), status::Timeout);  // 30 ms
  EXPECT_GE(SteadyNow() - start, 30000000);
}

}  // namespace
