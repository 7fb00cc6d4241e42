#pragma once
// Small helpers the title's hooks share: float access to guest memory through
// the kernel's bounded helpers, and the hand-over to a replaced title routine
// through its export in the prepared module.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// A float at a guest address; 0 when the address is not readable.
float ReadF32(uint32_t address);
// Writes a float; false when the address is not writable.
bool WriteF32(uint32_t address, float value);

// Runs the title's own routine at guest address `address` (its export
// "__imp__sub_XXXXXXXX", or "sub_XXXXXXXX" for the few plain translated
// functions the host calls) on the register file as it stands. Traps with a
// clear reason when the module does not export it.
void CallReplaced(X86Context& ctx, uint8_t* mem, uint32_t address);

}  // namespace title
