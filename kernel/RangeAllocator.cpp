#include "kernel/RangeAllocator.h"

#include <algorithm>
#include <iterator>

namespace kernel {

uint64_t RoundUpToPowerOfTwo(uint64_t value) {
  uint64_t p = 1;
  while (p < value) p <<= 1;
  return p;
}

void RangeAllocator::RemoveFree(uint64_t start, uint64_t size) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    uint64_t s = it->first, n = it->second;
    if (s > start) break;
    if (s + n < start + size) continue;
    free_.erase(it);
    if (s < start) free_[uint32_t(s)] = start - s;
    if (start + size < s + n) free_[uint32_t(start + size)] = s + n - (start + size);
    return;
  }
}

void RangeAllocator::ClaimAt(uint64_t start, uint64_t size) {
  RemoveFree(start, size);
  auto [it, inserted] = claimed_.try_emplace(uint32_t(start), size);
  if (!inserted) {
    claimedBytes_ -= it->second;
    it->second = size;
  }
  claimedBytes_ += size;
}

uint32_t RangeAllocator::FindAndClaim(uint64_t size, uint64_t alignment, uint64_t lowest, uint64_t highest,
                                      bool topDown) {
  uint64_t align = RoundUpToPowerOfTwo(alignment == 0 ? 1 : alignment);
  if (size == 0) return 0;
  uint64_t found = 0;
  bool ok = false;
  if (!topDown) {
    for (auto& [s, n] : free_) {
      uint64_t c = (std::max<uint64_t>(s, lowest) + align - 1) & ~(align - 1);
      if (c + size <= s + n && c + size - 1 <= highest) {
        found = c;
        ok = true;
        break;
      }
    }
  } else {
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      uint64_t s = it->first, n = it->second;
      uint64_t e = std::min(highest + 1, s + n);
      if (e < size) continue;
      uint64_t c = (e - size) & ~(align - 1);
      if (c >= s && c >= lowest) {
        found = c;
        ok = true;
        break;
      }
    }
  }
  if (!ok || found == 0) return 0;
  ClaimAt(found, size);
  return uint32_t(found);
}

void RangeAllocator::AddFree(uint64_t start, uint64_t size) {
  if (size == 0) return;
  auto [it, inserted] = free_.try_emplace(uint32_t(start), size);
  if (!inserted) return;
  auto next = std::next(it);
  if (next != free_.end() && start + size == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    if (uint64_t(prev->first) + prev->second == start) {
      prev->second += it->second;
      free_.erase(it);
    }
  }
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
  auto it = claimed_.find(start);
  return it == claimed_.end() ? 0 : uint32_t(it->second);
}

bool RangeAllocator::Unclaim(uint32_t start) {
  auto it = claimed_.find(start);
  if (it == claimed_.end()) return false;
  claimedBytes_ -= it->second;
  claimed_.erase(it);
  return true;
}

void RangeAllocator::Reset(uint64_t start, uint64_t size) {
  free_.clear();
  claimed_.clear();
  claimedBytes_ = 0;
  if (size) free_[uint32_t(start)] = size;
}

}  // namespace kernel
