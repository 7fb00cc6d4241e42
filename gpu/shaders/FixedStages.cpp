/*
 * Writes the HLSL for texture stages when no pixel shader is bound. EmitFixedStages goes through
 * the stages in order: it declares the texel, lets the shader hooks adjust the text, applies the
 * alpha kill, then combines arguments into "cur" or "tmp", which later stages read. Argument and
 * operation helpers return bare expressions, and the operation helper depends on how the argument
 * helper ends its text.
 */
#include "gpu/shaders/FixedStages.h"

#include "gpu/shaders/AppendFormat.h"
#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/ShaderHooks.h"

namespace gpu {

// The suffix must stay the last thing added, since FixedStageOpExpr cuts four characters to get
// back to the full vector. Argument 0x32 in stage 1 becomes ((1 - (t1).aaaa)).rgb. Sources without
// a case of their own read "cur".
std::string FixedStageArgExpr(uint32_t argument, uint32_t stage, bool alpha) {
  std::string x;
  switch (argument & 15u) {
    case 0: x = "v0"; break;
    case 2: x = AppendFormat("t%u", stage); break;
    case 3: x = "tfactor"; break;
    case 4: x = "v1"; break;
    case 5: x = "tmp"; break;
    default: x = "cur"; break;
  }
  if (argument & 0x20) x = "(" + x + ").aaaa";
  if (argument & 0x10) x = "(1 - " + x + ")";
  return "(" + x + ")" + (alpha ? ".a" : ".rgb");
}

std::string FixedStageOpExpr(uint32_t op, const std::string& a1, const std::string& a2, const std::string& a0,
                             uint32_t stage, bool alpha) {
  // Argument 1 without its ".rgb", to read its alpha.
  const std::string b1 = a1.size() >= 4 ? a1.substr(0, a1.size() - 4) : a1;
  // The results carry no outer parentheses because EmitFixedStages puts each one inside
  // saturate(). That clamp also bounds the sums: operation 9 on 0.75 and 0.5 gives 1.5, stored as
  // 1.
  switch (op) {
    case 2: return a1;
    case 3: return a2;
    case 4: return a1 + " * " + a2;
    case 5: return a1 + " * " + a2 + " * 2";
    case 6: return a1 + " * " + a2 + " * 4";
    case 7: return a1 + " + " + a2;
    case 8: return a1 + " + " + a2 + " - 0.5";
    case 9: return "(" + a1 + " + " + a2 + " - 0.5) * 2";
    case 10: return a1 + " - " + a2;
    case 11: return a1 + " + " + a2 + " * (1 - " + a1 + ")";
    case 12: return "lerp(" + a2 + ", " + a1 + ", v0.a)";
    case 13: return "lerp(" + a2 + ", " + a1 + ", cur.a)";
    case 14: return AppendFormat("lerp(%s, %s, t%u.a)", a2.c_str(), a1.c_str(), stage);
    case 15: return "lerp(" + a2 + ", " + a1 + ", tfactor.a)";
    case 16: return AppendFormat("%s + %s * (1 - t%u.a)", a1.c_str(), a2.c_str(), stage);
    // Operations 18 to 21 mix argument 1's alpha into the colour, so an alpha half just passes
    // argument 1 on. The shortened b1 is valid for colour text only.
    case 18: return alpha ? a1 : a1 + " + " + a2 + " * " + b1 + ".a";
    case 19: return alpha ? a1 : a1 + " * " + a2 + " + " + b1 + ".a";
    case 20: return alpha ? a1 : a1 + " + " + a2 + " * (1 - " + b1 + ".a)";
    case 21: return alpha ? a1 : "(1 - " + a1 + ") * " + a2 + " + " + b1 + ".a";
    case 22:
      // The signed dot product. For alpha the two scalars are biased and
      // multiplied alone: padding them into vectors would add the bias of
      // the zero components and always saturate to 1.
      if (alpha) return AppendFormat("saturate((%s - 0.5) * 2 * (%s - 0.5) * 2)", a1.c_str(), a2.c_str());
      return AppendFormat("saturate(dot((%s - 0.5) * 2, (%s - 0.5) * 2))", a1.c_str(), a2.c_str());
    case 23: return a0 + " + " + a1 + " * " + a2;
    case 24: return "lerp(" + a2 + ", " + a1 + ", " + a0 + ")";
    default: return alpha ? "cur.a" : "cur.rgb";
  }
}

std::string EmitFixedStages(const PixelShaderKey& key) {
  const ShaderHooks& hooks = ActiveShaderHooks();
  std::string s = "float4 cur = v0, tmp = 0;\n";
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t* w = key.fixedStages[n];
    // The first disabled colour operation ends the cascade, even if later stages hold operations.
    if (w[0] < 2) break;
    const StageTexture& st = key.stageInfo.stages[n];
    const std::string suffix = StageCoordinateSuffix(key, n);
    const std::string coords = (key.projectedMask & (1u << n)) ? AppendFormat("(tc%u.xy / tc%u.w)%s", n, n, suffix.c_str())
                                                               : AppendFormat("tc%u.xy%s", n, suffix.c_str());
    std::string override;
    if (st.depthKind == 0 && st.kind == 3) override = hooks.SampleOverride(st, n, AppendFormat("tc%u.xyz", n));
    // Depth textures are tested first, whatever their kind, and always divide by w: the comparison
    // needs z / w as well as the projected position.
    if (st.depthKind != 0) {
      s += AppendFormat("float4 t%u = shadow(tex%u, smp%u, (tc%u.xy / tc%u.w)%s, tc%u.z / tc%u.w, %u, i.pos.xy, "
                        "texsize[%u].xy);\n",
                        n, n, n, n, n, suffix.c_str(), n, n, static_cast<uint32_t>(st.depthKind), n);
    } else if (!override.empty()) {
      s += AppendFormat("float4 t%u = %s;\n", n, override.c_str());
    } else if (st.kind == 3 || st.kind == 2) {
      s += AppendFormat("float4 t%u = tex%u.Sample(smp%u, tc%u.xyz);\n", n, n, n, n);
    } else if (st.kind == 1 && (st.flags & kStageSpread)) {
      s += AppendFormat("float4 t%u = spreadtap%u(%s, spread[%u], %s);\n", n, n, coords.c_str(), n,
                        hooks.SpreadMultiplier(st).c_str());
    } else if (st.kind == 1) {
      s += AppendFormat("float4 t%u = tex%u.Sample(smp%u, uvclamp((%s), uvrect[%u]));\n", n, n, n, coords.c_str(), n);
    } else {
      // A stage without a usable texture reads opaque white, so multiplying by it changes nothing.
      s += AppendFormat("float4 t%u = float4(1,1,1,1);\n", n);
    }
    // The epilogue comes after the texel's declaration and before its first use, so the kill test
    // and the operations see whatever it changes.
    s += hooks.StageEpilogue(st, n);
    if (key.alphaKillMask & (1u << n)) s += AppendFormat("if (t%u.a == 0) discard;\n", n);
    const std::string colour = FixedStageOpExpr(w[0], FixedStageArgExpr(w[1], n, false), FixedStageArgExpr(w[2], n, false),
                                                FixedStageArgExpr(w[3], n, false), n, false);
    // With the alpha operation disabled the current alpha is carried over, also when the stage
    // writes "tmp".
    const std::string alpha = w[4] < 2 ? std::string("cur.a")
                                       : FixedStageOpExpr(w[4], FixedStageArgExpr(w[5], n, true),
                                                          FixedStageArgExpr(w[6], n, true),
                                                          FixedStageArgExpr(w[7], n, true), n, true);
    // Both halves are computed before the assignment, so the alpha expression still reads the old
    // "cur". Target 5 matches argument source 5, which reads "tmp" back.
    s += AppendFormat("{ float3 c3 = saturate(%s); float c1 = saturate(%s); %s = float4(c3, c1); }\n", colour.c_str(),
                      alpha.c_str(), w[8] == 5 ? "tmp" : "cur");
  }
  // The specular colour is added before the fog so that fog covers highlights too. A fog alpha of
  // 1 leaves the colour unfogged, 0 replaces it with the fog colour; alpha is untouched.
  s += "cur.rgb = saturate(cur.rgb + v1.rgb);\n"
       "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n";
  return s;
}

}  // namespace gpu
