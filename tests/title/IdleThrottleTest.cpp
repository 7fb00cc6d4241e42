#include "title/IdleThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "kernel/GuestMemory.h"
#include "platform/Clock.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::TitleFixture;

TEST(IdleThrottleSetting, OnlyAWholeDecimalWithinRangeTurnsItOn) {
  struct Case {
    const char* text;
    uint32_t us;
  };
  const Case cases[] = {
      {"250", 250}, {"0", 0},     {"1", 1},      {"251", 0},  {"-1", 0},   {"12abc", 0},
      {"", 0},      {nullptr, 0}, {" 12", 12},   {"12 ", 0},  {"0x10", 0}, {"99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(title::ParseNwfsxIdleUs(c.text), c.us) << (c.text ? c.text : "(unset)");
}

class IdleThrottle : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    polls_ = &FakeRoutine(0x11C14, 0);
    ASSERT_TRUE(kernel::WriteU32(title::kNwfsxStreamsOpen, 1));
  }
  // One call of the hook as the title makes it from `returnAddress`; the
  // host nanoseconds it took.
  int64_t CallFrom(uint32_t returnAddress, uint32_t idleUs) {
    X86Context& ctx = h.Context();
    const uint32_t esp = ctx.esp;
    ctx.esp -= 4;
    EXPECT_TRUE(kernel::WriteU32(ctx.esp, returnAddress));
    const int64_t before = platform::MonotonicNanoseconds();
    title::NwfsxIdleHookWith(ctx, GuestMemoryBase, idleUs);
    const int64_t elapsed = platform::MonotonicNanoseconds() - before;
    EXPECT_EQ(ctx.esp, esp);  // the routine's ret
    ctx.esp = esp;
    return elapsed;
  }
  // The shortest of a few calls, which load on the machine cannot shorten.
  int64_t ShortestOf(uint32_t returnAddress, uint32_t idleUs) {
    int64_t shortest = INT64_MAX;
    for (int i = 0; i < 7; ++i) shortest = std::min(shortest, CallFrom(returnAddress, idleUs));
    return shortest;
  }
  std::vector<titletest::RoutineCall>* polls_ = nullptr;
};

// The sleep lasts at least the setting. How closely it keeps to it is the
// scheduler's (a busy machine wakes the thread late); the one bound left
// catches a sleep in the wrong unit (250 us taken as 250 ms), and holds on a
// machine whose every core is busy.
TEST_F(IdleThrottle, SleepsTheSettingAfterTheIdleLoopsCall) {
  for (const uint32_t us : {250u, 100u}) {
    const int64_t ns = ShortestOf(title::kNwfsxIdleReturn, us);
    EXPECT_GE(ns, int64_t{us} * 1000) << us;
    EXPECT_LT(ns, int64_t{us} * 1000 * 400) << us;  // a thousand times is a unit slip
  }
  EXPECT_EQ(polls_->size(), 14u);
  EXPECT_EQ(polls_->back().returnAddress, title::kNwfsxIdleReturn);
}

TEST_F(IdleThrottle, NothingBusyOrOtherCallersOrOffMeansNoSleep) {
  struct Case {
    const char* what;
    uint32_t returnAddress;
    uint32_t idleUs;
    uint32_t streamsOpen;
    uint32_t busySlot;  // 32 = none
    uint32_t subState;
  };
  const Case cases[] = {
      {"other caller", 0x145000, 250, 1, 32, 0}, {"off", title::kNwfsxIdleReturn, 0, 1, 32, 0},
      {"no streams", title::kNwfsxIdleReturn, 250, 0, 32, 0},
      {"slot 0 reading", title::kNwfsxIdleReturn, 250, 1, 0, 1},
      {"slot 31 seeking", title::kNwfsxIdleReturn, 250, 1, 31, 2},
  };
  for (const Case& c : cases) {
    h.Clear(title::kNwfsxStreamSlots, title::kNwfsxStreamSlotCount * title::kNwfsxStreamSlotSize);
    ASSERT_TRUE(kernel::WriteU32(title::kNwfsxStreamsOpen, c.streamsOpen));
    if (c.busySlot < 32) {
      const uint32_t slot = title::kNwfsxStreamSlots + title::kNwfsxStreamSlotSize * c.busySlot;
      ASSERT_TRUE(kernel::WriteU32(slot, 1));
      ASSERT_TRUE(kernel::WriteU32(slot + 4, c.subState));
    }
    const size_t before = polls_->size();
    // A sleep lasts at least 250 us; load can lengthen a call that does not
    // sleep, but not the shortest of seven by that much.
    EXPECT_LT(ShortestOf(c.returnAddress, c.idleUs), 250'000) << c.what;
    EXPECT_EQ(polls_->size(), before + 7) << c.what;  // the routine always runs
  }
  // A slot in state 1 with another sub-state is not busy.
  h.Clear(title::kNwfsxStreamSlots, title::kNwfsxStreamSlotCount * title::kNwfsxStreamSlotSize);
  ASSERT_TRUE(kernel::WriteU32(title::kNwfsxStreamSlots + 108 * 5, 1));
  ASSERT_TRUE(kernel::WriteU32(title::kNwfsxStreamSlots + 108 * 5 + 4, 3));
  EXPECT_FALSE(title::AnyNwfsxStreamBusy());
  EXPECT_GE(ShortestOf(title::kNwfsxIdleReturn, 250), 250'000);
}

TEST_F(IdleThrottle, TheHookTableEntryReadsTheEnvironment) {
  ASSERT_EQ(setenv("XBE_NWFSX_IDLE_US", "200", 1), 0);
  EXPECT_EQ(title::ReadNwfsxIdleEnv(), 200u);
  ASSERT_EQ(setenv("XBE_NWFSX_IDLE_US", "5", 1), 0);
  EXPECT_EQ(title::ReadNwfsxIdleEnv(), 200u);  // read once
  X86Context& ctx = h.Context();
  const uint32_t esp = ctx.esp;
  ctx.esp -= 4;
  ASSERT_TRUE(kernel::WriteU32(ctx.esp, title::kNwfsxIdleReturn));
  const int64_t before = platform::MonotonicNanoseconds();
  guest::HookTableEntries()[0](ctx, GuestMemoryBase);
  EXPECT_GE(platform::MonotonicNanoseconds() - before, 200'000);
  EXPECT_EQ(ctx.esp, esp);
  ctx.esp = esp;
}

}  // namespace
