// The "vertical blank" thread against the device record: its tick rate, the
// title's callback and argument block, the event, and the waits of
// BlockUntilVerticalBlank. Bounds are generous: these run beside other
// suites on a shared machine.
#include <gtest/gtest.h>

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
        const Clock::time_point start = Clock::now();
        const fixtures::HookResult r = harness.CallSlot(89, {});
        std::_Exit(!d3d::VerticalBlankRunning() && r.eax == 0 && r.popped == 4 && MsSince(start) < 100 ? 0 : 1);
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
  static void WaitTicks(uint64_t n) {
    const uint64_t start = Ticks();
    const Clock::time_point t = Clock::now();
    while (Ticks() < start + n && MsSince(t) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

TEST_F(VerticalBlankTest, TicksAtSixtyHertzAndCallsTheTitlesCallbackWithItsBlock) {
  const uint32_t countBefore = kernel::ReadU32(d3d::kVerticalBlankCountField);
  const uint64_t ticksBefore = Ticks();
  kernel::WriteU32(d3d::kVerticalBlankCallbackField, kCallback);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Call(113, {0});  // one swap half-way
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kernel::WriteU32(d3d::kVerticalBlankCallbackField, 0);
  const double ms = MsSince(start);
  const uint64_t ticks = Ticks() - ticksBefore;
  const uint32_t counted = kernel::ReadU32(d3d::kVerticalBlankCountField) - countBefore;
  const double expected = ms / 16.667;
  EXPECT_GE(double(ticks), expected - 6) << ms << " ms";
  EXPECT_LE(double(ticks), expected + 2) << ms << " ms";
  EXPECT_NEAR(double(counted), double(ticks), 1.0) << "the device record counts every tick";

  const std::vector<Seen> calls = Snapshot();
  ASSERT_GE(calls.size(), 40u);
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

TEST_F(VerticalBlankTest, BlockUntilVerticalBlankWaitsForTheNextTickAndTheEventIsSetOnlyBriefly) {
  ASSERT_EQ(Call(89, {}).popped, 4u);  // now just after a tick
  // Each wait ends at the next tick; the ticks keep to their grid, so a late
  // tick shortens the following wait but six waits span six periods.
  double total = 0;
  for (int i = 0; i < 6; ++i) {
    const uint64_t before = Ticks();
    const Clock::time_point t = Clock::now();
    const fixtures::HookResult r = Call(89, {});
    total += MsSince(t);
    EXPECT_EQ(r.eax, 0u);
    EXPECT_GT(Ticks(), before) << "returned without a tick";
  }
  EXPECT_GE(total / 6, 12.0);
  EXPECT_LE(total / 6, 30.0);
  // The tick set the event the waiter had reset; about a millisecond later it
  // is reset again.
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  EXPECT_EQ(kernel::ReadU32(d3d::kVerticalBlankEventField + 4), 0u);
  // From an arbitrary moment the wait is at most one period.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 4 * i));
    const Clock::time_point t = Clock::now();
    Call(89, {});
    EXPECT_LE(MsSince(t), 40.0);
  }
}

}  // namespace
}  // namespace d3dtest
