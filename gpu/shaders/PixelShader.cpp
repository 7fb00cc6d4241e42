/*
 * Joins string pieces into the HLSL text of a pixel shader, each piece ahead of the text that uses
 * its names. The body, combiners or fixed stages, has to declare outc, since the alpha test and
 * the final-colour hook after it work on that name. The edge fix then searches the finished text
 * for exact lines, so rewording such a line in a generator silently turns off that part of the
 * fix.
 */
#include "gpu/shaders/PixelShader.h"

#include "gpu/shaders/AppendFormat.h"
#include "gpu/shaders/Combiners.h"
#include "gpu/shaders/FixedStages.h"
#include "gpu/shaders/ShaderHooks.h"
#include "gpu/shaders/TextureAddress.h"
#include "gpu/shaders/VertexProgram.h"

namespace gpu {

namespace {

// Averages an n by n grid of taps centred on uv, with w.xy the step and w.z the grid size: n = 3
// gives offsets of -1, 0 and 1 steps, n = 2 gives -0.5 and 0.5. Colour is saturated per tap,
// before the sum, so a bright tap counts for at most 1; alpha is not scaled by m.
std::string SpreadFunction(uint32_t n) {
  return AppendFormat(
      "float4 spreadtap%u(float2 uv, float4 w, float m) {\n"
      "    int n = (int)w.z;\n"
      "    float4 sum = 0;\n"
      "    for (int y = 0; y < n; ++y) {\n"
      "        for (int x = 0; x < n; ++x) {\n"
      "            float4 s = tex%u.SampleLevel(smp%u, uv + w.xy * (float2(x, y) - (n - 1) * 0.5), 0);\n"
      "            sum += float4(saturate(s.rgb * m), s.a);\n"
      "        }\n"
      "    }\n"
      "    return sum / (n * n);\n"
      "}\n",
      n, n, n);
}

std::string SupportFunctions() {
  std::string s =
      "\n"
      "// unorm to byte b, less lo under 128 or hi from 128, over d\n"
      "float3 sbyte(float3 u, float lo, float hi, float d) { float3 b = u * 255; return (b - (b >= 128 ? hi : lo)) / d; "
      "}\n";
  s += ActiveShaderHooks().ShadowFunction();
  // An empty rect leaves uv as it is, so zeros switch the clamp off. The alpha test rounds to a
  // byte first, which makes equality with misc.x exact; function numbers outside 0 to 6 pass.
  s += "// a small draw's texcoord rect, inset by half a texel: at render scale the edge pixels of an atlas\n"
       "// sprite would otherwise blend the texels past its rect (the neighbouring glyph in a font atlas),\n"
       "// which the console never sees because its edge pixels sample the rect's edge texel centres exactly\n"
       "float2 uvclamp(float2 uv, float4 r) { return r.z > r.x && r.w > r.y ? clamp(uv, r.xy, r.zw) : uv; }\n"
       "void alphatest(float a) {\n"
       "    int f = (int)misc.y;\n"
       "    int v = (int)round(a * 255), r = (int)misc.x;\n"
       "    bool ok = f == 0 ? false : f == 1 ? v < r : f == 2 ? v == r : f == 3 ? v <= r : f == 4 ? v > r : f == 5 ? "
       "v != r : f == 6 ? v >= r : true;\n"
       "    if (!ok) discard;\n"
       "}\n";
  return s;
}

std::string Resources(const PixelShaderKey& key) {
  std::string s;
  for (uint32_t n = 0; n < 4; ++n) {
    const StageTexture& st = key.stageInfo.stages[n];
    const char* texture = "Texture2D";
    const char* sampler = "SamplerState";
    if (st.depthKind != 0) {
      texture = "Texture2D<float>";
      sampler = "SamplerComparisonState";
    } else if (st.kind == 2) {
      texture = "Texture3D";
    } else if (st.kind == 3) {
      texture = "TextureCube";
    }
    s += AppendFormat("%s tex%u : register(t%u);\n", texture, n, n);
    s += AppendFormat("%s smp%u : register(s%u);\n", sampler, n, n);
    // Follows the two declarations because the function uses both names; its float2 coordinate
    // fits only the Texture2D case.
    if (st.depthKind == 0 && st.kind == 1 && (st.flags & kStageSpread)) s += SpreadFunction(n);
  }
  return s;
}

std::string CombinerBody(const PixelShaderKey& key) {
  const ShaderHooks& hooks = ActiveShaderHooks();
  std::string s;
  for (uint32_t n = 0; n < 4; ++n) {
    s += EmitTextureAddressStage(key, n);
    s += hooks.StageEpilogue(key.stageInfo.stages[n], n);
  }
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t mode = (key.textureModes >> (5 * n)) & 31u;
    if (TextureModeFetches(mode) && (key.alphaKillMask & (1u << n))) s += AppendFormat("if (t%u.a == 0) discard;\n", n);
  }
  // A combiner that reads r0 before writing it gets this start value: texture 0's alpha when stage
  // 0 has a mode, else 1.
  s += AppendFormat("float4 r0 = float4(0, 0, 0, %s), r1 = 0;\n", (key.textureModes & 31u) != 0 ? "t0.a" : "1");
  s += EmitCombiners(key);
  return s;
}

}  // namespace

std::string StageCoordinateSuffix(const PixelShaderKey& key, uint32_t stage) {
  std::string s;
  if (key.stageInfo.stages[stage].linear) s += AppendFormat(" / texsize[%u].xy", stage);
  s += AppendFormat(" + texsize[%u].zw", stage);
  return s;
}

std::string GeneratePixelShaderHlsl(const PixelShaderKey& key) {
  std::string s = AppendVertexOutputDecl();
  s += SupportFunctions();
  s += Resources(key);
  s += "float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {\n"
       "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n";
  s += key.twoSidedLighting ? "    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;\n"
                            : "    float4 v0 = i.d0, v1 = i.d1;\n";
  s += "    if (misc.w == 0) v1 = float4(0, 0, 0, 1);\n"
       "    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));\n";
  s += key.programmable ? CombinerBody(key) : EmitFixedStages(key);
  s += "alphatest(outc.a);\n";
  s += ActiveShaderHooks().FinalColor();
  s += "return outc;\n"
       "}\n";
  return key.edgeFix ? AppendEdgeFix(std::move(s)) : s;
}

void InsertAroundMarker(std::string& text, const char* marker, const char* before, const char* after) {
  const std::string m(marker);
  if (text.size() < m.size()) return;
  const size_t at = text.find(m);
  if (at == std::string::npos) return;
  text.replace(at, m.size(), std::string(before) + m + after);
}

// Worked case: a vertex at x = 639.5 on a surface 640 wide is snapped to 640, so e.x = 639.5 and
// e.z = 640, and unstretch shifts the coordinate by half of its change per unsnapped pixel.
std::string AppendEdgeFix(std::string text) {
  InsertAroundMarker(text, "    float fogamt : TEXCOORD4;\n", "", "    noperspective float4 e : TEXCOORD5;\n");
  // Recorded ahead of the x snap, and e.zw behind the y snap, so the pair spans both moves as long
  // as x is snapped first.
  InsertAroundMarker(text, "    if (abs(p.x - (surf.x - 0.5)) < 1e-3) p.x = surf.x;\n", "    o.e.xy = p.xy;\n", "");
  InsertAroundMarker(text, "    if (abs(p.y - (surf.y - 0.5)) < 1e-3) p.y = surf.y;\n", "", "    o.e.zw = p.xy;\n");
  // Takes the moved position from clip space back to pixels with y flipped: cp.x / cp.w = 0 on a
  // surface 640 wide gives 320.
  InsertAroundMarker(text, "    o.pos = cp;\n",
                     "    o.e = float4(sp, (float2(cp.x, -cp.y) / cp.w + 1) * 0.5 * surf.xy);\n", "");
  // Placed before main, which calls it. An axis that was not moved has d = 0 and skips its
  // division.
  InsertAroundMarker(text, "float4 main(VOut i, bool front",
                     "float4 unstretch(float4 t, float4 e) {\n"
                     "    float2 d = e.zw - e.xy, g = float2(ddx(e.x), ddy(e.y));\n"
                     "    return t + (d.x ? d.x / g.x * ddx(t) : 0) + (d.y ? d.y / g.y * ddy(t) : 0);\n"
                     "}\n",
                     "");
  // In a pixel shader the first match is the prologue's assignment, so tc0 = i.tc0 becomes tc0 =
  // unstretch(i.tc0, i.e) and the body reads the corrected local.
  for (uint32_t n = 0; n < 4; ++n) {
    const std::string marker = AppendFormat("i.tc%u", n);
    InsertAroundMarker(text, marker.c_str(), "unstretch(", ", i.e)");
  }
  return text;
}

}  // namespace gpu
