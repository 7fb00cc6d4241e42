// Present on lavapipe without a window: the front picture lands in the centred
// aspect-fit rectangle of the offscreen output with black bars, through the
// gamma LUT, under the Dear ImGui overlay; the present count drives the
// pipeline-cache save and the drop of Targets on a new render scale. The
// output is read back and compared by pixels.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "gpu/vulkan/VulkanPresent.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/TempDir.h"
#include "tests/gpu/vulkan/PresentRig.h"

namespace {

using namespace vktest::present;
using vktest::Near;

constexpr uint32_t kBlack = 0xFF000000u;

class VulkanPresent : public PresentTest {
 protected:
  VulkanPresent() : PresentTest("present") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend());
    ASSERT_EQ(b.renderScale_, 1.0f);
  }
  void TearDown() override {
    StopBackend();
    app::SetTitleProfileForTesting(nullptr);
  }
  // A new Target starts black and counts as matching guest memory, and a
  // Present that sees a new render or horizontal scale drops the Targets at
  // its end: after two presents over a blank surface the front Target stands,
  // and the picture written then is what the third one shows.
  void ShowPicture(const std::function<uint32_t(uint32_t, uint32_t)>& colour) {
    WriteFront([](uint32_t, uint32_t) { return 0u; });
    b.Present(&front);
    b.Present(&front);
    WriteFront(colour);
    b.Present(&front);
  }
  void ReadOutput() {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(b.ReadImageToHost(b.offscreen_, bytes));
    ASSERT_EQ(bytes.size(), size_t(kOutW) * kOutH * 4);
    out.resize(size_t(kOutW) * kOutH);
    std::memcpy(out.data(), bytes.data(), bytes.size());
  }
  uint32_t At(uint32_t x, uint32_t y) const { return out[size_t(y) * kOutW + x]; }
  // Every pixel at least one pixel away from the rectangle's edge: inside it
  // shows the quadrant picture (sampled at the matching place), outside black.
  uint32_t CountWrongPixels(const gpu::PresentRect& r) const {
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < kOutH; ++y)
      for (uint32_t x = 0; x < kOutW; ++x) {
        const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
        const bool inside = cx > r.x + 1 && cx < r.x + r.width - 1 && cy > r.y + 1 && cy < r.y + r.height - 1;
        const bool outside = cx < r.x - 1 || cx > r.x + r.width + 1 || cy < r.y - 1 || cy > r.y + r.height + 1;
        if (outside && At(x, y) != kBlack) ++wrong;
        if (!inside) continue;
        const float u = (cx - r.x) / r.width, v = (cy - r.y) / r.height;
        // Skip the seam between quadrants, where the blit filters.
        if (std::fabs(u - 0.5f) * r.width < 2.0f || std::fabs(v - 0.5f) * r.height < 2.0f) continue;
        if (!Near(At(x, y), Quadrants(uint32_t(u * kFrontW), uint32_t(v * kFrontH)))) ++wrong;
      }
    return wrong;
  }

  std::vector<uint32_t> out;
};

TEST(PresentFit, RectanglesAndAspects) {
  struct Case {
    float aspect;
    uint32_t w, h;
    gpu::PresentRect want;
  } cases[] = {
      {16.0f / 9.0f, 1920, 1080, {0, 0, 1920, 1080}},
      {4.0f / 3.0f, 1920, 1080, {240, 0, 1440, 1080}},
      {16.0f / 9.0f, 3440, 1440, {440, 0, 2560, 1440}},
      {800.0f / 480.0f, 1920, 1080, {60, 0, 1800, 1080}},
      {7.0f / 3.0f, 1920, 1080, {0, 128.571f, 1920, 822.857f}},  // bars above and below
      {0.0f, 640, 480, {0, 0, 640, 480}},                        // no aspect: fill
      {NAN, 640, 480, {0, 0, 640, 480}},
      {4.0f / 3.0f, 0, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aspect << " into " << c.w << "x" << c.h);
    const gpu::PresentRect r = gpu::FitPresentRect(c.aspect, c.w, c.h);
    EXPECT_NEAR(r.x, c.want.x, 0.01);
    EXPECT_NEAR(r.y, c.want.y, 0.01);
    EXPECT_NEAR(r.width, c.want.width, 0.01);
    EXPECT_NEAR(r.height, c.want.height, 0.01);
  }

  app::Settings saved = app::GetSettings();
  app::GetSettings().width = 1920;
  app::GetSettings().height = 1080;
  const struct {
    const char* setting;
    float aspect;
  } table[] = {{"16:9", 16.0f / 9.0f}, {"21:9", 7.0f / 3.0f}, {"32:9", 32.0f / 9.0f}, {"4:3", 4.0f / 3.0f},
               {"16:10", 1.6f},        {"auto", 16.0f / 9.0f}, {"bogus", 16.0f / 9.0f}};
  for (const auto& row : table) {
    app::GetSettings().aspect_ratio.set(row.setting);
    EXPECT_FLOAT_EQ(gpu::PresentTargetAspect(), row.aspect) << row.setting;
  }
  // "auto" on a 4:3 policy.
  app::GetSettings().width = 1024;
  app::GetSettings().height = 768;
  app::GetSettings().aspect_ratio.set("auto");
  EXPECT_FLOAT_EQ(gpu::PresentTargetAspect(), 4.0f / 3.0f);
  // A widened Target shows its whole width whatever the setting says.
  app::GetSettings().aspect_ratio.set("4:3");
  gpu::Target widened;
  widened.guestWidth = 640;
  widened.guestHeight = 480;
  widened.horizontalOffset = 80.0f;
  EXPECT_FLOAT_EQ(gpu::FrontPictureAspect(widened), 800.0f / 480.0f);
  widened.horizontalOffset = 0.0f;
  EXPECT_FLOAT_EQ(gpu::FrontPictureAspect(widened), 4.0f / 3.0f);
  app::GetSettings() = saved;

  float uv[4];
  gpu::PresentSourceRows(0, 0, 480, uv);
  EXPECT_EQ(std::vector<float>(uv, uv + 4), (std::vector<float>{0, 0, 1, 1}));
  gpu::PresentSourceRows(60, 360, 480, uv);
  EXPECT_EQ(std::vector<float>(uv, uv + 4), (std::vector<float>{0, 0.125f, 1, 0.75f}));
  gpu::PresentSourceRows(60, 360, 0, uv);
  EXPECT_EQ(std::vector<float>(uv, uv + 4), (std::vector<float>{0, 0, 1, 1}));
}

TEST_F(VulkanPresent, TheFrontPictureFillsItsFitRectangleBetweenBlackBars) {
  // In this order: the full picture first, so the later ones show that the
  // bars are cleared again rather than keeping the last frame's pixels. A
  // setting that changes the horizontal scale drops the Targets, so each
  // case shows the picture afresh.
  for (const char* setting : {"16:9", "4:3", "21:9", "auto", "32:9"}) {
    SCOPED_TRACE(setting);
    app::GetSettings().aspect_ratio.set(setting);
    ShowPicture(Quadrants);
    ReadOutput();
    const gpu::PresentRect r = gpu::FitPresentRect(gpu::PresentTargetAspect(), kOutW, kOutH);
    EXPECT_EQ(CountWrongPixels(r), 0u);
  }
  // A widened Target keeps its own aspect: 80 of 48 rows, so bars 5 wide.
  app::GetSettings().aspect_ratio.set("4:3");
  ShowPicture(Quadrants);
  gpu::Target* t = b.GetTarget(&front, false);
  ASSERT_NE(t, nullptr);
  t->horizontalOffset = 8.0f;
  b.Present(&front);
  ReadOutput();
  EXPECT_EQ(At(2, 45), kBlack);
  EXPECT_EQ(At(157, 45), kBlack);
  EXPECT_TRUE(Near(At(8, 20), kRed));
  EXPECT_TRUE(Near(At(151, 70), kWhite));
  EXPECT_EQ(b.presentCount_, 19u);
  EXPECT_EQ(b.publishedPresentCount_.load(), 19u);
  EXPECT_EQ(b.frameSequence_, 19u);
}

TEST_F(VulkanPresent, TheTitleProfileRowsPickPartOfThePicture) {
  app::TitleProfile profile = app::Profile();
  profile.present_size[0] = 0;
  profile.present_size[1] = kOutH / 2;  // the top half of the back end's guest height
  app::SetTitleProfileForTesting(&profile);
  app::GetSettings().aspect_ratio.set("16:9");
  ShowPicture(Quadrants);
  ReadOutput();
  // Only the red and green rows are shown, stretched over the whole height.
  EXPECT_TRUE(Near(At(40, 80), kRed));
  EXPECT_TRUE(Near(At(120, 80), kGreen));
  EXPECT_TRUE(Near(At(40, 10), kRed));
}

TEST_F(VulkanPresent, TheGammaRampMapsEachChannelAndAnIdentityOrBlackRampTurnsItOff) {
  app::GetSettings().aspect_ratio.set("16:9");
  const uint32_t colour = 0xFF204060u;  // R 0x20, G 0x40, B 0x60
  ShowPicture([&](uint32_t, uint32_t) { return colour; });
  ReadOutput();
  EXPECT_TRUE(Near(At(80, 45), colour, 1));
  EXPECT_FALSE(b.gammaActive_);

  uint8_t ramp[768];
  for (int i = 0; i < 256; ++i) {
    ramp[i] = uint8_t(255 - i);                // red inverted
    ramp[256 + i] = uint8_t(std::min(255, 2 * i));  // green doubled
    ramp[512 + i] = uint8_t(i);                // blue unchanged
  }
  b.SetGammaRamp(ramp);
  b.Present(&front);
  ReadOutput();
  EXPECT_TRUE(b.gammaActive_);
  EXPECT_TRUE(Near(At(80, 45), 0xFFDF8060u, 1)) << std::hex << At(80, 45);
  EXPECT_TRUE(log.HasSubstring("vulkan: gamma ramp mean="));

  std::memset(ramp, 0, sizeof ramp);  // the title blanks the ramp: shown unchanged
  b.SetGammaRamp(ramp);
  EXPECT_EQ(b.gammaRamp_[255], 255);
  EXPECT_EQ(b.gammaRamp_[512 + 7], 7);
  b.Present(&front);
  ReadOutput();
  EXPECT_FALSE(b.gammaActive_);
  EXPECT_TRUE(Near(At(80, 45), colour, 1));

  for (int i = 0; i < 256; ++i) ramp[i] = ramp[256 + i] = ramp[512 + i] = uint8_t(255 - i);
  b.SetGammaRamp(ramp);
  b.Present(&front);
  for (int i = 0; i < 256; ++i) ramp[i] = ramp[256 + i] = ramp[512 + i] = uint8_t(i);
  b.SetGammaRamp(ramp);
  b.Present(&front);
  ReadOutput();
  EXPECT_FALSE(b.gammaActive_);
  EXPECT_TRUE(Near(At(80, 45), colour, 1));
}

TEST_F(VulkanPresent, WithoutAFrontSurfaceTheOutputIsOnlyClearedToBlack) {
  app::GetSettings().aspect_ratio.set("16:9");
  ShowPicture(Quadrants);
  const gpu::SurfaceDesc none{};
  b.Present(&none);
  ReadOutput();
  uint32_t notBlack = 0;
  for (uint32_t v : out) notBlack += v != kBlack;
  EXPECT_EQ(notBlack, 0u);
  // The line is capped at 8 per process; this is the suite's only present
  // without a front surface.
  EXPECT_TRUE(log.Has("1|vulkan: present with no guest front target, clearing swap image 0 only"));
  EXPECT_EQ(b.presentCount_, 4u);
}

TEST_F(VulkanPresent, ThePipelineCacheIsSavedAtEveryThreeHundredthPresentWhenDirty) {
  const std::filesystem::path file = b.pipelineCachePath_;
  b.Present(&front);  // the first present makes the present blit's pipeline
  ASSERT_TRUE(b.pipelineCacheDirty_);
  b.presentCount_ = 248;
  b.Present(&front);
  b.Present(&front);
  EXPECT_EQ(b.presentCount_, 250u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(b.pipelineCacheDirty_);
  b.presentCount_ = 298;
  b.Present(&front);
  EXPECT_FALSE(std::filesystem::exists(file));
  b.Present(&front);
  EXPECT_EQ(b.presentCount_, 300u);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(b.pipelineCacheDirty_);
  std::ifstream in(file, std::ios::binary);
  uint32_t header[2] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  EXPECT_GE(header[0], 32u);  // the driver's own cache header: length, then version one
  EXPECT_EQ(header[1], uint32_t(VK_PIPELINE_CACHE_HEADER_VERSION_ONE));

  // Nothing new: present 600 writes nothing.
  std::filesystem::remove(file);
  b.presentCount_ = 598;
  b.Present(&front);
  b.Present(&front);
  EXPECT_FALSE(std::filesystem::exists(file));
  // A pipeline made at present 601 waits for present 900.
  b.Present(&front);
  ASSERT_NE(b.GetBlitPipeline(VK_FORMAT_B8G8R8A8_UNORM, true, false, false), VK_NULL_HANDLE);
  EXPECT_TRUE(b.pipelineCacheDirty_);
  b.presentCount_ = 898;
  b.Present(&front);
  EXPECT_FALSE(std::filesystem::exists(file));
  b.Present(&front);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(b.pipelineCacheDirty_);
}

TEST_F(VulkanPresent, EverySixtiethPresentPrunesTexturesUnusedForMoreThanSixHundredPresents) {
  b.Present(&front);
  // Checked at present 650 (the entry stores the count plus one), except two.
  for (uint64_t key = 0; key < 2047; ++key) b.textureCache_[key].lastCheck = 651;
  b.textureCache_[5000].lastCheck = 61;  // checked at 60: 600 presents before 660
  b.textureCache_[5001].lastCheck = 60;  // checked at 59: 601 before
  b.presentCount_ = 658;
  b.Present(&front);  // 659: not a prune
  EXPECT_EQ(b.textureCache_.size(), 2049u);
  b.Present(&front);  // 660
  EXPECT_EQ(b.textureCache_.size(), 2048u);
  EXPECT_EQ(b.textureCache_.count(5000), 1u);
  EXPECT_EQ(b.textureCache_.count(5001), 0u);
  // At 2048 entries nothing goes, however old.
  b.textureCache_[5002].lastCheck = 1;
  b.textureCache_.erase(0);
  b.presentCount_ = 719;
  b.Present(&front);
  EXPECT_EQ(b.textureCache_.count(5002), 1u);
  b.textureCache_.clear();
}

TEST_F(VulkanPresent, ANewRenderScaleDropsTheTargetsAndTheNextFrameMakesThemAtTheNewSize) {
  app::GetSettings().aspect_ratio.set("16:9");
  ShowPicture(Quadrants);
  ASSERT_EQ(b.targets_.size(), 1u);
  app::GetSettings().height = 2 * kOutH;  // twice the rows: scale 2
  app::GetSettings().width = 2 * kOutW;
  b.Present(&front);
  EXPECT_TRUE(b.targets_.empty());
  EXPECT_EQ(b.renderScale_, 2.0f);
  b.Present(&front);
  ASSERT_EQ(b.targets_.size(), 1u);
  EXPECT_EQ(b.targets_.begin()->second.hostWidth, 2 * kFrontW);
  EXPECT_TRUE(log.HasSubstring("rt 128x96 (guest 64x48, scale 2.000)")) << log.Dump();
}

// Draws a filled yellow square through the overlay hook and counts the calls.
int g_overlayCalls = 0;
double g_overlayFps = -1.0;
void YellowSquare(double fps) {
  ++g_overlayCalls;
  g_overlayFps = fps;
  ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(30, 30), IM_COL32(255, 255, 0, 255));
}
int g_platformCalls = 0;
void CountPlatformFrame() { ++g_platformCalls; }

TEST_F(VulkanPresent, TheOverlayIsDrawnOverThePictureOnceTheShellStartedItsRenderer) {
  app::GetSettings().aspect_ratio.set("16:9");
  app::TitleProfile profile = app::Profile();
  profile.overlay = YellowSquare;
  app::SetTitleProfileForTesting(&profile);
  gpu::SetOverlayPlatformFrame(CountPlatformFrame);
  g_overlayCalls = g_platformCalls = 0;

  // A context without the renderer: nothing of the overlay runs.
  {
    std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
  }
  ShowPicture(Quadrants);
  EXPECT_EQ(g_overlayCalls, 0);

  {
    std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
    const gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
    ASSERT_TRUE(gpu::InitOverlayRenderer(*ctx));
  }
  for (int i = 0; i < 4; ++i) b.Present(&front);
  ReadOutput();
  EXPECT_EQ(g_overlayCalls, 4);
  EXPECT_EQ(g_platformCalls, 4);
  EXPECT_GE(g_overlayFps, 0.0);
  EXPECT_NE(ImGui::GetIO().Fonts->TexID, nullptr);  // uploaded by the render thread's present
  EXPECT_TRUE(Near(At(20, 20), 0xFFFFFF00u));       // the square over the red quadrant
  EXPECT_TRUE(Near(At(35, 35), kRed));
  EXPECT_TRUE(Near(At(120, 70), kWhite));

  gpu::SetOverlayPlatformFrame(nullptr);
  b.Flush();
  {
    std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
    ImGui_ImplVulkan_Shutdown();
    ImGui::DestroyContext();
  }
  // The context is gone: presents go on without it.
  b.Present(&front);
  EXPECT_EQ(g_overlayCalls, 4);
}

}  // namespace
