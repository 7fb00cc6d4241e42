/*
 * Builds the HLSL text of one texture stage from the packed words of the pixel shader key.
 * EmitTextureAddressStage decodes the stage's mode, mapping and source, then composes coordinate
 * expressions as strings and passes them to the sampling helpers, which pick the fetch form by the
 * kind of texture bound. Stages communicate only through names in the generated text: tN for a
 * result, dpN for a dot product. A stage therefore has to declare its tN whatever its mode, and
 * stages must be emitted in ascending order.
 */
#include "gpu/shaders/TextureAddress.h"

#include "gpu/shaders/AppendFormat.h"
#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/ShaderHooks.h"

namespace gpu {

namespace {

// Stage 0 has no mapping field. Stages 1, 2 and 3 use bits 0-3, 4-7 and 8-11, so stage 3 shifts by
// 4 * 3 - 4 = 8.
uint32_t DotMapping(const PixelShaderKey& key, uint32_t stage) {
  return stage == 0 ? 0u : (key.dotMapping >> (4 * stage - 4)) & 15u;
}

// Stage 1 has no field because stage 0 is the only earlier texel. Stage 0 falls through to stage
// 3's bits, which is harmless since TexelRead finds nothing earlier than stage 0 and yields zero.
uint32_t InputTexture(const PixelShaderKey& key, uint32_t stage) {
  if (stage == 1) return 0;
  if (stage == 2) return (key.inputTexture >> 16) & 15u;
  return (key.inputTexture >> 20) & 15u;
}

std::string Texel(uint32_t stage, const std::string& expr) { return AppendFormat("float4 t%u = %s;\n", stage, expr.c_str()); }

// Reads of results that do not exist where they are read read zero, so every
// program gives text that compiles (the console would not run such a program;
// here its draw still runs). A stage sees only the texels of earlier stages
// ("t4" to "t15" never exist), the coordinates of stages 0 to 3, and the dot
// products of earlier stages whose mode made one.
constexpr const char* kZeroRegister = "float4(0,0,0,0)";

std::string TexelRead(uint32_t stage, uint32_t source) {
  return source < stage ? AppendFormat("t%u", source) : kZeroRegister;
}

std::string CoordinateRead(int stage) { return stage >= 0 && stage < 4 ? AppendFormat("tc%d", stage) : kZeroRegister; }

bool ModeMakesDotProduct(uint32_t mode) { return (mode >= 9 && mode <= 14) || mode == 17; }

std::string DotProductRead(const PixelShaderKey& key, int stage) {
  // The sign test must come first, because stage 0 asks for stages -1 and -2 and a negative shift
  // count is undefined.
  if (stage < 0 || !ModeMakesDotProduct((key.textureModes >> (5 * stage)) & 31u)) return "0";
  return AppendFormat("dp%d", stage);
}

}  // namespace

bool TextureModeFetches(uint32_t mode) { return !(mode == 0 || mode == 4 || mode == 5 || mode == 10 || mode == 17); }

std::string Sample2DExpr(const PixelShaderKey& key, uint32_t n, const std::string& c) {
  const StageTexture& st = key.stageInfo.stages[n];
  if (st.flags & kStageSpread)
    return AppendFormat("spreadtap%u(%s, spread[%u], %s)", n, c.c_str(), n, ActiveShaderHooks().SpreadMultiplier(st).c_str());
  return AppendFormat("tex%u.Sample(smp%u, uvclamp((%s), uvrect[%u]))", n, n, c.c_str(), n);
}

std::string SampleCubeExpr(const PixelShaderKey& key, uint32_t n, const std::string& c) {
  // A non-empty hook result replaces the whole sampling expression; an empty one means the
  // ordinary fetch is used.
  const std::string override = ActiveShaderHooks().SampleOverride(key.stageInfo.stages[n], n, c);
  if (!override.empty()) return override;
  return AppendFormat("tex%u.Sample(smp%u, %s)", n, n, c.c_str());
}

// Adapts a two-component coordinate to the bound texture: a volume is read at depth 0 and a cube
// gets 1 as its third component. The parentheses in the two-dimensional case make the suffix apply
// to the whole expression, not just to its last operand as in "tc1.xy / tc1.w". With no texture
// the result is opaque black.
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

// Returns a full declaration of tN, unlike the sampling helpers, which return bare expressions for
// Texel to wrap. The depth kind is written as a literal, so the compiled module is specific to it.
std::string ShadowSampleLine(const PixelShaderKey& key, uint32_t n, const std::string& z) {
  return AppendFormat("float4 t%u = shadow(tex%u, smp%u, (tc%u.xy / tc%u.w)%s, %s, %u, i.pos.xy, texsize[%u].xy);\n", n,
                      n, n, n, n, StageCoordinateSuffix(key, n).c_str(), z.c_str(),
                      static_cast<uint32_t>(key.stageInfo.stages[n].depthKind), n);
}

// k names the result and limits which texels are readable, while s picks the coordinates; when
// they differ the name gains an "n". For example, k 2, s 3, f 1, e 0 gives "float dp2n =
// dot(tc3.xyz, sbyte(t0.rgb, 128, 128, 127));". Mappings other than 1 to 3 use the colour
// unchanged.
std::string DotProductLine(uint32_t k, uint32_t s, uint32_t f, uint32_t e) {
  const std::string texel = TexelRead(k, e);
  std::string vector;
  if (f == 1) vector = AppendFormat("sbyte(%s.rgb, 128, 128, 127)", texel.c_str());
  else if (f == 2) vector = AppendFormat("sbyte(%s.rgb, -0.5, 255.5, 127.5)", texel.c_str());
  else if (f == 3) vector = AppendFormat("sbyte(%s.rgb, 0, 256, 127)", texel.c_str());
  else vector = texel + ".rgb";
  return AppendFormat("float dp%u%s = dot(%s.xyz, %s);\n", k, k == s ? "" : "n",
                      CoordinateRead(static_cast<int>(s)).c_str(), vector.c_str());
}

std::string EmitTextureAddressStage(const PixelShaderKey& key, uint32_t n) {
  const uint32_t mode = (key.textureModes >> (5 * n)) & 31u;
  const uint32_t f = DotMapping(key, n), e = InputTexture(key, n);
  const bool depth = key.stageInfo.stages[n].depthKind != 0;
  const std::string source = TexelRead(n, e);
  const int prev = static_cast<int>(n) - 1, prev2 = static_cast<int>(n) - 2;
  const std::string dpPrev = DotProductRead(key, prev), dpPrev2 = DotProductRead(key, prev2);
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
      // Each stage owns four bits of compareMode, one per component: stage 1's z is bit 4 * 1 + 2
      // = 6. A set bit discards when the component is at or above zero, a clear one when it is
      // below.
      for (uint32_t c = 0; c < 4; ++c)
        s += AppendFormat("if (tc%u.%c %s 0) discard;\n", n, comps[c], (key.compareMode & (1u << (4 * n + c))) ? ">=" : "<");
      return s;
    }
    case 6:
    case 7: {
      // The .bgr swizzle followed by .xy makes blue the first offset and green the second. The
      // matrix is applied by columns: u gains m.x * blue + m.z * green, and v gains m.y * blue +
      // m.w * green.
      std::string s = AppendFormat("float2 duv%u = sbyte(%s.bgr, 0, 256, 127).xy;\n", n, source.c_str());
      s += Texel(n, SampleAt2DCoords(key, n,
                                     AppendFormat("tc%u.xy + float2(dot(bumpmat[%u].xz, duv%u), dot(bumpmat[%u].yw, duv%u))",
                                                  n, n, n, n, n)));
      if (mode == 7) s += AppendFormat("t%u *= bumplum[%u].x * %s.r + bumplum[%u].y;\n", n, n, source.c_str(), n);
      return s;
    }
    case 9:
      return DotProductLine(n, n, f, e) +
             Texel(n, SampleAt2DCoords(key, n, AppendFormat("float2(%s, dp%u)", dpPrev.c_str(), n)));
    case 10:
    case 17: return DotProductLine(n, n, f, e) + Texel(n, "0");
    case 11: {
      // This mode needs the next stage's dot product before that stage is emitted, so it reads
      // stage 3's fields directly and declares the value as dpNn. The suffix keeps it from
      // clashing with the dpN that the next stage declares itself.
      const uint32_t f3 = (key.dotMapping >> 8) & 15u, e3 = (key.inputTexture >> 20) & 15u;
      return DotProductLine(n, n, f, e) + DotProductLine(n, n + 1, f3, e3) +
             Texel(n, SampleAt3DCoords(key, n, AppendFormat("float3(%s, dp%u, dp%un)", dpPrev.c_str(), n, n)));
    }
    case 12: {
      std::string s = DotProductLine(n, n, f, e);
      s += AppendFormat("float3 nrm%u = float3(%s, %s, dp%u), eye%u = float3(%s.w, %s.w, tc%u.w);\n", n, dpPrev2.c_str(),
                        dpPrev.c_str(), n, n, CoordinateRead(prev2).c_str(), CoordinateRead(prev).c_str(), n);
      // Dividing by the normal's squared length means the three dot products need not form a unit
      // vector.
      s += AppendFormat("float3 refl%u = 2 * nrm%u * dot(nrm%u, eye%u) / dot(nrm%u, nrm%u) - eye%u;\n", n, n, n, n, n, n, n);
      return s + Texel(n, SampleAt3DCoords(key, n, AppendFormat("refl%u", n)));
    }
    case 13:
    case 14:
      return DotProductLine(n, n, f, e) +
             Texel(n, SampleAt3DCoords(key, n, AppendFormat("float3(%s, %s, dp%u)", dpPrev2.c_str(), dpPrev.c_str(), n)));
    case 15: return Texel(n, SampleAt2DCoords(key, n, source + ".ar"));
    case 16: return Texel(n, SampleAt2DCoords(key, n, source + ".gb"));
    // Mode 8 and modes 18 to 31 still declare tN, so a later stage that names it compiles.
    default: return Texel(n, "0");
  }
}

}  // namespace gpu
