/*
 * Decodes a block channel by channel: a predictor seeded from the channel's header turns each
 * nibble into a sample, and the samples are written interleaved. No state outlives the call, so
 * blocks can be decoded in any order.
 */
#include "audio/Adpcm.h"

#include <algorithm>
#include <cstring>

namespace dsound {
namespace {

constexpr int16_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int8_t kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

struct Predictor {
  int32_t sample;
  int32_t index;
  int16_t Next(unsigned nibble) {
    // Nibble 7 at index 0 has step 7: diff is 0 + 7 + 3 + 1 = 11, and the index rises to 8 (step
    // 16).
    const int32_t step = kStepTable[index];
    int32_t diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    sample = std::clamp(nibble & 8 ? sample - diff : sample + diff, -32768, 32767);
    index = std::clamp(index + kIndexTable[nibble], 0, 88);
    return int16_t(sample);
  }
};

}  // namespace

unsigned DecodeAdpcmBlock(const uint8_t* block, unsigned channels, int16_t* cache) {
  const unsigned decoded = std::min(channels, 8u);
  const uint8_t* data = block + 4 * channels;
  for (unsigned c = 0; c < decoded; ++c) {
    int16_t first;
    std::memcpy(&first, block + 4 * c, 2);
    // The header byte can reach 255, past the 89-entry table; Next keeps later indexes in range
    // itself.
    Predictor p{first, std::min<int32_t>(block[4 * c + 2], 88)};
    cache[c] = first;
    for (unsigned j = 0; j < 8; ++j) {
      const uint8_t* group = data + 4 * (j * channels + c);
      // Frame 0 is the header's sample, so group j starts at frame 1 + 8j; the last one ends at
      // frame 64.
      int16_t* frames = cache + (1 + 8 * j) * decoded + c;
      for (unsigned k = 0; k < 4; ++k) {
        frames[(2 * k) * decoded] = p.Next(group[k] & 0x0F);
        frames[(2 * k + 1) * decoded] = p.Next(group[k] >> 4);
      }
    }
  }
  return decoded;
}

}  // namespace dsound
