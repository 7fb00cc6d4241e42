#include "gpu/Hash.h"

#include <cstring>

namespace gpu {
namespace {

constexpr uint64_t kK1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kK2 = 0xE7037ED1A0B428DBull;

// Folded multiply: the high half of the 128-bit product XOR its low half.
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

// Little-endian load without alignment demands (the host is little-endian).
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

uint64_t HashBytes(const void* data, size_t length, uint64_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = seed ^ kK1;
  const size_t blocks = length / 16;
  for (size_t i = 0; i < blocks; ++i, p += 16) {
    h ^= Load64(p + 8);
    h = Mix(h, Load64(p) ^ kK2);
  }
  const size_t r = length - blocks * 16;
  if (r > 0) {
    uint64_t t = 0;
    uint64_t w0 = 0;
    if (r >= 8) {
      // Two 8-byte loads, the second ending exactly at the end of the range.
      t = Load64(static_cast<const unsigned char*>(data) + length - 8);
      w0 = Load64(p);
    } else {
      std::memcpy(&w0, p, r);
    }
    h ^= t ^ r;
    h = Mix(h, w0 ^ kK2);
  }
  return Mix(h ^ kK1, static_cast<uint64_t>(length) ^ kK2);
}

}  // namespace gpu
