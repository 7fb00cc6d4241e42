#include "kernel/GuestMemory.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/services/Log.h"
#include "kernel/GuestMemoryState.h"
#include "platform/GuestSpace.h"

uint8_t* GuestMemoryBase = nullptr;

namespace kernel {

namespace detail {
constinit std::atomic<uint64_t> g_unmapGeneration{0};
}  // namespace detail

namespace {

std::atomic<uint8_t*> g_spaceBase{nullptr};
int g_ramDescriptor = -1;
std::mutex g_reserveMutex;
// The unmap gate: held shared by the copying helpers and by GuestReadPin
// holders, exclusive while pages are decommitted. An unmapper gets in as soon
// as the shared holds in progress end: from the moment it asks, new shared
// holds wait for it, so threads copying back to back never keep a free (and
// every allocation queued behind its GuestMemoryMutex) out for ever.
class UnmapGate {
 public:
  void LockShared() {
    for (;;) {
      uint32_t seen = state_.fetch_add(1, std::memory_order_acquire);
      if (!(seen & kUnmapper)) return;
      // An unmapper asked first: step back and let it through.
      UnlockShared();
      seen = state_.load(std::memory_order_acquire);
      while (seen & kUnmapper) {
        state_.wait(seen, std::memory_order_acquire);
        seen = state_.load(std::memory_order_acquire);
      }
    }
  }
  void UnlockShared() {
    // Whoever leaves last while an unmapper waits lets it in.
    if (state_.fetch_sub(1, std::memory_order_release) == (kUnmapper | 1)) state_.notify_all();
  }
  void Lock() {
    unmappers_.lock();
    uint32_t seen = state_.fetch_or(kUnmapper, std::memory_order_acquire) | kUnmapper;
    while (seen != kUnmapper) {
      state_.wait(seen, std::memory_order_acquire);
      seen = state_.load(std::memory_order_acquire);
    }
  }
  void Unlock() {
    state_.fetch_and(~kUnmapper, std::memory_order_release);
    state_.notify_all();
    unmappers_.unlock();
  }
  bool UnmapperWaitingOrIn() const { return state_.load(std::memory_order_acquire) & kUnmapper; }

 private:
  static constexpr uint32_t kUnmapper = 1u << 31;
  std::atomic<uint32_t> state_{0};  // kUnmapper | number of shared holds
  std::mutex unmappers_;            // one unmapper at a time
};
UnmapGate g_unmapGate;

// How many holds of the gate the calling thread has (shared or exclusive). A
// thread that already holds it re-enters without waiting: a copy that faults
// runs the crash report on the same thread, and the report reads guest memory;
// waiting there behind an unmapper that waits for this very thread would hang
// the report. The same goes for a read under the thread's own pin.
thread_local uint32_t t_gateHolds = 0;

void HoldGateShared() {
  if (t_gateHolds == 0) g_unmapGate.LockShared();
  ++t_gateHolds;
}

void ReleaseGateShared() {
  if (--t_gateHolds == 0) g_unmapGate.UnlockShared();
}

struct SharedGateHold {
  SharedGateHold() { HoldGateShared(); }
  ~SharedGateHold() { ReleaseGateShared(); }
  SharedGateHold(const SharedGateHold&) = delete;
  SharedGateHold& operator=(const SharedGateHold&) = delete;
};

struct ExclusiveGateHold {
  ExclusiveGateHold() {
    g_unmapGate.Lock();
    ++t_gateHolds;
  }
  ~ExclusiveGateHold() {
    --t_gateHolds;
    g_unmapGate.Unlock();
  }
  ExclusiveGateHold(const ExclusiveGateHold&) = delete;
  ExclusiveGateHold& operator=(const ExclusiveGateHold&) = delete;
};
// GuestPageMap: one byte per 4 KB page, read without the mutex.
std::atomic<uint8_t> g_pageMap[1u << 20];

bool InRamWindow(uint32_t a) { return (a - kRamBase) < kRamSize || (a - kRamMirrorBase) < kRamSize; }

uint64_t PageDown(uint64_t a) { return a & ~uint64_t(kPageSize - 1); }
uint64_t PageUp(uint64_t a) { return (a + kPageSize - 1) & ~uint64_t(kPageSize - 1); }

// Calls fn(start, end) for the parts of [start, end) outside both RAM windows.
template <typename Fn>
bool ForEachNonRamPiece(uint64_t start, uint64_t end, Fn fn) {
  const uint64_t windows[2][2] = {{kRamBase, uint64_t(kRamBase) + kRamSize},
                                  {kRamMirrorBase, uint64_t(kRamMirrorBase) + kRamSize}};
  uint64_t cursor = start;
  for (auto& w : windows) {
    if (cursor >= end) break;
    if (w[1] <= cursor || w[0] >= end) continue;
    if (cursor < w[0] && !fn(cursor, w[0])) return false;
    cursor = w[1];
  }
  if (cursor < end) return fn(cursor, end);
  return true;
}

}  // namespace

GuestMemoryState& MemoryState() {
  static GuestMemoryState state;
  return state;
}

bool ReserveGuestSpace() {
  std::lock_guard lock(g_reserveMutex);
  if (g_spaceBase.load()) return true;
  int fd = platform::CreateSharedMemory("guest-ram", kRamSize);
  if (fd >= 0) {
    const uintptr_t hints[] = {uintptr_t(1) << 32, uintptr_t(2) << 32, uintptr_t(3) << 32};
    uint8_t* base = static_cast<uint8_t*>(platform::ReserveAddressSpace(kGuestSpaceSize, hints, 3));
    if (base && platform::MapSharedMemoryAt(base + kRamBase, fd, kRamSize) &&
        platform::MapSharedMemoryAt(base + kRamMirrorBase, fd, kRamSize)) {
      g_ramDescriptor = fd;
      g_spaceBase.store(base);
      GuestMemoryBase = base;
      app::LogPrint(1, "memory: guest space at %p", static_cast<void*>(base));
      return true;
    }
  }
  app::LogPrint(3, "memory: could not reserve the 4 GB guest space");
  return false;
}

uint8_t* GetGuestSpaceBase() { return g_spaceBase.load(std::memory_order_acquire); }

bool CommitLocked(uint32_t address, uint64_t length) {
  uint8_t* base = GetGuestSpaceBase();
  if (length == 0) return true;
  uint64_t start = PageDown(address), end = PageUp(uint64_t(address) + length);
  if (!base || end > kGuestSpaceSize) {
    app::LogPrint(3, "memory: commit %08X+%X failed", uint32_t(start), uint32_t(end - start));
    return false;
  }
  return ForEachNonRamPiece(start, end, [&](uint64_t s, uint64_t e) {
    bool all = true;
    for (uint64_t p = s >> 12; p < e >> 12 && all; ++p) all = g_pageMap[p].load(std::memory_order_relaxed);
    if (all) return true;  // already committed: skip the system call
    if (!platform::CommitPages(base + s, e - s)) {
      app::LogPrint(3, "memory: commit %08X+%X failed", uint32_t(s), uint32_t(e - s));
      return false;
    }
    for (uint64_t p = s >> 12; p < e >> 12; ++p) g_pageMap[p].store(1, std::memory_order_release);
    return true;
  });
}

void GuestReadPin::Acquire() {
  if (held_) return;
  HoldGateShared();
  held_ = true;
}

void GuestReadPin::Release() {
  if (!held_) return;
  held_ = false;
  ReleaseGateShared();
}

bool IsGuestUnmapUnderwayForTests() { return g_unmapGate.UnmapperWaitingOrIn(); }

namespace {

// The check and the copy of a helper happen with no decommit in between:
// another thread may free the range at any moment, and a copy into pages that
// went after the check would fault the host. A range that is gone is then
// refused, never touched. The gate is a leaf: nothing else is locked under it.
template <typename Fn>
bool CheckedCopy(Fn fn) {
  SharedGateHold gate;
  return fn();
}

}  // namespace

void DecommitLocked(uint32_t address, uint64_t length) {
  uint8_t* base = GetGuestSpaceBase();
  if (!base || length == 0) return;
  uint64_t start = PageDown(address), end = std::min(PageUp(uint64_t(address) + length), kGuestSpaceSize);
  // Readers that pinned guest memory finish what they are reading first.
  ExclusiveGateHold gate;
  // Raised before the pages go, so a span cached under the old generation is
  // looked up again.
  detail::g_unmapGeneration.fetch_add(1, std::memory_order_acq_rel);
  ForEachNonRamPiece(start, end, [&](uint64_t s, uint64_t e) {
    for (uint64_t p = s >> 12; p < e >> 12; ++p) g_pageMap[p].store(0, std::memory_order_release);
    platform::DecommitPages(base + s, e - s);
    return true;
  });
}

bool CommitGuestPages(uint32_t address, uint32_t length) {
  if (length == 0) return true;
  std::lock_guard lock(MemoryState().mutex);
  return CommitLocked(address, length);
}

void DecommitGuestPages(uint32_t address, uint32_t length) {
  std::lock_guard lock(MemoryState().mutex);
  DecommitLocked(address, length);
}

bool IsGuestPageCommitted(uint32_t address) {
  if (InRamWindow(address)) return GetGuestSpaceBase() != nullptr;
  return g_pageMap[address >> 12].load(std::memory_order_acquire) != 0;
}

bool IsGuestRangeCommitted(uint32_t address, uint64_t size) {
  if (!GetGuestSpaceBase()) return false;
  uint64_t end = uint64_t(address) + size;
  if (end > kGuestSpaceSize) return false;
  if (size == 0) return true;
  for (uint64_t page = address >> 12; page <= (end - 1) >> 12; ++page) {
    if (!IsGuestPageCommitted(uint32_t(page << 12))) return false;
  }
  return true;
}

uint8_t* GuestSpan(uint32_t address, uint64_t size) {
  uint8_t* base = GetGuestSpaceBase();
  if (!base) return nullptr;
  uint64_t end = uint64_t(address) + size;
  if (end > kGuestSpaceSize) return nullptr;
  // Host code sees RAM through the first window only, so the compiler never
  // has two names for one byte.
  if (address - kRamMirrorBase < kRamSize && end <= uint64_t(kRamMirrorBase) + kRamSize) {
    return base + (address - kRamMirrorBase + kRamBase);
  }
  if (address - kRamBase < kRamSize && end <= uint64_t(kRamBase) + kRamSize) return base + address;
  if (size && !IsGuestRangeCommitted(address, size)) return nullptr;
  return base + address;
}

bool ReadGuest(uint32_t address, void* out, uint64_t size) {
  return CheckedCopy([&] {
    uint8_t* p = GuestSpan(address, size);
    if (!p) return false;
    if (size) std::memcpy(out, p, size);
    return true;
  });
}

bool WriteGuest(uint32_t address, const void* in, uint64_t size) {
  return CheckedCopy([&] {
    uint8_t* p = GuestSpan(address, size);
    if (!p) return false;
    if (size) std::memcpy(p, in, size);
    return true;
  });
}

bool FillGuest(uint32_t address, uint8_t value, uint64_t size) {
  return CheckedCopy([&] {
    uint8_t* p = GuestSpan(address, size);
    if (!p) return false;
    if (size) std::memset(p, value, size);
    return true;
  });
}

bool MoveGuest(uint32_t destination, uint32_t source, uint64_t size) {
  return CheckedCopy([&] {
    uint8_t* d = GuestSpan(destination, size);
    uint8_t* s = GuestSpan(source, size);
    if (!d || !s) return false;
    if (size) std::memmove(d, s, size);
    return true;
  });
}

void ResetGuestMemoryForTests() {
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  uint8_t* base = GetGuestSpaceBase();
  if (!base) return;
  uint32_t runStart = 0;
  bool inRun = false;
  for (uint64_t p = 0; p <= (1u << 20); ++p) {
    bool committed = p < (1u << 20) && g_pageMap[p].load();
    if (committed && !inRun) {
      runStart = uint32_t(p);
      inRun = true;
    } else if (!committed && inRun) {
      DecommitLocked(runStart << 12, (p - runStart) << 12);
      inRun = false;
    }
  }
  platform::ZeroSharedMemory(g_ramDescriptor, kRamSize);
  ForgetAllocationsLocked(state);
}

}  // namespace kernel
