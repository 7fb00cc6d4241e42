// Stage samplers in real draws on lavapipe: a depth texture compared the way
// the console orders its operands, wrap addressing promoted to clamping
// when the coordinates stay inside the unit square, and the border colour.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/gpu/vulkan/VulkanTexturesRig.h"

namespace {

using vktest::Bgra;
using vktest::kData;
using vktest::kDataVirtual;
using vktest::Swizzle;

// A 2 x 1 texture on stage 0 with the given texels and addressing, drawn
// full-screen into a 4 x 1 target by a pixel shader `hlsl` that samples it.
struct TwoTexelScene {
  gpu::StageBindings stages;
  vktest::ColourTarget target;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

class VulkanSampledDraws : public vktest::TextureFixture {
 protected:
  TwoTexelScene MakeTwoTexelScene(const uint32_t texels[2], uint32_t addressing, const std::string& hlsl) {
    TwoTexelScene scene;
    Put(kData, texels, 8);
    state->textures[0] = Texture(0, 0x06, 1, 0, 1, kData);  // 2 x 1
    uint32_t* t = state->textureStageStates[0];
    t[0] = t[1] = addressing;
    scene.stages = Prepare();
    scene.target = vktest::MakeTarget(b, 4, 1);
    scene.pipeline = FullScreenPipeline(hlsl.c_str(), scene.target);
    return scene;
  }
  void FreeScene(TwoTexelScene& scene) {
    vktest::FreeTarget(b, scene.target);
    if (scene.pipeline) gpu::Vk().DestroyPipeline(b.device_, scene.pipeline, nullptr);
  }
};

// The vertex half of the full-screen shaders below: one triangle over the
// whole target, uv running 0..1 across it.
constexpr const char* kFullScreenVs =
    "struct V { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
    "V vs(uint id : SV_VertexID) {\n"
    "    V o;\n"
    "    float2 t = float2((id << 1) & 2, id & 2);\n"
    "    o.pos = float4(t.x * 2.0 - 1.0, 1.0 - t.y * 2.0, 0.0, 1.0);\n"
    "    o.uv = t;\n"
    "    return o;\n"
    "}\n";

// A depth texture sampled the way the pixel shaders sample it: a compare
// against a reference through the stage's own sampler, drawn into a 4 x 1
// target whose pixels show which texels passed.
const std::string kCompareHlsl =
    std::string("Texture2D<float> depth : register(t0); SamplerComparisonState cmp : "
                "register(s0);\n") +
    kFullScreenVs +
    "float4 psmain(V i) : SV_Target {\n"
    "    float r = depth.SampleCmpLevelZero(cmp, i.uv, 0.5);\n"
    "    return float4(r, r, r, 1.0);\n"
    "}\n";

TEST_F(VulkanSampledDraws, DepthComparesFollowTheConsolesOperandOrder) {
  const uint16_t texels[4] = {13107, 26214, 39321, 52428};  // 0.2, 0.4, 0.6, 0.8
  Put(kData, texels, sizeof texels);
  state->textures[0] = Linear(0, 0x30, 4, 1, 64, kData);  // LIN_D16
  const gpu::StageBindings stages = Prepare();
  ASSERT_NE(stages.views[0], VK_NULL_HANDLE);
  ASSERT_EQ(stages.stages.stages[0].depthKind, 2);

  vktest::ColourTarget target = vktest::MakeTarget(b, 4, 1);
  const VkPipeline pipeline = FullScreenPipeline(kCompareHlsl.c_str(), target);
  ASSERT_NE(pipeline, VK_NULL_HANDLE);

  // Console LESS (texel below the reference) and GREATER, and NEVER.
  struct Row {
    uint32_t function;
    uint8_t expected[4];
  };
  const Row rows[] = {{0x201, {255, 255, 0, 0}}, {0x204, {0, 0, 255, 255}}, {0x200, {0, 0, 0, 0}}};
  for (const Row& row : rows) {
    state->renderStates[156] = row.function;
    VkSampler samplers[4];
    b.PrepareSamplers(state.get(), assembly, stages, samplers);
    const std::vector<uint8_t> pixels = DrawFullScreen(pipeline, target, stages.views, samplers);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(pixels[x * 4 + 2], row.expected[x]) << std::hex << row.function << " " << x;
  }
  vktest::FreeTarget(b, target);
  gpu::Vk().DestroyPipeline(b.device_, pipeline, nullptr);
}

// Wrapping texture coordinates that stay in [0, 1] sample as clamped: a
// linear filter at the left edge of a black | white texture must not pull in
// the white texel from the other side.
// A full-screen pass that returns stage 0 sampled at `uv`, an expression of
// the pass's own coordinates i.uv.
std::string SampleAtHlsl(const std::string& uv) {
  return std::string("Texture2D img : register(t0); SamplerState smp : register(s0);\n") + kFullScreenVs +
         "float4 psmain(V i) : SV_Target {\n"
         "    return img.SampleLevel(smp, " + uv + ", 0);\n"
         "}\n";
}

const std::string kEdgeHlsl = SampleAtHlsl("float2(0.0, i.uv.y)");

TEST_F(VulkanSampledDraws, WrapInsideTheUnitSquareSamplesClamped) {
  const uint32_t texels[2] = {0xFF000000u, 0xFFFFFFFFu};
  uint32_t* t = state->textureStageStates[0];
  t[3] = t[4] = 2;                                              // linear
  TwoTexelScene scene = MakeTwoTexelScene(texels, 1, kEdgeHlsl);  // wrap
  ASSERT_NE(scene.stages.views[0], VK_NULL_HANDLE);
  ASSERT_NE(scene.pipeline, VK_NULL_HANDLE);

  std::vector<float> inside = {0, 0, 1, 0, 1, 1}, outside = {0, 0, 2, 0, 2, 2};
  struct Row {
    const std::vector<float>* coords;
    int red;  // of the sampled colour at u = 0
  };
  for (const Row& row : {Row{&inside, 0}, Row{&outside, 128}}) {
    gpu::VertexAssembly a;
    a.attributeMask = 1u << 9;
    a.attributes[9].fetchFormat = gpu::kFetchR32G32Float;
    a.bindings[0] = {reinterpret_cast<const uint8_t*>(row.coords->data()), 24, 8};
    a.bindingCount = 1;
    a.vertexCount = 3;
    VkSampler samplers[4];
    b.PrepareSamplers(state.get(), a, scene.stages, samplers);
    const std::vector<uint8_t> pixels = DrawFullScreen(scene.pipeline, scene.target, scene.stages.views, samplers);
    EXPECT_NEAR(pixels[2], row.red, 2) << row.red;
  }
  FreeScene(scene);
}

// Border addressing: a sample left of the texture reads the stage's border
// colour (ARGB), which the device can only give as transparent black, opaque
// black or opaque white.
const std::string kBorderHlsl = SampleAtHlsl("float2(-1.5, i.uv.y)");

TEST_F(VulkanSampledDraws, BorderColourKeepsItsAlphaAndBlack) {
  const uint32_t texels[2] = {0xFF3060C0u, 0xFF3060C0u};
  TwoTexelScene scene = MakeTwoTexelScene(texels, 4, kBorderHlsl);  // border
  ASSERT_NE(scene.stages.views[0], VK_NULL_HANDLE);
  ASSERT_NE(scene.pipeline, VK_NULL_HANDLE);
  uint32_t* t = state->textureStageStates[0];
  struct Row {
    uint32_t border, expected;  // ARGB in, BGRA pixel out
  };
  const Row rows[] = {
      {0x00000000u, Bgra(0, 0, 0, 0)},          // nothing
      {0xFF000000u, Bgra(0, 0, 0, 255)},        // opaque black
      {0x00FFFFFFu, Bgra(0, 0, 0, 0)},          // white without alpha: transparent
      {0x00000100u, Bgra(0, 0, 0, 0)},          // a colour byte without alpha
      {0xFFFFFFFFu, Bgra(255, 255, 255, 255)},  // opaque white
      {0x80FF8000u, Bgra(255, 255, 255, 255)},  // any other colour: the nearest the device has
  };
  for (const Row& row : rows) {
    t[29] = row.border;
    VkSampler samplers[4];
    b.PrepareSamplers(state.get(), assembly, scene.stages, samplers);
    const std::vector<uint8_t> pixels = DrawFullScreen(scene.pipeline, scene.target, scene.stages.views, samplers);
    ASSERT_EQ(pixels.size(), 16u);
    uint32_t got;
    std::memcpy(&got, pixels.data() + 4, 4);
    EXPECT_EQ(got, row.expected) << std::hex << row.border << " gave " << got;
  }
  FreeScene(scene);
}

}  // namespace
