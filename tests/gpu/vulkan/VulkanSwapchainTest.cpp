// The window output under an X server of the test's own: the swapchain line,
// rebuilds on a vsync change, a resize and an out-of-date swapchain, and the
// overlay record the shell hands to Dear ImGui's Vulkan renderer.
// Vulkan's header first: SDL's would otherwise define the handle macros.
#include "tests/gpu/vulkan/VulkanWindowRig.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/services/Settings.h"
#include "app/services/WindowState.h"
#include "gpu/vulkan/VulkanPresent.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/XWindows.h"

namespace {

class VulkanWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu::ResetVulkanFunctions();
    gpu::ResetVulkanValidationMessageCount();
    app::GetSettings().vsync = true;
    ASSERT_TRUE(server.valid()) << "Xvfb could not start";
    ASSERT_NO_FATAL_FAILURE(vktest::OpenVulkanWindow("vk", 640, 480, 0, window));
  }
  void TearDown() override {
    backend.reset();  // destroys the surface and the instance
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
    app::GetSettings().vsync = true;
    app::SetDrawableSize(0, 0);
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }
  // Resizes the window and waits until the X server reports the new size.
  bool Resize(int w, int h) {
    SDL_SetWindowSize(window, w, h);
    for (int i = 0; i < 200; ++i) {
      SDL_PumpEvents();
      int dw = 0, dh = 0;
      SDL_Vulkan_GetDrawableSize(window, &dw, &dh);
      VkSurfaceCapabilitiesKHR caps{};
      vkGetPhysicalDeviceSurfaceCapabilitiesKHR(backend->physical_, backend->surface_, &caps);
      if (dw == w && dh == h && caps.currentExtent.width == uint32_t(w) && caps.currentExtent.height == uint32_t(h)) {
        app::SetDrawableSize(dw, dh);
        return true;
      }
      SDL_Delay(10);
    }
    return false;
  }
  shelltest::PrivateXServer server;
  SDL_Window* window = nullptr;
  testlog::Capture log;
  std::unique_ptr<gpu::VulkanBackend> backend = std::make_unique<gpu::VulkanBackend>();
};

TEST_F(VulkanWindow, InitBuildsTheSwapchainAndRebuildsItWhenDue) {
  ASSERT_TRUE(backend->Init(640, 480)) << log.Dump();
  EXPECT_TRUE(log.Has("4|vulkan: swapchain 640x480 (window drawable 640x480, surface currentExtent 640x480, "
                      "present mode 2)"))
      << log.Dump();
  EXPECT_EQ(backend->swapImages_.size(), 3u);
  const gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
  EXPECT_EQ(ctx->renderPass, backend->presentRenderPass_);
  EXPECT_EQ(ctx->imageCount, 3u);
  EXPECT_EQ(ctx->minImageCount, 3u);
  EXPECT_EQ(ctx->surface, backend->surface_);
  const VkRenderPass pass = backend->presentRenderPass_;
  const VkSwapchainKHR first = backend->swapchain_;

  EXPECT_FALSE(backend->RebuildSwapchainIfDue());  // nothing changed
  EXPECT_EQ(backend->swapchain_, first);

  app::GetSettings().vsync = false;
  ASSERT_TRUE(backend->RebuildSwapchainIfDue());
  EXPECT_EQ(backend->presentMode_, uint32_t(VK_PRESENT_MODE_IMMEDIATE_KHR));
  EXPECT_EQ(backend->presentRenderPass_, pass);
  EXPECT_TRUE(log.HasSubstring("surface currentExtent 640x480, present mode 0)"));

  ASSERT_TRUE(Resize(800, 600));
  ASSERT_TRUE(backend->RebuildSwapchainIfDue());
  EXPECT_EQ(backend->swapWidth_, 800u);
  EXPECT_EQ(backend->swapHeight_, 600u);
  EXPECT_EQ(backend->presentWidth_, 800u);
  EXPECT_TRUE(log.Has("4|vulkan: swapchain 800x600 (window drawable 800x600, surface currentExtent 800x600, "
                      "present mode 0)"))
      << log.Dump();

  backend->outOfDate_ = true;
  ASSERT_TRUE(backend->RebuildSwapchainIfDue());
  EXPECT_FALSE(backend->outOfDate_);
  EXPECT_EQ(gpu::GetOverlayVulkanContext()->imageCount, uint32_t(backend->swapImages_.size()));

  // A minimized window or a lost surface never rebuilds.
  backend->outOfDate_ = true;
  backend->lost_ = true;
  EXPECT_FALSE(backend->RebuildSwapchainIfDue());
  backend->lost_ = false;
}

TEST_F(VulkanWindow, TheOverlayRecordStartsDearImGuisVulkanRenderer) {
  ASSERT_TRUE(backend->Init(640, 480));
  const gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
  ASSERT_NE(ctx->device, VK_NULL_HANDLE);
  ASSERT_NE(ctx->renderPass, VK_NULL_HANDLE);
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the test's working folder
  ASSERT_TRUE(gpu::InitOverlayRenderer(*ctx));
  // The font atlas goes up in the back end's own segment.
  backend->BeginSegment();
  EXPECT_TRUE(ImGui_ImplVulkan_CreateFontsTexture(backend->CurrentSegment().commandBuffer));
  EXPECT_TRUE(backend->SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  vkDeviceWaitIdle(ctx->device);
  ImGui_ImplVulkan_Shutdown();
  ImGui::DestroyContext();
}

VKAPI_ATTR VkResult VKAPI_CALL FailSwapchain(VkDevice, const VkSwapchainCreateInfoKHR*, const VkAllocationCallbacks*,
                                             VkSwapchainKHR*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

TEST_F(VulkanWindow, AFailedSwapchainFailsInitAndALaterRebuildTriesAgain) {
  gpu::Vk().CreateSwapchainKHR = FailSwapchain;
  EXPECT_FALSE(backend->Init(640, 480));
  EXPECT_TRUE(log.Has("3|vulkan: no swapchain"));
  EXPECT_EQ(backend->swapchain_, VK_NULL_HANDLE);
  gpu::ResetVulkanFunctions();
  backend.reset();  // a half-made back end tears down cleanly
}

// Surface queries as the window system would answer them: only the sRGB
// format, or a 0 x 0 extent (a minimised window).
VKAPI_ATTR VkResult VKAPI_CALL OnlySrgb(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkSurfaceFormatKHR* formats) {
  if (formats) {
    if (*count < 1) return VK_INCOMPLETE;
    formats[0] = {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  }
  *count = 1;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL ZeroExtent(VkPhysicalDevice device, VkSurfaceKHR surface,
                                          VkSurfaceCapabilitiesKHR* caps) {
  const VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device, surface, caps);
  caps->currentExtent = {0, 0};
  caps->minImageExtent = {0, 0};
  caps->maxImageExtent = {0, 0};
  return r;
}

TEST_F(VulkanWindow, ARebuildInAnotherSurfaceFormatGetsAPresentPassOfThatFormat) {
  ASSERT_TRUE(backend->Init(640, 480));
  ASSERT_EQ(backend->colourFormat_, uint32_t(VK_FORMAT_B8G8R8A8_UNORM));
  const VkRenderPass first = backend->presentRenderPass_;
  gpu::Vk().GetPhysicalDeviceSurfaceFormatsKHR = OnlySrgb;
  backend->outOfDate_ = true;
  ASSERT_TRUE(backend->RebuildSwapchainIfDue());
  EXPECT_EQ(backend->colourFormat_, uint32_t(VK_FORMAT_B8G8R8A8_SRGB));
  EXPECT_NE(backend->presentRenderPass_, first);
  const gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
  EXPECT_EQ(ctx->renderPass, backend->presentRenderPass_);
  EXPECT_EQ(ctx->colorFormat, uint32_t(VK_FORMAT_B8G8R8A8_SRGB));
  // Frames go out through the new pass; the framebuffers match it.
  const gpu::SurfaceDesc none{};
  for (int i = 0; i < 3; ++i) backend->Present(&none);
  EXPECT_EQ(backend->presentCount_, 3u);
  EXPECT_FALSE(backend->lost_);
  EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  // Back to the first format: the pass changes again and frames still go out.
  gpu::ResetVulkanFunctions();
  backend->outOfDate_ = true;
  ASSERT_TRUE(backend->RebuildSwapchainIfDue());
  EXPECT_EQ(backend->colourFormat_, uint32_t(VK_FORMAT_B8G8R8A8_UNORM));
  backend->Present(&none);
  EXPECT_EQ(backend->presentCount_, 4u);
}

TEST_F(VulkanWindow, AZeroExtentWaitsForTheWindowInsteadOfMakingASwapchain) {
  ASSERT_TRUE(backend->Init(640, 480));
  gpu::Vk().GetPhysicalDeviceSurfaceCapabilitiesKHR = ZeroExtent;
  backend->outOfDate_ = true;
  const gpu::SurfaceDesc none{};
  for (int i = 0; i < 5; ++i) backend->Present(&none);
  EXPECT_EQ(backend->swapchain_, VK_NULL_HANDLE);
  EXPECT_EQ(backend->presentCount_, 5u);  // counted, nothing drawn
  EXPECT_FALSE(log.HasSubstring("vulkan: no swapchain")) << log.Dump();
  EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  // The window is back: the next present builds the swapchain again.
  gpu::ResetVulkanFunctions();
  backend->Present(&none);
  EXPECT_NE(backend->swapchain_, VK_NULL_HANDLE);
  EXPECT_EQ(backend->swapWidth_, 640u);
  EXPECT_EQ(backend->presentCount_, 6u);
}

TEST_F(VulkanWindow, ASwapchainThatKeepsFailingIsLoggedOnlyAFewTimes) {
  ASSERT_TRUE(backend->Init(640, 480));
  gpu::Vk().CreateSwapchainKHR = FailSwapchain;
  backend->outOfDate_ = true;
  const gpu::SurfaceDesc none{};
  for (int i = 0; i < 20; ++i) backend->Present(&none);
  EXPECT_EQ(backend->swapchain_, VK_NULL_HANDLE);
  EXPECT_EQ(backend->presentCount_, 20u);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "3|vulkan: no swapchain"), 8) << log.Dump();
  gpu::ResetVulkanFunctions();
  backend->Present(&none);
  EXPECT_NE(backend->swapchain_, VK_NULL_HANDLE);
}

// The shell's platform frame speaks of the drawable; the overlay is drawn
// into the window image, so it is laid out in the swapchain's extent.
TEST_F(VulkanWindow, TheOverlayIsLaidOutInTheSwapchainsExtent) {
  ASSERT_TRUE(backend->Init(640, 480));
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the test's working folder
  ASSERT_TRUE(gpu::InitOverlayRenderer(*gpu::GetOverlayVulkanContext()));
  gpu::SetOverlayPlatformFrame([] { ImGui::GetIO().DisplaySize = ImVec2(1280.0f, 960.0f); });
  const gpu::SurfaceDesc none{};
  backend->Present(&none);  // the font atlas goes up
  backend->Present(&none);  // the first overlay frame
  const ImDrawData* frame = ImGui::GetDrawData();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->DisplaySize.x, 640.0f);
  EXPECT_EQ(frame->DisplaySize.y, 480.0f);
  gpu::SetOverlayPlatformFrame(nullptr);
  backend->Flush();
  vkDeviceWaitIdle(backend->device_);
  ImGui_ImplVulkan_Shutdown();
  ImGui::DestroyContext();
}

}  // namespace
