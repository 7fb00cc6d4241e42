#pragma once
// The 4 GB guest address space and its allocators.
//
// Guest addresses are u32 offsets from GuestMemoryBase. The whole 4 GB is one
// host reservation; the 64 MB of RAM is a shared object seen at 0x80000000 and
// again at 0xF0000000; other pages are committed on demand and read as zero
// when (re)committed. ReserveGuestSpace is idempotent: a process reserves once
// and every later call (tests included) shares that space.
//
// Host code never turns a guest value into a pointer by arithmetic. It goes
// through the bounded helpers below, which refuse any range that does not lie
// wholly inside the 4 GB space on committed pages (no 32-bit wrap, no host byte
// outside the space), and which view the second RAM window through the first so
// that host code never aliases one byte under two addresses:
//   uint32_t n;  if (!kernel::TryRead(p, n)) return 0xC0000005;
//   kernel::WriteU32(p + 4, value);            // false when p+4 is bad
//   uint8_t* bytes = kernel::GuestSpan(buf, len);  // null when bad
//
// Allocators return guest addresses, 0 on failure. All of them, commits and
// decommits take GuestMemoryMutex; IsGuestPageCommitted and the conversions
// take no lock. Callable from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Host address of guest address 0; null until the space is reserved.
extern uint8_t* GuestMemoryBase;

namespace kernel {

constexpr uint64_t kGuestSpaceSize = 1ull << 32;
constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kRamBase = 0x80000000;
constexpr uint32_t kRamMirrorBase = 0xF0000000;
constexpr uint32_t kRamSize = 0x4000000;

// Reserves the space and maps RAM twice; true when the space exists (also on
// every call after the first success). Also publishes GuestMemoryBase.
bool ReserveGuestSpace();
uint8_t* GetGuestSpaceBase();

// Commit [address, address+length) rounded to pages. True at once for length 0
// or inside a RAM window; false (and an error line) for ranges past 4 GB or
// when the host refuses.
bool CommitGuestPages(uint32_t address, uint32_t length);
void DecommitGuestPages(uint32_t address, uint32_t length);
bool IsGuestPageCommitted(uint32_t address);
// Every page of [address, address+size) is committed and the end is <= 2^32.
bool IsGuestRangeCommitted(uint32_t address, uint64_t size);

// ---- Bounded access ----------------------------------------------------
// Host pointer for [address, address+size), or null when any byte is outside
// the space or on an uncommitted page. A size of 0 gives a non-null pointer
// when the space exists and address is in range.
uint8_t* GuestSpan(uint32_t address, uint64_t size);
// The copying helpers check the range and copy with no decommit in between,
// so they are safe against another thread freeing the range: a range that is
// gone is refused (false), never touched. They take no lock but the unmap
// gate, shared; a thread that holds it already (its own GuestReadPin, or a
// crash report running inside one of its copies) goes through without
// waiting. A free waits only for the holds in progress: once it asks, new
// holds on other threads wait for it.
bool ReadGuest(uint32_t address, void* out, uint64_t size);
bool WriteGuest(uint32_t address, const void* in, uint64_t size);
bool FillGuest(uint32_t address, uint8_t value, uint64_t size);
// Overlap-safe copy inside guest memory.
bool MoveGuest(uint32_t destination, uint32_t source, uint64_t size);

namespace detail {
extern std::atomic<uint64_t> g_unmapGeneration;
}  // namespace detail

// Rises before any guest page stops being accessible (decommit, kernel stack
// release, test reset). A span that GuestSpan gave while the generation was g
// stays usable while it is still g, so a hot path may keep it instead of
// looking the pages up on every call.
inline uint64_t GuestUnmapGeneration() { return detail::g_unmapGeneration.load(std::memory_order_acquire); }

// Held by code on another thread than the title's that keeps host pointers
// into guest memory across a stretch of work (the mixer reads the title's
// samples in place on the audio thread): while any pin is held no guest page
// stops being accessible, so a free, decommit or stack release waits for the
// pin to be let go instead of pulling pages from under the reader. Pins are
// for short stretches: while a free waits for one, copies and pins on other
// threads wait for the free, so a thread holding a pin never waits for
// another thread that may touch guest memory, and never allocates or frees
// guest memory itself. Spans taken under a pin are looked up again after
// Release.
class GuestReadPin {
 public:
  GuestReadPin() { Acquire(); }
  ~GuestReadPin() { Release(); }
  GuestReadPin(const GuestReadPin&) = delete;
  GuestReadPin& operator=(const GuestReadPin&) = delete;
  void Acquire();
  void Release();

 private:
  bool held_ = false;
};

template <typename T>
bool TryRead(uint32_t address, T& out) {
  static_assert(std::is_trivially_copyable_v<T>);
  return ReadGuest(address, &out, sizeof(T));
}
template <typename T>
bool Write(uint32_t address, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return WriteGuest(address, &value, sizeof(T));
}
// Typed reads give 0 for a bad address; use TryRead where that matters.
inline uint8_t ReadU8(uint32_t a) { uint8_t v = 0; TryRead(a, v); return v; }
inline uint16_t ReadU16(uint32_t a) { uint16_t v = 0; TryRead(a, v); return v; }
inline uint32_t ReadU32(uint32_t a) { uint32_t v = 0; TryRead(a, v); return v; }
inline uint64_t ReadU64(uint32_t a) { uint64_t v = 0; TryRead(a, v); return v; }
inline double ReadF64(uint32_t a) { double v = 0; TryRead(a, v); return v; }
inline bool WriteU8(uint32_t a, uint8_t v) { return Write(a, v); }
inline bool WriteU16(uint32_t a, uint16_t v) { return Write(a, v); }
inline bool WriteU32(uint32_t a, uint32_t v) { return Write(a, v); }
inline bool WriteU64(uint32_t a, uint64_t v) { return Write(a, v); }

// ---- Allocators ------------------------------------------------------------
// Contiguous RAM in the 0x80000000 window: 4 KB granularity (size 0 gives one
// page), physical bounds [lowest, highest], alignment raised to 4 KB and to a
// power of two; zero-filled. Logs an error line on failure.
uint32_t AllocateContiguousMemory(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment);
void FreeContiguousMemory(uint32_t address);
// System pool at 0xB0000000: 16-byte granularity, zero-filled; pages stay
// committed after free.
uint32_t AllocateSystemMemory(uint32_t size, uint32_t alignment);
void FreeSystemMemory(uint32_t address);
// Kernel stacks at 0xD0000000: 64 KB granularity with an uncommitted 64 KB
// guard below; returns the stack top.
uint32_t CreateKernelStack(uint32_t size);
void DeleteKernelStack(uint32_t top);
// Claimed size of a contiguous or pool block start, or the bytes to the end of
// a user region; 0 otherwise.
uint32_t QueryAllocationSize(uint32_t address);

inline uint32_t VirtualToPhysical(uint32_t a) {
  bool ram = (a - kRamBase) < kRamSize || (a - kRamMirrorBase) < kRamSize;
  return ram ? (a & (kRamSize - 1)) : a;
}
inline uint32_t PhysicalToVirtual(uint32_t a) { return a < kRamSize ? (a | kRamBase) : a; }

struct MemoryStats {
  uint32_t totalPages = 0;
  uint32_t availablePages = 0;
  uint32_t virtualPages = 0;
  uint32_t contiguousPages = 0;
  uint32_t poolPages = 0;
};
void QueryMemoryStatistics(MemoryStats& out);

// Test seam: true from the moment a decommit asks for the unmap gate until it
// lets go of it.
bool IsGuestUnmapUnderwayForTests();

// Test seam: decommits every page, zeroes RAM and forgets every allocation, as
// if the process had just reserved the space. Not while guest threads run.
void ResetGuestMemoryForTests();

}  // namespace kernel
