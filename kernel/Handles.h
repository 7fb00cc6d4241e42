#pragma once
// The guest handle table: u32 handles from 0x1000 in steps of 4, never reused.
// 0xFFFFFFFE is the calling thread's pseudo-handle; it is never stored.
#include <cstdint>

#include "kernel/Object.h"

namespace kernel {

constexpr uint32_t kCurrentThreadHandle = 0xFFFFFFFE;

// Stores the object under a new handle. Does not fail.
uint32_t InsertHandle(ObjectPtr object);

// The object of a handle; the pseudo-handle gives the current kernel thread
// (empty on a plain host thread). Unknown handles give an empty pointer.
ObjectPtr LookupHandle(uint32_t handle);

// Removes the handle; false when it was not there. The object's last
// reference, when this was it, is dropped after the table's mutex is released.
bool CloseHandle(uint32_t handle);

// A new handle to the object of the given one (pseudo-handle included); 0 when
// the handle is unknown.
uint32_t DuplicateHandle(uint32_t handle);

}  // namespace kernel
