/*
 * Hands out, takes back and merges address ranges, keeping free and claimed ranges in separate
 * ordered maps. Each free range is recorded twice, by start in free_ and by size class in
 * byClass_, and InsertFree and EraseFree change both together. A claim is carved out of the free
 * range that holds it by RemoveFree; Release gives it back through AddFree. claimedBytes_ follows
 * the sum of the sizes in claimed_.
 */
#include "kernel/RangeAllocator.h"

#include <algorithm>
#include <iterator>

namespace kernel {

uint64_t RoundUpToPowerOfTwo(uint64_t value) {
  uint64_t p = 1;
  while (p < value) p <<= 1;
  return p;
}

namespace {
// floor(log2(n)): 4096 and 6000 both give 12, and a full 4 GB gives 32, the last of the 33
// classes. Zero is handled apart because __builtin_clzll(0) is undefined.
unsigned SizeClass(uint64_t n) { return n ? 63u - unsigned(__builtin_clzll(n)) : 0u; }
}  // namespace

void RangeAllocator::InsertFree(uint32_t start, uint64_t size) {
  // start must not be a free start already: overwriting its size would leave the old class entry
  // behind.
  free_[start] = size;
  byClass_[SizeClass(size)].insert(start);
}

void RangeAllocator::EraseFree(FreeMap::iterator it) {
  // The class entry goes first, since its key and class are read through the iterator that the
  // next line invalidates.
  byClass_[SizeClass(it->second)].erase(it->first);
  free_.erase(it);
}

void RangeAllocator::RemoveFree(uint64_t start, uint64_t size) {
  // Free ranges never overlap, so the only range that can hold the block is
  // the one with the greatest start <= start.
  if (start >= (uint64_t(1) << 32)) return;
  auto it = free_.upper_bound(uint32_t(start));
  if (it == free_.begin()) return;
  --it;
  uint64_t s = it->first, n = it->second;
  if (s + n < start + size) return;
  EraseFree(it);
  // What lies before and after the block goes back as up to two ranges. Taking 0x1000 bytes at
  // 0x2000 from 0x1000..0x5000 leaves 0x1000 bytes at 0x1000 and 0x2000 bytes at 0x3000.
  if (s < start) InsertFree(uint32_t(s), start - s);
  if (start + size < s + n) InsertFree(uint32_t(start + size), s + n - (start + size));
}

void RangeAllocator::ClaimAt(uint64_t start, uint64_t size) {
  RemoveFree(start, size);
  auto [it, inserted] = claimed_.try_emplace(uint32_t(start), size);
  if (!inserted) {
    // A second claim at the same start replaces the first, so the old size must leave the total
    // before the new one enters.
    claimedBytes_ -= it->second;
    it->second = size;
  }
  claimedBytes_ += size;
}

bool RangeAllocator::Fits(uint64_t s, uint64_t n, uint64_t size, uint64_t align, uint64_t lowest, uint64_t highest,
                          uint64_t& at) const {
  // Rounds the first usable address up: 0x1800 at alignment 0x1000 becomes 0x2000. highest is
  // inclusive, so it is compared with the last byte, and at is written only on success.
  uint64_t c = (std::max<uint64_t>(s, lowest) + align - 1) & ~(align - 1);
  if (c + size <= s + n && c + size - 1 <= highest) {
    at = c;
    return true;
  }
  return false;
}

uint32_t RangeAllocator::FindAndClaim(uint64_t size, uint64_t alignment, uint64_t lowest, uint64_t highest,
                                      bool topDown) {
  uint64_t align = RoundUpToPowerOfTwo(alignment == 0 ? 1 : alignment);
  if (size == 0) return 0;
  uint64_t found = 0;
  bool ok = false;
  if (!topDown) {
    // The lowest fitting range overall. Only the one range that contains
    // `lowest` can start below it; every other candidate starts at or above it
    // and holds at least `size` bytes, so lies in a class >= size's class.
    uint64_t best = UINT64_MAX, at = 0;
    auto holder = free_.upper_bound(uint32_t(std::min<uint64_t>(lowest, UINT32_MAX)));
    if (holder != free_.begin() && Fits(std::prev(holder)->first, std::prev(holder)->second, size, align, lowest,
                                        highest, at)) {
      best = std::prev(holder)->first;
      found = at;
    }
    // Every class from the request's own upwards is visited, because a larger range may start
    // lower. Starts ascend within a class, so its first fit is its best, and best cuts the later
    // scans short. Fits still checks the size: a 4096-byte range shares class 12 with a 6000-byte
    // request.
    for (unsigned c = SizeClass(size); c < byClass_.size(); ++c) {
      const auto& starts = byClass_[c];
      for (auto it = starts.lower_bound(uint32_t(std::min<uint64_t>(lowest, UINT32_MAX)));
           it != starts.end() && *it < best && *it <= highest; ++it) {
        if (Fits(*it, free_.at(*it), size, align, lowest, highest, at)) {
          best = *it;
          found = at;
          break;
        }
      }
    }
    ok = best != UINT64_MAX;
  } else {
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      uint64_t s = it->first, n = it->second;
      uint64_t e = std::min(highest + 1, s + n);
      // Without this check e - size would wrap below zero.
      if (e < size) continue;
      // Rounds down from the highest possible start: with e = 0x20000, size 0x1800 and alignment
      // 0x1000, 0x1E800 becomes 0x1E000.
      uint64_t c = (e - size) & ~(align - 1);
      if (c >= s && c >= lowest) {
        found = c;
        ok = true;
        break;
      }
    }
  }
  // Address 0 doubles as the failure value, so a fit there is reported as none and nothing is
  // claimed.
  if (!ok || found == 0) return 0;
  ClaimAt(found, size);
  return uint32_t(found);
}

void RangeAllocator::AddFree(uint64_t start, uint64_t size) {
  if (size == 0 || free_.count(uint32_t(start))) return;
  uint64_t s = start, n = size;
  auto next = free_.lower_bound(uint32_t(start));
  if (next != free_.end() && start + size == next->first) {
    n += next->second;
    EraseFree(next);
  }
  // Looked up again because erasing next invalidated its iterator. Adding 0x1000 bytes at 0x2000
  // between free blocks of that size at 0x1000 and 0x3000 ends as one range of 0x3000 bytes at
  // 0x1000.
  auto after = free_.lower_bound(uint32_t(start));
  if (after != free_.begin()) {
    auto prev = std::prev(after);
    if (uint64_t(prev->first) + prev->second == start) {
      s = prev->first;
      n += prev->second;
      EraseFree(prev);
    }
  }
  InsertFree(uint32_t(s), n);
}

bool RangeAllocator::Release(uint32_t start) {
  auto it = claimed_.find(start);
  if (it == claimed_.end()) return false;
  uint64_t size = it->second;
  claimedBytes_ -= size;
  claimed_.erase(it);
  AddFree(start, size);
  return true;
}

uint32_t RangeAllocator::ClaimedSize(uint32_t start) const {
  // Only an exact start is found; an address inside a claim gives 0.
  auto it = claimed_.find(start);
  return it == claimed_.end() ? 0 : uint32_t(it->second);
}

bool RangeAllocator::Unclaim(uint32_t start) {
  auto it = claimed_.find(start);
  if (it == claimed_.end()) return false;
  claimedBytes_ -= it->second;
  // The range is now in neither map, so FindAndClaim cannot hand it out until AddFree returns it.
  claimed_.erase(it);
  return true;
}

void RangeAllocator::Reset(uint64_t start, uint64_t size) {
  free_.clear();
  for (auto& starts : byClass_) starts.clear();
  claimed_.clear();
  claimedBytes_ = 0;
  if (size) InsertFree(uint32_t(start), size);
}

}  // namespace kernel
