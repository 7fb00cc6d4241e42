/*
 * Assembles the fixed-function vertex shader as HLSL text, with the key's bits deciding which
 * lines exist. GenerateFixedVertexHlsl puts the shared declarations first, then position, colours,
 * texture coordinates and output. Pre-transformed vertices skip the matrices and lighting and end
 * in the shared epilogue. The other path declares the view-space position "vp" and normal "vn",
 * which the light and coordinate helpers use by name, so those lines must come first.
 */
#include "gpu/shaders/FixedVertex.h"

#include "gpu/shaders/AppendFormat.h"
#include "gpu/shaders/VertexProgram.h"

namespace gpu {

namespace {

// The attribute of register r, or the default when the draw does not feed it.
std::string Attribute(uint16_t mask, uint32_t r, const char* fallback) {
  return (mask & (1u << r)) ? AppendFormat("i.v%u", r) : std::string(fallback);
}

// A material source: 2 the specular vertex colour, 1 the diffuse one (each
// only when fed), otherwise the material's own entry.
std::string MaterialSource(uint16_t mask, uint32_t source, const char* material) {
  if (source == 2 && (mask & (1u << 4))) return "i.v4";
  if (source == 1 && (mask & (1u << 3))) return "i.v3";
  return material;
}

// Adds one light to the caller's la, ld and ls. A light owns seven rows of lt, so light 2 starts
// at row 14. Type 3 has only a direction and keeps att at 1; the others fade with distance, and
// type 2 also has a cone.
std::string LightBlock(uint32_t light, uint32_t type, bool specular) {
  const uint32_t b = 7 * light;
  std::string s = "    {\n        float3 l;\n        float att = 1;\n";
  if (type == 3) {
    s += AppendFormat("        l = -normalize(lt[%u].xyz);\n", b + 4);
  } else {
    s += AppendFormat("        float3 d = lt[%u].xyz - vp;\n        float dist = length(d);\n"
                      "        l = d / max(dist, 1e-6);\n",
                      b + 3);
    // Past the range the light is off. The 1e-6 floor prevents a division by zero when all three
    // coefficients are 0.
    s += AppendFormat("        att = dist > lt[%u].w ? 0 : 1 / max(lt[%u].x + lt[%u].y * dist + lt[%u].z * dist * dist, "
                      "1e-6);\n",
                      b + 3, b + 5, b + 5, b + 5);
    if (type == 2) {
      s += AppendFormat("        float rho = dot(-l, normalize(lt[%u].xyz));\n", b + 4);
      // Row b + 6 holds the inner and outer cosines. With 0.9 and 0.7, a rho of 0.8 lies halfway,
      // and exponent 2 turns 0.5 into 0.25. If the cosines are equal, one of the first two tests
      // always decides, so the zero divisor's result is never picked.
      s += AppendFormat("        att *= rho > lt[%u].x ? 1 : rho <= lt[%u].y ? 0 : pow(saturate((rho - lt[%u].y) / "
                        "(lt[%u].x - lt[%u].y)), lt[%u].w);\n",
                        b + 6, b + 6, b + 6, b + 6, b + 6, b + 4);
    }
  }
  s += AppendFormat("        la += att * lt[%u].rgb;\n", b + 2);
  s += "        float nl = dot(vn, l);\n";
  s += AppendFormat("        ld += att * lt[%u].rgb * max(nl, 0);\n", b);
  if (specular)
    s += AppendFormat("        if (nl > 0) ls += att * lt[%u].rgb * pow(max(dot(vn, normalize(l + eye)), 0), mat[4].x);\n",
                      b + 1);
  s += "    }\n";
  return s;
}

std::string TextureCoordinates(uint16_t mask, bool preTransformed, uint32_t stage, uint32_t w) {
  // Word 0x2201 selects i.v10, no generation, a count of 2 and two components.
  const std::string source = Attribute(mask, 9 + (w & 3), "float4(0,0,0,1)");
  const uint32_t generation = (w >> 4) & 7, count = (w >> 8) & 7, components = (w >> 12) & 15;
  // This return must stay ahead of the generated cases, as a pre-transformed shader declares
  // neither vn nor vp.
  if (preTransformed || (generation == 0 && count == 0)) return AppendFormat("    oT%u = %s;\n", stage, source.c_str());
  std::string v;
  if (generation == 1) {
    v = "float4(vn, 1)";
  } else if (generation == 2) {
    v = "float4(vp, 1)";
  } else if (generation == 3) {
    v = "float4(reflect(normalize(vp), vn), 1)";
  } else if (components == 3) {
    // The 1 goes right after the last component supplied, so the matrix row at that position acts
    // as the translation.
    v = AppendFormat("float4(%s.xyz, 1)", source.c_str());
  } else if (components == 2) {
    v = AppendFormat("float4(%s.xy, 1, 0)", source.c_str());
  } else if (components == 1) {
    v = AppendFormat("float4(%s.x, 1, 0, 0)", source.c_str());
  } else {
    v = source;
  }
  if (count == 0) return AppendFormat("    oT%u = %s;\n", stage, v.c_str());
  std::string s = AppendFormat("    {\n        float4 tc = mul(%s, tm[%u]);\n", v.c_str(), stage);
  // Bit 11 moves the last counted component into w as the divisor for projection: a count of 3
  // uses tc[2]. Count is not 0 here, so the subtraction cannot wrap.
  if (w & (1u << 11))
    s += AppendFormat("        oT%u = float4(tc.xy, tc.z, tc[%u]);\n", stage, (count < 4 ? count : 4) - 1);
  else
    s += AppendFormat("        oT%u = float4(tc.xy, %s, 1);\n", stage, count > 2 ? "tc.z" : "0");
  s += "    }\n";
  return s;
}

}  // namespace

std::string GenerateFixedVertexHlsl(uint16_t mask, uint8_t preTransformed, uint64_t layout, const FixedVertexKey& key,
                                    bool points) {
  const bool pre = preTransformed != 0;
  std::string s = AppendVertexOutputDecl(points);
  s += AppendVertexSupportFunctions();
  s += AppendVertexInputs(mask, layout);
  s += AppendVertexRegisterBlock();

  const std::string position = Attribute(mask, 0, "float4(0,0,0,1)");
  if (!pre) {
    s += AppendFormat("    float4 ip = float4(%s.xyz, 1);\n", position.c_str());
    s += "    float4 cp = mul(ip, wvp);\n"
         "    float3 vp = mul(ip, wv).xyz;\n";
    // The zero fourth component keeps translation out of the normal.
    s += AppendFormat("    float3 vn = mul(float4(%s.xyz, 0), wvn).xyz;\n",
                      Attribute(mask, 2, "float4(0,0,0,0)").c_str());
    // Normalizing a zero vector would divide by zero, so an absent normal stays zero and receives
    // only ambient light.
    if (key.lighting & 8) s += "    vn = dot(vn, vn) > 0 ? normalize(vn) : vn;\n";
  } else {
    s += AppendFormat("    float4 rhw = %s;\n", position.c_str());
    // The input holds 1 / w, so 0.5 gives w = 2; a zero is replaced by w = 1.
    s += "    float w = rhw.w == 0 ? 1 : 1 / rhw.w;\n"
         "    oPos = float4(rhw.xy, rhw.z / surf.z, w);\n";
  }

  const bool specular = (key.lighting & 2) != 0;
  if ((key.lighting & 1) && !pre) {
    s += AppendFormat("    float4 md = %s, ms = %s, ma = %s, me = %s;\n",
                      MaterialSource(mask, (key.lighting >> 8) & 3, "mat[0]").c_str(),
                      MaterialSource(mask, (key.lighting >> 10) & 3, "mat[2]").c_str(),
                      MaterialSource(mask, (key.lighting >> 12) & 3, "mat[1]").c_str(),
                      MaterialSource(mask, (key.lighting >> 14) & 3, "mat[3]").c_str());
    s += "    float3 la = 0, ld = 0, ls = 0;\n";
    s += (key.lighting & 4) ? "    float3 eye = -normalize(vp);\n" : "    float3 eye = float3(0, 0, 1);\n";
    for (uint32_t light = 0; light < 8; ++light) {
      // Two bits per light, 0 meaning off: 0x0D makes light 0 type 1 and light 1 type 3.
      const uint32_t type = (key.lights >> (2 * light)) & 3;
      if (type != 0) s += LightBlock(light, type, specular);
    }
    s += "    oD0 = float4(me.rgb + ma.rgb * (amb.rgb + la) + md.rgb * ld, md.a);\n";
    s += specular ? "    oD1 = float4(ms.rgb * ls, ms.a);\n" : "    oD1 = float4(0,0,0,0);\n";
  } else {
    s += AppendFormat("    oD0 = %s;\n", Attribute(mask, 3, "float4(1,1,1,1)").c_str());
    s += AppendFormat("    oD1 = %s;\n", Attribute(mask, 4, "float4(0,0,0,0)").c_str());
  }
  s += "    oB0 = oD0;\n"
       "    oB1 = oD1;\n";
  for (uint32_t stage = 0; stage < 4; ++stage) s += TextureCoordinates(mask, pre, stage, key.texCoords[stage]);
  s += AppendFormat("    oFog = %s;\n", Attribute(mask, 5, "float4(0,0,0,0)").c_str());

  if (pre) {
    s += AppendVertexEpilogue(points);
    return s;
  }
  // A vertex within 0.001 pixel of half a pixel short of the right or bottom edge is moved onto
  // that edge. On a 640-wide surface 639.5 becomes 640, so full-screen geometry leaves no
  // uncovered strip there.
  s += "    VOut o;\n"
       "    float2 sp = (float2(cp.x, -cp.y) / cp.w + 1) * 0.5 * surf.xy;\n"
       "    if (abs(sp.x - (surf.x - 0.5)) < 1e-3) cp.x = cp.w;\n"
       "    if (abs(sp.y - (surf.y - 0.5)) < 1e-3) cp.y = -cp.w;\n"
       "    o.pos = cp;\n"
       "    o.d0 = saturate(oD0);\n"
       "    o.d1 = saturate(oD1);\n"
       "    o.b0 = o.d0;\n"
       "    o.b1 = o.d1;\n"
       "    o.tc0 = oT0;\n"
       "    o.tc1 = oT1;\n"
       "    o.tc2 = oT2;\n"
       "    o.tc3 = oT3;\n"
       "    o.fogamt = fogfactor(abs(cp.z));\n";
  if (points) s += "    o.psize = oPts.x;\n";
  s += "    return o;\n"
       "}\n";
  return s;
}

}  // namespace gpu
