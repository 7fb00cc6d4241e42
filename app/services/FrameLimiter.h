#pragma once
// Caps the title's frame rate at the settings' fps_cap with a steady cadence:
// each deadline follows the previous one by one period, so short and long
// frames even out; it sleeps while far from the deadline and yields close to it.
#include <cstdint>

namespace app {

// Blocks the presenting thread until the next frame may begin. Meant for the
// one thread that presents the title's frames (the deadline is unsynchronised).
void LimitFrameRate();

// Forgets the cadence: the next LimitFrameRate starts it afresh from its own
// time, as the first one does, instead of catching up on an old deadline.
void ResetFrameLimiter();

// The clock the limiter runs on; tests inject a simulated one.
struct LimiterClock {
  int64_t (*now)(void* context);        // steady clock in nanoseconds
  void (*sleep_1ms)(void* context);     // a coarse sleep of about 1 ms
  void (*yield)(void* context);         // give up the processor briefly
  void* context;
};

// One limiter step on an explicit deadline (0 means not yet started: it is set
// to the current time first, as on the first real call) and frame rate.
void LimitFrameRateWith(int64_t& deadline, uint32_t fps, const LimiterClock& clock);

}  // namespace app
