#pragma once
// DPCs: a first-in first-out queue served by the "dpc" host service thread
// (started by the first queued DPC). Insert, remove and dequeue test and change
// the KDPC's Inserted byte under the queue's mutex, so KeInsertQueueDpc queues
// a DPC at most once and a removed DPC never runs (every queued entry of it is
// dropped, the timer's included).
#include <cstddef>
#include <cstdint>

namespace kernel {

// Guest KDPC layout (28 bytes).
constexpr uint32_t kDpcType = 0;             // u16, 19
constexpr uint32_t kDpcInserted = 2;         // u8
constexpr uint32_t kDpcDeferredRoutine = 12;
constexpr uint32_t kDpcDeferredContext = 16;
constexpr uint32_t kDpcSystemArgument1 = 20;
constexpr uint32_t kDpcSystemArgument2 = 24;
constexpr uint32_t kDpcSize = 28;

// Timer path: writes the arguments and queues the DPC, also when an earlier
// expiry's entry is still queued (each entry runs with its own arguments).
// Does not set Inserted. False only for a DPC outside guest memory.
bool QueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);

// KeInsertQueueDpc: false when Inserted is already set or the DPC is queued;
// otherwise sets Inserted, writes the arguments and queues it.
bool InsertQueueDpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);

// KeRemoveQueueDpc: returns the Inserted byte, clears it and drops a queued
// entry, which then never runs.
bool RemoveQueueDpc(uint32_t dpc);

// Number of DPCs queued and not yet taken by the "dpc" thread.
size_t PendingDpcCount();

}  // namespace kernel
