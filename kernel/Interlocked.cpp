/*
 * Runs the guest's interlocked calls directly on guest memory. The exports at the end take their
 * operands from ecx and edx, plus the stack for a third one, and hand them to the functions above.
 * These turn the guest address into a host pointer, stop on null, and then use one atomic built-in
 * or a compare-and-swap loop. The list functions treat the header as one 64-bit value, which small
 * helpers pack and unpack.
 */
#include "kernel/Interlocked.h"

#include <atomic>

#include "app/services/Log.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace kernel {
namespace {

// Unaligned guest words still work (x86 locks them), but they are split locks
// that the Linux kernel may throttle; say so a few times.
void NoteUnaligned(uint32_t address, unsigned size) {
  // The mask test needs a power-of-two size: 0x1004 passes for a dword (& 3 is 0) but is reported
  // for a list header (& 7 is 4).
  if ((address & (size - 1)) == 0) return;
  static std::atomic<int> reported{0};
  // The counter is shared by dwords and headers on all threads. Relaxed order is enough because it
  // guards no other data.
  if (reported.fetch_add(1, std::memory_order_relaxed) < 8)
    app::LogPrint(2, "interlocked: unaligned guest address %08X", address);
}

uint32_t* Word(uint32_t address) {
  NoteUnaligned(address, 4);
  return reinterpret_cast<uint32_t*>(GuestSpan(address, 4));
}

uint64_t* Header(uint32_t address) {
  NoteUnaligned(address, 8);
  return reinterpret_cast<uint64_t*>(GuestSpan(address, 8));
}

// Next sits in the low half, so on a little-endian host it lands at the lowest address. Each field
// is widened before its shift, since a 16-bit value would only promote to int. Next 0x1000, depth
// 2 and sequence 5 give 0x0005000200001000.
constexpr uint64_t MakeHeader(uint32_t next, uint16_t depth, uint16_t sequence) {
  return uint64_t{next} | (uint64_t{depth} << 32) | (uint64_t{sequence} << 48);
}
constexpr uint32_t NextOf(uint64_t h) { return static_cast<uint32_t>(h); }
constexpr uint16_t DepthOf(uint64_t h) { return static_cast<uint16_t>(h >> 32); }
constexpr uint16_t SequenceOf(uint64_t h) { return static_cast<uint16_t>(h >> 48); }

}  // namespace

uint32_t GuestInterlockedIncrement(uint32_t address) {
  uint32_t* p = Word(address);
  return p ? __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST) : 0;
}

uint32_t GuestInterlockedDecrement(uint32_t address) {
  uint32_t* p = Word(address);
  return p ? __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST) : 0;
}

uint32_t GuestInterlockedExchange(uint32_t address, uint32_t value) {
  uint32_t* p = Word(address);
  return p ? __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST) : 0;
}

uint32_t GuestInterlockedExchangeAdd(uint32_t address, uint32_t value) {
  uint32_t* p = Word(address);
  return p ? __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST) : 0;
}

uint32_t GuestInterlockedCompareExchange(uint32_t address, uint32_t exchange, uint32_t comparand) {
  uint32_t* p = Word(address);
  if (!p) return 0;
  // On failure the built-in writes the current dword into comparand; on success the two were
  // already equal. With 7 in memory and a comparand of 5, nothing is stored and 7 is returned. The
  // strong form (false) matters: a spurious failure would return the comparand and look like a
  // completed exchange.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;  // the old value either way
}

uint32_t GuestSListPush(uint32_t header, uint32_t entry) {
  uint64_t* h = Header(header);
  // Both addresses are checked before anything is written. The 0 returned here is the same value
  // that a push onto an empty list gives.
  if (!h || !GuestSpan(entry, 4)) return 0;
  uint64_t old = __atomic_load_n(h, __ATOMIC_SEQ_CST);
  for (;;) {
    // The link must be in place before the swap publishes the entry, and it is rewritten on each
    // retry because the head may have moved.
    WriteU32(entry, NextOf(old));
    // The casts wrap each counter within 16 bits, so a depth of 65535 becomes 0 without carrying
    // into the sequence.
    const uint64_t desired =
        MakeHeader(entry, static_cast<uint16_t>(DepthOf(old) + 1), static_cast<uint16_t>(SequenceOf(old) + 1));
    // A failed swap reloads old with the current header, so the loop needs no load of its own.
    if (__atomic_compare_exchange_n(h, &old, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return NextOf(old);
  }
}

uint32_t GuestSListPop(uint32_t header) {
  uint64_t* h = Header(header);
  if (!h) return 0;
  uint64_t old = __atomic_load_n(h, __ATOMIC_SEQ_CST);
  for (;;) {
    const uint32_t first = NextOf(old);
    if (first == 0) return 0;
    // The entry may be popped and reused by another thread meanwhile; the
    // sequence in the header makes the swap below fail in that case.
    const uint32_t next = ReadU32(first);
    const uint64_t desired =
        MakeHeader(next, static_cast<uint16_t>(DepthOf(old) - 1), static_cast<uint16_t>(SequenceOf(old) + 1));
    if (__atomic_compare_exchange_n(h, &old, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return first;
  }
}

uint32_t GuestSListFlush(uint32_t header) {
  uint64_t* h = Header(header);
  if (!h) return 0;
  uint64_t old = __atomic_load_n(h, __ATOMIC_SEQ_CST);
  for (;;) {
    if (NextOf(old) == 0 && DepthOf(old) == 0) return 0;
    // Each retry takes the sequence from the refreshed old, so a push or pop that got in first
    // keeps its increment.
    const uint64_t desired = MakeHeader(0, 0, SequenceOf(old));
    if (__atomic_compare_exchange_n(h, &old, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return NextOf(old);
  }
}

}  // namespace kernel

namespace {

KERNEL_EXPORT(53, InterlockedIncrement, Fastcall, 0) { return kernel::GuestInterlockedIncrement(ctx.ecx); }
KERNEL_EXPORT(52, InterlockedDecrement, Fastcall, 0) { return kernel::GuestInterlockedDecrement(ctx.ecx); }
KERNEL_EXPORT(54, InterlockedExchange, Fastcall, 0) { return kernel::GuestInterlockedExchange(ctx.ecx, ctx.edx); }
KERNEL_EXPORT(55, InterlockedExchangeAdd, Fastcall, 0) {
  return kernel::GuestInterlockedExchangeAdd(ctx.ecx, ctx.edx);
}
KERNEL_EXPORT(51, InterlockedCompareExchange, Fastcall, 1) {
  return kernel::GuestInterlockedCompareExchange(ctx.ecx, ctx.edx, args.U32(1));
}
KERNEL_EXPORT(58, InterlockedPushEntrySList, Fastcall, 0) { return kernel::GuestSListPush(ctx.ecx, ctx.edx); }
KERNEL_EXPORT(57, InterlockedPopEntrySList, Fastcall, 0) { return kernel::GuestSListPop(ctx.ecx); }
KERNEL_EXPORT(56, InterlockedFlushSList, Fastcall, 0) { return kernel::GuestSListFlush(ctx.ecx); }

}  // namespace
