// The overlay record the shell reads on its own thread, under ImGuiMutex, to
// start Dear ImGui's Vulkan renderer, while the back end starts on another
// thread and writes it. Built with ThreadSanitizer over the code that writes
// the record; a race report fails the run, and whatever the shell sees once
// the render pass is there is a whole record.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/services/WindowState.h"
#include "gpu/vulkan/Instance.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

TEST(OverlayRecordThreads, TheShellNeverSeesAHalfWrittenRecord) {
  gpu::ResetVulkanFunctions();
  gpu::ResetVulkanValidationMessageCount();
  std::atomic<bool> done{false};
  std::atomic<int> incomplete{0};
  std::thread shell([&] {
    while (!done.load()) {
      std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
      const gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
      if (ctx->renderPass && (!ctx->device || !ctx->descriptorPool || ctx->imageCount == 0 || ctx->minImageCount < 2))
        ++incomplete;
    }
  });
  {
    gpu::VulkanBackend b;
    EXPECT_TRUE(b.Init(64, 48));
    done.store(true);
    shell.join();
    b.Shutdown();
  }
  EXPECT_EQ(incomplete.load(), 0);
  EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u);
}

}  // namespace
