// Contiguous RAM, system pool and kernel stacks, and the statistics over them.
#include <algorithm>

#include "app/services/Log.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestMemoryState.h"
#include "kernel/VirtualMemory.h"

namespace kernel {
namespace {

// Range ends are exclusive. Contiguous blocks start at 80100000, which keeps them above the start
// of the kernel data blocks, carved upward from 80001000.
constexpr uint32_t kContiguousLow = 0x80100000, kContiguousEnd = 0x84000000;
constexpr uint32_t kPoolLow = 0xB0000000, kPoolEnd = 0xC0000000;
constexpr uint32_t kStackLow = 0xD0000000, kStackEnd = 0xE0000000;
constexpr uint64_t kStackUnit = 0x10000;

// Works in 64 bits so that sizes near 4 GB do not wrap: FFFFF001 with unit 1000 (hex) gives
// 100000000.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

uint8_t* HostSpan(uint32_t address) { return GetGuestSpaceBase() + address; }

}  // namespace

// Callers here hold the state mutex. The flag matters because a second Reset would wipe the claims
// already made.
void InitAddressSpaceMaps(GuestMemoryState& state) {
  if (state.mapsReady) return;
  state.contiguous.Reset(kContiguousLow, kContiguousEnd - kContiguousLow);
  state.pool.Reset(kPoolLow, uint64_t(kPoolEnd) - kPoolLow);
  state.stacks.Reset(kStackLow, uint64_t(kStackEnd) - kStackLow);
  state.user.Reset(kUserLow, kUserHigh - kUserLow);
  state.mapsReady = true;
}

// Drops the bookkeeping only and touches no page, so the caller decommits first. Clearing
// mapsReady makes the next allocation set the maps up again.
void ForgetAllocationsLocked(GuestMemoryState& state) {
  state.contiguous.Reset(0, 0);
  state.pool.Reset(0, 0);
  state.stacks.Reset(0, 0);
  state.user.Reset(0, 0);
  state.stackTops.clear();
  state.regions.clear();
  state.mapsReady = false;
}

uint32_t AllocateContiguousMemory(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  if (!GetGuestSpaceBase()) return 0;
  InitAddressSpaceMaps(state);
  uint64_t len = size == 0 ? kPageSize : RoundUp(size, kPageSize);
  uint64_t align = alignment <= kPageSize ? kPageSize : RoundUpToPowerOfTwo(alignment);
  // The mask and the or accept lowest either as an offset into RAM or as an address in the RAM
  // window.
  uint64_t low = (lowest & (kRamSize - 1)) | kRamBase;
  // The upper bound is clamped, not masked, so FFFFFFFF ends at the last byte of RAM.
  uint64_t high = std::min<uint32_t>(highest, kRamSize - 1) | kRamBase;
  uint32_t c = len <= kRamSize ? state.contiguous.FindAndClaim(len, align, low, high, false) : 0;
  if (c == 0) {
    app::LogPrint(3, "memory: contiguous allocation of %X bytes failed (%X..%X align %X), %llu KB in use",
                  uint32_t(len), lowest, highest, uint32_t(align),
                  (unsigned long long)(state.contiguous.ClaimedBytes() / 1024));
    return 0;
  }
  // No commit is needed here, since the RAM window is mapped when the guest space is reserved. The
  // block may still hold an earlier owner's bytes, hence the clearing.
  std::memset(HostSpan(c), 0, len);
  return c;
}

void FreeContiguousMemory(uint32_t address) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  state.contiguous.Release(address);  // the RAM window never decommits
}

// Claims, commits and then clears, in that order, because pool pages, unlike the RAM window,
// cannot be touched before they are committed. A size of zero still claims 16 bytes.
uint32_t AllocateSystemMemory(uint32_t size, uint32_t alignment) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  if (!GetGuestSpaceBase()) return 0;
  InitAddressSpaceMaps(state);
  uint64_t len = size == 0 ? 16 : RoundUp(size, 16);
  uint64_t align = alignment <= 16 ? 16 : RoundUpToPowerOfTwo(alignment);
  if (len > kPoolEnd - kPoolLow) return 0;
  uint32_t c = state.pool.FindAndClaim(len, align, kPoolLow, kPoolEnd - 1, false);
  if (c == 0) return 0;
  if (!CommitLocked(c, len)) {
    state.pool.Release(c);  // never hand out memory that cannot be touched
    return 0;
  }
  // Freed blocks leave their pages committed with the old contents, so a reused block has to be
  // cleared.
  std::memset(HostSpan(c), 0, len);
  return c;
}

void FreeSystemMemory(uint32_t address) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  state.pool.Release(address);  // pages stay committed for the next block
}

// Lays out one 64 KB unit that is not committed, then the body, and returns the address just past
// the body. A stack that overflows thus runs into the gap and not into its neighbour. In hex, size
// 12000 gives a body of 20000 and a claim of 30000; claimed at D0000000, its top is D0030000.
uint32_t CreateKernelStack(uint32_t size) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  if (!GetGuestSpaceBase()) return 0;
  InitAddressSpaceMaps(state);
  uint64_t body = RoundUp(size, kStackUnit);
  uint64_t total = body + kStackUnit;
  if (total > uint64_t(kStackEnd) - kStackLow) return 0;
  uint32_t c = state.stacks.FindAndClaim(total, kStackUnit, kStackLow, kStackEnd - 1, false);
  if (c == 0) return 0;
  if (!CommitLocked(c + uint32_t(kStackUnit), body)) {
    state.stacks.Release(c);
    return 0;
  }
  uint32_t top = uint32_t(c + kStackUnit + body);
  // Callers know a stack only by its top, so this entry leads DeleteKernelStack back to the
  // claim's base.
  state.stackTops[top] = c;
  return top;
}

void DeleteKernelStack(uint32_t top) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  auto it = state.stackTops.find(top);
  if (it == state.stackTops.end()) return;
  uint32_t base = it->second;
  // The size is read while the claim still exists, as Release gives it up and the decommit needs
  // it.
  uint32_t size = state.stacks.ClaimedSize(base);
  if (size && state.stacks.Release(base)) DecommitLocked(base, size);
  state.stackTops.erase(it);
}

// Contiguous and pool blocks report their claimed size, while an address in a virtual region
// reports the bytes left to the region's end. Stepping back from upper_bound finds the last region
// starting at or below the address: in hex, 400 bytes into a region of 1000 gives C00.
uint32_t QueryAllocationSize(uint32_t address) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  if (uint32_t n = state.contiguous.ClaimedSize(address)) return n;
  if (uint32_t n = state.pool.ClaimedSize(address)) return n;
  auto it = state.regions.upper_bound(address);
  if (it == state.regions.begin()) return 0;
  --it;
  uint64_t end = uint64_t(it->first) + it->second.size;
  return address < end ? uint32_t(end - address) : 0;
}

void QueryMemoryStatistics(MemoryStats& out) {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  out.totalPages = 16384;
  uint32_t virtualPages = 0;
  for (auto& [base, region] : state.regions) {
    for (uint8_t f : region.pages) virtualPages += f;
  }
  out.virtualPages = virtualPages;
  out.contiguousPages = uint32_t(state.contiguous.ClaimedBytes() >> 12);
  // Pool claims come in 16-byte units, so the total rounds down to whole pages: 6000 bytes count
  // as one.
  out.poolPages = uint32_t(state.pool.ClaimedBytes() >> 12);
  uint64_t used = uint64_t(out.virtualPages) + out.contiguousPages + out.poolPages;
  // Virtual regions lie outside the RAM window and can add up to more than 16384 pages, so the
  // difference stops at zero.
  out.availablePages = used < 16384 ? uint32_t(16384 - used) : 0;
}

}  // namespace kernel
