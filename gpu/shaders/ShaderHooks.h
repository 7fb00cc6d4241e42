#pragma once
// gpu::ShaderHooks: the few places of the generated shader text that are asked
// of a hooks object instead of being fixed by the generators. The generators
// read the active object; while none is set the built-in default answers, and
// its texts are the ones listed below. Every hook returns a new string that
// the generator inserts unchanged.
#include <cstdint>
#include <string>

#include "gpu/shaders/ShaderKeys.h"

namespace gpu {

struct ShaderHooks {
  virtual ~ShaderHooks() = default;
  // Extra members of cbuffer DC, after "wvp" and before "spread[4]".
  // Default: "    float4 ext;\n".
  virtual std::string ExtraConstants() const;
  // The pixel shader's depth-compare function "shadow" (default below).
  virtual std::string ShadowFunction() const;
  // Colour multiplier argument of a spread texture fetch. Default: "1".
  virtual std::string SpreadMultiplier(const StageTexture& stage) const;
  // A non-empty result replaces the fetch expression of a cube stage.
  // Default: empty.
  virtual std::string SampleOverride(const StageTexture& stage, uint32_t stageIndex,
                                     const std::string& coordinates) const;
  // Text after a stage's texture fetch (fixed-function and combiner paths).
  // Default: empty.
  virtual std::string StageEpilogue(const StageTexture& stage, uint32_t stageIndex) const;
  // After the alpha test line, before the pixel shader returns.
  // Default: "outc.rgb = saturate(outc.rgb);\n".
  virtual std::string FinalColor() const;
};

// The built-in object; constant and never destroyed.
const ShaderHooks& DefaultShaderHooks();

// The object the generators use: the one set last, or the default. Safe from
// any thread.
const ShaderHooks& ActiveShaderHooks();

// Makes hooks the active object (null: the default again). The object must
// outlive its use; nothing in the product sets one, tests and tools may.
void SetShaderHooks(const ShaderHooks* hooks);

}  // namespace gpu
