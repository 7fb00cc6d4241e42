#include "audio/HookSupport.h"

#include <algorithm>

namespace dsound {
namespace {

struct MixBinPair {
  uint32_t bin;
  int32_t volume;
};

// Calls fn for each of the first `limit` readable pairs; stops at the first
// pair that is not readable guest memory.
template <typename Fn>
void ForEachPair(uint32_t mixBinsAddress, uint32_t limit, Fn fn) {
  uint32_t count = 0, pairs = 0;
  if (mixBinsAddress == 0 || !kernel::TryRead(mixBinsAddress, count) || !kernel::TryRead(mixBinsAddress + 4, pairs))
    return;
  const uint32_t n = std::min(count, limit);
  for (uint32_t k = 0; k < n; ++k) {
    MixBinPair pair;
    if (!kernel::TryRead(pairs + 8 * k, pair)) return;
    fn(k, pair.bin & 31, pair.volume);
  }
}

}  // namespace

void AssignMixBins(Voice& voice, uint32_t mixBinsAddress) {
  voice.binCount = 0;
  uint8_t count = 0;
  ForEachPair(mixBinsAddress, 8, [&](uint32_t k, uint32_t bin, int32_t volume) {
    voice.bins[k] = uint8_t(bin);
    voice.binVolumes[bin] = volume;
    count = uint8_t(k + 1);
  });
  voice.binCount = count;
}

void AssignMixBinVolumes(Voice& voice, uint32_t mixBinsAddress) {
  ForEachPair(mixBinsAddress, 32, [&](uint32_t, uint32_t bin, int32_t volume) { voice.binVolumes[bin] = volume; });
}

}  // namespace dsound
