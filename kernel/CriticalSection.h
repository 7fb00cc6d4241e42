#pragma once
// The title's RTL_CRITICAL_SECTION records (28 bytes in guest memory): an
// uncontended path with atomic instructions on LockCount, and a wait on the
// record's embedded synchronization event when contended.
#include <cstdint>

namespace kernel {

constexpr uint32_t kCriticalSectionSize = 28;
constexpr uint32_t kCsLockCount = 16;
constexpr uint32_t kCsRecursionCount = 20;
constexpr uint32_t kCsOwningThread = 24;

void InitializeCriticalSection(uint32_t section);
// Bad addresses (not committed guest memory) are ignored.
void EnterCriticalSection(uint32_t section);
void LeaveCriticalSection(uint32_t section);
bool TryEnterCriticalSection(uint32_t section);

}  // namespace kernel
