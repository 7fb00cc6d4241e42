// The text of generated pixel shaders: the frame (declarations, prologue,
// alpha test, final-colour hook), the edge fix, the texture address stages,
// the combiners and the fixed-function stages, checked on the lines that
// other code and the hardware rules depend on.
#include <gtest/gtest.h>

#include "gpu/shaders/Combiners.h"
#include "gpu/shaders/FixedStages.h"
#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/ShaderHooks.h"
#include "gpu/shaders/TextureAddress.h"

namespace {

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Everything but the path flag stays zero, so a test sets only the words it is about.
gpu::PixelShaderKey Programmable() {
  gpu::PixelShaderKey key{};
  key.programmable = 1;
  return key;
}

TEST(PixelShaderText, ZeroKeyIsTheBareFixedPath) {
  const gpu::PixelShaderKey key{};
  const std::string text = gpu::GeneratePixelShaderHlsl(key);
  // The four textures are declared even though no stage of this key samples one.
  EXPECT_EQ(Count(text, "Texture2D tex"), 4u);
  const std::string tail =
      "    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));\n"
      "float4 cur = v0, tmp = 0;\n"
      "cur.rgb = saturate(cur.rgb + v1.rgb);\n"
      "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n"
      "alphatest(outc.a);\n"
      "outc.rgb = saturate(outc.rgb);\n"
      "return outc;\n"
      "}\n";
  // Without this check a shorter text would wrap the unsigned subtraction below, and substr would
  // throw instead of giving a readable failure.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_FALSE(Has(text, "i.b0")) << "one-sided shaders never read the back colours";
  EXPECT_TRUE(Has(text, "    float4 v0 = i.d0, v1 = i.d1;\n"));
  EXPECT_TRUE(Has(text, "    float4 ext;\n"));
  EXPECT_EQ(text, gpu::GeneratePixelShaderHlsl(key)) << "equal keys, equal text";
}

TEST(PixelShaderText, StageDeclarationsByKind) {
  gpu::PixelShaderKey key{};
  key.stageInfo.stages[0] = {1, 0, 1, gpu::kStageSpread};  // depth: no spread function
  key.stageInfo.stages[1] = {1, 0, 0, gpu::kStageSpread};
  // Kind 1 is a 2D texture, 2 a volume and 3 a cube. The third field is what turns stage 0 into a
  // depth comparison, with its own texture type and sampler.
  key.stageInfo.stages[2] = {2, 0, 0, 0};
  key.stageInfo.stages[3] = {3, 0, 0, 0};
  key.twoSidedLighting = 1;
  const std::string text = gpu::GeneratePixelShaderHlsl(key);
  EXPECT_TRUE(Has(text, "Texture2D<float> tex0 : register(t0);\nSamplerComparisonState smp0 : register(s0);\n"));
  EXPECT_TRUE(Has(text, "Texture2D tex1 : register(t1);\nSamplerState smp1 : register(s1);\nfloat4 spreadtap1("));
  EXPECT_FALSE(Has(text, "spreadtap0("));
  EXPECT_TRUE(Has(text, "Texture3D tex2 : register(t2);\n"));
  EXPECT_TRUE(Has(text, "TextureCube tex3 : register(t3);\n"));
  EXPECT_TRUE(Has(text, "    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;\n"));
}

TEST(PixelShaderText, CombinerPathFrame) {
  gpu::PixelShaderKey key = Programmable();
  // Each stage has five mode bits. The kill mask names stages 0 to 2, but only stage 2 samples a
  // texture, so only t2 may get a discard line.
  key.textureModes = 5u | (10u << 5) | (1u << 10);  // stage 0 clip plane, 1 dot only, 2 a fetch
  key.alphaKillMask = 0x7;
  std::string text = gpu::GeneratePixelShaderHlsl(key);
  EXPECT_FALSE(Has(text, "if (t0.a == 0) discard;"));
  EXPECT_FALSE(Has(text, "if (t1.a == 0) discard;"));
  EXPECT_TRUE(Has(text, "if (t2.a == 0) discard;\n"));
  // Register r0 takes its starting alpha from t0 as soon as stage 0 has any mode, here even a clip
  // plane; with all modes zero it starts at 1.
  EXPECT_TRUE(Has(text, "float4 r0 = float4(0, 0, 0, t0.a), r1 = 0;\n"));
  key.textureModes = 0;
  text = gpu::GeneratePixelShaderHlsl(key);
  EXPECT_TRUE(Has(text, "float4 r0 = float4(0, 0, 0, 1), r1 = 0;\n"));
  // Both final-combiner words are zero, so the shader falls back to blending r0 with fog, and the
  // alpha test follows directly.
  EXPECT_TRUE(Has(text, "float4 outc = float4(lerp(fogin.rgb, r0.rgb, fogin.a), r0.a);\nalphatest(outc.a);\n"));
}

TEST(PixelShaderText, EdgeFix) {
  gpu::PixelShaderKey key{};
  EXPECT_FALSE(Has(gpu::GeneratePixelShaderHlsl(key), "unstretch"));
  key.edgeFix = 1;
  const std::string text = gpu::GeneratePixelShaderHlsl(key);
  // The extra interpolator may appear only with the edge fix on.
  EXPECT_TRUE(Has(text, "    float fogamt : TEXCOORD4;\n    noperspective float4 e : TEXCOORD5;\n"));
  EXPECT_EQ(Count(text, "float4 unstretch(float4 t, float4 e) {"), 1u);
  // The helper has to be complete before main begins, because main calls it in its first lines.
  EXPECT_TRUE(Has(text, "}\nfloat4 main(VOut i, bool front"));
  // All four coordinates are corrected up front under their usual names, so the stage code that
  // reads tc0 to tc3 needs no change.
  EXPECT_TRUE(Has(text, "    float4 tc0 = unstretch(i.tc0, i.e), tc1 = unstretch(i.tc1, i.e), tc2 = unstretch(i.tc2, "
                        "i.e), tc3 = unstretch(i.tc3, i.e);\n"));

  // Only the first marker is wrapped, and a text without the marker stays as it was, even when the
  // marker is the longer string.
  std::string twice = "ab MARK cd MARK";
  gpu::InsertAroundMarker(twice, "MARK", "<", ">");
  EXPECT_EQ(twice, "ab <MARK> cd MARK");
  std::string none = "short";
  gpu::InsertAroundMarker(none, "a longer marker", "<", ">");
  EXPECT_EQ(none, "short");
}

TEST(PixelShaderText, HooksReachTheirPlaces) {
  // Each hook returns text that is easy to find, so the checks below can tell both that it was
  // used and where it landed.
  struct Marker : gpu::ShaderHooks {
    std::string SpreadMultiplier(const gpu::StageTexture&) const override { return "7"; }
    std::string SampleOverride(const gpu::StageTexture&, uint32_t stage, const std::string& c) const override {
      return "override" + std::to_string(stage) + "(" + c + ")";
    }
    std::string StageEpilogue(const gpu::StageTexture&, uint32_t stage) const override {
      return "// after stage " + std::to_string(stage) + "\n";
    }
    std::string FinalColor() const override { return "// final\n"; }
  } marker;
  gpu::PixelShaderKey key = Programmable();
  // Stage 0 samples a cube in mode 3 and meets the sample override; stage 1 is a 2D stage with
  // spread and meets the multiplier.
  key.textureModes = 3u | (1u << 5);
  key.stageInfo.stages[0] = {3, 0, 0, 0};
  key.stageInfo.stages[1] = {1, 0, 0, gpu::kStageSpread};
  // The hooks are global and marker is a local object, so the pointer has to be cleared before the
  // test ends. It is cleared before the checks, which also lets the last one see the text without
  // hooks.
  gpu::SetShaderHooks(&marker);
  const std::string text = gpu::GeneratePixelShaderHlsl(key);
  // The fixed path builds its fetches in other code, so the same two stage hooks are checked there
  // as well.
  gpu::PixelShaderKey fixed{};
  fixed.fixedStages[0][0] = 2;
  fixed.stageInfo.stages[0] = {3, 0, 0, 0};
  const std::string fixedText = gpu::GeneratePixelShaderHlsl(fixed);
  gpu::SetShaderHooks(nullptr);
  EXPECT_TRUE(Has(text, "float4 t0 = override0(tc0.xyz);\n// after stage 0\n"));
  EXPECT_TRUE(Has(text, "spreadtap1((tc1.xy / tc1.w) + texsize[1].zw, spread[1], 7)"));
  // The final hook's text sits between the alpha test and the return, the place where the zero
  // key's shader saturates its colour.
  EXPECT_TRUE(Has(text, "alphatest(outc.a);\n// final\nreturn outc;\n"));
  EXPECT_TRUE(Has(fixedText, "float4 t0 = override0(tc0.xyz);\n// after stage 0\n"));
  // Without the hook a cube stage uses its own fetch.
  EXPECT_TRUE(Has(gpu::GeneratePixelShaderHlsl(key), "float4 t0 = tex0.Sample(smp0, tc0.xyz);\n"));
}

TEST(TextureAddressText, ModeLines) {
  gpu::PixelShaderKey key = Programmable();
  // The second field being 1 makes the coordinates divide by texsize before the offset is added.
  key.stageInfo.stages[2] = {1, 1, 0, 0};
  key.textureModes = 1u << 10;
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 2),
            "float4 t2 = tex2.Sample(smp2, uvclamp(((tc2.xy / tc2.w) / texsize[2].xy + texsize[2].zw), uvrect[2]));\n");
  // With spread set, the tap function takes the unclamped coordinates and replaces the plain
  // sample; the multiplier is 1 when no hook supplies one.
  key.stageInfo.stages[2].flags = gpu::kStageSpread;
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 2),
            "float4 t2 = spreadtap2((tc2.xy / tc2.w) / texsize[2].xy + texsize[2].zw, spread[2], 1);\n");
  // Mode 1 yields two coordinates, so a volume gets 0 as its third and a cube gets 1.
  key.stageInfo.stages[2] = {2, 0, 0, 0};
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 2), "float4 t2 = tex2.Sample(smp2, float3(tc2.xy / tc2.w, 0));\n");
  key.stageInfo.stages[2] = {3, 0, 0, 0};
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 2), "float4 t2 = tex2.Sample(smp2, float3(tc2.xy / tc2.w, 1));\n");
  // A stage without a texture gives black with alpha 1, the same value as mode 0.
  key.stageInfo.stages[2] = {0, 0, 0, 0};
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 2), "float4 t2 = float4(0,0,0,1);\n");

  key.textureModes = 5;
  // One bit per component turns the clip test round: 0x5 sets the bits of x and z, which discard
  // at zero and above, while y and w discard below zero.
  key.compareMode = 0x5;
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 0),
            "float4 t0 = 0;\nif (tc0.x >= 0) discard;\nif (tc0.y < 0) discard;\nif (tc0.z >= 0) discard;\n"
            "if (tc0.w < 0) discard;\n");

  key.textureModes = 17u << 5 | 11u << 10;  // stage 1 makes the dot product stage 2 reads
  // Mapping 3 becomes the sbyte form with 0, 256 and 127 in the dp2n line below.
  key.dotMapping = 3u << 8;            // stage 3's mapping
  key.inputTexture = 1u << 20;         // stage 3 reads texel 1
  key.stageInfo.stages[2] = {3, 0, 0, 0};
  // A cube lookup needs three dot products, but stage 3 has not run yet. Stage 2 therefore
  // computes that one itself under the name dp2n, using stage 3's coordinates, mapping and source
  // texel.
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 2),
            "float dp2 = dot(tc2.xyz, t0.rgb);\n"
            "float dp2n = dot(tc3.xyz, sbyte(t1.rgb, 0, 256, 127));\n"
            "float4 t2 = tex2.Sample(smp2, float3(dp1, dp2, dp2n));\n");

  // Mode 7 offsets the coordinates by the signed blue and green of t0, without dividing by w, and
  // then scales the whole texel by a factor from its red.
  key.textureModes = 7u << 5;
  key.stageInfo.stages[1] = {1, 0, 0, 0};
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 1),
            "float2 duv1 = sbyte(t0.bgr, 0, 256, 127).xy;\n"
            "float4 t1 = tex1.Sample(smp1, uvclamp(((tc1.xy + float2(dot(bumpmat[1].xz, duv1), dot(bumpmat[1].yw, "
            "duv1))) + texsize[1].zw), uvrect[1]));\n"
            "t1 *= bumplum[1].x * t0.r + bumplum[1].y;\n");
  key.textureModes = 8u << 5;
  EXPECT_EQ(gpu::EmitTextureAddressStage(key, 1), "float4 t1 = 0;\n");
  // The third argument is the mapping: 1 and 2 give different bias and scale numbers in the sbyte
  // call.
  EXPECT_EQ(gpu::DotProductLine(1, 1, 1, 0), "float dp1 = dot(tc1.xyz, sbyte(t0.rgb, 128, 128, 127));\n");
  EXPECT_EQ(gpu::DotProductLine(1, 1, 2, 0), "float dp1 = dot(tc1.xyz, sbyte(t0.rgb, -0.5, 255.5, 127.5));\n");
}

TEST(CombinerText, StagesConstantsAndMappings) {
  gpu::PixelShaderKey key = Programmable();
  // The count asks for twelve stages to show the cap; each stage opens one brace line, so counting
  // those counts stages.
  key.combinerCount = 12;
  EXPECT_EQ(Count(gpu::EmitCombiners(key), "{\n"), 8u) << "at most eight stages run";
  key.combinerCount = 0;
  EXPECT_EQ(Count(gpu::EmitCombiners(key), "{\n"), 0u);

  // The context follows later changes to key: after bit 12 is set below, the same call gives pc[6]
  // instead of pc[0].
  gpu::CombinerContext context(key);
  // Stage 3 with its own first constant reads entry 2 * 3 = 6. The second constant has a separate
  // bit, still clear here, so it stays at entry 1.
  context.stage = 3;
  EXPECT_EQ(gpu::CombinerInputExpr(context, 1, 0, 6, false), "pc[0].rgb");
  key.combinerCount = 1u << 12;
  EXPECT_EQ(gpu::CombinerInputExpr(context, 1, 0, 6, false), "pc[6].rgb");
  EXPECT_EQ(gpu::CombinerInputExpr(context, 2, 1, 6, true), "pc[1].a");
  context.stage = 8;
  EXPECT_EQ(gpu::CombinerInputExpr(context, 1, 0, 6, false), "pc[16].rgb");
  // The mapping code sits in bits 3 to 5 of this argument. Code 5 has no mapping and leaves the
  // expression alone.
  EXPECT_EQ(gpu::CombinerOutputMapping("x", 3u << 3), "((x - 0.5) * 2)");
  EXPECT_EQ(gpu::CombinerOutputMapping("x", 5u << 3), "x");

  gpu::CombinerContext half(key);
  // The calculations go into the context's text while the register writes are returned apart, so
  // all three results are still clamped although nothing is written.
  const std::string writes = gpu::EmitCombinerStage(half, 0, 0, false);
  EXPECT_EQ(writes, "") << "destinations 0 write nothing";
  EXPECT_EQ(Count(half.text, "clamp("), 3u);
  // A dot product fills all three channels; blue-to-alpha comes before the alpha half.
  key.combinerCount = 1;
  // Bytes 0x4C and 0x4D are r0 and r1 with mapping 2. The output word asks for their dot product
  // in r0 and copies its blue to alpha.
  key.rgbInputs[0] = 0x4C4D0000u;
  key.rgbOutputs[0] = (1u << 13) | (12u << 4) | (1u << 19);
  key.alphaOutputs[0] = 12u << 8;
  const std::string text = gpu::EmitCombiners(key);
  EXPECT_TRUE(Has(text, "float3 abc = clamp((float3)dot("));
  // Both lines write r0.a, so their order decides the result: the alpha half comes last and wins.
  EXPECT_LT(text.find("r0.a = abc.b;"), text.find("r0.a = msa;"));
  // A mux on the low bit reads r0.a's byte; negatives count as byte 0.
  key.rgbOutputs[0] = 1u << 14;
  EXPECT_TRUE(Has(gpu::EmitCombiners(key), "((uint(max(r0.a, 0) * 255) & 1) == 1) ? (float3)"));
  // One nonzero final word is enough to switch the final combiner on. The other word is zero, so G
  // reads register 0, and its clear channel bit selects blue.
  key.finalInputsAbcd = 0x04040404u;
  EXPECT_TRUE(Has(gpu::EmitCombiners(key), "outc.a = max(float4(0,0,0,0).b, 0);\n"));
}

TEST(FixedStageText, ArgumentsAndOperations) {
  EXPECT_EQ(gpu::FixedStageOpExpr(4, gpu::FixedStageArgExpr(2, 0, false), gpu::FixedStageArgExpr(0, 0, false), "", 0,
                                  false),
            "(t0).rgb * (v0).rgb");
  // Code 0x32 is the texel (2) with alpha repeated (0x20) and complemented (0x10), the complement
  // being outermost.
  EXPECT_EQ(gpu::FixedStageArgExpr(0x32, 1, false), "((1 - (t1).aaaa)).rgb");
  const std::string t = gpu::FixedStageArgExpr(2, 0, false), v = gpu::FixedStageArgExpr(0, 0, false);
  EXPECT_EQ(gpu::FixedStageOpExpr(20, t, v, "", 0, false), "(t0).rgb + (v0).rgb * (1 - (t0).a)");
  // For alpha, operation 20 reduces to its first argument, while operation 22 keeps its product of
  // the two expanded scalars.
  EXPECT_EQ(gpu::FixedStageOpExpr(20, "(t0).a", "(v0).a", "", 0, true), "(t0).a");
  EXPECT_EQ(gpu::FixedStageOpExpr(22, "(t0).a", "(v0).a", "", 0, true), "saturate(((t0).a - 0.5) * 2 * ((v0).a - 0.5) * 2)");
  // Operation 17 has no expression of its own and passes the current colour on.
  EXPECT_EQ(gpu::FixedStageOpExpr(17, t, v, "", 0, false), "cur.rgb");

  gpu::PixelShaderKey key{};
  key.fixedStages[0][0] = 1;
  key.fixedStages[1][0] = 4;  // after a disabled stage: never read
  EXPECT_EQ(gpu::EmitFixedStages(key),
            "float4 cur = v0, tmp = 0;\ncur.rgb = saturate(cur.rgb + v1.rgb);\n"
            "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n");
  // Multiplies the texel by v0, whose code is the 0 left in word 2. The alpha operation is
  // disabled, so cur.a is kept, and destination 5 sends the result to tmp.
  key.fixedStages[0][0] = 4;
  key.fixedStages[0][1] = 2;
  key.fixedStages[0][4] = 1;
  key.fixedStages[0][8] = 5;
  key.fixedStages[1][0] = 1;
  key.stageInfo.stages[0] = {1, 1, 0, 0};
  key.projectedMask = 1;
  const std::string body = gpu::EmitFixedStages(key);
  EXPECT_TRUE(Has(body, "float4 t0 = tex0.Sample(smp0, uvclamp(((tc0.xy / tc0.w) / texsize[0].xy + texsize[0].zw), "
                        "uvrect[0]));\n"));
  EXPECT_TRUE(Has(body, "{ float3 c3 = saturate((t0).rgb * (v0).rgb); float c1 = saturate(cur.a); tmp = float4(c3, c1); }\n"));
  // A cube lookup takes the direction as it is, so the projection bit still set from above changes
  // nothing.
  key.stageInfo.stages[0] = {3, 0, 0, 0};
  EXPECT_TRUE(Has(gpu::EmitFixedStages(key), "float4 t0 = tex0.Sample(smp0, tc0.xyz);\n"));
  // A fixed stage without a texture reads opaque white, whereas the texture address stages give
  // black.
  key.stageInfo.stages[0] = {0, 0, 0, 0};
  EXPECT_TRUE(Has(gpu::EmitFixedStages(key), "float4 t0 = float4(1,1,1,1);\n"));
}

}  // namespace
