#pragma once
// Atomic operations on guest dwords and singly-linked lists, shared by the
// Interlocked exports and any host code that touches the same guest words.
//
// Each operation is one sequentially consistent host atomic instruction on the
// guest memory itself, so it is atomic against other host threads and against
// translated `lock` instructions on the same address. An SLIST_HEADER (u32
// Next, u16 Depth, u16 Sequence) changes only through one 64-bit
// compare-and-swap of the whole header, as a translated `lock cmpxchg8b` does.
// A bad guest address does nothing and gives 0.
#include <cstdint>

namespace kernel {

uint32_t GuestInterlockedIncrement(uint32_t address);   // new value
uint32_t GuestInterlockedDecrement(uint32_t address);   // new value
uint32_t GuestInterlockedExchange(uint32_t address, uint32_t value);     // old value
uint32_t GuestInterlockedExchangeAdd(uint32_t address, uint32_t value);  // old value
// Stores exchange when the dword equals comparand; returns the old value.
uint32_t GuestInterlockedCompareExchange(uint32_t address, uint32_t exchange, uint32_t comparand);

// Links entry (its first u32 is its Next) at the head; returns the previous first entry.
uint32_t GuestSListPush(uint32_t header, uint32_t entry);
// Unlinks the first entry and returns it, or 0 when the list is empty (the
// header is then unchanged).
uint32_t GuestSListPop(uint32_t header);
// Empties the list (Sequence kept) and returns the former first entry.
uint32_t GuestSListFlush(uint32_t header);

}  // namespace kernel
