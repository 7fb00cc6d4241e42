#pragma once
// Colour packing of the Direct3D layer: float colours to packed ARGB words, and
// the title's pixel-shader constants into the combiner-factor methods.
#include <cstdint>

struct GpuState;

namespace d3d {

// Each channel: 255 above 1.0, else the integer part of max(0, c) x 255 + 0.5;
// a NaN channel gives 0. Result alpha << 24 | red << 16 | green << 8 | blue,
// from components 3, 0, 1, 2.
uint32_t PackD3DColor(const float colour[4]);

// Loads pixel constants [first, first + count) (below 8) into the combiner
// factor methods the bound pixel shader maps them to (definition words 57-59):
// 0x0A60 + 4i and 0x0A80 + 4i for stage i, 0x1E20 and 0x1E24 for the final
// combiner. Factors whose constant lies outside the range keep their values.
// Nothing without a pixel shader. Marks nothing: the caller marks the method
// pieces. Called with d3d::DeviceMutex held.
void PackPixelShaderConstants(GpuState& state, uint32_t first, uint32_t count);

}  // namespace d3d
