#pragma once
// The title mutex: one process-wide, non-recursive lock that serialises six
// of the title's routines across all of its threads, held for the whole run
// of the routine including the guest calls it makes. The title never takes
// it twice on one thread; when it does, the calling thread traps with a
// clear reason instead of hanging (std::mutex on glibc neither detects nor
// reports a recursive lock).
#include <cstdint>
#include <mutex>

#include "kernel/X86Context.h"

namespace title {

std::mutex& TitleMutex();
// Whether the calling thread holds the title mutex through RunUnderTitleMutex.
bool TitleMutexHeldHere();

// Runs the title's routine at `routine` under the title mutex; traps when
// the calling thread already holds it. The lock is released however the
// routine leaves (a return or an exception crossing it).
void RunUnderTitleMutex(X86Context& ctx, uint8_t* mem, uint32_t routine);

// Hook-table entries: the replaced routine under the title mutex.
void LockedCall263E34(X86Context& ctx, uint8_t* mem);
void LockedCall263E57(X86Context& ctx, uint8_t* mem);
void LockedCall263EDF(X86Context& ctx, uint8_t* mem);
void LockedCall263F3D(X86Context& ctx, uint8_t* mem);
void LockedCall264273(X86Context& ctx, uint8_t* mem);
void LockedCall264420(X86Context& ctx, uint8_t* mem);

}  // namespace title
