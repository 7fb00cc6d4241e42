/*
 * Checks gpu::HashBytes against stored values and against a second implementation written in plain
 * 64-bit arithmetic. Hash calls the code under test and ModelHash recomputes the value, with
 * WordAt loading the words and ModelMix folding the products. The stored cases run through both,
 * which anchors the model that the length sweep and the guard page test compare with.
 */
#include "gpu/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/gpu/GuestSurfaces.h"

namespace {

// An independent model: words assembled byte by byte, the 128-bit product by
// 32-bit schoolbook multiplication.
uint64_t WordAt(const std::vector<uint8_t>& d, size_t at, size_t n = 8) {
  uint64_t v = 0;
  // The lowest address goes to the lowest byte whatever the host's byte order, and bytes from n
  // upwards stay zero: 61 62 63 hex with n = 3 gives 0x636261.
  for (size_t i = 0; i < n; ++i) v |= uint64_t{d[at + i]} << (8 * i);
  return v;
}
uint64_t ModelMix(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFF, a1 = a >> 32, b0 = b & 0xFFFFFFFF, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Three values below 2^32 add up to less than 2^34, so mid cannot overflow. Its bits from 32
  // upwards are the carry: the shift for lo drops them and hi adds them back.
  const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
  const uint64_t lo = (p00 & 0xFFFFFFFF) | (mid << 32);
  const uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return hi ^ lo;
}
uint64_t ModelHash(const std::vector<uint8_t>& d, uint64_t seed) {
  const uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xE7037ED1A0B428DBull;
  uint64_t h = seed ^ k1;
  size_t at = 0;
  for (; at + 16 <= d.size(); at += 16) h = ModelMix(h ^ WordAt(d, at + 8), WordAt(d, at) ^ k2);
  const size_t r = d.size() - at;
  if (r >= 8) {
    // The two words may overlap but do not reach back before the tail: with 31 bytes r is 15 and
    // they start at 16 and 23, sharing byte 23.
    h = ModelMix(h ^ WordAt(d, d.size() - 8) ^ r, WordAt(d, at) ^ k2);
  } else if (r > 0) {
    h = ModelMix(h ^ r, WordAt(d, at, r) ^ k2);
  }
  // Without data h is still seed ^ k1, so the first factor is the seed itself, and a zero seed
  // makes the product, and with it the hash, 0.
  return ModelMix(h ^ k1, d.size() ^ k2);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // 37 is odd, so 256 bytes in a row all differ before the pattern repeats.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

uint64_t Hash(const std::vector<uint8_t>& d, uint64_t seed = 0) { return gpu::HashBytes(d.data(), d.size(), seed); }

// The values that name cache files written by earlier runs.
TEST(HashBytes, ReferenceValues) {
  struct Case {
    std::string text;
    uint64_t seed;
    uint64_t expected;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 0, 0xC090CD9D3D232033ull},
      {"abc", 0x14650FB0739D0383ull, 0xEEE34B917F778E7Aull},
      {"0123456789abcdef", 0, 0x188DCA68C526859Full},
      {"abcdefghijklmnopqrstuvwxyz", 0, 0xA4F3714FFE9BAF42ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hash(Bytes(c.text), c.seed), c.expected);
    EXPECT_EQ(ModelHash(Bytes(c.text), c.seed), c.expected) << "the test's model disagrees";
  }
  EXPECT_EQ(gpu::HashBytes(nullptr, 0, 0), 0u) << "length 0 does not read data";
}

// Lengths 7, 8, 15, 16 and 17 take the short-tail, long-tail, long-tail,
// no-tail and short-tail paths; the rest cover several blocks plus each tail.
TEST(HashBytes, EveryTailPathMatchesTheModel) {
  for (size_t n : {1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 63, 64, 65, 240, 1000, 4096}) {
    const auto d = Pattern(n);
    for (uint64_t seed : {0ull, 1ull, 0x14650FB0739D0383ull, ~0ull}) {
      EXPECT_EQ(Hash(d, seed), ModelHash(d, seed)) << "length " << n << " seed " << seed;
    }
  }
}

TEST(HashBytes, AlignmentDoesNotMatter) {
  const auto d = Pattern(100);
  std::vector<uint8_t> buffer(100 + 16);
  for (size_t shift = 0; shift < 16; ++shift) {
    std::memcpy(buffer.data() + shift, d.data(), d.size());
    for (size_t n : {0, 3, 8, 15, 16, 17, 99}) {
      EXPECT_EQ(gpu::HashBytes(buffer.data() + shift, n, 5), gpu::HashBytes(d.data(), n, 5))
          << "shift " << shift << " length " << n;
    }
  }
}

TEST(HashBytes, LengthAndSeedEnterTheResult) {
  for (size_t n : {0, 5, 8, 15, 16, 31}) {
    auto d = Pattern(n);
    const uint64_t plain = Hash(d);
    // Going from 15 to 16 bytes also moves the input from the long tail to the block loop.
    d.push_back(0);
    EXPECT_NE(Hash(d), plain) << "a trailing zero byte changes the hash, length " << n;
    d.pop_back();
    EXPECT_NE(Hash(d, 1), plain) << "the seed changes the hash, length " << n;
    EXPECT_EQ(Hash(d), plain) << "pure: same input, same value";
  }
  // Derived keys chain one hash into the next as its seed.
  const auto a = Bytes("program"), b = Bytes("registers");
  EXPECT_NE(Hash(b, Hash(a)), Hash(b, Hash(b)));
}

// Every range that ends right before an inaccessible page: a read past the end
// would fault the test.
TEST(HashBytes, NeverReadsPastTheEnd) {
  kestrel_test::GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  // For n = 0 the tail pointer is the start of the inaccessible page itself, so reading even one
  // byte would fault.
  for (size_t n = 0; n <= 70; ++n) {
    const auto d = Pattern(n);
    const uint8_t* tail = guard.Tail(d);
    EXPECT_EQ(gpu::HashBytes(tail, n, 9), ModelHash(d, 9)) << "length " << n;
  }
}

}  // namespace
