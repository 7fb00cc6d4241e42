#include "gpu/shaders/TextureAddress.h"

#include "gpu/shaders/AppendFormat.h"
#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/ShaderHooks.h"

namespace gpu {

namespace {

uint32_t DotMapping(const PixelShaderKey& key, uint32_t stage) {
  return stage == 0 ? 0u : (key.dotMapping >> (4 * stage - 4)) & 15u;
}

uint32_t InputTexture(const PixelShaderKey& key, uint32_t stage) {
  if (stage == 1) return 0;
  if (stage == 2) return (key.inputTexture >> 16) & 15u;
  return (key.inputTexture >> 20) & 15u;
}

std::string Texel(uint32_t stage, const std::string& expr) { return AppendFormat("float4 t%u = %s;\n", stage, expr.c_str()); }

}  // namespace

bool TextureModeFetches(uint32_t mode) { return !(mode == 0 || mode == 4 || mode == 5 || mode == 10 || mode == 17); }

std::string Sample2DExpr(const PixelShaderKey& key, uint32_t n, const std::string& c) {
  const StageTexture& st = key.stageInfo.stages[n];
  if (st.flags & kStageSpread)
    return AppendFormat("spreadtap%u(%s, spread[%u], %s)", n, c.c_str(), n, ActiveShaderHooks().SpreadMultiplier(st).c_str());
  return AppendFormat("tex%u.Sample(smp%u, uvclamp((%s), uvrect[%u]))", n, n, c.c_str(), n);
}

std::string SampleCubeExpr(const PixelShaderKey& key, uint32_t n, const std::string& c) {
  const std::string override = ActiveShaderHooks().SampleOverride(key.stageInfo.stages[n], n, c);
  if (!override.empty()) return override;
  return AppendFormat("tex%u.Sample(smp%u, %s)", n, n, c.c_str());
}

std::string SampleAt2DCoords(const PixelShaderKey& key, uint32_t n, const std::string& c) {
  switch (key.stageInfo.stages[n].kind) {
    case 1: return Sample2DExpr(key, n, AppendFormat("(%s)%s", c.c_str(), StageCoordinateSuffix(key, n).c_str()));
    case 2: return AppendFormat("tex%u.Sample(smp%u, float3(%s, 0))", n, n, c.c_str());
    case 3: return SampleCubeExpr(key, n, "float3(" + c + ", 1)");
    default: return "float4(0,0,0,1)";
  }
}

std::string SampleAt3DCoords(const PixelShaderKey& key, uint32_t n, const std::string& c) {
  switch (key.stageInfo.stages[n].kind) {
    case 1: return Sample2DExpr(key, n, AppendFormat("(%s).xy%s", c.c_str(), StageCoordinateSuffix(key, n).c_str()));
    case 2: return AppendFormat("tex%u.Sample(smp%u, %s)", n, n, c.c_str());
    case 3: return SampleCubeExpr(key, n, c);
    default: return "float4(0,0,0,1)";
  }
}

std::string ShadowSampleLine(const PixelShaderKey& key, uint32_t n, const std::string& z) {
  return AppendFormat("float4 t%u = shadow(tex%u, smp%u, (tc%u.xy / tc%u.w)%s, %s, %u, i.pos.xy, texsize[%u].xy);\n", n,
                      n, n, n, n, StageCoordinateSuffix(key, n).c_str(), z.c_str(),
                      static_cast<uint32_t>(key.stageInfo.stages[n].depthKind), n);
}

std::string DotProductLine(uint32_t k, uint32_t s, uint32_t f, uint32_t e) {
  std::string vector;
  if (f == 1) vector = AppendFormat("sbyte(t%u.rgb, 128, 128, 127)", e);
  else if (f == 2) vector = AppendFormat("sbyte(t%u.rgb, -0.5, 255.5, 127.5)", e);
  else if (f == 3) vector = AppendFormat("sbyte(t%u.rgb, 0, 256, 127)", e);
  else vector = AppendFormat("t%u.rgb", e);
  return AppendFormat("float dp%u%s = dot(tc%u.xyz, %s);\n", k, k == s ? "" : "n", s, vector.c_str());
}

std::string EmitTextureAddressStage(const PixelShaderKey& key, uint32_t n) {
  const uint32_t mode = (key.textureModes >> (5 * n)) & 31u;
  const uint32_t f = DotMapping(key, n), e = InputTexture(key, n);
  const bool depth = key.stageInfo.stages[n].depthKind != 0;
  // Stages below 0 do not exist; the text names them anyway and fails to
  // compile, which the draw reports (wrapping keeps the names readable).
  const int prev = static_cast<int>(n) - 1, prev2 = static_cast<int>(n) - 2;
  switch (mode) {
    case 0: return Texel(n, "float4(0,0,0,1)");
    case 1:
      if (depth) return ShadowSampleLine(key, n, "0");
      return Texel(n, SampleAt2DCoords(key, n, AppendFormat("tc%u.xy / tc%u.w", n, n)));
    case 2:
      if (depth) return ShadowSampleLine(key, n, AppendFormat("tc%u.z / tc%u.w", n, n));
      return Texel(n, SampleAt3DCoords(key, n, AppendFormat("tc%u.xyz / tc%u.w", n, n)));
    case 3: return Texel(n, SampleAt3DCoords(key, n, AppendFormat("tc%u.xyz", n)));
    case 4: return Texel(n, AppendFormat("tc%u", n));
    case 5: {
      std::string s = Texel(n, "0");
      const char comps[4] = {'x', 'y', 'z', 'w'};
      for (uint32_t c = 0; c < 4; ++c)
        s += AppendFormat("if (tc%u.%c %s 0) discard;\n", n, comps[c], (key.compareMode & (1u << (4 * n + c))) ? ">=" : "<");
      return s;
    }
    case 6:
    case 7: {
      std::string s = AppendFormat("float2 duv%u = sbyte(t%u.bgr, 0, 256, 127).xy;\n", n, e);
      s += Texel(n, SampleAt2DCoords(key, n,
                                     AppendFormat("tc%u.xy + float2(dot(bumpmat[%u].xz, duv%u), dot(bumpmat[%u].yw, duv%u))",
                                                  n, n, n, n, n)));
      if (mode == 7) s += AppendFormat("t%u *= bumplum[%u].x * t%u.r + bumplum[%u].y;\n", n, n, e, n);
      return s;
    }
    case 9:
      return DotProductLine(n, n, f, e) + Texel(n, SampleAt2DCoords(key, n, AppendFormat("float2(dp%d, dp%u)", prev, n)));
    case 10:
    case 17: return DotProductLine(n, n, f, e) + Texel(n, "0");
    case 11: {
      const uint32_t f3 = (key.dotMapping >> 8) & 15u, e3 = (key.inputTexture >> 20) & 15u;
      return DotProductLine(n, n, f, e) + DotProductLine(n, n + 1, f3, e3) +
             Texel(n, SampleAt3DCoords(key, n, AppendFormat("float3(dp%d, dp%u, dp%un)", prev, n, n)));
    }
    case 12: {
      std::string s = DotProductLine(n, n, f, e);
      s += AppendFormat("float3 nrm%u = float3(dp%d, dp%d, dp%u), eye%u = float3(tc%d.w, tc%d.w, tc%u.w);\n", n, prev2, prev,
                        n, n, prev2, prev, n);
      s += AppendFormat("float3 refl%u = 2 * nrm%u * dot(nrm%u, eye%u) / dot(nrm%u, nrm%u) - eye%u;\n", n, n, n, n, n, n, n);
      return s + Texel(n, SampleAt3DCoords(key, n, AppendFormat("refl%u", n)));
    }
    case 13:
    case 14:
      return DotProductLine(n, n, f, e) +
             Texel(n, SampleAt3DCoords(key, n, AppendFormat("float3(dp%d, dp%d, dp%u)", prev2, prev, n)));
    case 15: return Texel(n, SampleAt2DCoords(key, n, AppendFormat("t%u.ar", e)));
    case 16: return Texel(n, SampleAt2DCoords(key, n, AppendFormat("t%u.gb", e)));
    default: return Texel(n, "0");
  }
}

}  // namespace gpu
