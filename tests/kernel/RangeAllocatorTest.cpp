/*
 * Tests RangeAllocator with fixed edge cases and with a seeded random run compared against a plain
 * linear search. In the random run the search looks at the free ranges before each claim, since
 * claiming changes them. At the end, the free and claimed ranges together must cover the managed
 * space exactly.
 */
#include "kernel/RangeAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using kernel::RangeAllocator;

// First fit by a plain walk over every free range, as the allocator promises.
uint64_t ReferenceFirstFit(const RangeAllocator& a, uint64_t size, uint64_t align, uint64_t lowest, uint64_t highest) {
  // The mask below needs a power of two; an alignment of 0 counts as 1.
  align = kernel::RoundUpToPowerOfTwo(align ? align : 1);
  for (auto& [s, n] : a.Free()) {
    // Rounds up from the range start or the lower bound, whichever is higher: 0x1200 with
    // alignment 0x400 gives 0x1400.
    uint64_t c = (std::max<uint64_t>(s, lowest) + align - 1) & ~(align - 1);
    // highest is the last byte allowed, hence the - 1. The sums are 64-bit, so a range ending at 4
    // GB does not wrap.
    if (c + size <= uint64_t(s) + n && c + size - 1 <= highest) return c;
  }
  // FindAndClaim also returns 0 when nothing fits, so the two results compare directly.
  return 0;
}

TEST(RangeAllocator, EdgeCases) {
  RangeAllocator a;
  a.Reset(0x1000, 0x10000);
  EXPECT_EQ(a.FindAndClaim(0x100, 0, 0, 0xFFFFFFFF, false), 0x1000u);
  EXPECT_EQ(a.FindAndClaim(0x100, 0x1000, 0, 0xFFFFFFFF, false), 0x2000u);
  EXPECT_EQ(a.FindAndClaim(0x100, 0x300, 0, 0xFFFFFFFF, false), 0x1400u);  // 0x300 raised to 0x400
  // With true the search runs from the top: the space ends at 0x11000, and 0x11000 - 0x100 is
  // 0x10F00.
  EXPECT_EQ(a.FindAndClaim(0x100, 0, 0, 0xFFFFFFFF, true), 0x10F00u);
  EXPECT_EQ(a.FindAndClaim(0x100, 0x1000, 0, 0xFFFFFFFF, true), 0x10000u);
  EXPECT_EQ(a.FindAndClaim(0x100, 0, 0x8000, 0x80FF, false), 0x8000u);
  EXPECT_EQ(a.FindAndClaim(0x100, 0, 0x8000, 0x80FF, false), 0u);  // the bound excludes the rest
  EXPECT_EQ(a.FindAndClaim(0x20000, 0, 0, 0xFFFFFFFF, false), 0u);
  EXPECT_EQ(a.FindAndClaim(0, 0, 0, 0xFFFFFFFF, false), 0u);
  EXPECT_FALSE(a.Release(0x1234));
  EXPECT_TRUE(a.Release(0x2000));
  EXPECT_EQ(a.ClaimedSize(0x1000), 0x100u);
  // AddFree keeps an existing range that starts at the same address.
  a.Reset(0x1000, 0x1000);
  a.AddFree(0x1000, 0x5000);
  EXPECT_EQ(a.Free().at(0x1000), 0x1000u);
  // Touching ranges merge on both sides.
  a.Reset(0, 0);
  a.AddFree(0x1000, 0x1000);
  a.AddFree(0x3000, 0x1000);
  // This range touches both others, so three ranges become one of 0x3000 bytes.
  a.AddFree(0x2000, 0x1000);
  ASSERT_EQ(a.Free().size(), 1u);
  EXPECT_EQ(a.Free().at(0x1000), 0x3000u);
}

TEST(RangeAllocator, IndexedFirstFitMatchesPlainWalk) {
  std::mt19937 rng(99);
  RangeAllocator a;
  a.Reset(0xB0000000, 0x10000000);
  std::vector<uint32_t> live;
  for (int i = 0; i < 20000; ++i) {
    if (live.empty() || rng() % 5 < 3) {
      // Mostly 16 to 512 bytes, with one draw in four reaching up to 64 KB.
      uint64_t size = 16 * (1 + rng() % (rng() % 4 == 0 ? 4096 : 32));
      uint64_t align = uint64_t(1) << (rng() % 14);
      uint64_t lowest = rng() % 8 == 0 ? 0xB0000000 + (rng() % 0x100000) : 0;
      // The upper bound can fall below the lower one; both searches must then find nothing.
      uint64_t highest = rng() % 8 == 0 ? 0xB0000000 + (rng() % 0x400000) : 0xFFFFFFFF;
      uint64_t want = ReferenceFirstFit(a, size, align, lowest, highest);
      uint32_t got = a.FindAndClaim(size, align, lowest, highest, false);
      ASSERT_EQ(got, want) << i;
      if (got) live.push_back(got);
    } else {
      size_t k = rng() % live.size();
      ASSERT_TRUE(a.Release(live[k]));
      live[k] = live.back();
      live.pop_back();
    }
  }
  // Free and claimed ranges tile the whole range without overlap.
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (auto& [s, n] : a.Free()) all.push_back({s, n});
  for (auto& [s, n] : a.Claimed()) all.push_back({s, n});
  std::sort(all.begin(), all.end());
  uint64_t cursor = 0xB0000000;
  for (auto& [s, n] : all) {
    // A start below the cursor would be an overlap, one above it a gap.
    ASSERT_EQ(s, cursor);
    cursor += n;
  }
  EXPECT_EQ(cursor, 0xC0000000u);
}

}  // namespace
