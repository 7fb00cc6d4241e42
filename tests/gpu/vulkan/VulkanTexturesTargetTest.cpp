// Render Targets used as textures on lavapipe: sampled directly, brought up
// to date first when the title wrote them, copied when the draw renders into
// them, refused when they are the draw's own depth buffer, and spread over
// several texels when a high-resolution Target is shrunk into a smaller one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/gpu/vulkan/VulkanTexturesRig.h"

namespace {

using vktest::Bgra;
using vktest::kData;
using vktest::kDataVirtual;
using vktest::Swizzle;

class VulkanTextureTargets : public vktest::TextureFixture {
 protected:
  // Clears a colour Target to (r, g, 0, 1) and marks it drawn, as a draw would.
  void Fill(gpu::Target& target, float r, float g) {
    b.BeginSegment();
    b.TransitionImage(target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue value{};
    value.float32[0] = r;
    value.float32[1] = g;
    value.float32[3] = 1.0f;
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    gpu::Vk().CmdClearColorImage(b.CurrentSegment().commandBuffer, target.image.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &all);
    b.TransitionImage(target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    target.drawn = 1;
  }
};

TEST_F(VulkanTextureTargets, TargetsAreSampledDirectlyOrThroughACopy) {
  // A 16 x 16 linear colour surface that is both a render target and a texture.
  const uint32_t header = Linear(0, 0x12, 16, 16, 64, kData);
  const gpu::SurfaceDesc desc = gpu::MakeSurfaceDesc(header);
  gpu::Target* target = b.GetTarget(&desc, false);
  ASSERT_NE(target, nullptr);
  Fill(*target, 1.0f, 0.0f);
  state->textures[0] = header;
  gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.isTarget[0], 1);
  EXPECT_EQ(s.views[0], target->image.view);
  EXPECT_EQ(s.stages.stages[0].kind, 1);
  EXPECT_TRUE(b.textureCache_.empty());  // guest memory is not uploaded
  EXPECT_EQ(target->image.layout, uint32_t{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});

  // The draw renders into the Target it samples: a copy taken now.
  state->renderTarget = desc;
  ASSERT_TRUE(b.BindTargets(state.get()));
  s = Prepare();
  ASSERT_NE(target->sampleCopy.image, VK_NULL_HANDLE);
  EXPECT_EQ(s.views[0], target->sampleCopy.view);
  EXPECT_EQ(target->image.layout, uint32_t{VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
  Fill(*target, 0.0f, 1.0f);  // what the draw would write afterwards
  EXPECT_EQ(ReadColour(target->sampleCopy, 0, 0, 16, 16)[100], Bgra(0, 0, 255, 255));
  EXPECT_EQ(ReadColour(target->image, 0, 0, 16, 16)[100], Bgra(0, 255, 0, 255));
}

TEST_F(VulkanTextureTargets, BoundDepthBufferIsNotSampled) {
  const uint32_t colour = Linear(0, 0x12, 16, 16, 64, kData);
  const uint32_t depth = Linear(1, 0x2E, 16, 16, 64, kData + 0x1000);
  state->renderTarget = gpu::MakeSurfaceDesc(colour);
  state->depthSurface = gpu::MakeSurfaceDesc(depth);
  state->renderStates[143] = 1;
  ASSERT_TRUE(b.BindTargets(state.get()));
  ASSERT_NE(b.passDepth_, nullptr);
  state->textures[2] = depth;
  const gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.views[2], VK_NULL_HANDLE);
  EXPECT_EQ(s.stages.stages[2].depthKind, 0);
  EXPECT_TRUE(
      log.Has("1|vulkan: stage 2 samples the depth buffer it draws "
              "with, reads nothing"))
      << log.Dump();
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

// Bringing a stale Target up to date on an earlier stage draws into that
// Target; a later stage must still know which Targets the draw renders into:
// its own colour Target is sampled through a copy of what it held, its own
// depth Target not at all.
TEST_F(VulkanTextureTargets, EarlierStageUploadLeavesTheDrawsOwnTargetsKnown) {
  const uint32_t colour = Linear(0, 0x12, 16, 16, 64, kData);
  const uint32_t depth = Linear(1, 0x2E, 16, 16, 64, kData + 0x1000);
  const uint32_t stale = Linear(2, 0x12, 16, 4, 64, kData + 0x4000);
  const gpu::SurfaceDesc colourDesc = gpu::MakeSurfaceDesc(colour);
  const gpu::SurfaceDesc staleDesc = gpu::MakeSurfaceDesc(stale);
  gpu::Target* drawn = b.GetTarget(&colourDesc, false);
  gpu::Target* other = b.GetTarget(&staleDesc, false);
  ASSERT_NE(drawn, nullptr);
  ASSERT_NE(other, nullptr);
  Fill(*drawn, 1.0f, 0.0f);
  state->renderTarget = colourDesc;
  state->depthSurface = gpu::MakeSurfaceDesc(depth);
  state->renderStates[143] = 1;

  struct Case {
    const char* name;
    uint32_t stage1;
    bool copied;  // else refused
  };
  uint32_t round = 0;
  for (const Case& c : {Case{"own colour", colour, true}, Case{"own depth", depth, false}}) {
    SCOPED_TRACE(c.name);
    // The title rewrote the other surface by hand: stage 0 uploads it first.
    std::vector<uint32_t> rows(16 * 4, 0xFF00C000u + ++round);
    Put(kData + 0x4000, rows.data(), rows.size() * 4);
    gpu::BumpTextureGeneration(stale);
    ASSERT_TRUE(b.BindTargets(state.get()));
    ASSERT_EQ(b.passColour_, drawn);
    state->textures[0] = stale;
    state->textures[1] = c.stage1;
    const gpu::StageBindings s = Prepare();
    EXPECT_EQ(s.views[0], other->image.view);
    EXPECT_EQ(ReadColour(other->image, 0, 0, 16, 4)[20], rows[20]);
    if (c.copied) {
      EXPECT_EQ(drawn->image.layout, uint32_t{VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
      EXPECT_NE(drawn->sampleCopy.image, VK_NULL_HANDLE);
      if (drawn->sampleCopy.image) {
        EXPECT_EQ(s.views[1], drawn->sampleCopy.view);
        EXPECT_EQ(ReadColour(drawn->sampleCopy, 0, 0, 16, 16)[100], Bgra(0, 0, 255, 255));
      }
    } else {
      EXPECT_EQ(s.views[1], VK_NULL_HANDLE);
      EXPECT_EQ(s.stages.stages[1].depthKind, 0);
      EXPECT_TRUE(log.Has("1|vulkan: stage 1 samples the depth buffer it draws with, reads nothing")) << log.Dump();
    }
  }
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

TEST_F(VulkanTextureTargets, StaleTargetIsUploadedBeforeItIsSampled) {
  const uint32_t header = Linear(0, 0x12, 16, 4, 64, kData + 0x4000);
  std::vector<uint32_t> rows(16 * 4, 0xFF000000u);
  Put(kData + 0x4000, rows.data(), rows.size() * 4);
  const gpu::SurfaceDesc desc = gpu::MakeSurfaceDesc(header);
  gpu::Target* target = b.GetTarget(&desc, false);
  ASSERT_NE(target, nullptr);
  // The title writes the surface by hand and marks it.
  rows.assign(rows.size(), 0xFF00C000u);
  Put(kData + 0x4000, rows.data(), rows.size() * 4);
  gpu::BumpTextureGeneration(header);
  state->textures[0] = header;
  const gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.isTarget[0], 1);
  EXPECT_EQ(s.views[0], target->image.view);
  EXPECT_EQ(ReadColour(target->image, 0, 0, 16, 4)[20], 0xFF00C000u);
}

TEST_F(VulkanTextureTargets, HighResolutionTargetShrunkIntoASmallerOneIsSpread) {
  b.renderScale_ = 2.0f;
  const uint32_t big = Linear(0, 0x12, 16, 16, 64, kData);
  const uint32_t small = Linear(1, 0x12, 8, 8, 64, kData + 0x2000);
  const uint32_t same = Linear(2, 0x12, 16, 16, 64, kData + 0x4000);
  const gpu::SurfaceDesc bigDesc = gpu::MakeSurfaceDesc(big);
  const gpu::SurfaceDesc smallDesc = gpu::MakeSurfaceDesc(small);
  const gpu::SurfaceDesc sameDesc = gpu::MakeSurfaceDesc(same);
  ASSERT_NE(b.GetTarget(&bigDesc, false), nullptr);
  ASSERT_NE(b.GetTarget(&smallDesc, false), nullptr);
  ASSERT_NE(b.GetTarget(&sameDesc, false), nullptr);
  state->textures[0] = big;
  state->renderTarget = smallDesc;
  gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.isTarget[0], 1);
  EXPECT_FLOAT_EQ(s.spreadFactor[0], 2.0f);
  EXPECT_EQ(s.stages.stages[0].flags, gpu::kStageSpread);
  state->renderTarget = sameDesc;  // not smaller: sampled as it is
  s = Prepare();
  EXPECT_EQ(s.spreadFactor[0], 0.0f);
  EXPECT_EQ(s.stages.stages[0].flags, 0);
  b.renderScale_ = 1.0f;
  b.DropTargets();
  ASSERT_NE(b.GetTarget(&bigDesc, false), nullptr);
  ASSERT_NE(b.GetTarget(&smallDesc, false), nullptr);
  state->renderTarget = smallDesc;
  s = Prepare();  // at scale 1 nothing was enlarged
  EXPECT_EQ(s.spreadFactor[0], 0.0f);
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

}  // namespace
