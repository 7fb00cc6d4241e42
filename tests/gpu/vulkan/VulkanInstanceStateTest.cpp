// The process-wide instance: validation requested but not installed, and the
// callback's levels and count.
#include <gtest/gtest.h>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

// Checks process-wide Vulkan state: the shared instance, the validation callback with its counter,
// and timestamp queries under the render trace. Tests that depend on environment variables run in
// a child process, where the variables are set before the first Vulkan call. The child reports
// through its exit code, 0 for success and a different number for each failed step, which the
// parent then compares.
TEST(VulkanInstanceState, AMissingValidationLayerIsLoggedAndTheInstanceStillMade) {
  // Process-wide state and loader settings: a child of its own.
  auto end = shelltest::RunInChild([] {
    testlog::Capture log;
    setenv("VK_LAYER_PATH", "/nonexistent", 1);
    VkInstance instance = gpu::GetOrCreateVulkanInstance();
    if (!instance) _exit(10);
    if (!log.Has("2|vulkan: XBE_VK_DEBUG set but VK_LAYER_KHRONOS_validation is not available")) _exit(11);
    if (log.HasSubstring("validation layer + debug utils enabled")) _exit(12);
    // Destroying the instance must also clear the shared record of it, so the query below has to
    // give a null handle.
    gpu::DestroyVulkanInstance(instance);
    VkInstance none;
    VkSurfaceKHR noSurface;
    gpu::GetVulkanInstanceAndSurface(none, noSurface);
    _exit(none == VK_NULL_HANDLE ? 0 : 13);
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
}

TEST(VulkanInstanceState, TheCallbackLogsBySeverityCountsAndNeverAborts) {
  testlog::Capture log;
  gpu::ResetVulkanValidationMessageCount();
  VkDebugUtilsMessengerCallbackDataEXT data{};
  data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
  data.pMessage = "probe";
  // VK_FALSE tells the validation layer to let the Vulkan call that triggered the message go
  // ahead.
  EXPECT_EQ(gpu::VulkanValidationCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &data, nullptr), VK_FALSE);
  EXPECT_EQ(gpu::VulkanValidationCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, 0, &data, nullptr),
            VK_FALSE);
  EXPECT_EQ(gpu::VulkanValidationCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, 0, &data, nullptr), VK_FALSE);
  // A call without message data must be survived as well. It is the fourth call, yet the count
  // below stops at three.
  EXPECT_EQ(gpu::VulkanValidationCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, nullptr, nullptr),
            VK_FALSE);
  EXPECT_TRUE(log.InOrder({"3|vk-validation: probe", "2|vk-validation: probe", "1|vk-validation: probe"}));
  EXPECT_EQ(gpu::VulkanValidationMessageCount(), 3u);
  // Keeps these deliberate messages out of later tests that expect a count of zero.
  gpu::ResetVulkanValidationMessageCount();
}

}  // namespace

namespace {

TEST(VulkanTimestamps, SegmentsCarryTimestampQueriesWhenTheRenderTraceIsOn) {
  // The trace switch is read once per process: a child of its own.
  auto end = shelltest::RunInChild([] {
    setenv("XBE_RENDER_TRACE", "/dev/null", 1);
    gpu::ResetVulkanValidationMessageCount();
    {
      // The inner scope destroys the back end before the count is read, so messages from its
      // destruction are included; _exit would not run the destructor.
      gpu::VulkanBackend b;
      if (!b.Init(32, 32)) _exit(10);
      if (!b.timestampPool_) _exit(11);
      for (int i = 0; i < 4; ++i) {
        b.BeginSegment();
        if (!b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE)) _exit(12);
      }
      // After the last round, the current segment must carry the number of the latest counted
      // submission.
      if (b.CurrentSegment().submissionNumber != b.submissionCount_.load()) _exit(13);
    }
    _exit(gpu::VulkanValidationMessageCount() == 0 ? 0 : 14);
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
