#pragma once
// Shared set-up of the windowed back-end tests: an SDL window under the
// test's own X server whose surface the back end presents to, and a fixture
// that presents a small guest front buffer into it.
// Vulkan's header first: SDL's would otherwise define the handle macros.
#include "tests/gpu/vulkan/VulkanRig.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/services/Settings.h"
#include "app/services/WindowState.h"
#include "gpu/SurfaceDesc.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/XWindows.h"

namespace vktest {

// Starts SDL's video, opens a Vulkan window of w x h and hands its instance
// and surface to the back end (which destroys both); the drawable size is
// published as the window's. Call under ASSERT_NO_FATAL_FAILURE.
inline void OpenVulkanWindow(const char* title, int w, int h, uint32_t flags, SDL_Window*& window) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  window = SDL_CreateWindow(title, 0, 0, w, h, SDL_WINDOW_VULKAN | flags);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  unsigned count = 0;
  SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr);
  std::vector<const char*> names(count);
  SDL_Vulkan_GetInstanceExtensions(window, &count, names.data());
  gpu::SetRequiredInstanceExtensions(names.data(), count);
  VkInstance instance = gpu::GetOrCreateVulkanInstance();
  ASSERT_NE(instance, VK_NULL_HANDLE);
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  ASSERT_TRUE(SDL_Vulkan_CreateSurface(window, instance, &surface)) << SDL_GetError();
  gpu::SetVulkanInstanceAndSurface(instance, surface);
  app::SetDrawableSize(w, h);
}

// A 160x120 front buffer described at kFrontHeader, presented into a 640x360
// window by a back end started at 640x480 with vsync and a 4:3 picture.
class PresentWindowTest : public ::testing::Test {
 public:
  static constexpr uint32_t kFrontHeader = 0x00420000;
  static constexpr uint32_t kFrontPhysical = 0x00680000;
  static constexpr uint32_t kFrontW = 160, kFrontH = 120;
  static constexpr int kWindowW = 640, kWindowH = 360;

 protected:
  PresentWindowTest(const char* title, const std::string& tempPrefix) : title_(title), temp(tempPrefix) {}

  // `quit` is what the shell would do when the back end asks it to quit.
  void OpenWindowAndStart(void (*quit)()) {
    saved_ = app::GetSettings();
    app::GetSettings().vsync = true;
    app::GetSettings().width = 640;
    app::GetSettings().height = 480;
    app::GetSettings().aspect_ratio.set("4:3");
    gpu::ResetVulkanFunctions();
    gpu::ResetVulkanValidationMessageCount();
    app::SetWindowRequests({nullptr, quit});
    ASSERT_TRUE(server.valid()) << "Xvfb could not start";
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    ASSERT_TRUE(kernel::CommitGuestPages(kFrontHeader, 0x1000));
    ASSERT_NO_FATAL_FAILURE(OpenVulkanWindow(title_, kWindowW, kWindowH, SDL_WINDOW_SHOWN, window));
    for (int i = 0; i < 10; ++i) SDL_PumpEvents();
    ASSERT_TRUE(backend->Init(640, 480)) << log.Dump();
    backend->pipelineCachePath_ = std::filesystem::path(temp.Path()) / "pipeline.bin";
    const uint32_t pitch = kFrontW * 4;
    const uint32_t words[5] = {0x40001, kFrontPhysical, 0, 0x1200,
                               (kFrontW - 1) | (kFrontH - 1) << 12 | (pitch / 64 - 1) << 24};
    ASSERT_TRUE(kernel::WriteGuest(kFrontHeader, words, sizeof words));
    front = gpu::MakeSurfaceDesc(kFrontHeader);
  }
  void TearDown() override {
    gpu::ResetVulkanFunctions();
    backend.reset();  // destroys the surface and the instance
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
    app::GetSettings() = saved_;
    app::SetDrawableSize(0, 0);
    app::SetWindowMinimized(false);
    app::SetWindowRequests({});
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }

  const char* title_;
  app::Settings saved_;
  shelltest::PrivateXServer server;
  fixtures::TempDir temp;
  SDL_Window* window = nullptr;
  testlog::Capture log;
  std::unique_ptr<gpu::VulkanBackend> backend = std::make_unique<gpu::VulkanBackend>();
  gpu::SurfaceDesc front;
};

}  // namespace vktest
