#pragma once
// The texture address stages of a bound pixel shader: each of the four stages
// runs its mode (a fetch at its coordinates or at coordinates computed from an
// earlier stage, a dot product, a clip-plane kill, a pass-through) and
// declares its result "t<N>". Stages must be emitted in ascending order: a
// stage may read earlier stages' results and dot products by name.
#include <cstdint>
#include <string>

#include "gpu/shaders/ShaderKeys.h"

namespace gpu {

// The lines of stage N (not indented, each ending with a line feed).
std::string EmitTextureAddressStage(const PixelShaderKey& key, uint32_t stage);

// Pieces of a stage's text, exposed for tests; N is the stage.
std::string SampleAt2DCoords(const PixelShaderKey& key, uint32_t stage, const std::string& coordinates);
std::string SampleAt3DCoords(const PixelShaderKey& key, uint32_t stage, const std::string& coordinates);
std::string Sample2DExpr(const PixelShaderKey& key, uint32_t stage, const std::string& coordinates);
std::string SampleCubeExpr(const PixelShaderKey& key, uint32_t stage, const std::string& coordinates);
std::string ShadowSampleLine(const PixelShaderKey& key, uint32_t stage, const std::string& depth);
// "float dp<k>[n] = dot(tc<s>.xyz, <vector of texel e by mapping f>);"
std::string DotProductLine(uint32_t index, uint32_t coordinateStage, uint32_t mapping, uint32_t source);

// Whether mode m fetches a texel (the alpha-kill rule): all but 0, 4, 5, 10, 17.
bool TextureModeFetches(uint32_t mode);

}  // namespace gpu
