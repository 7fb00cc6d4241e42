#pragma once
// Two title routines that hand values to the Direct3D layer: the size of a
// vertex program, and a palette slot of a texture stage. Both go through the
// layer's own services (d3d::QueryVertexShaderSize, d3d::SetPaletteSlot), so
// they share its device lock and its re-entry trap.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// stdcall (vertex shader handle, address P of a u32): writes the handle's
// instruction count to P when P is not 0 and the handle is known (else P is
// left as it was); eax = P; pops 12.
void VertexProgramSizeHook(X86Context& ctx, uint8_t* mem);

// (index, value): stores the value in the palette slot `index` (0-3; larger
// indices are ignored), then runs the title's own routine 0x24DC70 with the
// register file unchanged.
void PaletteSlotHook(X86Context& ctx, uint8_t* mem);

}  // namespace title
