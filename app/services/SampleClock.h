#pragma once
// The 48 kHz audio sample clock handed to the guest module: samples since the
// first call, truncated to 32 bits (it wraps after about 24.9 hours).
#include <cstdint>

namespace audio {

// Any thread; the first call sets the origin (thread-safe).
uint32_t SampleClock();

// Samples in the given nanoseconds since the origin, exactly (no overflow of
// the intermediate product), truncated to 32 bits.
constexpr uint32_t SamplesForNanoseconds(uint64_t ns) {
  return uint32_t((ns / 1000000000u) * 48000u + ((ns % 1000000000u) * 48000u) / 1000000000u);
}

}  // namespace audio
