#pragma once
// CPU references of the pixel paths, written from the register-combiner and
// texture-stage rules (not from the HLSL generators): the prologue's colour
// and fog registers, the register combiners with the final combiner, the
// fixed-function stage cascade, and the alpha test. Texture fetches are those
// of the harness: point-sampled 2 x 2 textures at the stage coordinates.
#include <optional>
#include <string>

#include "gpu/shaders/ShaderKeys.h"
#include "tests/gpu/translate/PixelHarness.h"

namespace pxtest {

// The colour the pixel shader returns, or nothing when it discards. unsure is
// set when the result hangs on a test at a rounding boundary (the low bit of
// r0.a in bytes), where the GPU's last bit may decide either way.
std::optional<Vec4> EvaluateCombiners(const gpu::PixelShaderKey& key, const Inputs& in, bool* unsure = nullptr);
std::optional<Vec4> EvaluateFixedStages(const gpu::PixelShaderKey& key, const Inputs& in);

// The texel a point-sampled stage reads at coordinates (u, v), clamped.
Vec4 FetchTexel(const Inputs& in, uint32_t stage, float u, float v);

// A readable listing of the key words a case depends on, for failures.
std::string DescribeKey(const gpu::PixelShaderKey& key);

}  // namespace pxtest
