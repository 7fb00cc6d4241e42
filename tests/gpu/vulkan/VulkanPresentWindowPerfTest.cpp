// The performance report of Present in a real window under an X server of
// the test's own: a frame whose acquire fails still counts and still reports
// once a second of Present's clock has passed, and the every-60th present
// line names the acquired image and the window's extent.
// Vulkan's header first: SDL's would otherwise define the handle macros.
#include "tests/gpu/vulkan/VulkanWindowRig.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/services/Settings.h"
#include "app/services/WindowState.h"
#include "gpu/SurfaceDesc.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/XWindows.h"

namespace {


bool g_failAcquire = false;
VKAPI_ATTR VkResult VKAPI_CALL InjectedAcquire(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem, VkFence f,
                                               uint32_t* index) {
  if (g_failAcquire) return VK_ERROR_OUT_OF_DATE_KHR;  // no image, no semaphore signalled
  return vkAcquireNextImageKHR(d, s, t, sem, f, index);
}
uint64_t g_now = 0;
uint64_t SteppedClock() { return g_now; }
void IgnoreQuit() {}

class VulkanPresentWindowPerf : public vktest::PresentWindowTest {
 protected:
  VulkanPresentWindowPerf() : PresentWindowTest("perf", "present-perf") {}
  void SetUp() override {
    g_failAcquire = false;
    ASSERT_NO_FATAL_FAILURE(OpenWindowAndStart(IgnoreQuit));
  }
  size_t PerfLines() const {
    size_t n = 0;
    for (const std::string& l : log.Lines()) n += l.rfind("4|perf: ", 0) == 0;
    return n;
  }
};

TEST_F(VulkanPresentWindowPerf, AFailedAcquireStillCountsAndReports) {
  backend->Present(&front);
  backend->Present(&front);
  backend->perfOn_ = true;
  backend->perfClock_ = SteppedClock;
  g_now = 3'000'000'000ull;
  backend->perfStart_ = g_now;
  backend->perfFrames_ = 0;
  gpu::Vk().AcquireNextImageKHR = InjectedAcquire;

  g_now += 600'000'000;
  backend->Present(&front);  // presented
  EXPECT_EQ(PerfLines(), 0u);
  g_failAcquire = true;
  g_now += 600'000'000;
  backend->Present(&front);  // skipped at the acquire: still the second frame of the window
  g_failAcquire = false;
  ASSERT_EQ(PerfLines(), 3u) << log.Dump();
  EXPECT_TRUE(log.HasSubstring("4|perf: 1.7 fps 600.00 ms/frame")) << log.Dump();
  EXPECT_TRUE(backend->outOfDate_);
  backend->Present(&front);  // rebuilds and presents again

  // The present line: the acquired image of the window's swapchain.
  backend->presentCount_ = 120;
  backend->Present(&front);
  const std::regex line(
      "1\\|vulkan: present 120 image [0-9] front 80680000 guest 160x120 target [0-9]+x[0-9]+ scale [0-9.]+ "
      "widen [0-9.]+ targetAspect [0-9.]+ srcAspect 1.333 window 640x360 srcPx \\(0,0 [0-9]+x[0-9]+\\) "
      "srcUv \\(0,0.000\\)-\\(1,1.000\\) dst \\(80,0 480x360\\) gamma=0");
  bool matched = false;
  for (const std::string& l : log.Lines()) matched = matched || std::regex_match(l, line);
  EXPECT_TRUE(matched) << log.Dump();
}

}  // namespace
