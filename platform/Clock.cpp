/*
 * Reads both host clocks through one helper as signed 64-bit nanoseconds, and sleeps for the
 * remaining time after a signal.
 */
#include "platform/Clock.h"

#include <cerrno>
#include <ctime>

namespace platform {
namespace {
int64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

int64_t MonotonicNanoseconds() { return Read(CLOCK_MONOTONIC); }
int64_t WallClockNanoseconds() { return Read(CLOCK_REALTIME); }

void SleepNanoseconds(int64_t ns) {
  if (ns <= 0) return;
  // 1500000000 splits into 1 s and 500000000 ns; nanosleep rejects a larger nanosecond part.
  timespec req{time_t(ns / 1000000000), long(ns % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace platform
