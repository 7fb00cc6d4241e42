#pragma once
// The fixed-function texture stage cascade (no pixel shader bound): up to four
// stages, each fetching its texel and computing a colour and an alpha from up
// to three arguments with one of the stage operations, kept in the current
// ("cur") and temporary ("tmp") registers; then the specular sum and the fog
// blend that declare "outc".
#include <cstdint>
#include <string>

#include "gpu/shaders/ShaderKeys.h"

namespace gpu {

// One argument (source in bits 0-3, 0x10 complement, 0x20 alpha replicate) of
// stage N as a colour (".rgb") or alpha (".a") expression.
std::string FixedStageArgExpr(uint32_t argument, uint32_t stage, bool alpha);

// The operation's expression over the argument expressions a1, a2, a0.
std::string FixedStageOpExpr(uint32_t operation, const std::string& a1, const std::string& a2, const std::string& a0,
                             uint32_t stage, bool alpha);

// The body of the fixed-function path, from "float4 cur = v0, tmp = 0;" to
// the fog blend.
std::string EmitFixedStages(const PixelShaderKey& key);

}  // namespace gpu
