/*
 * Reserves, commits, frees and queries ranges of the guest's user address space. Addresses not in
 * use sit in the free map of state.user; a reserved range leaves it and becomes a region with one
 * byte per page telling whether that page is committed. Releasing a region moves its range back.
 * Each entry point holds state.mutex throughout, which the helpers and the Locked calls rely on.
 */
#include "kernel/VirtualMemory.h"

#include <algorithm>

#include "kernel/GuestMemory.h"
#include "kernel/GuestMemoryState.h"

namespace kernel {
namespace {

constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusConflictingAddresses = 0xC0000018;
constexpr uint32_t kStatusInvalidPageProtection = 0xC0000045;
constexpr uint32_t kStatusFreeVmNotAtBase = 0xC000009F;
// Reservations start and end on 64 KB boundaries, while commits work in pages.
constexpr uint64_t kUnit = 0x10000;

using RegionMap = std::map<uint32_t, VirtualRegion>;

// The region with the greatest base <= address, or end().
RegionMap::iterator RegionAtOrBelow(RegionMap& regions, uint32_t address) {
  // upper_bound finds the first region past the address, so the one before it is the only
  // candidate.
  auto it = regions.upper_bound(address);
  if (it == regions.begin()) return regions.end();
  return std::prev(it);
}

RegionMap::iterator RegionHolding(RegionMap& regions, uint32_t address) {
  auto it = RegionAtOrBelow(regions, address);
  // The end is computed in 64 bits, so a region reaching the top of the address space does not
  // wrap to 0.
  if (it != regions.end() && uint64_t(address) >= uint64_t(it->first) + it->second.size) return regions.end();
  return it;
}

// A page byte is 0 for reserved and 1 for committed. CommittedVirtualPages adds these bytes up, so
// no other value may be stored.
void SetPageFlags(VirtualRegion& region, uint32_t regionBase, uint64_t start, uint64_t end, uint8_t value) {
  for (uint64_t a = start; a < end; a += kPageSize) {
    uint64_t index = (a - regionBase) >> 12;
    if (index < region.pages.size()) region.pages[index] = value;
  }
}

}  // namespace

// base and size are in-out: they receive the rounded range on success and keep the caller's values
// on failure.
uint32_t AllocateVirtualMemory(uint32_t& base, uint32_t& size, uint32_t type, uint32_t protect) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  InitAddressSpaceMaps(state);
  if (size == 0) return kStatusInvalidParameter;
  uint32_t newBase = base, newSize = size;
  // A commit without an address reserves its own range first. A commit with an address and no
  // reserve flag needs a region that already holds it.
  bool reserve = (base == 0 && (type & (kMemCommit | kMemReserve))) || (base != 0 && (type & kMemReserve));
  if (reserve) {
    uint64_t start, length;
    if (base != 0) {
      // The start rounds down and the end rounds up: base 0x12345 with size 0x100 reserves 0x10000
      // to 0x20000.
      start = base & 0xFFFF0000u;
      uint64_t end = (uint64_t(base) + size + 0xFFFF) & ~uint64_t(0xFFFF);
      if (end > kUserHigh) return kStatusConflictingAddresses;
      length = end - start;
      auto& free = state.user.Free();
      // The free range starting at or below start must cover the whole request; anything less
      // means part of it is taken.
      auto it = free.upper_bound(uint32_t(start));
      if (it == free.begin()) return kStatusConflictingAddresses;
      --it;
      if (uint64_t(it->first) + it->second < start + length) return kStatusConflictingAddresses;
      state.user.RemoveFree(start, length);
    } else {
      length = (uint64_t(size) + kUnit - 1) & ~(kUnit - 1);
      if (length > kUserHigh - kUserLow) return kStatusNoMemory;
      start = state.user.FindAndClaim(length, kUnit, kUserLow, kUserHigh - 1, (type & kMemTopDown) != 0);
      if (start == 0) return kStatusNoMemory;
      state.user.Unclaim(uint32_t(start));  // the region table records it
    }
    VirtualRegion region;
    region.size = uint32_t(length);
    region.protect = protect;
    region.pages.assign(length >> 12, 0);
    state.regions[uint32_t(start)] = std::move(region);
    newBase = uint32_t(start);
    // A commit in the same call now covers the whole rounded reservation: size 0x1000 with no
    // address commits and reports 0x10000 bytes.
    newSize = uint32_t(length);
  }
  if (type & kMemCommit) {
    auto it = RegionHolding(state.regions, newBase);
    if (it == state.regions.end()) return kStatusInvalidPageProtection;
    uint64_t regionEnd = uint64_t(it->first) + it->second.size;
    uint64_t start = newBase & ~uint64_t(kPageSize - 1);
    // Every page touched is committed: base 0x20800 with size 0x1000 gives 0x20000 to 0x22000, two
    // pages.
    uint64_t end = (uint64_t(newBase) + newSize + kPageSize - 1) & ~uint64_t(kPageSize - 1);
    // A commit may not run past its region, even when the next region follows directly.
    if (end > regionEnd) return kStatusConflictingAddresses;
    if (!CommitLocked(uint32_t(start), end - start)) return kStatusNoMemory;
    // Marked only once the commit succeeded, so the page bytes never claim memory that was not
    // provided.
    SetPageFlags(it->second, it->first, start, end, 1);
    newBase = uint32_t(start);
    newSize = uint32_t(end - start);
  }
  base = newBase;
  size = newSize;
  return 0;
}

uint32_t FreeVirtualMemory(uint32_t& base, uint32_t& size, uint32_t freeType) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  auto it = RegionHolding(state.regions, base);
  if (it == state.regions.end()) return kStatusFreeVmNotAtBase;
  uint32_t regionBase = it->first;
  uint64_t regionEnd = uint64_t(regionBase) + it->second.size;
  // A release drops the whole region, whatever address inside it and size were passed, and reports
  // the region's real base and size.
  if (freeType & kMemRelease) {
    uint32_t regionSize = it->second.size;
    DecommitLocked(regionBase, regionSize);
    // The iterator is dead after this, which is why base and size were copied beforehand.
    state.regions.erase(it);
    state.user.AddFree(regionBase, regionSize);
    base = regionBase;
    size = regionSize;
    return 0;
  }
  uint64_t start = base & ~uint64_t(kPageSize - 1);
  // Size 0 decommits from the given page to the end of the region. The region itself stays
  // reserved.
  uint64_t end = size ? (uint64_t(base) + size + kPageSize - 1) & ~uint64_t(kPageSize - 1) : regionEnd;
  end = std::min(end, regionEnd);  // never touch a neighbouring region's pages
  DecommitLocked(uint32_t(start), end - start);
  SetPageFlags(it->second, regionBase, start, end, 0);
  base = uint32_t(start);
  size = uint32_t(end - start);
  return 0;
}

bool QueryVirtualMemory(uint32_t address, MemoryBasicInformation& out) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  auto it = RegionHolding(state.regions, address);
  if (it != state.regions.end()) {
    const VirtualRegion& r = it->second;
    size_t p = (address - it->first) >> 12;
    // Counts the pages from this one on that share its state, so the reported size ends where
    // committed turns to reserved or back.
    size_t run = p;
    while (run < r.pages.size() && r.pages[run] == r.pages[p]) ++run;
    bool committed = r.pages[p] != 0;
    // In order: page base, allocation base, allocation protection, size of the run, state (0x1000
    // committed, 0x2000 reserved), current protection (0 unless committed), and type 0x20000,
    // private memory.
    out = {it->first + ((address - it->first) & ~(kPageSize - 1)),
           it->first,
           r.protect,
           uint32_t((run - p) << 12),
           committed ? 0x1000u : 0x2000u,
           committed ? r.protect : 0u,
           0x20000u};
    return true;
  }
  if (address >= kUserHigh) return false;
  uint32_t pageBase = address & ~(kPageSize - 1);
  auto next = state.regions.upper_bound(address);
  // A free area reaches up to the next region, or to the end of user space when none follows.
  uint64_t limit = next == state.regions.end() ? kUserHigh : next->first;
  uint32_t regionSize = limit > pageBase ? uint32_t(limit - pageBase) : kPageSize;
  out = {pageBase, 0, 0, regionSize, 0x10000u, 1u, 0u};
  return true;
}

bool ReserveImageRegion(uint32_t base, uint32_t size) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  InitAddressSpaceMaps(state);
  uint64_t start = base & ~uint64_t(0xFFFF);
  uint64_t end = (uint64_t(base) + size + 0xFFFF) & ~uint64_t(0xFFFF);
  // Besides the range limits, this turns away an empty range, such as size 0 at an aligned base.
  if (start < kUserLow || end > kUserHigh || end <= start) return false;
  state.user.RemoveFree(start, end - start);
  VirtualRegion region;
  region.size = uint32_t(end - start);
  region.protect = 4;
  // Image pages count as committed from the start, unlike those of an ordinary reservation.
  region.pages.assign((end - start) >> 12, 1);
  state.regions[uint32_t(start)] = std::move(region);
  return CommitLocked(uint32_t(start), end - start);
}

uint32_t CommittedVirtualPages() {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  uint32_t n = 0;
  for (auto& [b, r] : state.regions) {
    // Each byte is 0 or 1, so the sum is the number of committed pages.
    for (uint8_t f : r.pages) n += f;
  }
  return n;
}

}  // namespace kernel
