#pragma once
// Two title routines that hand values to the Direct3D layer: the size of a
// vertex program, and a palette slot of a texture stage.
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

// The two Direct3D services behind them, under d3d::DeviceMutex.
// False for a handle the layer does not know (logged for the first 8).
bool QueryVertexShaderSize(uint32_t handle, uint32_t* count);
void SetPaletteSlot(uint32_t index, uint32_t value);

}  // namespace title
