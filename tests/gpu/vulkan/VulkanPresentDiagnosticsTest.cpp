// The diagnostics that Present drives, through real presents on lavapipe
// without a window: a requested frame capture that covers one frame, the
// periodic front pictures, the target-upload count, the "perf:" report on
// Present's own clock and its every-60th present line, the draw-phase sums,
// and the recovery of image layouts after a submission that never reached
// the GPU. Files and output pixels are compared, with zero validation messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "app/services/CrashHooks.h"
#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "gpu/Threaded.h"
#include "gpu/vulkan/VulkanDiagnostics.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/TempDir.h"
#include "tests/gpu/vulkan/PresentRig.h"

namespace {

namespace fs = std::filesystem;
using namespace vktest::present;
using vktest::Lines;
using vktest::Near;
using vktest::ReadFile;
using vktest::U32;

uint64_t g_now = 0;
uint64_t SteppedClock() { return g_now; }

VKAPI_ATTR VkResult VKAPI_CALL FailSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

class PresentDiagnostics : public PresentTest {
 protected:
  PresentDiagnostics() : PresentTest("presentdiag") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend());
    b.captureRoot_.clear();
    b.captureEvery_ = 0;
    b.perfOn_ = false;
    state.renderTarget = front;
    state.viewport = {0, 0, kFrontW, kFrontH, 0.0f, 1.0f};
    // Two presents over a blank surface: the render scale settles and the
    // front Target stands, matching guest memory.
    WriteFront([](uint32_t, uint32_t) { return 0u; });
    b.Present(&front);
    b.Present(&front);
  }
  void TearDown() override {
    gpu::ResetVulkanFunctions();
    StopBackend();
    app::FrameCaptureRequested = false;
  }
  void ClearFront(uint32_t colour) { b.Clear(&state, 0, nullptr, 0xF0, colour, 0.5f, 0); }
  // The offscreen output's pixel at the centre of the front picture's
  // quadrant (x, y) in 0..1 (the 16:9 picture fills the 160x90 output).
  uint32_t OutputAt(float u, float v) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(b.ReadImageToHost(b.offscreen_, bytes));
    if (bytes.size() != size_t(kOutW) * kOutH * 4) return 0;
    const uint32_t x = uint32_t(u * kOutW), y = uint32_t(v * kOutH);
    return U32(bytes, (size_t(y) * kOutW + x) * 4);
  }
  // Every pixel of a w x h BMP file, compared with `expected`.
  uint32_t WrongBmpPixels(const fs::path& path, uint32_t w, uint32_t h,
                          const std::function<uint32_t(uint32_t, uint32_t)>& expected) {
    const std::vector<uint8_t> bytes = ReadFile(path);
    EXPECT_EQ(bytes.size(), 54u + w * h * 4) << path;
    if (bytes.size() != 54u + w * h * 4) return w * h;
    EXPECT_EQ(U32(bytes, 18), w);
    EXPECT_EQ(U32(bytes, 22), uint32_t(-int32_t(h)));
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) wrong += U32(bytes, 54 + (size_t(y) * w + x) * 4) != expected(x, y);
    return wrong;
  }

  GpuState state{};
};

TEST_F(PresentDiagnostics, ARequestedCaptureOpensAtOnePresentAndClosesAtTheNext) {
  b.captureRoot_ = temp.Path();
  app::FrameCaptureRequested = true;
  b.Present(&front);  // starts the capture; the frame is presented as usual
  ASSERT_TRUE(b.FrameCaptureOpen());
  EXPECT_FALSE(app::FrameCaptureRequested.load());
  const fs::path folder = b.capture_.folder;
  EXPECT_EQ(folder.parent_path(), fs::weakly_canonical(temp.Path()));
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("[0-2][0-9][0-5][0-9][0-6][0-9]")));

  ClearFront(kGreen);
  // A request made while a capture is open waits: this present only closes it.
  app::FrameCaptureRequested = true;
  b.Present(&front);
  EXPECT_FALSE(b.FrameCaptureOpen());
  EXPECT_TRUE(app::FrameCaptureRequested.load());
  app::FrameCaptureRequested = false;

  const std::vector<std::string> lines = Lines(folder / "frame.txt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "0000 clear rt 00640000 ds 00000000 flags F0 color FF20C010 z 0.500");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0001_80640000.bmp", "final.bmp", "frame.txt"}));
  auto green = [](uint32_t, uint32_t) { return kGreen; };
  EXPECT_EQ(WrongBmpPixels(folder / "0001_80640000.bmp", kFrontW, kFrontH, green), 0u);
  EXPECT_EQ(WrongBmpPixels(folder / "final.bmp", kFrontW, kFrontH, green), 0u);
  EXPECT_TRUE(log.Has("1|vulkan: frame captured to " + folder.string())) << log.Dump();
  // The capture changed nothing on screen.
  EXPECT_TRUE(Near(OutputAt(0.5f, 0.5f), kGreen)) << std::hex << OutputAt(0.5f, 0.5f);

  // Without a capture folder a request is used up by the next present.
  b.captureRoot_.clear();
  app::FrameCaptureRequested = true;
  b.Present(&front);
  EXPECT_FALSE(b.FrameCaptureOpen());
  EXPECT_FALSE(app::FrameCaptureRequested.load());
}

TEST_F(PresentDiagnostics, EveryNthPresentWritesTheFrontAndCountsTheTargetUpload) {
  b.captureRoot_ = temp.Path();
  b.captureEvery_ = 2;
  ASSERT_EQ(b.presentCount_, 2u);
  std::atomic<uint64_t>& uploads = gpu::GetPerfFigures().targetUploads;
  uploads = 0;
  WriteFront(Quadrants);
  b.Present(&front);  // 2: uploads the title's picture, then writes it
  EXPECT_EQ(uploads.load(), 1u);
  b.Present(&front);  // 3
  b.Present(&front);  // 4
  EXPECT_EQ(uploads.load(), 1u);

  const fs::path folder = fs::weakly_canonical(temp.Path());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"front_00002.bmp", "front_00002_host.bmp", "front_00004.bmp",
                                             "front_00004_host.bmp"}));
  EXPECT_EQ(WrongBmpPixels(folder / "front_00002.bmp", kFrontW, kFrontH, Quadrants), 0u);
  EXPECT_EQ(WrongBmpPixels(folder / "front_00004_host.bmp", kFrontW, kFrontH, Quadrants), 0u);
  EXPECT_TRUE(log.HasSubstring("1|vulkan: periodic front capture " + (folder / "front_00004.bmp").string() +
                               " (present 4, guest 64x48 host 64x48 drawn=1)"))
      << log.Dump();
  EXPECT_TRUE(Near(OutputAt(0.25f, 0.75f), kBlue));
}

TEST_F(PresentDiagnostics, PerfLinesComeFromPresentOnceASecondOfItsClockHasPassed) {
  b.perfOn_ = true;
  b.perfClock_ = SteppedClock;
  g_now = 7'000'000'000ull;
  b.perfStart_ = g_now;
  b.perfFrames_ = 0;
  gpu::PerfFigures& p = gpu::GetPerfFigures();
  p.drawMs = p.clearMs = p.copyMs = p.presentMs = 0.0;
  p.targetUploads = 0;
  auto perfLines = [&] {
    std::vector<std::string> found;
    for (const std::string& l : log.Lines())
      if (l.rfind("4|perf: ", 0) == 0) found.push_back(l);
    return found;
  };
  WriteFront(Quadrants);
  for (int i = 0; i < 2; ++i) {
    g_now += 400'000'000;
    b.Present(&front);
  }
  EXPECT_TRUE(perfLines().empty()) << log.Dump();
  EXPECT_GT(p.presentMs, 0.0);  // Present's own share, gathered until the report
  g_now += 400'000'000;
  b.Present(&front);
  const std::vector<std::string> lines = perfLines();
  ASSERT_EQ(lines.size(), 3u) << log.Dump();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"(4\|perf: 2\.5 fps 400\.00 ms/frame \| host ([0-9.]+) \(draw 0\.00 )"
                                          R"(clear 0\.00 copy 0\.00 present ([0-9.]+)\) other ([0-9.]+))")))
      << lines[0];
  EXPECT_GT(std::stod(m[2].str()), 0.0);
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_NE(lines[2].find("0.3 target uploads"), std::string::npos) << lines[2];
  EXPECT_EQ(p.presentMs, 0.0);
  EXPECT_EQ(p.targetUploads.load(), 0u);
  // The next window needs its own second.
  g_now += 900'000'000;
  b.Present(&front);
  EXPECT_EQ(perfLines().size(), 3u);
}

TEST_F(PresentDiagnostics, EverySixtiethPresentLogsWhereThePictureWent) {
  b.perfOn_ = true;
  b.perfClock_ = SteppedClock;
  g_now = 1;
  b.perfStart_ = g_now;
  const std::string line =
      "1\\|vulkan: present 60 image 0 front 80640000 guest 64x48 target 64x48 scale 1.000 widen 1.000 "
      "targetAspect ([0-9.]+) srcAspect 1.778 window 160x90 srcPx \\(0,0 64x48\\) srcUv \\(0,0.000\\)-\\(1,1.000\\) "
      "dst \\(0,0 160x90\\) gamma=0";
  auto count = [&] {
    size_t n = 0;
    for (const std::string& l : log.Lines()) n += l.find("|vulkan: present ") != std::string::npos;
    return n;
  };
  b.presentCount_ = 59;
  b.Present(&front);
  EXPECT_EQ(count(), 0u);
  b.Present(&front);  // 60
  ASSERT_EQ(count(), 1u) << log.Dump();
  bool matched = false;
  for (const std::string& l : log.Lines()) matched = matched || std::regex_match(l, std::regex(line));
  EXPECT_TRUE(matched) << log.Dump();
  b.Present(&front);  // 61
  EXPECT_EQ(count(), 1u);
  // Without the switch the line never comes.
  b.perfOn_ = false;
  b.presentCount_ = 120;
  b.Present(&front);
  EXPECT_EQ(count(), 1u);
}

TEST_F(PresentDiagnostics, TheDrawPhasesAreReportedAndClearedByPresent) {
  b.detailTiming_ = true;
  b.phaseTotals_.ns[2] = 5;
  b.phaseTotals_.ns[7] = 9;
  b.Present(&front);
  for (uint64_t ns : b.phaseTotals_.ns) EXPECT_EQ(ns, 0u);
  b.detailTiming_ = false;
}

TEST_F(PresentDiagnostics, HashingTimeGoesToItsOwnPhaseAndNotAlsoToTheTexturePhase) {
  b.detailTiming_ = true;
  b.phaseTotals_ = gpu::DrawPhaseTotals{};
  // Ten milliseconds of texture step, three of them spent hashing contents.
  uint64_t mark = gpu::ReadPhaseClock() - 10'000'000;
  const uint64_t start = mark;
  b.ClaimPhaseTime(7, 3'000'000);
  b.MarkPhase(&mark, 2);
  const uint64_t elapsed = mark - start;
  EXPECT_EQ(b.phaseTotals_.ns[7], 3'000'000u);
  EXPECT_EQ(b.phaseTotals_.ns[2], elapsed - 3'000'000u);
  // The next interval is whole again.
  const uint64_t before = mark;
  b.MarkPhase(&mark, 3);
  EXPECT_EQ(b.phaseTotals_.ns[3], mark - before);
  // A claim longer than the interval leaves the interval's phase at nothing.
  b.ClaimPhaseTime(7, 60'000'000'000ull);
  b.MarkPhase(&mark, 2);
  EXPECT_EQ(b.phaseTotals_.ns[2], elapsed - 3'000'000u);
  // Off, nothing is added.
  b.detailTiming_ = false;
  b.ClaimPhaseTime(7, 5);
  EXPECT_EQ(b.phaseTotals_.ns[7], 60'003'000'000ull);
  b.ReportDrawPhases();
  for (uint64_t ns : b.phaseTotals_.ns) EXPECT_EQ(ns, 0u);
}

// A segment whose submission fails ran none of its barriers: the images it
// moved are still in their earlier layouts, and the back end's records must
// say so, or the next barrier names the wrong old layout (a validation
// error, and undefined contents on a real driver).
TEST_F(PresentDiagnostics, AfterAFailedSubmitTheLayoutsAreTheImagesOwnAndWorkGoesOn) {
  struct Case {
    const char* name;
    bool failPresent;  // the failing submission is Present's own, else a flush
  };
  for (const Case c : {Case{"flush", false}, Case{"present", true}}) {
    SCOPED_TRACE(c.name);
    gpu::Target* target = b.GetTarget(&front, false);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    const uint32_t before = target->image.layout;
    const uint32_t lutBefore = b.gammaLut_.layout;
    ClearFront(kRed);  // moves the Target on the GPU side
    if (c.failPresent) {
      gpu::Vk().QueueSubmit = FailSubmit;
      b.Present(&front);  // moves it on to shader-read, then the submit fails
    } else {
      EXPECT_NE(target->image.layout, before);
      gpu::Vk().QueueSubmit = FailSubmit;
      EXPECT_FALSE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    }
    gpu::ResetVulkanFunctions();
    EXPECT_TRUE(log.HasSubstring("3|vulkan: vkQueueSubmit failed -2")) << log.Dump();
    target = b.GetTarget(&front, false);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->image.layout, before);
    EXPECT_EQ(b.gammaLut_.layout, lutBefore);
    EXPECT_TRUE(b.segmentLayouts_.empty());

    // The title goes on: the next clear and present land, validation quiet.
    ClearFront(kBlue);
    b.Present(&front);
    EXPECT_TRUE(Near(OutputAt(0.5f, 0.5f), kBlue)) << std::hex << OutputAt(0.5f, 0.5f);
    ClearFront(kGreen);
    b.Present(&front);
    EXPECT_TRUE(Near(OutputAt(0.2f, 0.8f), kGreen)) << std::hex << OutputAt(0.2f, 0.8f);
  }
}

}  // namespace
