// Headless set-up, segments, upload ring, images and teardown on lavapipe,
// each case clean under the validation and synchronisation checks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/services/Folders.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

// These cases create a VulkanBackend without a window and check its members directly. Up() returns
// a 640x480 back end whose first segment is already open with set-up work in it, so cases that
// need an empty or idle segment first submit with a wait. Several cases replace one entry of the
// process-wide table gpu::Vk() with a function that records the call and forwards it to the real
// Vulkan entry point. TearDown destroys the back end before it reads the validation count, so
// messages raised during destruction fail the case too.
class VulkanHeadless : public ::testing::Test {
 protected:
  // The function table and the message count outlive a case, so both are reset here. The back end
  // is not started here, because a case may have to set the environment before Up().
  void SetUp() override {
    gpu::ResetVulkanFunctions();
    gpu::ResetVulkanValidationMessageCount();
  }
  void TearDown() override {
    // Destruction comes before the table is restored, so a replacement still installed by a case
    // runs during it. That works because the replacements forward to the real functions.
    backend.reset();
    gpu::ResetVulkanFunctions();
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }
  // A failed Init is recorded but does not stop the case. The returned reference is valid until
  // backend is reset or Up() is called again.
  gpu::VulkanBackend& Up() {
    backend = std::make_unique<gpu::VulkanBackend>();
    EXPECT_TRUE(backend->Init(640, 480)) << log.Dump();
    return *backend;
  }
  // The capture is constructed with the fixture, so it is already in place when Up() logs its
  // start-up lines.
  testlog::Capture log;
  std::unique_ptr<gpu::VulkanBackend> backend;
};

TEST_F(VulkanHeadless, InitBringsTheDeviceUpOffscreenAndLogsTheAdapter) {
  gpu::VulkanBackend& b = Up();
  EXPECT_TRUE(log.HasSubstring("4|Vulkan adapter: llvmpipe")) << log.Dump();
  EXPECT_TRUE(log.HasSubstring("(vendor 10005 device 0000, driver ")) << log.Dump();
  // The text stops inside the messenger handle, whose value differs between runs.
  EXPECT_TRUE(log.HasSubstring("1|vulkan: XBE_VK_DEBUG validation layer + debug utils enabled (messenger 0x"));
  EXPECT_EQ(b.swapchain_, VK_NULL_HANDLE);
  EXPECT_EQ(b.outputWidth_, 640u);
  EXPECT_EQ(b.outputHeight_, 480u);
  EXPECT_EQ(b.depthFormat_, uint32_t(VK_FORMAT_D24_UNORM_S8_UINT));
  EXPECT_TRUE(b.caps_.textureCompressionBC);
  EXPECT_NE(b.offscreen_.image, VK_NULL_HANDLE);
  EXPECT_EQ(b.offscreen_.layout, uint32_t(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
  EXPECT_NE(b.offscreenFramebuffer_, VK_NULL_HANDLE);
  EXPECT_EQ(b.nullTexture_.layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
  EXPECT_NE(b.defaultSampler_, VK_NULL_HANDLE);
  EXPECT_TRUE(b.gammaChanged_);
  // Only the third run of 256 entries is checked: entry 512 must be 0 and entry 767 must be 255.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(b.gammaRamp_[512 + i], i);
  EXPECT_TRUE(b.segmentOpen_);  // it holds the placeholder's clear
  // The first 20 characters cover vendor, device and driver version; what follows them is left
  // unchecked.
  EXPECT_EQ(b.gpuId_.substr(0, 20), "10005-0000-drv0.0.1-");
  EXPECT_EQ(b.cacheFolder_, app::UserdataDirectory() / "cache" / b.gpuId_);
  EXPECT_EQ(b.pipelineCachePath_, b.cacheFolder_ / "pipeline.bin");
  const gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
  EXPECT_EQ(ctx->device, b.device_);
  EXPECT_EQ(ctx->renderPass, b.presentRenderPass_);
  EXPECT_NE(ctx->descriptorPool, VK_NULL_HANDLE);
  EXPECT_GE(ctx->imageCount, ctx->minImageCount);
  EXPECT_EQ(ctx->minImageCount, 2u);
  EXPECT_EQ(ctx->colorFormat, uint32_t(VK_FORMAT_B8G8R8A8_UNORM));
  // The offscreen output starts cleared to black.
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(b.ReadImageToHost(b.offscreen_, pixels));
  ASSERT_EQ(pixels.size(), 640u * 480u * 4u);
  // The OR is 0 only if all five bytes are 0: the whole first pixel, alpha included, and the alpha
  // of the last pixel.
  EXPECT_EQ(pixels[0] | pixels[1] | pixels[2] | pixels[3] | pixels[pixels.size() - 1], 0);
}

TEST_F(VulkanHeadless, TeardownFreesEverythingAndResetsTheProcessRecords) {
  Up();
  backend.reset();  // validation reports any object left at device or instance destruction
  VkInstance instance;
  VkSurfaceKHR surface;
  gpu::GetVulkanInstanceAndSurface(instance, surface);
  EXPECT_EQ(instance, VK_NULL_HANDLE);
  const gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
  EXPECT_EQ(ctx->device, VK_NULL_HANDLE);
  EXPECT_EQ(ctx->renderPass, VK_NULL_HANDLE);
  // 44 is the numeric value of VK_FORMAT_B8G8R8A8_UNORM, so the reset record names the same format
  // as a live back end, while its handles go to null.
  EXPECT_EQ(ctx->colorFormat, 44u);
  EXPECT_EQ(ctx->imageCount, 0u);
  EXPECT_EQ(ctx->sampleCount, 1u);
  // A back end made later creates a new instance.
  Up();
  EXPECT_NE(backend->instance_, VK_NULL_HANDLE);
}

TEST_F(VulkanHeadless, TransferProbePassesWithTheAuditFolderSet) {
  // The variable must be set before Up(), during which the probe runs, and is removed straight
  // after so that later cases in this process start without it.
  setenv("XBE_VK_AUDIT_DIR", "/nonexistent-audit-folder", 1);
  Up();
  unsetenv("XBE_VK_AUDIT_DIR");
  EXPECT_TRUE(log.Has("4|vk-audit: clear/copy/readback PASS, first BGRA 33 22 11 FF")) << log.Dump();
}

TEST_F(VulkanHeadless, UploadRingEdges) {
  gpu::VulkanBackend& b = Up();
  // Submitting the set-up work and beginning again gives a ring used from 0, which the exact
  // offsets below depend on.
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
  b.BeginSegment();
  gpu::CommandSegment& s = b.CurrentSegment();
  gpu::Alloc a = b.UploadAlloc(10, 1);
  EXPECT_EQ(a.buffer, s.ringBuffer);
  EXPECT_EQ(a.offset, 0u);
  // The first 10 bytes leave the ring at 10, which rounds up to 256; these 4 bytes then end at
  // 260, so the next 256-aligned offset is 512.
  a = b.UploadAlloc(4, 256);
  EXPECT_EQ(a.offset, 256u);
  a = b.UploadAlloc(0, 256);  // size 0 moves to the aligned offset
  EXPECT_EQ(a.offset, 512u);
  EXPECT_EQ(s.ringUsed, 512u);
  EXPECT_EQ(a.data, s.ringMapping + 512);
  // The exact free rest fits; one byte more goes to an overflow buffer.
  a = b.UploadAlloc(gpu::kUploadRingSize - 512, 1);
  EXPECT_EQ(a.buffer, s.ringBuffer);
  EXPECT_EQ(s.ringUsed, gpu::kUploadRingSize);
  // The counter is shared by the process, so the test compares it with its earlier value and not
  // with a fixed number.
  const uint64_t overflowBefore = gpu::GetSegmentCounters().overflowAllocations.load();
  a = b.UploadAlloc(1, 1);
  ASSERT_NE(a.buffer, VK_NULL_HANDLE);
  EXPECT_NE(a.buffer, s.ringBuffer);
  EXPECT_EQ(a.offset, 0u);
  a.data[0] = 7;  // mapped and writable
  EXPECT_EQ(gpu::GetSegmentCounters().overflowAllocations.load(), overflowBefore + 1);
  EXPECT_EQ(s.deferred.size(), 1u);  // freed only after the fence
  gpu::Alloc zero = b.UploadAlloc(0, 1);  // nothing left, yet nothing is needed
  EXPECT_EQ(zero.buffer, s.ringBuffer);
  // The offset is one past the ring's last byte, which is valid only because no byte is used
  // there.
  EXPECT_EQ(zero.offset, gpu::kUploadRingSize);
  EXPECT_EQ(s.deferred.size(), 1u);
  // The wait means the fence has passed on return, so the overflow buffer can be released and the
  // ring rewound at once.
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  EXPECT_TRUE(s.deferred.empty());
  EXPECT_EQ(s.ringUsed, 0u);
}

// A Vulkan entry point has no user pointer, so the replacement hands its findings to the test
// through a global.
std::vector<VkDeviceSize> g_bufferSizes;
VKAPI_ATTR VkResult VKAPI_CALL RecordBufferSize(VkDevice d, const VkBufferCreateInfo* i, const VkAllocationCallbacks* a,
                                                VkBuffer* b) {
  g_bufferSizes.push_back(i->size);
  return vkCreateBuffer(d, i, a, b);
}

TEST_F(VulkanHeadless, AnOverflowOfSizeZeroMakesAOneByteBuffer) {
  gpu::VulkanBackend& b = Up();
  // From 0 any alignment gives offset 0, and a size of 0 would fit. From 1 the offset rounds up to
  // twice the ring size, past its end.
  b.CurrentSegment().ringUsed = 1;
  g_bufferSizes.clear();
  // Installed after Up(), so buffers made during start-up are not recorded.
  gpu::Vk().CreateBuffer = RecordBufferSize;
  // An alignment beyond the ring is the one way a size of 0 cannot be served there.
  gpu::Alloc a = b.UploadAlloc(0, 2 * gpu::kUploadRingSize);
  gpu::ResetVulkanFunctions();
  EXPECT_NE(a.buffer, VK_NULL_HANDLE);
  ASSERT_EQ(g_bufferSizes.size(), 1u);
  // Vulkan does not allow a buffer of size 0, so the request has to be raised to 1.
  EXPECT_EQ(g_bufferSizes[0], 1u);
}

std::atomic<int> g_imagesDestroyed{0};
VKAPI_ATTR void VKAPI_CALL CountImageDestroy(VkDevice d, VkImage i, const VkAllocationCallbacks* a) {
  ++g_imagesDestroyed;
  vkDestroyImage(d, i, a);
}

TEST_F(VulkanHeadless, AnImageDeferredOnAnIdleSegmentGoesAfterItsNextWaitedSubmission) {
  gpu::VulkanBackend& b = Up();
  // This closes the segment opened at start-up, so the image below is deferred while none is open.
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  gpu::ImageRes image;
  b.CreateImage(image, 4, 4, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                VK_IMAGE_TYPE_2D, 1);
  ASSERT_NE(image.image, VK_NULL_HANDLE);
  g_imagesDestroyed = 0;
  gpu::Vk().DestroyImage = CountImageDestroy;
  b.DeferDestroyImage(image);
  b.BeginSegment();
  // Beginning the segment must not release the image; only the waited submission after it does.
  EXPECT_EQ(g_imagesDestroyed.load(), 0);
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  EXPECT_EQ(g_imagesDestroyed.load(), 1);
}

TEST_F(VulkanHeadless, DescriptorSetsFillTheSegmentAndRollOverBeforeThe8193rd) {
  gpu::VulkanBackend& b = Up();
  // All the sets in the loop share this one allocation, so the set count fills the segment and not
  // the ring.
  gpu::Alloc a = b.UploadAlloc(gpu::kVertexConstantsSize, 256);
  const uint64_t generation = b.CurrentSegment().generation;
  for (uint32_t i = 0; i < gpu::kSegmentSets; ++i) {
    // While sets remain this call must do nothing, which the unchanged generation after the loop
    // confirms.
    b.RolloverIfSetsExhausted();
    ASSERT_NE(b.AllocateDescriptorSet(a.buffer, a.offset, a.buffer, a.offset, nullptr, nullptr), VK_NULL_HANDLE);
  }
  EXPECT_EQ(b.CurrentSegment().setsAllocated, gpu::kSegmentSets);
  EXPECT_EQ(b.CurrentSegment().generation, generation);
  const uint64_t submissions = b.submissionCount_.load();
  // With the segment full, the same call submits it and leaves no segment open.
  b.RolloverIfSetsExhausted();
  EXPECT_EQ(b.submissionCount_.load(), submissions + 1);
  EXPECT_FALSE(b.segmentOpen_);
  // The constants are allocated again because the earlier ones belong to the segment just
  // submitted. No explicit BeginSegment is needed before this.
  a = b.UploadAlloc(gpu::kVertexConstantsSize, 256);
  EXPECT_NE(b.AllocateDescriptorSet(a.buffer, a.offset, a.buffer, a.offset, nullptr, nullptr), VK_NULL_HANDLE);
  EXPECT_EQ(b.CurrentSegment().setsAllocated, 1u);
  EXPECT_GT(b.CurrentSegment().generation, generation);
}

std::atomic<int> g_queueWaits{0};
VKAPI_ATTR VkResult VKAPI_CALL CountQueueWait(VkQueue q) {
  ++g_queueWaits;
  return vkQueueWaitIdle(q);
}

TEST_F(VulkanHeadless, SubmitWithWaitAndNoOpenSegmentWaitsForTheQueue) {
  gpu::VulkanBackend& b = Up();
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  g_queueWaits = 0;
  gpu::Vk().QueueWaitIdle = CountQueueWait;
  // With nothing to submit, the call that asks for a wait idles the queue and the one that does
  // not skips it. Both succeed, so the count is exactly 1.
  EXPECT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  EXPECT_TRUE(b.SubmitSegment(false, VK_NULL_HANDLE, VK_NULL_HANDLE));
  EXPECT_EQ(g_queueWaits.load(), 1);
}

TEST_F(VulkanHeadless, ImagesViewsTransitionsAndRenderPasses) {
  gpu::VulkanBackend& b = Up();
  gpu::ImageRes thin, cube, depth, volume;
  // A width of 0 is raised to 1, so 0x5 becomes 1x5.
  b.CreateImage(thin, 0, 5, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                VK_IMAGE_TYPE_2D, 1);
  EXPECT_EQ(thin.width, 1u);
  EXPECT_EQ(thin.height, 5u);
  b.CreateImage(cube, 8, 8, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 6,
                VK_IMAGE_TYPE_2D, 1);
  EXPECT_NE(cube.view, VK_NULL_HANDLE);  // a CUBE view needs the cube-compatible flag, or validation objects
  // The same argument that gave the cube its 6 faces is the depth of a 3D image, here 4x4x3.
  b.CreateImage(volume, 4, 4, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 3,
                VK_IMAGE_TYPE_3D, 1);
  EXPECT_NE(volume.view, VK_NULL_HANDLE);
  b.CreateImage(depth, 16, 16, VK_FORMAT_D24_UNORM_S8_UINT,
                VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 1, VK_IMAGE_TYPE_2D, 1);
  EXPECT_NE(depth.view, VK_NULL_HANDLE);
  // A depth-stencil image gets a second view, since a view bound for shader reads may name only
  // one of the two aspects. Colour images leave it null.
  EXPECT_NE(depth.depthView, VK_NULL_HANDLE);
  EXPECT_EQ(thin.depthView, VK_NULL_HANDLE);
  // TransitionImage returns the layout the image had before the call, so repeating a transition
  // returns the requested layout itself.
  EXPECT_EQ(b.TransitionImage(depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL), VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(b.TransitionImage(depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL),
            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(b.TransitionImage(depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  VkRenderPass colour = b.GetRenderPass(VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_UNDEFINED, true, false);
  // Equal arguments must return the same render pass object; adding a depth format must give a
  // different one.
  EXPECT_EQ(b.GetRenderPass(VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_UNDEFINED, true, false), colour);
  VkRenderPass both = b.GetRenderPass(VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_D24_UNORM_S8_UINT, true, true);
  EXPECT_NE(both, VK_NULL_HANDLE);
  EXPECT_NE(both, colour);
  // The transitions recorded above use the depth image, and DestroyImage, unlike
  // DeferDestroyImage, is called here only once the GPU has finished with it.
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  for (gpu::ImageRes* i : {&thin, &cube, &depth, &volume}) {
    b.DestroyImage(*i);
    EXPECT_EQ(i->image, VK_NULL_HANDLE);
  }
}

}  // namespace
