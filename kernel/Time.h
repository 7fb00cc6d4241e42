#pragma once
// Kernel clocks and calendar conversions. Times are i64 counts of 100 ns;
// system time counts from 1601-01-01 UTC.
#include <cstdint>

namespace kernel {

// 100 ns since the process-wide interrupt origin (set by the first reader).
uint64_t QueryInterruptTime();
// Counter at 3,375,000 Hz from its own origin (set by the first call).
uint64_t QueryPerformanceCounter();
constexpr uint64_t kPerformanceFrequency = 3375000;

struct TimeFields {
  int16_t year, month, day, hour, minute, second, milliseconds, weekday;
};
static_assert(sizeof(TimeFields) == 16);

// No field is validated; the weekday is ignored.
int64_t TimeFieldsToTime(const TimeFields& fields);
TimeFields TimeToTimeFields(int64_t time);

}  // namespace kernel
