#pragma once
// The kernel's data exports: 31 blocks carved from 0x80001000 at static
// initialisation in a fixed order (so their addresses never move), their boot
// values, and the 1 ms tick thread that moves KeTickCount, KeInterruptTime and
// KeSystemTime. Guest readers of a KSYSTEM_TIME read high1, low, high2 and
// retry while the highs differ; the tick thread writes high2, low, high1 with
// release stores.
#include <cstdint>

namespace kernel {

// Reserves the 31 data blocks in their fixed order; idempotent. Runs from a
// static initialiser.
void RegisterKernelExports();

// Writes the boot values (guest space must exist) and starts the tick thread
// on the first call; later calls only rewrite the values. Ends the process
// when the thread cannot start.
void InitKernelData();

// Body of the tick thread; never returns.
[[noreturn]] void RunTickThread();

// 100 ns units since the process-wide interrupt-time origin (taken on first
// use), shared by KeInterruptTime and KeQueryInterruptTime.
uint64_t InterruptTimeNow();

// Host wall-clock time in 100 ns units since 1601-01-01.
uint64_t SystemTimeNow();

}  // namespace kernel
