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
    std::vector<uint8_t> out;
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint8_t* map;
    bool coherent;
    EXPECT_TRUE(b.CreateHostBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, memory, map, coherent));
    b.BeginSegment();
    b.TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {aspect, level, layer, 1};
    region.imageExtent = extent;
    VkCommandBuffer cb = b.CurrentSegment().commandBuffer;
    gpu::Vk().CmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    VkBufferMemoryBarrier hb{};
    hb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    hb.buffer = buffer;
    hb.size = VK_WHOLE_SIZE;
    gpu::Vk().CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &hb,
                                 0, nullptr);
    b.TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    out.assign(map, map + size);
    gpu::Vk().UnmapMemory(b.device_, memory);
    gpu::Vk().DestroyBuffer(b.device_, buffer, nullptr);
    gpu::Vk().FreeMemory(b.device_, memory, nullptr);
    return out;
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
    VkPipelineShaderStageCreateInfo shaderStages[2]{};
    shaderStages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                       nullptr,
                       0,
                       VK_SHADER_STAGE_VERTEX_BIT,
                       vs,
                       vsName.c_str(),
                       nullptr};
    shaderStages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                       nullptr,
                       0,
                       VK_SHADER_STAGE_FRAGMENT_BIT,
                       ps,
                       psName.c_str(),
                       nullptr};
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &attachment;
    const VkDynamicState dynamic[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy{};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dynamic;
    VkGraphicsPipelineCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pi.stageCount = 2;
    pi.pStages = shaderStages;
    pi.pVertexInputState = &vi;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pDepthStencilState = &ds;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &dy;
    pi.layout = b.pipelineLayout_;
    pi.renderPass = target.pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (gpu::Vk().CreateGraphicsPipelines(b.device_, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline) != VK_SUCCESS)
      return VK_NULL_HANDLE;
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
