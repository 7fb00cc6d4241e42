/*
 * Packs float colours into words and feeds a range of pixel constants to the bound shader's
 * combiner factors. Each factor looks up its register in a 4-bit field of the shader definition,
 * so one constant may load several factors.
 */
#include "d3d/ColorPacking.h"

#include <algorithm>

#include "gpu/GpuState.h"

namespace d3d {
namespace {

uint32_t PackChannel(float c) {
  if (!(c == c)) return 0;  // NaN would reach an undefined float-to-int conversion
  if (c > 1.0f) return 255;
  return static_cast<uint32_t>(std::max(0.0f, c) * 255.0f + 0.5f);
}

}  // namespace

uint32_t PackD3DColor(const float colour[4]) {
  return PackChannel(colour[3]) << 24 | PackChannel(colour[0]) << 16 | PackChannel(colour[1]) << 8 |
         PackChannel(colour[2]);
}

void PackPixelShaderConstants(GpuState& state, uint32_t first, uint32_t count) {
  const std::shared_ptr<gpu::PixelShader> shader = state.pixelShader;
  if (!shader) return;
  const uint32_t stage0 = shader->definition[57];
  const uint32_t stage1 = shader->definition[58];
  const uint32_t final = shader->definition[59];
  // Adding in 64 bits keeps a huge count from wrapping: first 6 with count 0xFFFFFFFF still ends
  // at 8.
  const uint64_t end = std::min<uint64_t>(uint64_t{first} + count, 8);
  const auto load = [&](uint32_t method, uint32_t reg) {
    if (reg < first || reg >= end) return;
    float c[4];
    for (int k = 0; k < 4; ++k) c[k] = state.pixelConstants[reg][k];
    gpu::PutGpuStateWord(state, method, PackD3DColor(c));
  };
  for (uint32_t i = 0; i < 8; ++i) {
    // With stage0 0x350, i = 2 selects register 3 for method 0x0A68.
    load(0x0A60 + 4 * i, (stage0 >> (4 * i)) & 0xF);
    load(0x0A80 + 4 * i, (stage1 >> (4 * i)) & 0xF);
  }
  load(0x1E20, final & 0xF);
  load(0x1E24, (final >> 4) & 0xF);
}

}  // namespace d3d
