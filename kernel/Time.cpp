/*
 * Reads the kernel clocks, converts between 100 ns times and calendar fields, and exports both to
 * guest code along with the stall and delay calls. Interrupt time and the performance counter come
 * from the same nanosecond steady clock, each with its own origin. The calendar code counts years
 * from March, which puts the leap day at the end of a year.
 */
#include "kernel/Time.h"

#include <algorithm>

#include "kernel/Dispatcher.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Thread.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace kernel {
namespace {

int64_t InterruptOrigin() {
  static const int64_t origin = SteadyNow();
  return origin;
}

// Rounds towards minus infinity where C++ division truncates: -1 / 400 is 0, but FloorDiv(-1, 400)
// is -1. Dates before an era or before 1970 need this.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 100 ns units from 0000-03-01, where the day count in TimeFieldsToTime starts, to 1601-01-01.
constexpr int64_t kMarch0To1601 = 0x702BE8BD4DE8000;
constexpr int64_t kSecondsTo1970 = 11644473600;

}  // namespace

uint64_t QueryInterruptTime() {
  int64_t origin = InterruptOrigin();  // first: the first reader sets it
  return uint64_t(std::max<int64_t>(SteadyNow() - origin, 0)) / 100;
}

uint64_t QueryPerformanceCounter() {
  static const int64_t origin = SteadyNow();
  uint64_t d = uint64_t(std::max<int64_t>(SteadyNow() - origin, 0));
  // Whole seconds and the remainder are scaled apart. Multiplying all the nanoseconds by the
  // frequency would overflow 64 bits after about 91 minutes.
  return (d / 1000000000) * kPerformanceFrequency +
         ((d % 1000000000) * kPerformanceFrequency) / 1000000000;
}

// January and February count as months 10 and 11 of the year before. For 2000-03-01, y is 2000,
// era 5, yoe 0 and doy 0, giving 5 * 146097 = 730485 days.
int64_t TimeFieldsToTime(const TimeFields& f) {
  int64_t month = f.month, day = f.day;
  int64_t y = month <= 2 ? int64_t(f.year) - 1 : f.year;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = month <= 2 ? (153 * (month + 9) + 2) / 5 + day - 1
                           : (153 * (month - 3) + 2) / 5 + day - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t seconds = days * 86400 + int64_t(f.hour) * 3600 + int64_t(f.minute) * 60 + f.second;
  return seconds * 10000000 + int64_t(f.milliseconds) * 10000 - kMarch0To1601;
}

TimeFields TimeToTimeFields(int64_t t) {
  int64_t s = t / 10000000;
  int64_t days = FloorDiv(s - kSecondsTo1970, 86400);
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next year.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 becomes 3 and 10 becomes January, which belongs to the next
  // calendar year.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  int64_t r = s - kSecondsTo1970 - days * 86400;
  TimeFields f{};
  f.year = int16_t(y);
  f.month = int16_t(m);
  f.day = int16_t(d);
  f.hour = int16_t(r / 3600);
  f.minute = int16_t(r / 60 - (r / 3600) * 60);
  f.second = int16_t(r % 60);
  f.milliseconds = int16_t(t / 10000 - s * 1000);
  // 1970-01-01 was a Thursday, hence the 4 with Sunday as 0. Time 0 has days -134774, remainder
  // -6, and so weekday 1, a Monday.
  int64_t weekday = (days + 4) % 7;
  f.weekday = int16_t(weekday < 0 ? weekday + 7 : weekday);
  return f;
}

}  // namespace kernel

using namespace kernel;

KERNEL_EXPORT64(125, KeQueryInterruptTime, Stdcall, 0) { return QueryInterruptTime(); }

KERNEL_EXPORT(128, KeQuerySystemTime, Stdcall, 1) {
  if (args.U32(1) != 0) Write<int64_t>(args.U32(1), GetSystemTime());
  return 0;
}

KERNEL_EXPORT(228, NtSetSystemTime, Stdcall, 2) {
  if (args.U32(2) != 0) Write<int64_t>(args.U32(2), GetSystemTime());
  return 0;
}

KERNEL_EXPORT64(126, KeQueryPerformanceCounter, Stdcall, 0) { return QueryPerformanceCounter(); }
KERNEL_EXPORT64(127, KeQueryPerformanceFrequency, Stdcall, 0) { return kPerformanceFrequency; }

KERNEL_EXPORT(151, KeStallExecutionProcessor, Stdcall, 1) {
  // The argument is in microseconds; it is widened before scaling, so large values do not wrap.
  int64_t deadline = SteadyNow() + int64_t(args.U32(1)) * 1000;
  while (SteadyNow() < deadline) platform::YieldThread();
  return 0;
}

KERNEL_EXPORT(99, KeDelayExecutionThread, Stdcall, 3) {
  int64_t interval = 0;
  if (!TryRead(args.U32(3), interval)) return status::InvalidParameter;
  Thread* self = CurrentThread();
  bool alertable = uint8_t(args.U32(2)) != 0 && self != nullptr;
  // An APC already pending ends the call before any sleep.
  if (alertable && self->DeliverApcs()) return status::UserApc;
  // Fixed before parking, so time spent suspended counts towards the delay.
  int64_t deadline = TimeoutToDeadline(interval);
  ParkIfSuspended();
  if (interval == 0) {
    platform::YieldThread();
    return status::Success;
  }
  for (;;) {
    int64_t now = SteadyNow();
    if (now >= deadline) return status::Success;
    // Sleeps at most 2 ms at a time so that an APC queued meanwhile is noticed soon: a 5 ms delay
    // sleeps about 2, 2 and 1 ms.
    platform::SleepNanoseconds(std::min<int64_t>(deadline - now, 2000000));
    if (alertable && self->DeliverApcs()) return status::UserApc;
  }
}

KERNEL_EXPORT(304, RtlTimeFieldsToTime, Stdcall, 2) {
  TimeFields fields{};
  if (!TryRead(args.U32(1), fields)) return 0;
  Write<int64_t>(args.U32(2), TimeFieldsToTime(fields));
  return 1;
}

KERNEL_EXPORT(305, RtlTimeToTimeFields, Stdcall, 2) {
  int64_t time = 0;
  if (!TryRead(args.U32(1), time)) return 0;
  Write(args.U32(2), TimeToTimeFields(time));
  return 0;
}
