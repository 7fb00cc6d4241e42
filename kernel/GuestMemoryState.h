#pragma once
// Private to the guest-memory module: the records behind GuestMemoryMutex.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kernel/RangeAllocator.h"

namespace kernel {

struct VirtualRegion {
  uint32_t size = 0;
  uint32_t protect = 0;
  std::vector<uint8_t> pages;  // 1 = committed, one per 4 KB
};

struct GuestMemoryState {
  std::mutex mutex;  // GuestMemoryMutex
  RangeAllocator contiguous;
  RangeAllocator pool;
  RangeAllocator stacks;
  RangeAllocator user;
  std::map<uint32_t, uint32_t> stackTops;        // top -> reservation base
  std::map<uint32_t, VirtualRegion> regions;     // VirtualRegionTable
  bool mapsReady = false;
};

GuestMemoryState& MemoryState();

// With the mutex held.
void InitAddressSpaceMaps(GuestMemoryState& state);
bool CommitLocked(uint32_t address, uint64_t length);
void DecommitLocked(uint32_t address, uint64_t length);
void ForgetAllocationsLocked(GuestMemoryState& state);

}  // namespace kernel
