/*
 * Measures from a once-set monotonic origin, clamps negative differences to zero and converts to
 * samples.
 */
#include "app/services/SampleClock.h"

#include "platform/Clock.h"

namespace audio {

uint32_t SampleClock() {
  static const int64_t origin = platform::MonotonicNanoseconds();
  int64_t d = platform::MonotonicNanoseconds() - origin;
  return SamplesForNanoseconds(uint64_t(d < 0 ? 0 : d));
}

}  // namespace audio
