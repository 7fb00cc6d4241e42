#pragma once
// Shared set-up of the texture suites: title texture headers and texels in
// guest memory, the texture step run on a headless back end, read-backs of
// any subresource, and a full-screen draw through the shared layout so a
// stage's view and sampler can be checked by the pixels they give.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "gpu/vulkan/VulkanPipelineBuild.h"
#include "gpu/vulkan/VulkanTextures.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace vktest {

constexpr uint32_t kHeaders = 0x00500000;  // texture headers (user space)
constexpr uint32_t kData = 0x00600000;     // physical; the title sees 0x80600000
constexpr uint32_t kDataVirtual = 0x80600000;

inline VKAPI_ATTR VkResult VKAPI_CALL FailImage(VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*,
                                                VkImage*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
inline VKAPI_ATTR VkResult VKAPI_CALL FailBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                                 VkBuffer*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

inline uint32_t Bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  return uint32_t{b} | uint32_t{g} << 8 | uint32_t{r} << 16 | uint32_t{a} << 24;
}

// Morton index with bits handed to x, then y, then z while each still needs
// them.
inline uint32_t Swizzle(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d) {
  uint32_t index = 0, bit = 0;
  for (uint32_t r = 0; (1u << r) < w || (1u << r) < h || (1u << r) < d; ++r) {
    if ((1u << r) < w) index |= ((x >> r) & 1) << bit++;
    if ((1u << r) < h) index |= ((y >> r) & 1) << bit++;
    if ((1u << r) < d) index |= ((z >> r) & 1) << bit++;
  }
  return index;
}

class TextureFixture : public HeadlessBackendTest {
 protected:
  TextureFixture() : HeadlessBackendTest(kHeaders, 0x2000) {}
  void SetUp() override {
    HeadlessBackendTest::SetUp();
    state = std::make_unique<GpuState>();
  }

  // A swizzled (or compressed) texture header in slot `slot`.
  uint32_t Texture(uint32_t slot, uint32_t code, uint32_t log2w, uint32_t log2h, uint32_t levels, uint32_t data,
                   bool cube = false, uint32_t log2d = 0) {
    const uint32_t format =
        (cube ? 4u : 0u) | (log2d ? 3u : 2u) << 4 | code << 8 | levels << 16 | log2w << 20 | log2h << 24 | log2d << 28;
    return Header(slot, data, format, 0);
  }
  // A linear texture header (rows of `pitch` bytes, a multiple of 64).
  uint32_t Linear(uint32_t slot, uint32_t code, uint32_t w, uint32_t h, uint32_t pitch, uint32_t data) {
    return Header(slot, data, 2u << 4 | code << 8 | 1u << 16, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24);
  }
  uint32_t Header(uint32_t slot, uint32_t data, uint32_t format, uint32_t size) {
    const uint32_t header = kHeaders + slot * 32;
    const uint32_t words[5] = {0x40001, data, 0, format, size};
    EXPECT_TRUE(kernel::WriteGuest(header, words, sizeof words));
    return header;
  }
  void Put(uint32_t physical, const void* bytes, size_t size) {
    ASSERT_TRUE(kernel::WriteGuest(kernel::PhysicalToVirtual(physical), bytes, size));
  }

  gpu::StageBindings Prepare() {
    gpu::StageBindings out;
    b.PrepareTextureStages(state.get(), assembly, out);
    return out;
  }
  gpu::TextureCacheEntry* Entry(uint32_t dataVirtual, uint32_t paletteVirtual = 0) {
    const auto it = b.textureCache_.find(gpu::TextureCacheKey(paletteVirtual, dataVirtual));
    return it == b.textureCache_.end() ? nullptr : &it->second;
  }

  // One subresource of an image as tightly packed bytes (submits and waits).
  std::vector<uint8_t> Read(gpu::ImageRes& image, VkImageAspectFlags aspect, uint32_t level, uint32_t layer,
                            VkExtent3D extent, uint64_t size) {
    return ReadSubresource(b, image, aspect, level, layer, extent, size, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  std::vector<uint32_t> ReadColour(gpu::ImageRes& image, uint32_t level, uint32_t layer, uint32_t w, uint32_t h,
                                   uint32_t d = 1) {
    const std::vector<uint8_t> bytes =
        Read(image, VK_IMAGE_ASPECT_COLOR_BIT, level, layer, {w, h, d}, uint64_t{w} * h * d * 4);
    std::vector<uint32_t> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    return texels;
  }

  // A pipeline drawing one full-screen triangle with the shared layout: the
  // HLSL has entries "vs" and "psmain"; null when anything fails.
  VkPipeline FullScreenPipeline(const char* hlsl, ColourTarget& target) {
    VkShaderModule vs = b.GetShaderModule(hlsl, "vs", false);
    VkShaderModule ps = b.GetShaderModule(hlsl, "psmain", true);
    if (!vs || !ps) return VK_NULL_HANDLE;
    const std::string vsName = b.moduleEntries_[vs], psName = b.moduleEntries_[ps];
    VkPipeline pipeline = VK_NULL_HANDLE;
    gpu::CreateFullScreenPipeline(b.device_, VK_NULL_HANDLE, b.pipelineLayout_, target.pass, vs, vsName.c_str(), ps,
                                  psName.c_str(), false, false, pipeline);
    return pipeline;
  }
  // Draws the triangle with the stages' views and samplers; the target's
  // pixels.
  std::vector<uint8_t> DrawFullScreen(VkPipeline pipeline, ColourTarget& target, const VkImageView views[4],
                                      const VkSampler samplers[4]) {
    const gpu::Alloc vc = b.UploadAlloc(gpu::kVertexConstantsSize, 256);
    const gpu::Alloc dc = b.UploadAlloc(gpu::kDrawConstantsSize, 256);
    std::memset(vc.data, 0, gpu::kVertexConstantsSize);
    std::memset(dc.data, 0, gpu::kDrawConstantsSize);
    const VkDescriptorSet set = b.AllocateDescriptorSet(vc.buffer, vc.offset, dc.buffer, dc.offset, views, samplers);
    EXPECT_NE(set, VK_NULL_HANDLE);
    BeginPass(b, target);
    VkCommandBuffer cmd = b.CurrentSegment().commandBuffer;
    gpu::Vk().CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkViewport viewport{0, 0, float(target.image.width), float(target.image.height), 0, 1};
    const VkRect2D scissor{{0, 0}, {target.image.width, target.image.height}};
    gpu::Vk().CmdSetViewport(cmd, 0, 1, &viewport);
    gpu::Vk().CmdSetScissor(cmd, 0, 1, &scissor);
    gpu::Vk().CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, b.pipelineLayout_, 0, 1, &set, 0, nullptr);
    gpu::Vk().CmdDraw(cmd, 3, 1, 0, 0);
    EndPass(b);
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(b.ReadImageToHost(target.image, pixels));
    b.TransitionImage(target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    return pixels;
  }

  std::unique_ptr<GpuState> state;
  gpu::VertexAssembly assembly;
};

}  // namespace vktest
