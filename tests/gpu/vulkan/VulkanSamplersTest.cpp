// The sampler step: the create info each stage state gives, the wrap to clamp
// promotion for coordinates inside [0, 1], depth compare with the console's
// operands exchanged, and reuse of samplers on lavapipe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app/services/Settings.h"
#include "gpu/vulkan/VulkanTextures.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::unique_ptr<GpuState> State() { return std::make_unique<GpuState>(); }

TEST(SamplerTable, FiltersMipsAndLod) {
  auto s = State();
  uint32_t* t = s->textureStageStates[1];
  t[3] = 2;  // mag linear
  t[4] = 1;  // min point
  t[5] = 2;  // mip linear
  t[6] = Bits(-0.5f);
  t[7] = 2;
  VkSamplerCreateInfo ci = gpu::BuildSamplerCreateInfo(*s, 1, {});
  EXPECT_EQ(ci.sType, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  EXPECT_EQ(ci.magFilter, VK_FILTER_LINEAR);
  EXPECT_EQ(ci.minFilter, VK_FILTER_NEAREST);
  EXPECT_EQ(ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
  EXPECT_FLOAT_EQ(ci.mipLodBias, -0.5f);
  EXPECT_FLOAT_EQ(ci.minLod, 2.0f);
  EXPECT_FLOAT_EQ(ci.maxLod, 1000.0f);
  EXPECT_EQ(ci.compareEnable, VK_FALSE);
  // Stage 0 keeps its own states: all zero gives point sampling, no mips.
  ci = gpu::BuildSamplerCreateInfo(*s, 0, {});
  EXPECT_EQ(ci.magFilter, VK_FILTER_NEAREST);
  EXPECT_EQ(ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
  EXPECT_FLOAT_EQ(ci.maxLod, 0.0f);
  t[5] = 1;  // point mips: nearest, still a mip range
  ci = gpu::BuildSamplerCreateInfo(*s, 1, {});
  EXPECT_EQ(ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
  EXPECT_FLOAT_EQ(ci.maxLod, 1000.0f);
  t[5] = 0;
  ci = gpu::BuildSamplerCreateInfo(*s, 1, {});
  EXPECT_FLOAT_EQ(ci.maxLod, 2.0f);
}

TEST(SamplerTable, AddressModesAndPromotion) {
  struct Row {
    uint32_t value;
    bool unitRange;
    VkSamplerAddressMode uv, w;
  };
  const Row rows[] = {
      {0, false, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT},
      {1, false, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT},
      {1, true, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_REPEAT},  // W is never promoted
      {2, true, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT},
      {3, false, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
      {4, false, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER},
      {5, false, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
      {6, true, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT},
      {0xFFFFFFFF, false, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT},
  };
  for (const Row& r : rows) {
    auto s = State();
    for (int i = 0; i < 3; ++i) s->textureStageStates[2][i] = r.value;
    gpu::SamplerInputs in;
    in.unitRange = r.unitRange;
    const VkSamplerCreateInfo ci = gpu::BuildSamplerCreateInfo(*s, 2, in);
    EXPECT_EQ(ci.addressModeU, r.uv) << r.value;
    EXPECT_EQ(ci.addressModeV, r.uv) << r.value;
    EXPECT_EQ(ci.addressModeW, r.w) << r.value;
  }
}

TEST(SamplerTable, BorderColourAndAnisotropy) {
  auto s = State();
  uint32_t* t = s->textureStageStates[0];
  EXPECT_EQ(gpu::BuildSamplerCreateInfo(*s, 0, {}).borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
  struct Border {
    uint32_t argb;
    VkBorderColor expected;
  };
  for (const Border& c : {Border{0x00000100, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},  // no alpha
                          Border{0xFF000000, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
                          Border{0x01000000, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
                          Border{0x01000001, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
                          Border{0xFFFFFFFF, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE}}) {
    t[29] = c.argb;
    EXPECT_EQ(gpu::BuildSamplerCreateInfo(*s, 0, {}).borderColor, c.expected) << std::hex << c.argb;
  }

  struct Row {
    uint32_t mag, min, mip, maxAniso, setting;
    bool supported;
    uint8_t depthKind;
    bool on;
    float level;
  };
  const Row rows[] = {
      {3, 2, 0, 8, 0, true, 0, true, 8.0f},    // the state asks for it
      {2, 3, 0, 32, 0, true, 0, true, 16.0f},  // capped at 16
      {3, 2, 0, 1, 16, true, 0, false, 0.0f},  // state below 2: off, the setting is not asked
      {3, 2, 0, 8, 0, false, 0, false, 0.0f},  // device without it
      {2, 2, 1, 0, 4, true, 0, true, 4.0f},    // the setting, with linear min and mips
      {2, 2, 0, 0, 4, true, 0, false, 0.0f},   // no mips: the setting stays out
      {2, 1, 1, 0, 4, true, 0, false, 0.0f},   // point min
      {2, 2, 1, 0, 1, true, 0, false, 0.0f},   // setting 1 is off
      {2, 2, 1, 0, 64, true, 0, true, 16.0f},  // setting capped
      {2, 2, 1, 0, 8, true, 1, false, 0.0f},   // depth compare stage
  };
  for (const Row& r : rows) {
    t[3] = r.mag;
    t[4] = r.min;
    t[5] = r.mip;
    t[8] = r.maxAniso;
    gpu::SamplerInputs in;
    in.anisotropySupported = r.supported;
    in.anisotropySetting = r.setting;
    in.depthKind = r.depthKind;
    const VkSamplerCreateInfo ci = gpu::BuildSamplerCreateInfo(*s, 0, in);
    EXPECT_EQ(ci.anisotropyEnable, r.on ? VK_TRUE : VK_FALSE) << r.mag << " " << r.min << " " << r.setting;
    EXPECT_FLOAT_EQ(ci.maxAnisotropy, r.level);
  }
}

TEST(SamplerTable, DepthCompareExchangesOperands) {
  const VkCompareOp expected[8] = {VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_GREATER,   VK_COMPARE_OP_EQUAL,
                                   VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_LESS, VK_COMPARE_OP_NOT_EQUAL,
                                   VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(gpu::ShadowCompareOp(0x200 + i), expected[i]) << i;
  EXPECT_EQ(gpu::ShadowCompareOp(0), VK_COMPARE_OP_ALWAYS);
  EXPECT_EQ(gpu::ShadowCompareOp(0x208), VK_COMPARE_OP_ALWAYS);
  EXPECT_EQ(gpu::ShadowCompareOp(0x1FF), VK_COMPARE_OP_ALWAYS);

  auto s = State();
  s->renderStates[156] = 0x203;  // LEQUAL on the console
  uint32_t* t = s->textureStageStates[3];
  t[3] = 1;
  t[4] = 2;
  gpu::SamplerInputs in;
  in.depthKind = 2;
  VkSamplerCreateInfo ci = gpu::BuildSamplerCreateInfo(*s, 3, in);
  EXPECT_EQ(ci.compareEnable, VK_TRUE);
  EXPECT_EQ(ci.compareOp, VK_COMPARE_OP_GREATER_OR_EQUAL);
  EXPECT_EQ(ci.magFilter, VK_FILTER_LINEAR);  // either filter linear makes both linear
  EXPECT_EQ(ci.minFilter, VK_FILTER_LINEAR);
  // A depth format the device cannot filter linearly gets a point sampler.
  in.linearFilterable = false;
  t[5] = 2;
  ci = gpu::BuildSamplerCreateInfo(*s, 3, in);
  EXPECT_EQ(ci.magFilter, VK_FILTER_NEAREST);
  EXPECT_EQ(ci.minFilter, VK_FILTER_NEAREST);
  EXPECT_EQ(ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
  EXPECT_EQ(ci.compareEnable, VK_TRUE);
}

TEST(SamplerTable, EqualStatesGiveEqualBytes) {
  auto a = State();
  auto b = State();
  a->textureStageStates[0][3] = b->textureStageStates[0][3] = 2;
  const VkSamplerCreateInfo x = gpu::BuildSamplerCreateInfo(*a, 0, {});
  const VkSamplerCreateInfo y = gpu::BuildSamplerCreateInfo(*b, 0, {});
  EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
}

// A stream of two-float coordinates for the range test.
struct CoordStream {
  std::vector<float> floats;
  gpu::VertexAssembly assembly;
  explicit CoordStream(std::vector<float> values, uint32_t stride = 8, uint16_t offset = 0) : floats(std::move(values)) {
    assembly.attributeMask = 1u << 9;
    assembly.attributes[9].fetchFormat = gpu::kFetchR32G32Float;
    assembly.attributes[9].binding = 0;
    assembly.attributes[9].offset = offset;
    assembly.bindings[0].data = reinterpret_cast<const uint8_t*>(floats.data());
    assembly.bindings[0].size = static_cast<uint32_t>(floats.size() * 4);
    assembly.bindings[0].stride = stride;
    assembly.bindingCount = 1;
    assembly.vertexCount = static_cast<uint32_t>(floats.size() * 4 / stride);
  }
};

TEST(TexCoordRange, Cases) {
  EXPECT_TRUE(gpu::TexCoordsWithinUnitRange(CoordStream({0, 0, 1, 0, 1, 1, 0, 1}).assembly));
  EXPECT_TRUE(gpu::TexCoordsWithinUnitRange(CoordStream({-0.0001f, 1.0001f}).assembly));
  EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(CoordStream({0, 0, 1.01f, 0}).assembly));
  EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(CoordStream({0, -0.01f}).assembly));
  EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(CoordStream({0, std::nanf("")}).assembly));
  {
    CoordStream c({0, 0, 1, 1});
    c.assembly.converted.push_back(0);  // CPU-converted vertices are not looked at
    EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(c.assembly));
  }
  {
    CoordStream c({0, 0, 1, 1});
    c.assembly.attributes[9].fetchFormat = gpu::kFetchR32G32B32Float;  // no two-float register
    EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(c.assembly));
  }
  {
    CoordStream c({0, 0, 1, 1});
    c.assembly.vertexCount = 0;
    EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(c.assembly));
  }
  {
    std::vector<float> many(2 * 4097, 0.5f);
    EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(CoordStream(many).assembly));
    many.resize(2 * 4096);
    EXPECT_TRUE(gpu::TexCoordsWithinUnitRange(CoordStream(many).assembly));
  }
  {
    CoordStream c({0, 0, 1, 1});
    c.assembly.bindings[0].size = 12;  // shorter than vertex count x stride
    EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(c.assembly));
    c.assembly.bindings[0].size = 16;
    c.assembly.bindings[0].stride = 0;
    EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(c.assembly));
  }
  {
    // The element sits 4 bytes into an 8-byte stride: the last vertex's second
    // float would lie past the stream, which is refused, not read.
    CoordStream c({0.5f, 0.5f, 0.5f, 0.5f}, 8, 4);
    EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(c.assembly));
  }
  {
    // Registers of other formats do not matter; a second two-float register does.
    CoordStream c({0, 0, 1, 1});
    c.assembly.attributeMask |= 1u << 0;
    c.assembly.attributes[0].fetchFormat = gpu::kFetchR32G32B32A32Float;
    EXPECT_TRUE(gpu::TexCoordsWithinUnitRange(c.assembly));
    c.assembly.attributes[0].fetchFormat = gpu::kFetchR32G32Float;
    c.assembly.attributes[0].offset = 0;
    std::vector<float> other = {0, 0, 2, 2};
    c.assembly.attributes[0].binding = 1;
    c.assembly.bindings[1] = {reinterpret_cast<const uint8_t*>(other.data()), 16, 8};
    EXPECT_FALSE(gpu::TexCoordsWithinUnitRange(c.assembly));
  }
}

// On the device: samplers are made once per create info and reused.
class VulkanSamplers : public vktest::HeadlessBackendTest {
 protected:
  VulkanSamplers() : HeadlessBackendTest(0x100000, 0x1000) {}
};

TEST_F(VulkanSamplers, ReusesByStageAndByHash) {
  auto s = State();
  gpu::VertexAssembly assembly;
  gpu::StageBindings stages;
  VkSampler first[4] = {}, again[4] = {};
  s->textureStageStates[0][3] = 2;
  b.PrepareSamplers(s.get(), assembly, stages, first);
  for (VkSampler x : first) EXPECT_NE(x, VK_NULL_HANDLE);
  EXPECT_EQ(first[1], first[2]);  // equal states share one sampler
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(b.samplersCreated_, 2u);
  const uint64_t hits = b.samplerFastHits_;
  b.PrepareSamplers(s.get(), assembly, stages, again);
  EXPECT_EQ(b.samplerFastHits_, hits + 4);  // every stage by the byte comparison
  for (int i = 0; i < 4; ++i) EXPECT_EQ(again[i], first[i]);
  // Stage 0 goes back to the state of stage 1: found in the map, not created.
  s->textureStageStates[0][3] = 0;
  b.PrepareSamplers(s.get(), assembly, stages, again);
  EXPECT_EQ(again[0], first[1]);
  EXPECT_EQ(b.samplersCreated_, 2u);
  // A depth compare stage gets a sampler of its own.
  stages.stages.stages[3].depthKind = 1;
  b.PrepareSamplers(s.get(), assembly, stages, again);
  EXPECT_NE(again[3], first[3]);
  EXPECT_EQ(b.samplersCreated_, 3u);
  EXPECT_EQ(b.samplerSlots_[3].info.compareEnable, VK_TRUE);
  EXPECT_EQ(b.samplers_.size(), 3u);
}

TEST_F(VulkanSamplers, PromotesWrapForUnitCoordinates) {
  auto s = State();
  for (int i = 0; i < 3; ++i) s->textureStageStates[0][i] = 1;
  gpu::StageBindings stages;
  VkSampler out[4] = {};
  CoordStream inside({0, 0, 1, 0, 1, 1});
  b.PrepareSamplers(s.get(), inside.assembly, stages, out);
  EXPECT_EQ(b.samplerSlots_[0].info.addressModeU, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  EXPECT_EQ(b.samplerSlots_[0].info.addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  CoordStream outside({0, 0, 2, 0, 2, 2});
  b.PrepareSamplers(s.get(), outside.assembly, stages, out);
  EXPECT_EQ(b.samplerSlots_[0].info.addressModeU, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  EXPECT_EQ(b.samplerSlots_[0].info.addressModeV, VK_SAMPLER_ADDRESS_MODE_REPEAT);
}

}  // namespace
