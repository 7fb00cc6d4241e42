#pragma once
// Ordered free and claimed ranges of one guest address range, first fit from
// either end. Not thread-safe: callers hold GuestMemoryMutex. All arithmetic is
// 64-bit, so no request can wrap past 4 GB. Free ranges are also indexed by
// power-of-two size class, so a bottom-up first fit looks only at ranges large
// enough to hold the request (same answer as a walk over every range).
#include <array>
#include <cstdint>
#include <map>
#include <set>

namespace kernel {

class RangeAllocator {
 public:
  // Removes [start, start+size) from the free range that holds all of it;
  // nothing changes when no free range does.
  void RemoveFree(uint64_t start, uint64_t size);
  // RemoveFree, then records the claim.
  void ClaimAt(uint64_t start, uint64_t size);
  // First fit of `size` bytes at `alignment` (0 counts as 1; other values are
  // raised to a power of two) inside [lowest, highest]; bottom-up or top-down.
  // Returns the claimed start, or 0 when nothing fits.
  uint32_t FindAndClaim(uint64_t size, uint64_t alignment, uint64_t lowest, uint64_t highest, bool topDown);
  // Returns a range to the free set, merging with touching neighbours.
  void AddFree(uint64_t start, uint64_t size);
  // Drops the claim at start and returns its range to the free set; false when
  // start is not a claimed start.
  bool Release(uint32_t start);

  uint32_t ClaimedSize(uint32_t start) const;
  bool Unclaim(uint32_t start);  // forgets a claim without freeing its range
  uint64_t ClaimedBytes() const { return claimedBytes_; }
  void Reset(uint64_t start, uint64_t size);

  const std::map<uint32_t, uint64_t>& Free() const { return free_; }
  const std::map<uint32_t, uint64_t>& Claimed() const { return claimed_; }

 private:
  using FreeMap = std::map<uint32_t, uint64_t>;
  void InsertFree(uint32_t start, uint64_t size);
  void EraseFree(FreeMap::iterator it);
  bool Fits(uint64_t s, uint64_t n, uint64_t size, uint64_t align, uint64_t lowest, uint64_t highest,
            uint64_t& at) const;

  FreeMap free_;
  std::array<std::set<uint32_t>, 33> byClass_;  // starts of free ranges by floor(log2(size))
  std::map<uint32_t, uint64_t> claimed_;
  uint64_t claimedBytes_ = 0;
};

// Smallest power of two >= value (1 for 0).
uint64_t RoundUpToPowerOfTwo(uint64_t value);

}  // namespace kernel
