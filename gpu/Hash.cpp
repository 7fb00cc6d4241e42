#include "gpu/Hash.h"

#include <cstring>

namespace gpu {

namespace {

constexpr uint64_t K1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t K2 = 0xE7037ED1A0B428DBull;

uint64_t Fold(uint64_t x, uint64_t y) {
  unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

uint64_t HashBytes(const void* data, size_t length, uint64_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = seed ^ K1;
  size_t whole = length / 16;
  for (size_t i = 0; i < whole; ++i, p += 16) h = Fold(h ^ Load64(p + 8), Load64(p) ^ K2);
  size_t r = length % 16;
  if (r) {
    uint64_t t = 0;
    if (r >= 8) {
      h ^= Load64(p + r - 8);
      t = Load64(p);
    } else {
      std::memcpy(&t, p, r);
    }
    h ^= r;
    h = Fold(h, t ^ K2);
  }
  h ^= K1;
  return Fold(h, static_cast<uint64_t>(length) ^ K2);
}

}  // namespace gpu
