#pragma once
// Shared set-up of the back-end suite: lavapipe, validation with its
// synchronisation checks, and helpers that record into the open segment.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/vulkan/Instance.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/LogCapture.h"

namespace vktest {

// Set before main, so the first instance of the process has validation on.
inline const bool kEnvironment = [] {
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  setenv("XBE_VK_DEBUG", "1", 1);
  setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  setenv("LP_NUM_THREADS", "2", 1);
  return true;
}();

// Fills a colour image (B8G8R8A8, level 0) from tightly packed BGRA bytes
// and leaves it in shader-read layout; recorded into the open segment.
inline void UploadPixels(gpu::VulkanBackend& b, gpu::ImageRes& image, const std::vector<uint8_t>& bgra) {
  gpu::Alloc a = b.UploadAlloc(bgra.size(), 16);
  std::copy(bgra.begin(), bgra.end(), a.data);
  b.TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region{};
  region.bufferOffset = a.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {image.width, image.height, 1};
  gpu::Vk().CmdCopyBufferToImage(b.CurrentSegment().commandBuffer, a.buffer, image.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  b.TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// A colour target of the given size in attachment layout, with a framebuffer
// of the cached colour-only pass.
struct ColourTarget {
  gpu::ImageRes image;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
};

inline ColourTarget MakeTarget(gpu::VulkanBackend& b, uint32_t w, uint32_t h) {
  ColourTarget t;
  b.CreateImage(t.image, w, h, VK_FORMAT_B8G8R8A8_UNORM,
                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_IMAGE_TYPE_2D, 1);
  t.pass = b.GetRenderPass(VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_UNDEFINED, true, false);
  VkFramebufferCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fi.renderPass = t.pass;
  fi.attachmentCount = 1;
  fi.pAttachments = &t.image.view;
  fi.width = w;
  fi.height = h;
  fi.layers = 1;
  gpu::Vk().CreateFramebuffer(b.device_, &fi, nullptr, &t.framebuffer);
  // Start from a known colour: opaque magenta.
  b.TransitionImage(t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkClearColorValue magenta{};
  magenta.float32[0] = 1.0f;
  magenta.float32[2] = 1.0f;
  magenta.float32[3] = 1.0f;
  const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  gpu::Vk().CmdClearColorImage(b.CurrentSegment().commandBuffer, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               &magenta, 1, &all);
  b.TransitionImage(t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  return t;
}

inline void BeginPass(gpu::VulkanBackend& b, ColourTarget& t) {
  b.BeginSegment();
  VkRenderPassBeginInfo rb{};
  rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rb.renderPass = t.pass;
  rb.framebuffer = t.framebuffer;
  rb.renderArea = {{0, 0}, {t.image.width, t.image.height}};
  gpu::Vk().CmdBeginRenderPass(b.CurrentSegment().commandBuffer, &rb, VK_SUBPASS_CONTENTS_INLINE);
}

inline void EndPass(gpu::VulkanBackend& b) { gpu::Vk().CmdEndRenderPass(b.CurrentSegment().commandBuffer); }

inline void FreeTarget(gpu::VulkanBackend& b, ColourTarget& t) {
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
  gpu::Vk().DestroyFramebuffer(b.device_, t.framebuffer, nullptr);
  b.DestroyImage(t.image);
}

// A headless back end at render scale 1 (Init takes the window's scale; tests
// pick their own) over `bytes` of committed guest memory at `headers` for
// surface headers and arrays. Zero validation messages after every test.
class HeadlessBackendTest : public ::testing::Test {
 protected:
  HeadlessBackendTest(uint32_t headers, uint32_t bytes) : headers_(headers), bytes_(bytes) {}
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    ASSERT_TRUE(kernel::CommitGuestPages(headers_, bytes_));
    gpu::ResetVulkanFunctions();
    gpu::ResetVulkanValidationMessageCount();
    ASSERT_TRUE(b.Init(64, 48));
    b.renderScale_ = 1.0f;
  }
  void TearDown() override {
    b.Shutdown();
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }
  testlog::Capture log;
  gpu::VulkanBackend b;

 private:
  uint32_t headers_, bytes_;
};

// One subresource of an image as tightly packed bytes, copied through a host
// buffer after all recorded work (submits and waits). The image is left in
// `after`, or in transfer-source layout when `after` is undefined; empty when
// no host buffer could be made.
inline std::vector<uint8_t> ReadSubresource(gpu::VulkanBackend& b, gpu::ImageRes& image, VkImageAspectFlags aspect,
                                            uint32_t level, uint32_t layer, VkExtent3D extent, uint64_t size,
                                            VkImageLayout after = VK_IMAGE_LAYOUT_UNDEFINED) {
  std::vector<uint8_t> out;
  VkBuffer buffer;
  VkDeviceMemory memory;
  uint8_t* map;
  bool coherent;
  const bool made = b.CreateHostBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, memory, map, coherent);
  EXPECT_TRUE(made);
  if (!made) return out;
  b.BeginSegment();
  b.TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  b.RecordCopyToHost(image, {aspect, level, layer, 1}, extent, buffer);
  if (after != VK_IMAGE_LAYOUT_UNDEFINED) b.TransitionImage(image, after);
  EXPECT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  out.assign(map, map + size);
  gpu::Vk().UnmapMemory(b.device_, memory);
  gpu::Vk().DestroyBuffer(b.device_, buffer, nullptr);
  gpu::Vk().FreeMemory(b.device_, memory, nullptr);
  return out;
}

// A CreateGraphicsPipelines that makes nothing, for the paths that must cope
// with a pipeline the driver refuses.
inline VkResult RefusePipelines(VkDevice, VkPipelineCache, uint32_t, const VkGraphicsPipelineCreateInfo*,
                                const VkAllocationCallbacks*, VkPipeline* pipelines) {
  pipelines[0] = VK_NULL_HANDLE;
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

}  // namespace vktest
