// Present into a real window under an X server of the test's own: a known
// picture is presented and the screen is read back with xwd and ImageMagick
// to check the centred picture and its black bars by pixels; failures of the
// acquire and the present, injected through the function table, skip frames,
// rebuild the swapchain or stop drawing and ask the shell to quit.
// Vulkan's header first: SDL's would otherwise define the handle macros.
#include "tests/gpu/vulkan/VulkanWindowRig.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "app/services/Settings.h"
#include "app/services/WindowState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "gpu/vulkan/VulkanPresent.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/XWindows.h"

namespace {

constexpr uint32_t kHeader = vktest::PresentWindowTest::kFrontHeader;
constexpr uint32_t kFrontW = vktest::PresentWindowTest::kFrontW, kFrontH = vktest::PresentWindowTest::kFrontH;
constexpr int kScreenW = 1280, kScreenH = 720;

uint32_t Quadrants(uint32_t x, uint32_t y) {
  const bool right = x >= kFrontW / 2, bottom = y >= kFrontH / 2;
  return bottom ? (right ? 0xFFF0F0F0u : 0xFF1020C0u) : (right ? 0xFF20C010u : 0xFFC02010u);
}

int g_acquires = 0, g_presents = 0, g_quits = 0;
VkResult g_acquireResult = VK_SUCCESS;  // what the injected acquire reports
VkResult g_presentResult = VK_SUCCESS;
uint32_t g_forcedIndex = UINT32_MAX;  // an image index the injected acquire reports instead

// Counts acquires and makes them report g_acquireResult. For results that
// leave no image (out of date, lost, time-out) the driver is not asked, so no
// semaphore is signalled; otherwise the real acquire runs first.
VKAPI_ATTR VkResult VKAPI_CALL InjectedAcquire(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem, VkFence f,
                                               uint32_t* index) {
  ++g_acquires;
  if (g_acquireResult < 0 || g_acquireResult == VK_TIMEOUT) return g_acquireResult;
  const VkResult r = vkAcquireNextImageKHR(d, s, t, sem, f, index);
  if (g_forcedIndex != UINT32_MAX) *index = g_forcedIndex;
  return r == VK_SUCCESS ? g_acquireResult : r;
}
// Presents for real (so the image goes back), then reports g_presentResult.
VKAPI_ATTR VkResult VKAPI_CALL InjectedPresent(VkQueue q, const VkPresentInfoKHR* info) {
  ++g_presents;
  const VkResult r = vkQueuePresentKHR(q, info);
  return r == VK_SUCCESS ? g_presentResult : r;
}
void CountQuit() { ++g_quits; }

class VulkanPresentWindow : public vktest::PresentWindowTest {
 protected:
  VulkanPresentWindow() : PresentWindowTest("present", "present-window") {}
  void SetUp() override {
    g_acquires = g_presents = g_quits = 0;
    g_acquireResult = g_presentResult = VK_SUCCESS;
    g_forcedIndex = UINT32_MAX;
    ASSERT_NO_FATAL_FAILURE(OpenWindowAndStart(CountQuit));
    ASSERT_EQ(backend->swapWidth_, uint32_t(kWindowW));
  }
  void ShowPicture() {
    backend->Present(&front);  // makes the front Target
    const uint32_t address = kernel::PhysicalToVirtual(vktest::PresentWindowTest::kFrontPhysical);
    for (uint32_t y = 0; y < kFrontH; ++y)
      for (uint32_t x = 0; x < kFrontW; ++x) kernel::WriteU32(address + y * kFrontW * 4 + x * 4, Quadrants(x, y));
    gpu::BumpTextureGeneration(kHeader);
    backend->Present(&front);
  }
  // The whole screen as RGB bytes, through xwd and ImageMagick; empty when
  // either tool failed. With KESTREL_PRESENT_SCREENSHOT set, also a PNG there.
  std::vector<uint8_t> Screenshot() {
    const std::string xwd = temp / "screen.xwd", rgb = temp / "screen.rgb";
    using fixtures::ShellQuoted;
    if (std::system(("xwd -root -silent -out " + ShellQuoted(xwd)).c_str()) != 0) return {};
    if (std::system(("/usr/bin/convert " + ShellQuoted("xwd:" + xwd) + " -depth 8 " + ShellQuoted("rgb:" + rgb)).c_str()) !=
        0)
      return {};
    if (const char* png = std::getenv("KESTREL_PRESENT_SCREENSHOT"))
      std::system(("/usr/bin/convert " + ShellQuoted("xwd:" + xwd) + " " + ShellQuoted(std::string("png:") + png)).c_str());
    std::ifstream in(rgb, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes;
  }
  int SwapchainLines() const {
    int n = 0;
    for (const std::string& l : log.Lines()) n += l.rfind("4|vulkan: swapchain ", 0) == 0;
    return n;
  }
};

TEST_F(VulkanPresentWindow, TheScreenShowsTheCentredPictureBetweenBlackBars) {
  auto rgbAt = [](const std::vector<uint8_t>& s, int x, int y) {
    const size_t at = (size_t(y) * kScreenW + size_t(x)) * 3;
    return uint32_t(s[at]) << 16 | uint32_t(s[at + 1]) << 8 | s[at + 2];
  };
  // The X server shows a presented image shortly after the present.
  auto waitFor = [&](int x, int y, uint32_t rgb) {
    std::vector<uint8_t> shot;
    for (int tries = 0; tries < 50; ++tries) {
      shot = Screenshot();
      if (shot.size() != size_t(kScreenW) * kScreenH * 3) return std::vector<uint8_t>{};
      if (rgbAt(shot, x, y) == rgb) break;
      SDL_Delay(20);
    }
    return shot;
  };
  // First a 16:9 picture over the whole window, so the bars that follow are
  // drawn by the present and are not the screen's own black.
  app::GetSettings().aspect_ratio.set("16:9");
  ShowPicture();
  backend->Flush();
  std::vector<uint8_t> shot = waitFor(40, 90, 0xC02010u);
  ASSERT_FALSE(shot.empty()) << "xwd or convert failed";
  ASSERT_EQ(rgbAt(shot, 40, 90), 0xC02010u);
  ASSERT_EQ(rgbAt(shot, 600, 300), 0xF0F0F0u);

  // A 4:3 picture in the 640x360 window: 480x360 from x = 80.
  app::GetSettings().aspect_ratio.set("4:3");
  backend->Present(&front);
  backend->Flush();
  shot = waitFor(40, 90, 0u);
  ASSERT_FALSE(shot.empty());
  auto near = [](uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
      if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > 2) return false;
    return true;
  };
  uint32_t wrong = 0;
  for (int y = 0; y < kWindowH; ++y)
    for (int x = 0; x < kWindowW; ++x) {
      const uint32_t got = rgbAt(shot, x, y);
      if (x < 79 || x > 560) {
        wrong += got != 0;  // the bars
      } else if (x > 81 && x < 558 && std::abs(x - 320) > 3 && std::abs(y - 180) > 3) {
        const uint32_t want = Quadrants(uint32_t((x - 80) * kFrontW / 480), uint32_t(y * kFrontH / 360)) & 0xFFFFFF;
        wrong += !near(got, want);
      }
    }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(rgbAt(shot, 200, 90), 0xC02010u);
  EXPECT_EQ(rgbAt(shot, 440, 270), 0xF0F0F0u);
  EXPECT_EQ(rgbAt(shot, 40, 180), 0u);
  EXPECT_EQ(rgbAt(shot, 600, 180), 0u);
}

TEST_F(VulkanPresentWindow, AnOutOfDateAcquireSkipsTheFrameAndTheNextPresentRebuilds) {
  ShowPicture();
  gpu::Vk().AcquireNextImageKHR = InjectedAcquire;
  gpu::Vk().QueuePresentKHR = InjectedPresent;
  const int built = SwapchainLines();
  const uint64_t count = backend->presentCount_;

  g_acquireResult = VK_ERROR_OUT_OF_DATE_KHR;
  backend->Present(&front);
  EXPECT_EQ(g_acquires, 1);
  EXPECT_EQ(g_presents, 0);  // skipped
  EXPECT_TRUE(backend->outOfDate_);
  EXPECT_EQ(backend->presentCount_, count + 1);
  EXPECT_TRUE(log.Has("2|vulkan: vkAcquireNextImageKHR failed -1000001004"));

  g_acquireResult = VK_SUCCESS;
  backend->Present(&front);
  EXPECT_EQ(SwapchainLines(), built + 1);
  EXPECT_FALSE(backend->outOfDate_);
  EXPECT_EQ(g_presents, 1);

  // Suboptimal still presents, then rebuilds.
  g_acquireResult = VK_SUBOPTIMAL_KHR;
  backend->Present(&front);
  EXPECT_EQ(g_presents, 2);
  EXPECT_TRUE(backend->outOfDate_);
  g_acquireResult = VK_SUCCESS;
  backend->Present(&front);
  EXPECT_EQ(SwapchainLines(), built + 2);
  EXPECT_EQ(g_presents, 3);
  EXPECT_EQ(g_quits, 0);
}

TEST_F(VulkanPresentWindow, AnImageIndexOutOfRangeSkipsTheFrameAndConsumesTheSemaphore) {
  ShowPicture();
  gpu::Vk().AcquireNextImageKHR = InjectedAcquire;
  gpu::Vk().QueuePresentKHR = InjectedPresent;
  g_forcedIndex = 99;
  const uint64_t count = backend->presentCount_;
  backend->Present(&front);
  EXPECT_TRUE(log.Has("3|vulkan: acquire returned image 99 of 3"));
  EXPECT_EQ(g_presents, 0);
  EXPECT_TRUE(backend->outOfDate_);
  EXPECT_FALSE(backend->lost_);
  EXPECT_EQ(backend->presentCount_, count + 1);
  // The same segment's semaphore is signalled again three frames later: the
  // validation layers would report it had the skipped frame not waited on it.
  g_forcedIndex = UINT32_MAX;
  for (int i = 0; i < 4; ++i) backend->Present(&front);
  EXPECT_EQ(g_presents, 4);
  EXPECT_FALSE(backend->outOfDate_);
}

TEST_F(VulkanPresentWindow, AnAcquireThatNeverReturnsAnImageGivesUpAfterItsTimeOut) {
  ShowPicture();
  gpu::Vk().AcquireNextImageKHR = InjectedAcquire;
  g_acquireResult = VK_TIMEOUT;
  const uint64_t count = backend->presentCount_;
  backend->Present(&front);  // returns: each step waits a finite time
  EXPECT_EQ(g_acquires, int(gpu::kAcquireSteps));
  EXPECT_EQ(backend->presentCount_, count + 1);
  EXPECT_TRUE(backend->outOfDate_);
  EXPECT_FALSE(backend->lost_);
  EXPECT_TRUE(log.Has("2|vulkan: vkAcquireNextImageKHR failed 2"));
  g_acquireResult = VK_SUCCESS;
  backend->Present(&front);
  EXPECT_FALSE(backend->outOfDate_);
}

TEST_F(VulkanPresentWindow, ADeviceLostAsksToQuitOnceAndStopsAllDrawing) {
  struct Case {
    const char* name;
    VkResult acquire, present;
    const char* line;
  } cases[] = {
      {"present", VK_SUCCESS, VK_ERROR_DEVICE_LOST, "2|vulkan: vkQueuePresentKHR failed -4 (image "},
      {"acquire", VK_ERROR_DEVICE_LOST, VK_SUCCESS, "2|vulkan: vkAcquireNextImageKHR failed -4"},
      {"surface", VK_ERROR_SURFACE_LOST_KHR, VK_SUCCESS, "2|vulkan: vkAcquireNextImageKHR failed -1000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->lost_ = false;
    ShowPicture();
    g_acquires = g_presents = g_quits = 0;
    gpu::Vk().AcquireNextImageKHR = InjectedAcquire;
    gpu::Vk().QueuePresentKHR = InjectedPresent;
    g_acquireResult = c.acquire;
    g_presentResult = c.present;
    backend->Present(&front);
    EXPECT_TRUE(backend->lost_);
    EXPECT_EQ(g_quits, 1);
    EXPECT_TRUE(log.HasSubstring(c.line)) << log.Dump();
    g_acquireResult = g_presentResult = VK_SUCCESS;
    const int acquires = g_acquires, presents = g_presents;
    const uint64_t count = backend->presentCount_;
    backend->outOfDate_ = true;
    for (int i = 0; i < 3; ++i) backend->Present(&front);
    EXPECT_EQ(g_acquires, acquires);  // nothing acquired, drawn or presented any more
    EXPECT_EQ(g_presents, presents);
    EXPECT_EQ(g_quits, 1);
    EXPECT_EQ(backend->presentCount_, count + 3);
    backend->Flush();
    gpu::ResetVulkanFunctions();
    backend->outOfDate_ = true;  // the real swapchain is fine: rebuild it for the next case
  }
}

TEST_F(VulkanPresentWindow, WhileMinimizedPresentsAreCountedButNothingIsAcquiredOrRebuilt) {
  ShowPicture();
  gpu::Vk().AcquireNextImageKHR = InjectedAcquire;
  const int built = SwapchainLines();
  app::SetWindowMinimized(true);
  backend->outOfDate_ = true;
  const uint64_t count = backend->presentCount_;
  for (int i = 0; i < 3; ++i) backend->Present(&front);
  EXPECT_EQ(g_acquires, 0);
  EXPECT_EQ(SwapchainLines(), built);
  EXPECT_EQ(backend->presentCount_, count + 3);
  app::SetWindowMinimized(false);
  backend->Present(&front);
  EXPECT_EQ(g_acquires, 1);
  EXPECT_EQ(SwapchainLines(), built + 1);
}

}  // namespace
