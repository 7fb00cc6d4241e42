// The shader text hooks: the default texts, the active object, and the
// default depth-compare function compiled and run on lavapipe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/shaders/ShaderHooks.h"
#include "tests/gpu/lab/ReferenceShaders.h"
#include "tests/gpu/lab/ShaderLab.h"

namespace {

// Overrides two hooks and inherits the rest, so the test can see both kinds through the active
// object. The stage number and kind go into the text to show that the arguments arrive.
struct MarkerHooks : gpu::ShaderHooks {
  std::string ExtraConstants() const override { return "    float4 marker;\n"; }
  std::string StageEpilogue(const gpu::StageTexture& stage, uint32_t n) const override {
    return "// stage " + std::to_string(n) + " kind " + std::to_string(stage.kind) + "\n";
  }
};

TEST(ShaderHooks, DefaultTexts) {
  const gpu::ShaderHooks& h = gpu::DefaultShaderHooks();
  const gpu::StageTexture cube{3, 0, 0, 0};
  // These texts become part of shader source, and the cache key hashes that source. Even a changed
  // space would give other keys, which is why they are compared exactly.
  EXPECT_EQ(h.ExtraConstants(), "    float4 ext;\n");
  EXPECT_EQ(h.SpreadMultiplier(cube), "1");
  EXPECT_EQ(h.SampleOverride(cube, 2, "tc2.xyz"), "");
  EXPECT_EQ(h.StageEpilogue(cube, 2), "");
  EXPECT_EQ(h.FinalColor(), "outc.rgb = saturate(outc.rgb);\n");
  EXPECT_EQ(h.ShadowFunction(),
            "// the sampler compares, a linear filter blends the four results like the console does\n"
            "float4 shadow(Texture2D<float> t, SamplerComparisonState s, float2 uv, float z, int fmt, float2 px, "
            "float2 size) {\n"
            "    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"
            "    return t.SampleCmpLevelZero(s, uv, clamp(z, 0, mx) / mx).xxxx;\n"
            "}\n");
}

TEST(ShaderHooks, ActiveObjectIsTheDefaultUntilOneIsSet) {
  // Compares addresses, not texts, and relies on earlier tests having left no other object active.
  EXPECT_EQ(&gpu::ActiveShaderHooks(), &gpu::DefaultShaderHooks());
  // The object lives on this test's stack. Setting null at the end brings the default back before
  // it is destroyed.
  MarkerHooks marker;
  gpu::SetShaderHooks(&marker);
  EXPECT_EQ(gpu::ActiveShaderHooks().ExtraConstants(), "    float4 marker;\n");
  EXPECT_EQ(gpu::ActiveShaderHooks().StageEpilogue({1, 0, 0, 0}, 3), "// stage 3 kind 1\n");
  EXPECT_EQ(gpu::ActiveShaderHooks().FinalColor(), "outc.rgb = saturate(outc.rgb);\n") << "not overridden";
  gpu::SetShaderHooks(nullptr);
  EXPECT_EQ(&gpu::ActiveShaderHooks(), &gpu::DefaultShaderHooks());
}

// The default "shadow" compares a reference depth given in the depth format's
// integer range: 24-bit units for fmt 1, 16-bit units for fmt 2.
TEST(ShaderHooks, DefaultShadowFunctionComparesOnLavapipe) {
  // Turns target pixels into clip space with the size in surf. At 4 x 1, x = 0 gives -1 and x = 4
  // gives 1, while y = 0 gives 1 and y = 1 gives -1, so y runs downwards.
  const std::string vs = lab::SharedDeclarations() +
                         "struct VIn { float4 v0 : ATTR0; };\n"
                         "VOut main(VIn i) {\n"
                         "    VOut o = (VOut)0;\n"
                         "    o.pos = float4(i.v0.x * 2 / surf.x - 1, 1 - i.v0.y * 2 / surf.y, 0, 1);\n"
                         "    return o;\n"
                         "}\n";
  // Column x tests reference pc[x].x with format pc[x].y.
  const std::string ps = lab::SharedDeclarations() + gpu::DefaultShaderHooks().ShadowFunction() +
                         "Texture2D<float> tex0 : register(t0);\n"
                         "SamplerComparisonState smp0 : register(s0);\n"
                         "float4 main(VOut i) : SV_Target {\n"
                         "    int x = (int)i.pos.x;\n"
                         "    return shadow(tex0, smp0, float2(0.5, 0.5), pc[x].x, (int)pc[x].y, i.pos.xy, "
                         "float2(1, 1));\n"
                         "}\n";
  lab::LabDraw draw;
  std::string error;
  ASSERT_TRUE(gpu::CompileHlsl(vs, "main", false, draw.vertexSpirv, &error)) << error;
  ASSERT_TRUE(gpu::CompileHlsl(ps, "main", true, draw.pixelSpirv, &error)) << error;
  // One pixel for each case: four columns let a single draw test two references in both formats.
  draw.width = 4;
  draw.height = 1;
  // A rectangle over the whole 4 x 1 target.
  draw.vertices = {0, 0, 0, 1, 4, 0, 0, 1, 0, 1, 0, 1, 4, 0, 0, 1, 4, 1, 0, 1, 0, 1, 0, 1};
  lab::PutFloat4(draw.drawConstants, 0, 4, 1, 1, 0);  // surf
  // Stored depth 0.5; the compare passes when reference <= stored.
  const float references[4][2] = {{0.25f * 16777215, 1}, {0.75f * 16777215, 1}, {0.25f * 65535, 2}, {0.75f * 65535, 2}};
  // The array pc starts at register 4, so case x goes to register 4 + x. Pixel centres lie at x +
  // 0.5, and the shader's cast to int turns them back into x.
  for (int x = 0; x < 4; ++x) lab::PutFloat4(draw.drawConstants, 4 + x, references[x][0], references[x][1], 0, 0);
  draw.textures[0].kind = lab::LabTexture::Kind::Depth2D;
  // With a single texel the shader's coordinate 0.5, 0.5 reads the stored depth and has no
  // differing neighbour to blend with.
  draw.textures[0].width = draw.textures[0].height = 1;
  const float stored = 0.5f;
  draw.textures[0].data.resize(4);
  std::memcpy(draw.textures[0].data.data(), &stored, 4);
  // SampleCmpLevelZero needs a sampler with its comparison turned on.
  draw.samplers[0].compare = true;

  std::unique_ptr<lab::ShaderLab> shaderLab = lab::ShaderLab::Create(error);
  ASSERT_TRUE(shaderLab) << error;
  lab::LabImage image;
  ASSERT_TRUE(shaderLab->Run(draw, image, error)) << error;
  // Both formats scale back to 0.25, which passes against 0.5, and 0.75, which fails. The last
  // column proves that the format is used: 0.75 * 65535 divided by 16777215 is about 0.003 and
  // would pass.
  const float expected[4] = {1, 0, 1, 0};
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(image.Float4At(x, 0)[0], expected[x]) << "column " << x;
  // The streamed text is evaluated only when the check fails, so front is not called on an empty
  // list.
  EXPECT_TRUE(shaderLab->ValidationMessages().empty()) << shaderLab->ValidationMessages().front();
}

}  // namespace
