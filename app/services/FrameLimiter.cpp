#include "app/services/FrameLimiter.h"

#include <thread>

#include "app/services/Settings.h"
#include "platform/Clock.h"

namespace app {
namespace {

constexpr int64_t kSleepMargin = 2000000;  // a 1 ms sleep can overshoot by the scheduler's tick

const LimiterClock kRealClock = {
    [](void*) { return platform::MonotonicNanoseconds(); },
    [](void*) { platform::SleepNanoseconds(1000000); },
    [](void*) { std::this_thread::yield(); },
    nullptr,
};

// The presenting thread's cadence; 0 until its first frame.
int64_t g_deadline = 0;

}  // namespace

void LimitFrameRateWith(int64_t& deadline, uint32_t fps, const LimiterClock& clock) {
  int64_t now = clock.now(clock.context);
  if (fps == 0) {
    deadline = now;  // follow the clock, so a cap switched on later starts from now
    return;
  }
  const int64_t period = int64_t(uint32_t(1000000000u / fps));
  if (deadline == 0) deadline = now;
  if (deadline + period < now - period) {
    deadline = now;  // after a long stall: no burst of unthrottled frames
  } else {
    deadline += period;
  }
  while (now + kSleepMargin < deadline) {
    clock.sleep_1ms(clock.context);
    now = clock.now(clock.context);
  }
  while (now < deadline) {
    clock.yield(clock.context);
    now = clock.now(clock.context);
  }
}

void LimitFrameRate() { LimitFrameRateWith(g_deadline, GetSettings().fps_cap, kRealClock); }

void ResetFrameLimiter() { g_deadline = 0; }

}  // namespace app
