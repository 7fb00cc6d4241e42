#pragma once
// Host clocks. The monotonic clock never goes back and is the base of every
// elapsed-time figure; the wall clock is UTC for file times and system time.
#include <cstdint>

namespace platform {

// Nanoseconds of CLOCK_MONOTONIC.
int64_t MonotonicNanoseconds();

// Nanoseconds since 1970-01-01 UTC (CLOCK_REALTIME).
int64_t WallClockNanoseconds();

// Sleeps for at least the given number of nanoseconds (restarts on EINTR).
void SleepNanoseconds(int64_t ns);

}  // namespace platform
