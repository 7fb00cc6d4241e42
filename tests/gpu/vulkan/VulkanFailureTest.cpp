// Injected driver failures through the function table: each gives its log
// line and outcome, the host never crashes, and the back end goes on.
#include <gtest/gtest.h>

#include "tests/fixtures/LogCapture.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

VKAPI_ATTR VkResult VKAPI_CALL FailEnd(VkCommandBuffer) { return VK_ERROR_OUT_OF_HOST_MEMORY; }
VKAPI_ATTR VkResult VKAPI_CALL FailReset(VkDevice, uint32_t, const VkFence*) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; }
VKAPI_ATTR VkResult VKAPI_CALL LoseDevice(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
  return VK_ERROR_DEVICE_LOST;
}
// This result is -1000069000, the number the descriptor test looks for in the log line.
VKAPI_ATTR VkResult VKAPI_CALL FailSets(VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet*) {
  return VK_ERROR_OUT_OF_POOL_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL FailMemory(VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                                          VkDeviceMemory*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL FailMap(VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags,
                                       void**) {
  return VK_ERROR_MEMORY_MAP_FAILED;
}
VKAPI_ATTR VkResult VKAPI_CALL FailBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                          VkBuffer*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL FailDevice(VkPhysicalDevice, const VkDeviceCreateInfo*, const VkAllocationCallbacks*,
                                          VkDevice*) {
  return VK_ERROR_INITIALIZATION_FAILED;
}
// Succeeds with an empty list, so the back end has to notice the zero count itself; no error code
// tells it.
VKAPI_ATTR VkResult VKAPI_CALL NoDevices(VkInstance, uint32_t* count, VkPhysicalDevice*) {
  *count = 0;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL FailInstance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*, VkInstance*) {
  return VK_ERROR_INCOMPATIBLE_DRIVER;
}
VKAPI_ATTR VkResult VKAPI_CALL FailImage(VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*, VkImage*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

class VulkanFailures : public ::testing::Test {
 protected:
  // The function table and the message count outlive a single test, so each one starts from the
  // real functions and a count of zero.
  void SetUp() override {
    gpu::ResetVulkanFunctions();
    gpu::ResetVulkanValidationMessageCount();
  }
  // The order matters: the real functions must be back before the back end is destroyed through
  // them, and the count is read last so that messages raised by the destruction fail the test too.
  void TearDown() override {
    gpu::ResetVulkanFunctions();
    backend.reset();
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }
  // Declared before backend, so it is built first and destroyed last, and is in place whenever a
  // back end logs.
  testlog::Capture log;
  std::unique_ptr<gpu::VulkanBackend> backend = std::make_unique<gpu::VulkanBackend>();
};

TEST_F(VulkanFailures, FailedSubmissionsDropTheSegmentAndTheNextBeginStartsOver) {
  struct Case {
    const char* line;
    void (*inject)();
  };
  const Case cases[] = {
      {"3|vulkan: vkEndCommandBuffer failed -1; segment dropped, fence not marked pending",
       [] { gpu::Vk().EndCommandBuffer = FailEnd; }},
      {"3|vulkan: vkResetFences failed -2; segment not submitted, fence not marked pending",
       [] { gpu::Vk().ResetFences = FailReset; }},
      {"3|vulkan: vkQueueSubmit failed -4; fence left unsignalled and not marked pending, submission not counted",
       [] { gpu::Vk().QueueSubmit = LoseDevice; }},
  };
  ASSERT_TRUE(backend->Init(64, 64));
  // Submits whatever is recorded so far, so that the first injected failure drops only the work of
  // its own case.
  ASSERT_TRUE(backend->SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  // Only records commands into the current segment; nothing runs until that segment is submitted.
  auto clearImage = [&](gpu::ImageRes& image, float red) {
    backend->CreateImage(image, 2, 2, VK_FORMAT_B8G8R8A8_UNORM,
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_IMAGE_TYPE_2D, 1);
    // vkCmdClearColorImage needs the image in the layout named in the call, so this barrier has to
    // be recorded first.
    backend->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue colour{};
    colour.float32[0] = red;  // R, G, B, A; memory order is B, G, R, A
    colour.float32[3] = 1.0f;
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    gpu::Vk().CmdClearColorImage(backend->CurrentSegment().commandBuffer, image.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &all);
  };
  for (const Case& c : cases) {
    gpu::ImageRes dropped;
    clearImage(dropped, 0.5f);
    // Taken before the failure, so the pending check below looks at the very segment that was
    // dropped. A segment wrongly left pending would stand for a fence that nothing will signal.
    gpu::CommandSegment& s = backend->CurrentSegment();
    const uint64_t submissions = backend->submissionCount_.load();
    c.inject();
    EXPECT_FALSE(backend->SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE)) << c.line;
    gpu::ResetVulkanFunctions();
    EXPECT_TRUE(log.Has(c.line)) << c.line << "\n" << log.Dump();
    EXPECT_FALSE(backend->segmentOpen_);
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(backend->submissionCount_.load(), submissions);
    backend->DestroyImage(dropped);  // never reached the GPU
    // The same segment is begun again and its work arrives.
    gpu::ImageRes image;
    clearImage(image, 1.0f);
    std::vector<uint8_t> pixels;
    // The readback submits the recorded clear along with its own copy, so it needs the real
    // functions restored above.
    ASSERT_TRUE(backend->ReadImageToHost(image, pixels)) << c.line;
    // 2 x 2 pixels of 4 bytes give 16. Red 1.0 arrives as 255 in byte 2, and blue, never set, as 0
    // in byte 0.
    ASSERT_EQ(pixels.size(), 16u);
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[2], 255) << c.line;
    // One more than before the failure: the dropped attempt added nothing, and the clear and
    // readback together took one submission.
    EXPECT_EQ(backend->submissionCount_.load(), submissions + 1);
    backend->DestroyImage(image);
  }
}

TEST_F(VulkanFailures, InitFailuresGiveTheirLineAndFalse) {
  struct Case {
    const char* line;
    void (*inject)();
  };
  const Case cases[] = {
      {"3|vulkan: no physical device with a graphics queue", [] { gpu::Vk().EnumeratePhysicalDevices = NoDevices; }},
      {"3|vulkan: vkCreateDevice failed", [] { gpu::Vk().CreateDevice = FailDevice; }},
      {"3|vulkan: upload ring buffer creation failed; Init fails (D6)", [] { gpu::Vk().CreateBuffer = FailBuffer; }},
      {"3|vulkan: upload ring allocation failed (no host-visible memory type or out of memory); Init fails (D6)",
       [] { gpu::Vk().AllocateMemory = FailMemory; }},
      {"3|vulkan: upload ring bind/map failed; Init fails (D6)", [] { gpu::Vk().MapMemory = FailMap; }},
      {"3|vulkan: vkCreateInstance failed", [] { gpu::Vk().CreateInstance = FailInstance; }},
  };
  // Each case gets a fresh back end, so nothing a failed Init left behind can affect the next.
  for (const Case& c : cases) {
    backend = std::make_unique<gpu::VulkanBackend>();
    c.inject();
    EXPECT_FALSE(backend->Init(64, 64)) << c.line;
    // Must come before the reset below, so that cleanup after the partial Init runs on the real
    // driver functions.
    gpu::ResetVulkanFunctions();
    EXPECT_TRUE(log.Has(c.line)) << c.line << "\n" << log.Dump();
    backend.reset();  // frees what Init made before the failure, nothing more
  }
}

TEST_F(VulkanFailures, AFailedDescriptorSetIsNullAndLogged) {
  ASSERT_TRUE(backend->Init(64, 64));
  // Made while the real functions are in place, so the set allocation is the only thing that
  // fails.
  gpu::Alloc a = backend->UploadAlloc(gpu::kVertexConstantsSize, 256);
  gpu::Vk().AllocateDescriptorSets = FailSets;
  EXPECT_EQ(backend->AllocateDescriptorSet(a.buffer, a.offset, a.buffer, a.offset, nullptr, nullptr), VK_NULL_HANDLE);
  gpu::ResetVulkanFunctions();
  EXPECT_TRUE(log.HasSubstring("1|vulkan: vkAllocateDescriptorSets failed: VkResult -1000069000 (0 sets in this "
                               "segment)"))
      << log.Dump();
}

TEST_F(VulkanFailures, AFailedOverflowAllocationIsEmptyAndTheProbeReportsItsOwnFailure) {
  ASSERT_TRUE(backend->Init(64, 64));
  // Marks the ring as full, so even 16 bytes need an allocation of their own. With room left, the
  // ring would serve the request and FailMemory would not be reached.
  backend->CurrentSegment().ringUsed = gpu::kUploadRingSize;
  gpu::Vk().AllocateMemory = FailMemory;
  gpu::Alloc a = backend->UploadAlloc(16, 16);
  gpu::ResetVulkanFunctions();
  EXPECT_EQ(a.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(a.data, nullptr);
  // The failed attempt must leave no entry behind in the segment's deferred list.
  EXPECT_TRUE(backend->CurrentSegment().deferred.empty());
  backend.reset();

  backend = std::make_unique<gpu::VulkanBackend>();
  setenv("XBE_VK_AUDIT_DIR", "/nonexistent-audit-folder", 1);
  gpu::Vk().CreateImage = FailImage;  // every image, the probe's too
  // Init still succeeds here, unlike with a failed upload ring: the probe only logs, and the null
  // texture is left without an image.
  EXPECT_TRUE(backend->Init(64, 64));
  gpu::ResetVulkanFunctions();
  // The environment belongs to the process, so the variable would otherwise reach back ends made
  // by later tests.
  unsetenv("XBE_VK_AUDIT_DIR");
  EXPECT_TRUE(log.Has("4|vk-audit: transfer probe image allocation failed")) << log.Dump();
  EXPECT_EQ(backend->nullTexture_.image, VK_NULL_HANDLE);
}

}  // namespace
