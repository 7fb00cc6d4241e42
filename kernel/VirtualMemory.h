#pragma once
// The title's user virtual memory (0x00010000-0x7FFE0000): regions reserved in
// 64 KB units, committed per 4 KB page, and the XBE image region. Statuses are
// NTSTATUS values; every operation takes GuestMemoryMutex.
#include <cstdint>

namespace kernel {

constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemDecommit = 0x4000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kMemTopDown = 0x100000;
constexpr uint32_t kUserLow = 0x00010000;
constexpr uint32_t kUserHigh = 0x7FFE0000;

// MEMORY_BASIC_INFORMATION as the title sees it: seven u32.
struct MemoryBasicInformation {
  uint32_t baseAddress;
  uint32_t allocationBase;
  uint32_t allocationProtect;
  uint32_t regionSize;
  uint32_t state;
  uint32_t protect;
  uint32_t type;
};
static_assert(sizeof(MemoryBasicInformation) == 28);

// Reserves and/or commits. On success base and size are updated to the rounded
// range. Returns 0, 0xC000000D (size 0), 0xC0000017 (no room or commit
// refused), 0xC0000018 (conflicting or overrunning range) or 0xC0000045
// (commit outside every region).
uint32_t AllocateVirtualMemory(uint32_t& base, uint32_t& size, uint32_t type, uint32_t protect);

// Releases a whole region (kMemRelease, from any address inside it) or
// decommits pages of it, clamped to the region. 0 or 0xC000009F.
uint32_t FreeVirtualMemory(uint32_t& base, uint32_t& size, uint32_t freeType);

// False (out untouched) only for an address at or above 0x7FFE0000 outside
// every region.
bool QueryVirtualMemory(uint32_t address, MemoryBasicInformation& out);

// Claims, records and commits the XBE image's range. False when the range is
// outside the user region or cannot be committed.
bool ReserveImageRegion(uint32_t base, uint32_t size);

// Committed pages over all user regions.
uint32_t CommittedVirtualPages();

}  // namespace kernel
