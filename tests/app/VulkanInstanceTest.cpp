// The Vulkan instance and window surface handed to the GPU back end.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <cstdlib>

#include "app/services/Log.h"
#include "gpu/vulkan/Instance.h"
#include "tests/fixtures/ChildProcess.h"

namespace {

using shelltest::RunInChild;

TEST(VulkanInstance, CreatedOnceWithTheWindowsExtensionsAndSurfaceAdopted) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (Xvfb)";
  // Process-wide state: each case runs in a child of its own.
  auto end = RunInChild([] {
    // A failed expectation in the child would not reach the parent's results, so each step has an
    // exit code of its own, 10 to 16, that names the step that failed.
    if (SDL_Init(SDL_INIT_VIDEO) != 0) _exit(10);
    SDL_Window* w = SDL_CreateWindow("vk", 0, 0, 64, 64, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    if (!w) _exit(11);
    unsigned count = 0;
    // The first call, without an array, only asks for the count; the second fills the names.
    SDL_Vulkan_GetInstanceExtensions(w, &count, nullptr);
    std::vector<const char*> names(count);
    SDL_Vulkan_GetInstanceExtensions(w, &count, names.data());
    // Extensions are fixed when an instance is created, so they must be set before the first
    // request for it.
    gpu::SetRequiredInstanceExtensions(names.data(), count);
    VkInstance instance = gpu::GetOrCreateVulkanInstance();
    if (!instance) _exit(12);
    // A second request must return the same handle, not a new instance.
    if (gpu::GetOrCreateVulkanInstance() != instance) _exit(13);
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    // Creating the surface needs the window system's extensions enabled.
    if (!SDL_Vulkan_CreateSurface(w, instance, &surface)) _exit(14);
    gpu::SetVulkanInstanceAndSurface(instance, surface);
    gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
    if (ctx->instance != instance || ctx->surface != surface) _exit(15);
    // Handing over the instance and surface must leave the device and render pass null.
    if (ctx->device != VK_NULL_HANDLE || ctx->renderPass != VK_NULL_HANDLE) _exit(16);
    _exit(0);
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
}

TEST(VulkanInstance, AnExtensionNobodyHasFailsWithTheLogLine) {
  shelltest::TempDir dir("vk");
  auto end = RunInChild([&] {
    app::OpenLogFile(dir.path().string(), "vk", false);
    // Vulkan refuses the whole instance if one requested extension is absent, so the common first
    // name does not help. No window is made, so this test needs no display.
    const char* names[] = {"VK_KHR_surface", "VK_KESTREL_no_such_extension"};
    gpu::SetRequiredInstanceExtensions(names, 2);
    _exit(gpu::GetOrCreateVulkanInstance() == VK_NULL_HANDLE ? 0 : 1);
  });
  EXPECT_EQ(end.exitCode, 0);
  // The closing newline in the pattern means nothing may follow "failed" on the log line.
  EXPECT_NE(shelltest::ReadText(dir.path() / "vk.log").find("] error: vulkan: vkCreateInstance failed\n"),
            std::string::npos);
}

}  // namespace
