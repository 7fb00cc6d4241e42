#include "kernel/CriticalSection.h"

#include <atomic>

#include "kernel/Dispatcher.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/ObjectBinding.h"
#include "kernel/ThreadInternal.h"

namespace kernel {
namespace {

struct Fields {
  int32_t* lockCount;
  int32_t* recursion;
  uint32_t* owner;
};

// Records this thread used lately, each with the unmap generation under which
// its span was checked: the uncontended path then finds the record without
// looking pages up (nested sections each keep a line of their own).
struct RecentRecord {
  uint32_t section = 0;
  uint64_t generation = ~uint64_t(0);
  uint8_t* base = nullptr;
};
constexpr size_t kRecentRecords = 8;
thread_local RecentRecord tRecent[kRecentRecords];

// The record's words as host pointers; false when it is not in committed
// guest memory or not 4-byte aligned (the atomics need alignment).
[[gnu::always_inline]] inline bool Map(uint32_t section, Fields& out) {
  const uint64_t generation = GuestUnmapGeneration();
  RecentRecord& recent = tRecent[(section >> 2) % kRecentRecords];
  uint8_t* base = recent.base;
  if (recent.section != section || recent.generation != generation || !base) {
    if ((section & 3) != 0) return false;
    base = GuestSpan(section, kCriticalSectionSize);
    if (!base) return false;
    recent = {section, generation, base};
  }
  out.lockCount = reinterpret_cast<int32_t*>(base + kCsLockCount);
  out.recursion = reinterpret_cast<int32_t*>(base + kCsRecursionCount);
  out.owner = reinterpret_cast<uint32_t*>(base + kCsOwningThread);
  return true;
}

// The caller's identity: its KTHREAD, or its own odd id on a host thread
// without one.
[[gnu::always_inline]] inline uint32_t Me() {
  const uint32_t id = tOwnerId;
  return id != 0 ? id : CurrentOwnerId();
}

// Owner and recursion are written only by the owning thread; relaxed atomics
// keep the reads of other threads well defined.
uint32_t LoadOwner(const Fields& f) { return std::atomic_ref<uint32_t>(*f.owner).load(std::memory_order_relaxed); }
void StoreOwner(const Fields& f, uint32_t v) { std::atomic_ref<uint32_t>(*f.owner).store(v, std::memory_order_relaxed); }
int32_t LoadRecursion(const Fields& f) { return std::atomic_ref<int32_t>(*f.recursion).load(std::memory_order_relaxed); }
void StoreRecursion(const Fields& f, int32_t v) { std::atomic_ref<int32_t>(*f.recursion).store(v, std::memory_order_relaxed); }

// The contended path, kept out of line so the uncontended one stays small.
__attribute__((noinline)) void WaitForSection(uint32_t section, const Fields& f, uint32_t me) {
  WaitForObjects({ObjectFromGuest(section)}, false, kNoTimeout, false);
  StoreOwner(f, me);
  StoreRecursion(f, 1);
}

// Lets one waiter through, out of line for the same reason.
__attribute__((noinline)) void WakeOneWaiter(uint32_t section) {
  if (ObjectPtr event = ObjectFromGuest(section)) event->SetEvent();
}

}  // namespace

void InitializeCriticalSection(uint32_t section) {
  if (GuestSpan(section, kCriticalSectionSize) == nullptr) return;
  UnbindGuestObject(section);
  FillGuest(section, 0, kCriticalSectionSize);
  WriteU8(section, 1);
  WriteU8(section + 2, 4);
  WriteU32(section + 8, section + 8);
  WriteU32(section + 12, section + 8);
  Write<int32_t>(section + kCsLockCount, -1);
}

void EnterCriticalSection(uint32_t section) {
  Fields f;
  if (!Map(section, f)) return;
  uint32_t me = Me();
  if (std::atomic_ref<int32_t>(*f.lockCount).fetch_add(1, std::memory_order_acquire) + 1 == 0) {
    StoreOwner(f, me);
    StoreRecursion(f, 1);
    return;
  }
  if (LoadOwner(f) == me) {
    StoreRecursion(f, LoadRecursion(f) + 1);
    return;
  }
  WaitForSection(section, f, me);
}

void LeaveCriticalSection(uint32_t section) {
  Fields f;
  if (!Map(section, f)) return;
  int32_t recursion = LoadRecursion(f) - 1;
  StoreRecursion(f, recursion);
  if (recursion != 0) {
    std::atomic_ref<int32_t>(*f.lockCount).fetch_sub(1, std::memory_order_release);
    return;
  }
  StoreOwner(f, 0);
  if (std::atomic_ref<int32_t>(*f.lockCount).fetch_sub(1, std::memory_order_release) - 1 >= 0) {
    WakeOneWaiter(section);
  }
}

bool TryEnterCriticalSection(uint32_t section) {
  Fields f;
  if (!Map(section, f)) return false;
  uint32_t me = Me();
  int32_t expected = -1;
  if (std::atomic_ref<int32_t>(*f.lockCount)
          .compare_exchange_strong(expected, 0, std::memory_order_acquire)) {
    StoreOwner(f, me);
    StoreRecursion(f, 1);
    return true;
  }
  if (LoadOwner(f) == me) {
    std::atomic_ref<int32_t>(*f.lockCount).fetch_add(1, std::memory_order_relaxed);
    StoreRecursion(f, LoadRecursion(f) + 1);
    return true;
  }
  return false;
}

}  // namespace kernel

KERNEL_EXPORT(291, RtlInitializeCriticalSection, Stdcall, 1) {
  kernel::InitializeCriticalSection(args.U32(1));
  return 0;
}
KERNEL_EXPORT(277, RtlEnterCriticalSection, Stdcall, 1) {
  kernel::EnterCriticalSection(args.U32(1));
  return 0;
}
KERNEL_EXPORT(278, RtlEnterCriticalSectionAndRegion, Stdcall, 1) {
  kernel::EnterCriticalSection(args.U32(1));
  return 0;
}
KERNEL_EXPORT(294, RtlLeaveCriticalSection, Stdcall, 1) {
  kernel::LeaveCriticalSection(args.U32(1));
  return 0;
}
KERNEL_EXPORT(295, RtlLeaveCriticalSectionAndRegion, Stdcall, 1) {
  kernel::LeaveCriticalSection(args.U32(1));
  return 0;
}
KERNEL_EXPORT(306, RtlTryEnterCriticalSection, Stdcall, 1) {
  return kernel::TryEnterCriticalSection(args.U32(1)) ? 1 : 0;
}
