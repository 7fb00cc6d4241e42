#pragma once
// Helpers shared by the object, wait and thread exports.
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/Object.h"

namespace kernel {

// The object name of an OBJECT_ATTRIBUTES (ANSI string at +4); empty when the
// pointer, the string or its buffer is 0 or unreadable.
std::string ReadObjectAttributesName(uint32_t attributes);

// Reads an Xbox time-out through a pointer: 0 gives kNoTimeout; false when the
// pointer cannot be read.
bool ReadTimeoutPointer(uint32_t pointer, int64_t& timeout);

// Initialises a guest dispatcher object in place: detaches an earlier binding,
// zeroes size bytes, writes Type and Size (in words) and the empty wait list.
// False when the block is not writable guest memory.
bool InitializeGuestHeader(uint32_t address, uint8_t type, uint32_t size);

// The creating Nt exports: a null handle pointer gives 0xC000000D. With a name
// that is taken, a new handle to the object when it is of the same kind
// (0x40000000), else 0xC0000024 with nothing written. Otherwise make() builds
// the object, a zero-filled guest header of headerSize bytes is filled by
// fill(header) and bound, the name registered, a handle written (status 0).
// Find-or-create is atomic. 0xC0000017 when the header cannot be allocated.
uint32_t CreateNamedObject(uint32_t handleOut, uint32_t attributes, ObjectType kind,
                           uint32_t headerSize, const std::function<ObjectPtr()>& make,
                           const std::function<void(uint32_t header)>& fill);

// The object behind a by-address argument when it is of the kind; else empty.
ObjectPtr GuestObjectOfType(uint32_t address, ObjectType kind);

}  // namespace kernel
