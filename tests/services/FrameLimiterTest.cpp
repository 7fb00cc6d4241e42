#include "app/services/FrameLimiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/services/Settings.h"
#include "platform/Clock.h"

namespace {

constexpr int64_t kPeriod60 = 16666666;
constexpr int64_t kMs = 1000000;

// A simulated steady clock: sleeps overshoot like a real scheduler, yields
// cost a few microseconds; it records how the wait was spent.
struct SimClock {
  int64_t now = 1000 * kMs;
  int sleeps = 0;
  int yields = 0;
  int64_t first_yield_at = -1;
  app::LimiterClock clock() {
    return {[](void* c) { return static_cast<SimClock*>(c)->now; },
            [](void* c) {
              auto* s = static_cast<SimClock*>(c);
              s->now += kMs + 80000;
              ++s->sleeps;
            },
            [](void* c) {
              auto* s = static_cast<SimClock*>(c);
              if (s->first_yield_at < 0) s->first_yield_at = s->now;
              s->now += 3000;
              ++s->yields;
            },
            this};
  }
};

// Runs frames of the given work times; returns the times at which the limiter let each go.
std::vector<int64_t> RunFrames(SimClock& sim, int64_t& deadline, uint32_t fps, const std::vector<int64_t>& work) {
  std::vector<int64_t> returns;
  auto clock = sim.clock();
  for (int64_t w : work) {
    sim.now += w;
    app::LimitFrameRateWith(deadline, fps, clock);
    returns.push_back(sim.now);
  }
  return returns;
}

TEST(FrameLimiter, SteadyCadenceWithShortFrames) {
  SimClock sim;
  int64_t deadline = 0;
  auto r = RunFrames(sim, deadline, 60, std::vector<int64_t>(120, 5 * kMs));
  for (size_t i = 1; i < r.size(); ++i) {
    EXPECT_NEAR(double(r[i] - r[i - 1]), double(kPeriod60), 3000.0) << i;
    EXPECT_GE(r[i], 1000 * kMs + int64_t(i + 1) * kPeriod60);  // never before its deadline
  }
  EXPECT_NEAR(double(r.back() - r.front()) / 119.0, double(kPeriod60), 100.0);
  EXPECT_GT(sim.sleeps, 0);
}

TEST(FrameLimiter, ALateFrameIsMadeUpAndALongStallResets) {
  SimClock sim;
  int64_t deadline = 0;
  auto warm = RunFrames(sim, deadline, 60, {5 * kMs, 5 * kMs});
  const int64_t grid = deadline;
  // 25 ms (less than two periods): the next frame returns at once, then the
  // cadence is back on the original grid.
  auto r = RunFrames(sim, deadline, 60, {25 * kMs, 5 * kMs, 5 * kMs});
  EXPECT_EQ(r[0], warm.back() + 25 * kMs);
  EXPECT_NEAR(double(r[1]), double(grid + 2 * kPeriod60), 3000.0);
  EXPECT_NEAR(double(r[2]), double(grid + 3 * kPeriod60), 3000.0);
  // 100 ms stall: the deadline restarts from the present, no burst follows.
  auto s = RunFrames(sim, deadline, 60, {100 * kMs, 1 * kMs, 1 * kMs});
  EXPECT_EQ(s[0], r[2] + 100 * kMs);
  EXPECT_NEAR(double(s[1] - s[0]), double(kPeriod60), 3000.0);
  EXPECT_NEAR(double(s[2] - s[1]), double(kPeriod60), 3000.0);
}

TEST(FrameLimiter, NoCapReturnsAtOnceAndACapChangeTakesEffectNextCall) {
  SimClock sim;
  int64_t deadline = 0;
  auto r = RunFrames(sim, deadline, 0, {kMs, kMs, kMs});
  EXPECT_EQ(sim.sleeps + sim.yields, 0);
  EXPECT_EQ(deadline, sim.now);
  // 1 fps: a second apart; then 60 from the next call on.
  auto one = RunFrames(sim, deadline, 1, {0, 0});
  EXPECT_NEAR(double(one[1] - one[0]), 1e9, 3000.0);
  auto sixty = RunFrames(sim, deadline, 60, {0, 0});
  EXPECT_NEAR(double(sixty[0] - one[1]), double(kPeriod60), 3000.0);
  EXPECT_NEAR(double(sixty[1] - sixty[0]), double(kPeriod60), 3000.0);
}

TEST(FrameLimiter, SleepsWhileFarAndYieldsOnlyNearTheDeadline) {
  SimClock sim;
  int64_t deadline = 0;
  RunFrames(sim, deadline, 10, {0});  // settle
  sim.sleeps = sim.yields = 0;
  sim.first_yield_at = -1;
  RunFrames(sim, deadline, 10, {0});
  EXPECT_GE(sim.sleeps, 90);  // ~98 ms in sleeps of 1.08 ms
  ASSERT_GE(sim.first_yield_at, 0);
  EXPECT_LE(deadline - sim.first_yield_at, 2 * kMs);
}

// Never faster than the cap: after a reset the first call starts the cadence
// no earlier than `start`, and each of the frames after it ends a period later
// at the earliest, however late a busy machine wakes the thread (a late frame
// is made up by the next, a stall restarts the cadence later still). And not
// ten times slower, which a busy machine does not make it either. The reset
// keeps a cadence left by an earlier test (or an earlier repeat) from letting
// the first frames through early.
void ExpectTheRateHeldFromAFreshCadence() {
  app::GetSettings().fps_cap = 100;
  app::ResetFrameLimiter();
  const int64_t start = platform::MonotonicNanoseconds();
  app::LimitFrameRate();
  const int frames = 30;
  for (int i = 0; i < frames; ++i) app::LimitFrameRate();
  const int64_t elapsed = platform::MonotonicNanoseconds() - start;
  app::GetSettings().fps_cap = 60;
  EXPECT_GE(elapsed, int64_t(frames + 1) * 10 * kMs);
  EXPECT_LT(elapsed, int64_t(frames + 1) * 10 * kMs * 10);
}

TEST(FrameLimiter, RealClockHoldsTheRateLoosely) { ExpectTheRateHeldFromAFreshCadence(); }

// A cadence left behind a little over one period ago would let the next
// frame through at once, one period early.
TEST(FrameLimiter, RealClockResetForgetsAnOldCadence) {
  app::GetSettings().fps_cap = 100;
  app::LimitFrameRate();
  platform::SleepNanoseconds(12 * kMs);
  ExpectTheRateHeldFromAFreshCadence();
}

}  // namespace
