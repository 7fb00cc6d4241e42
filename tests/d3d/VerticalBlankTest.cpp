// The "vertical blank" thread against the device record: its tick rate, the
// title's callback and argument block, the event, and the waits of
// BlockUntilVerticalBlank. Every time bound holds on a machine whose every
// core is busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "d3d/Device.h"
#include "d3d/DeviceHooks.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "tests/d3d/DeviceFixture.h"

namespace d3dtest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kCallback = 0x00240000;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

uint64_t Ticks() {
  d3d::VerticalBlankSignalRecord& s = d3d::VerticalBlankSignal();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.ticks;
}

TEST(VerticalBlankDeadline, FollowsThePeriodAndNeverFallsBehindTheClock) {
  struct Case {
    int64_t deadline, now, next;
  };
  const Case cases[] = {
      {0, 0, 16'667'000},
      {0, 16'666'999, 16'667'000},
      {1'000'000'000, 1'000'000'100, 1'016'667'000},
      {0, 100'000'000, 100'000'000},  // a 100 ms stall: the next tick is now, not a burst of six
      {0, 16'667'000, 16'667'000},
  };
  for (const Case& c : cases) EXPECT_EQ(d3d::NextVerticalBlankDeadline(c.deadline, c.now), c.next) << c.now;
}

// Before any device there is no tick thread, so there is nothing to wait for.
// Run in a fresh process: the thread, once started, never stops.
TEST(VerticalBlankDeathTest, BlockUntilVerticalBlankReturnsAtOnceBeforeTheDeviceExists) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fixtures::HookHarness harness;
        d3d::InstallHooks();
        // A wait would last its give-up time, four periods (66.7 ms); load
        // may lengthen a call that does not wait, but not the shortest of three.
        bool answered = true;
        double shortest = 1e9;
        for (int i = 0; i < 3; ++i) {
          const Clock::time_point start = Clock::now();
          const fixtures::HookResult r = harness.CallSlot(89, {});
          shortest = std::min(shortest, MsSince(start));
          answered = answered && r.eax == 0 && r.popped == 4;
        }
        std::_Exit(!d3d::VerticalBlankRunning() && answered && shortest < 60 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

class VerticalBlankTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    harness->SetGuestFunction(kCallback, [this](X86Context& ctx, uint8_t*) {
      const uint32_t block = fixtures::HookHarness::StackArg(ctx, 0);
      Seen s{};
      kernel::ReadGuest(block, s.words, sizeof s.words);
      s.eventState = kernel::ReadU32(d3d::kVerticalBlankEventField + 4);
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
      }
      fixtures::HookHarness::StdcallReturn(ctx, 0, 1);
    });
    harness->BindGuestFunctions();
    ASSERT_EQ(Create().eax, 0u);
  }
  void TearDown() override {
    // The tick thread outlives the test: it must not find the callback of a
    // harness that is gone.
    kernel::WriteU32(d3d::kVerticalBlankCallbackField, 0);
    WaitTicks(2);
    DeviceTest::TearDown();
  }
  // Waits for n more ticks, at most 10 s (a sixth of the rate is still a
  // tick); whether they came.
  static bool WaitTicks(uint64_t n) {
    const uint64_t start = Ticks();
    const Clock::time_point t = Clock::now();
    while (Ticks() < start + n && MsSince(t) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Ticks() >= start + n;
  }
  struct Seen {
    uint32_t words[3];
    uint32_t eventState;
  };
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<Seen> seen;
};

// The tick keeps to a 60 Hz grid: it never comes early, so over any span it
// counts at most one tick per period (and one for the span's ends). A busy
// machine wakes it late and drops ticks; how late is bench/d3d_vblank's
// figure (tick and waiter lateness, the count over 10 s).
TEST_F(VerticalBlankTest, TicksNoFasterThanSixtyHertzAndCallsTheTitlesCallbackWithItsBlock) {
  const uint32_t countBefore = kernel::ReadU32(d3d::kVerticalBlankCountField);
  const uint64_t ticksBefore = Ticks();
  kernel::WriteU32(d3d::kVerticalBlankCallbackField, kCallback);
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(WaitTicks(20)) << "the tick thread stopped";
  Call(113, {0});  // one swap half-way
  ASSERT_TRUE(WaitTicks(20)) << "the tick thread stopped";
  kernel::WriteU32(d3d::kVerticalBlankCallbackField, 0);
  const double ms = MsSince(start);
  const uint64_t ticks = Ticks() - ticksBefore;
  const uint32_t counted = kernel::ReadU32(d3d::kVerticalBlankCountField) - countBefore;
  EXPECT_LE(double(ticks), ms / 16.667 + 2) << ms << " ms";
  EXPECT_NEAR(double(counted), double(ticks), 1.0) << "the device record counts every tick";

  const std::vector<Seen> calls = Snapshot();
  ASSERT_GE(calls.size(), 39u);
  int swapped = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_EQ(calls[i].words[0], calls[i - 1].words[0] + 1) << "consecutive vertical-blank counts";
    }
    EXPECT_LE(calls[i].words[1], 1u);
    EXPECT_EQ(calls[i].eventState, 1u) << "the event is set while the callback runs";
    if (calls[i].words[2] == 1) {
      ++swapped;
      EXPECT_EQ(calls[i].words[1], 1u) << "swapped reports the swap count's change";
    }
  }
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(calls.front().words[1], 0u);
  EXPECT_EQ(calls.back().words[1], 1u);
}

// BlockUntilVerticalBlank returns at the next tick, or after four periods
// without one (a stalled tick thread). A busy machine may wake the tick
// thread past that give-up time now and then, so each wait must end by a tick
// or not before its give-up time, and one of the waits must end by a tick.
// How soon a waiter wakes after its tick is bench/d3d_vblank's figure.
TEST_F(VerticalBlankTest, BlockUntilVerticalBlankWaitsForTheNextTickAndTheEventIsSetOnlyBriefly) {
  constexpr double kGiveUpMs = 4 * 16.667;
  int byTick = 0;
  for (int i = 0; i < 10; ++i) {
    if (i == 6) {
      // The tick set the event the waiter had reset; about a millisecond
      // later the tick thread resets it again.
      const Clock::time_point t = Clock::now();
      while (kernel::ReadU32(d3d::kVerticalBlankEventField + 4) != 0 && MsSince(t) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(kernel::ReadU32(d3d::kVerticalBlankEventField + 4), 0u);
    }
    // The first waits follow each other; the later ones start at an
    // arbitrary moment of the period.
    if (i >= 6) std::this_thread::sleep_for(std::chrono::milliseconds(3 + 4 * (i - 6)));
    const uint64_t before = Ticks();
    const Clock::time_point t = Clock::now();
    const fixtures::HookResult r = Call(89, {});
    const double took = MsSince(t);
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.popped, 4u);
    const bool ticked = Ticks() > before;
    byTick += ticked;
    EXPECT_TRUE(ticked || took >= kGiveUpMs - 1) << "returned after " << took << " ms without a tick";
    EXPECT_LT(took, 5000.0) << "a wait must end";
  }
  EXPECT_GE(byTick, 1) << "no wait ended by a tick";
}

}  // namespace
}  // namespace d3dtest
