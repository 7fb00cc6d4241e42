#include "gpu/shaders/ShaderHooks.h"

#include <atomic>

namespace gpu {

namespace {

std::atomic<const ShaderHooks*> g_active{nullptr};

// The one body of the hooks whose default inserts nothing.
std::string NoText() { return std::string(); }

}  // namespace

std::string ShaderHooks::ExtraConstants() const { return "    float4 ext;\n"; }

std::string ShaderHooks::ShadowFunction() const {
  // fmt is the stage's depth kind: 2 for the 16-bit depth formats. z arrives
  // in the depth buffer's integer range and is normalised before comparing.
  return "// the sampler compares, a linear filter blends the four results like the console does\n"
         "float4 shadow(Texture2D<float> t, SamplerComparisonState s, float2 uv, float z, int fmt, "
         "float2 px, float2 size) {\n"
         "    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"
         "    return t.SampleCmpLevelZero(s, uv, clamp(z, 0, mx) / mx).xxxx;\n"
         "}\n";
}

std::string ShaderHooks::SpreadMultiplier(const StageTexture&) const { return "1"; }

std::string ShaderHooks::SampleOverride(const StageTexture&, uint32_t, const std::string&) const {
  return NoText();
}

std::string ShaderHooks::StageEpilogue(const StageTexture&, uint32_t) const { return NoText(); }

std::string ShaderHooks::FinalColor() const { return "outc.rgb = saturate(outc.rgb);\n"; }

const ShaderHooks& DefaultShaderHooks() {
  static const ShaderHooks hooks;
  return hooks;
}

const ShaderHooks& ActiveShaderHooks() {
  const ShaderHooks* hooks = g_active.load(std::memory_order_acquire);
  return hooks ? *hooks : DefaultShaderHooks();
}

void SetShaderHooks(const ShaderHooks* hooks) { g_active.store(hooks, std::memory_order_release); }

}  // namespace gpu
