#pragma once
// The vertex constant file (GpuState::vertexConstants, index = the title's
// register + 96) and the two entries the layer derives from the viewport:
// 58 = {x, y, z scale, 0} and 59 = {x, y, z offset, 0}, unless the title's
// shader-constant mode reserves none (bit 0x10).
//
// The constant hooks take the index (register + 96) in ecx and the guest
// address of the floats in edx, write without d3d::DeviceMutex and rely on
// the dirty marks; eax 0x8876086C when the floats cannot be read.
#include <cstdint>

#include "kernel/X86Context.h"

struct GpuState;

namespace d3d {

void SetVertexShaderConstant1(X86Context& ctx, uint8_t* mem);  // one constant; pops 4
void SetVertexShaderConstant4(X86Context& ctx, uint8_t* mem);  // four, fewer near 191; pops 4
// Stack: count of u32 words; count / 4 constants when count >= 4; pops 8.
void SetVertexShaderConstantNotInline(X86Context& ctx, uint8_t* mem);
void SetVertexShaderConstantNotInlineFast(X86Context& ctx, uint8_t* mem);
// (mode): under the mutex, bit 0x10 switches the reserved entries 58/59 off.
void SetShaderConstantMode(X86Context& ctx, uint8_t* mem);
// (x float, y float): screenOffset, then the viewport constants. Takes no
// lock, like the other simple setters: the title calls it from its own device
// initialisation and reference calls, which run under d3d::DeviceMutex.
void SetScreenSpaceOffset(X86Context& ctx, uint8_t* mem);

// Whether the title's mode switched the reserved constants off.
bool NoReservedConstants();

// Stores `count` constants from index on (clipped at entry 191), marks them
// and passes each through MarkVertexConstantDirty, lowest first.
void StoreVertexConstants(uint32_t index, const float (*values)[4], uint32_t count);

// Applies the widescreen correction to entry 97, 98 or 121 after a write;
// other indices pass unchanged.
void MarkVertexConstantDirty(uint32_t index);

// The horizontal correction for an aspect override A (0 = none): active when
// A > 0, W' = max(guest width, round(A x guest height)) is not 0, e = (W' -
// guest width) / 2 is not 0, the target measures guest width x height, and
// e x multisample x is not 0. Then stretch = W' / guest width and offset =
// e x multisample x; otherwise 1 and 0.
struct WidescreenCorrection {
  bool active = false;
  float stretch = 1.0f;
  float offset = 0.0f;
};
WidescreenCorrection ComputeWidescreenCorrection(float aspect, uint32_t guestWidth, uint32_t guestHeight,
                                                 uint32_t targetWidth, uint32_t targetHeight, float multisampleX);
// The correction now in force (from the shell's aspect override, the
// renderer mode and the current target).
WidescreenCorrection CurrentWidescreenCorrection();
float GetHorizontalStretch();

// The entries 58 and 59 for a viewport (pure): scale and offset as above.
struct ViewportConstants {
  float scale[4];
  float offset[4];
};
ViewportConstants ComputeViewportConstants(const GpuState& state, float stretch, float correctionOffset);

// depthScale from the depth surface, entries 58/59 unless switched off, and
// the viewport copied into the title's device record. d3d::DeviceMutex held,
// except from SetScreenSpaceOffset.
void UpdateViewportConstants();

}  // namespace d3d
