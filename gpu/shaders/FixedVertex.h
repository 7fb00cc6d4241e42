#pragma once
// The fixed-function vertex path to HLSL: the world-view-projection
// transform, per-vertex lighting with up to eight lights, texture coordinate
// generation and transforms, and pre-transformed screen-space vertices. The
// key decides the text; matrices, material and light values are read from the
// draw constants, so one module serves every draw with the same key.
#include <cstdint>
#include <string>

#include "gpu/shaders/ShaderKeys.h"

namespace gpu {

// The vertex shader for the fed attributes (attributeMask, layout as for
// vertex programs), pre-transformed (1: screen-space positions with a
// reciprocal w) and the key. With points, the shader writes a point size of
// 1, which a point draw needs and Vulkan otherwise leaves undefined. No
// failure.
std::string GenerateFixedVertexHlsl(uint16_t attributeMask, uint8_t preTransformed, uint64_t layout,
                                    const FixedVertexKey& key, bool points = false);

}  // namespace gpu
