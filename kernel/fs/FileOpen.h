#pragma once
// Opening files and folders for the exports (NtCreateFile, NtOpenFile,
// ObOpenObjectByName). Each writes the new handle to handleOut and the status
// block (when ioStatusBlock is not 0) and returns the NTSTATUS; callers have
// checked that both addresses are writable.
#include <atomic>
#include <cstdint>
#include <string>

#include "kernel/Object.h"
#include "kernel/fs/DiscImage.h"

namespace kernel {

// OBJECT_ATTRIBUTES {RootDirectory, ObjectName, Attributes}: false when the
// record or its name is unreadable.
bool ReadObjectAttributes(uint32_t objectAttributes, std::string& name, uint32_t& rootDirectory);

// The disc branch: entries open for reading only (dispositions 1 and 3).
uint32_t OpenDiscFile(const DiscNode* node, const std::string& name, const std::string& guestPath, uint32_t handleOut,
                      uint32_t ioStatusBlock, uint32_t disposition, uint32_t options);

// NtCreateFile's body after its argument checks.
uint32_t OpenFileForCreate(const std::string& name, uint32_t rootDirectory, uint32_t handleOut, uint32_t ioStatusBlock,
                           uint32_t disposition, uint32_t options);

// Opens an existing file or folder (NtOpenFile, ObOpenObjectByName). A file
// that opens neither for writing nor for reading gives 0xC0000022 with no
// status block.
uint32_t OpenExistingObject(const std::string& name, uint32_t rootDirectory, uint32_t handleOut,
                            uint32_t ioStatusBlock, uint32_t options, std::atomic<int>& missingLogged);

// The type test of ObOpenObjectByName: ObjectType 0 and unknown addresses
// pass; an object-type data export passes only for its own kind.
bool MatchesObjectType(uint32_t objectType, const Object& object);

// True for the object-type exports that name something other than a file.
bool IsNonFileObjectType(uint32_t objectType);

}  // namespace kernel
