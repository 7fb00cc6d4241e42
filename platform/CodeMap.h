#pragma once
// Where host code lives, for crash reports. Under address-space randomisation
// a bare address identifies nothing; the mapped file that holds it and the
// offset inside that file do (addr2line -e <file> <offset>).
//
// Both calls read /proc/self/maps with plain open and read calls into buffers
// on the caller's stack: no allocation, no lock and nothing of the dynamic
// loader, so a crash handler may call them even when the crash hit the
// allocator or the loader while it held its lock.
#include <cstddef>
#include <cstdint>

namespace platform {

struct CodeLocation {
  bool found = false;     // the address lies in a mapping
  char module[256] = {};  // its file ("[vdso]" and the like; empty for anonymous memory), cut to fit
  uintptr_t base = 0;     // where the file's first page is mapped (its load address)
  uintptr_t offset = 0;   // address - base
};

// Finds the mapping that holds address; false when none does.
bool LocateCode(uintptr_t address, CodeLocation& out);

// Scans the stack upward from stackPointer (at most maxWords words, never
// past the end of the stack's mapping) for words that point into a readable,
// executable mapping right after a call instruction: the likely return
// addresses, innermost first. A scan, not an unwind: frames that ended may
// leave a stale address behind. Returns how many were stored (at most max).
int FindReturnAddresses(uintptr_t stackPointer, uintptr_t* out, int max, size_t maxWords = 8192);

}  // namespace platform
