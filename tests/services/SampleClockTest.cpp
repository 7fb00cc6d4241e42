#include "app/services/SampleClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(SampleClock, SamplesForElapsedTime) {
  struct Case {
    uint64_t ns;
    uint32_t samples;
  } cases[] = {
      {0, 0},
      {20833, 0},                // just under one sample
      {20834, 1},
      {999999999, 47999},
      {1000000000, 48000},
      {1500000000, 72000},
      {3600000000000ull, 172800000},
      // 2^32 samples at 48 kHz is 89478.485333 s: the count wraps to 0 there.
      {89478485333334ull, 0},
      {89478485333333ull, 4294967295u},
      {89478485333334ull + 1000000000ull, 48000},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::SamplesForNanoseconds(c.ns), c.samples) << c.ns;
}

TEST(SampleClock, StartsNearZeroAndNeverGoesBack) {
  uint32_t first = audio::SampleClock();
  EXPECT_LT(first, 48000u);  // the first call sets the origin
  uint32_t last = first;
  for (int i = 0; i < 1000; ++i) {
    uint32_t now = audio::SampleClock();
    ASSERT_GE(now, last);
    last = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(audio::SampleClock() - first, 240u);  // at least 5 ms of samples
}

}  // namespace
