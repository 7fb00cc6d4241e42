#pragma once
// Shader texts written the way the generators write them (the shared VOut and
// constant-block declarations, "main" entry points, registers t0-t3/s0-s3):
// reference pairs for the shader lab and a typical combiner pixel shader for
// the compiler tests and benchmarks.
#include <string>

namespace lab {

// VOut, cbuffer VC and cbuffer DC with the default extra constants.
inline std::string SharedDeclarations() {
  return "struct VOut {\n"
         "    float4 pos : SV_Position;\n"
         "    float4 d0 : COLOR0;\n"
         "    float4 d1 : COLOR1;\n"
         "    float4 b0 : COLOR2;\n"
         "    float4 b1 : COLOR3;\n"
         "    float4 tc0 : TEXCOORD0;\n"
         "    float4 tc1 : TEXCOORD1;\n"
         "    float4 tc2 : TEXCOORD2;\n"
         "    float4 tc3 : TEXCOORD3;\n"
         "    float fogamt : TEXCOORD4;\n"
         "};\n"
         "cbuffer VC : register(b0) { float4 c[192]; };\n"
         "cbuffer DC : register(b1) {\n"
         "    float4 surf;\n"
         "    float4 fogp;\n"
         "    float4 fogcolor;\n"
         "    float4 misc;\n"
         "    float4 pc[18];\n"
         "    float4 tfactor;\n"
         "    float4 texsize[4];\n"
         "    float4 bumpmat[4];\n"
         "    float4 bumplum[4];\n"
         "    float4x4 wvp;\n"
         "    float4 ext;\n"
         "    float4 spread[4];\n"
         "    float4x4 wv;\n"
         "    float4x4 wvn;\n"
         "    float4x4 tm[4];\n"
         "    float4 mat[5];\n"
         "    float4 amb;\n"
         "    float4 lt[56];\n"
         "    float4 uvrect[4];\n"
         "};\n";
}

// Vertex shader of the reference pair: ATTR0 is a position in surface pixels,
// ATTR1 a texture coordinate. It hands the pixel shader the row vector
// (1, 2, 3, 4) times wvp, the vertex constant of the title's register 5 and
// the last combiner constant pc[17].
inline std::string ReferenceVertexShader() {
  return SharedDeclarations() +
         "struct VIn {\n"
         "    float4 v0 : ATTR0;\n"
         "    float4 v1 : ATTR1;\n"
         "};\n"
         "VOut main(VIn i) {\n"
         "    VOut o;\n"
         "    float4 p = i.v0;\n"
         "    o.pos = float4(p.x * 2 / surf.x - 1, 1 - p.y * 2 / surf.y, 0, 1);\n"
         "    o.d0 = c[96 + 5];\n"
         "    o.d1 = pc[17];\n"
         "    o.b0 = 0;\n"
         "    o.b1 = 0;\n"
         "    o.tc0 = i.v1;\n"
         "    o.tc1 = mul(float4(1, 2, 3, 4), wvp);\n"
         "    o.tc2 = 0;\n"
         "    o.tc3 = 0;\n"
         "    o.fogamt = 1;\n"
         "    return o;\n"
         "}\n";
}

// Pixel shader of the reference pair, for a target five pixels wide: column 0
// the texel of stage 0 at tc0, 1 the matrix product, 2 the vertex constant,
// 3 pc[17], 4 the texel of stage 3 at tc0.
inline std::string ReferencePixelShader() {
  return SharedDeclarations() +
         "Texture2D tex0 : register(t0);\n"
         "SamplerState smp0 : register(s0);\n"
         "Texture2D tex3 : register(t3);\n"
         "SamplerState smp3 : register(s3);\n"
         "float4 main(VOut i) : SV_Target {\n"
         "    int column = (int)i.pos.x;\n"
         "    if (column == 0) return tex0.Sample(smp0, i.tc0.xy);\n"
         "    if (column == 1) return i.tc1;\n"
         "    if (column == 2) return i.d0;\n"
         "    if (column == 3) return i.d1;\n"
         "    return tex3.Sample(smp3, i.tc0.xy);\n"
         "}\n";
}

// A pixel shader that reads both constant blocks and every texture and
// sampler register, so that each one survives optimisation and can be found
// in the SPIR-V.
inline std::string BindingProbePixelShader() {
  return SharedDeclarations() +
         "Texture2D tex0 : register(t0);\n"
         "SamplerState smp0 : register(s0);\n"
         "Texture2D tex1 : register(t1);\n"
         "SamplerState smp1 : register(s1);\n"
         "Texture3D tex2 : register(t2);\n"
         "SamplerState smp2 : register(s2);\n"
         "TextureCube tex3 : register(t3);\n"
         "SamplerState smp3 : register(s3);\n"
         "float4 main(VOut i) : SV_Target {\n"
         "    float4 a = tex0.Sample(smp0, i.tc0.xy) + tex1.Sample(smp1, i.tc1.xy);\n"
         "    float4 b = tex2.Sample(smp2, i.tc2.xyz) + tex3.Sample(smp3, i.tc3.xyz);\n"
         "    return a * b * c[7] + pc[3] + uvrect[1];\n"
         "}\n";
}

// A typical generated combiner pixel shader: the shared declarations, the
// support functions, four stages (two 2D, a cube, a depth compare), two
// combiner stages and the final combiner.
inline std::string TypicalCombinerPixelShader() {
  return SharedDeclarations() +
         "\n"
         "// unorm to byte b, less lo under 128 or hi from 128, over d\n"
         "float3 sbyte(float3 u, float lo, float hi, float d) { float3 b = u * 255; "
         "return (b - (b >= 128 ? hi : lo)) / d; }\n"
         "// the sampler compares, a linear filter blends the four results like the console does\n"
         "float4 shadow(Texture2D<float> t, SamplerComparisonState s, float2 uv, float z, int fmt, "
         "float2 px, float2 size) {\n"
         "    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"
         "    return t.SampleCmpLevelZero(s, uv, clamp(z, 0, mx) / mx).xxxx;\n"
         "}\n"
         "float2 uvclamp(float2 uv, float4 r) { return r.z > r.x && r.w > r.y ? clamp(uv, r.xy, r.zw) : uv; }\n"
         "void alphatest(float a) {\n"
         "    int f = (int)misc.y;\n"
         "    int v = (int)round(a * 255), r = (int)misc.x;\n"
         "    bool ok = f == 0 ? false : f == 1 ? v < r : f == 2 ? v == r : f == 3 ? v <= r : "
         "f == 4 ? v > r : f == 5 ? v != r : f == 6 ? v >= r : true;\n"
         "    if (!ok) discard;\n"
         "}\n"
         "Texture2D tex0 : register(t0);\n"
         "SamplerState smp0 : register(s0);\n"
         "Texture2D tex1 : register(t1);\n"
         "SamplerState smp1 : register(s1);\n"
         "TextureCube tex2 : register(t2);\n"
         "SamplerState smp2 : register(s2);\n"
         "Texture2D<float> tex3 : register(t3);\n"
         "SamplerComparisonState smp3 : register(s3);\n"
         "float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {\n"
         "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n"
         "    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;\n"
         "    if (misc.w == 0) v1 = float4(0, 0, 0, 1);\n"
         "    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));\n"
         "float4 t0 = tex0.Sample(smp0, uvclamp(tc0.xy / tc0.w, uvrect[0]));\n"
         "float4 t1 = tex1.Sample(smp1, uvclamp(tc1.xy / texsize[1].xy + texsize[1].zw, uvrect[1]));\n"
         "float4 t2 = tex2.Sample(smp2, tc2.xyz);\n"
         "float4 t3 = shadow(tex3, smp3, tc3.xy / tc3.w, tc3.z / tc3.w, 1, i.pos.xy, texsize[3].xy);\n"
         "if (t0.a == 0) discard;\n"
         "float4 r0 = float4(0, 0, 0, t0.a), r1 = 0;\n"
         "{\n"
         "    float3 ab = (t0.rgb) * (v0.rgb);\n"
         "    float3 cd = (t1.rgb) * (pc[0].rgb);\n"
         "    float3 s = ab + cd;\n"
         "    float aab = (t0.a) * (v0.a);\n"
         "    float acd = (t2.a) * (1 - pc[1].a);\n"
         "    r0.rgb = clamp(s, -1, 1);\n"
         "    r0.a = clamp(aab + acd, -1, 1);\n"
         "}\n"
         "{\n"
         "    float3 ab = float3(dot((r0.rgb - 0.5) * 2, (t2.rgb - 0.5) * 2), 0, 0).xxx;\n"
         "    float3 cd = (t3.rgb) * (sbyte(v1.rgb, 0, 256, 127));\n"
         "    float3 mux = r0.a >= 0.5 ? cd : ab;\n"
         "    float aab = (r0.a) * (t3.a);\n"
         "    r1.rgb = clamp(mux, -1, 1);\n"
         "    r0.a = clamp(aab, -1, 1);\n"
         "}\n"
         "float4 e14 = float4(saturate(v1.rgb + r0.rgb), 0);\n"
         "float4 e15 = float4((r1.rgb) * (fogin.rgb), 0);\n"
         "float4 outc;\n"
         "outc.rgb = (e15.rgb) + lerp((r0.rgb), (e14.rgb), (fogin.aaa));\n"
         "outc.a = (r0.a);\n"
         "alphatest(outc.a);\n"
         "outc.rgb = saturate(outc.rgb);\n"
         "return outc;\n"
         "}\n";
}

}  // namespace lab
