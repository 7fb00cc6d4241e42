#pragma once
// Host virtual memory for the guest address space: one large no-access
// reservation, a shared memory object that can be mapped at two places inside
// it, and page-granular commit and decommit. Addresses and lengths passed here
// must be page aligned and lie inside a reservation made by this module.
#include <cstddef>
#include <cstdint>

namespace platform {

// Reserves `size` bytes of no-access address space, trying each hint (exact
// placement only, never replacing an existing mapping) and then any address.
// Returns null when every attempt failed.
void* ReserveAddressSpace(size_t size, const uintptr_t* hints, size_t hintCount);

// Creates an anonymous shared memory object of `size` bytes (zero-filled,
// close-on-exec). Returns its descriptor or -1.
int CreateSharedMemory(const char* name, size_t size);

// Maps `size` bytes of the shared memory object read-write at exactly `at`,
// which must lie inside a reservation. False on failure.
bool MapSharedMemoryAt(void* at, int descriptor, size_t size);

// Returns every page of the shared memory object to zero.
bool ZeroSharedMemory(int descriptor, size_t size);

// Makes pages readable and writable. Pages never committed before read zero.
bool CommitPages(void* at, size_t size);

// Drops the contents of pages and makes them inaccessible again; a later
// commit sees zeros.
bool DecommitPages(void* at, size_t size);

}  // namespace platform
