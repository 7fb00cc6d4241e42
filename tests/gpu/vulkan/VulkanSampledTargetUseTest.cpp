// A render Target that draws only sample counts as used, on lavapipe: what
// the GPU put in it goes to guest memory before a new render scale drops it
// and when the title locks it, however many frames ago it was last drawn,
// and a draw sampling it after the new scale sees that picture. A Target
// nobody drew or sampled for more than 8 frames keeps the old rule: its
// memory stays the title's.
#include <gtest/gtest.h>

#include <cstdint>

#include "app/services/Settings.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/PresentRig.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

using vktest::present::WrongHostPixels;

constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kFill = 0xCDCDCDCDu;  // guest memory before anything is drawn
// Beside the rig's front header, in its committed page: 32 bytes a header.
constexpr uint32_t kStreamHeader = 0x00410100, kScreenHeader = 0x00410120, kHeaders = 0x00410140;
constexpr uint32_t kVertexData = 0x00300000, kScreenData = 0x00800000;  // physical
constexpr uint32_t kScreen = 16, kPicture = 64;
constexpr uint32_t kPicturePitch = kPicture * 4;

struct TexturedVertex {
  float x, y, z, rhw;
  uint32_t argb;
  float u, v;
};

class SampledTargetUse : public vktest::present::PresentTest {
 protected:
  SampledTargetUse() : PresentTest("sampled use") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend());
    ASSERT_EQ(b.renderScale_, 1.0f);
    s.renderTarget = Surface(kScreenHeader, kScreenData, kScreen, 0x12);
    s.viewport = {0, 0, kScreen, kScreen, 0.0f, 1.0f};
    // Screen-space vertices with a colour and one pair of coordinates; the
    // stage shows its texture as it is.
    s.vertexShaderHandle = 0x044 | 0x100;
    uint32_t* t = s.textureStageStates[0];
    t[12] = t[14] = t[16] = t[18] = 2;
    s.methods[0x0358 / 4] = 0x01010101;  // colour writes on
    const uint32_t stream[2] = {0x00000001, kVertexData};
    ASSERT_TRUE(kernel::WriteGuest(kStreamHeader, stream, sizeof stream));
    s.streams[0] = {kStreamHeader, sizeof(TexturedVertex)};
    const auto at = [](float x, float y) {
      return TexturedVertex{x, y, 0, 1, 0xFFFFFFFFu, x / float(kScreen), y / float(kScreen)};
    };
    const float e = float(kScreen);
    const TexturedVertex quad[6] = {at(0, 0), at(e, 0), at(0, e), at(e, 0), at(e, e), at(0, e)};
    ASSERT_TRUE(kernel::WriteGuest(kernel::PhysicalToVirtual(kVertexData), quad, sizeof quad));
  }
  void TearDown() override { StopBackend(); }

  // A linear w x w surface of format `code` with a header and 1 MiB of
  // memory of its own, holding kFill as the title left it.
  gpu::SurfaceDesc Surface(uint32_t w, uint32_t code) {
    const uint32_t header = kHeaders + slot_ * 32, data = 0x00A00000 + slot_ * 0x100000;
    ++slot_;
    return Surface(header, data, w, code);
  }
  gpu::SurfaceDesc Surface(uint32_t header, uint32_t data, uint32_t w, uint32_t code) {
    const uint32_t pitch = (w * 4 + 63) & ~63u;
    const uint32_t words[5] = {0x40001, data, 0, code << 8, (w - 1) | (w - 1) << 12 | (pitch / 64 - 1) << 24};
    EXPECT_TRUE(kernel::WriteGuest(header, words, sizeof words));
    EXPECT_TRUE(kernel::FillGuest(kernel::PhysicalToVirtual(data), 0xCD, 0x100000));
    return gpu::MakeSurfaceDesc(header);
  }
  // The GPU clears the picture red; guest memory does not see it yet.
  void ClearRed(const gpu::SurfaceDesc& picture) {
    GpuState clear;
    clear.renderTarget = picture;
    clear.viewport = {0, 0, kPicture, kPicture, 0.0f, 1.0f};
    b.Clear(&clear, 0, nullptr, 0xF0, kRed, 0.0f, 0);
  }
  // One full-screen draw into the 16 x 16 screen whose stage 0 samples
  // `texture` (a header address; 0 samples nothing).
  void DrawScreen(uint32_t texture) {
    s.textures[0] = texture;
    b.Draw(&s, 5, 0, 6, nullptr);
  }
  // Twice (or back to once) the window's rows: the present drops every
  // Target at its end.
  void SetRenderScale(uint32_t scale) {
    app::GetSettings().width = scale * vktest::present::kOutW;
    app::GetSettings().height = scale * vktest::present::kOutH;
    b.Present(&front);
    ASSERT_TRUE(b.targets_.empty());
    ASSERT_EQ(b.renderScale_, float(scale));
  }
  // Words of the picture's memory that are not `want`.
  static uint32_t PictureWordsNot(const gpu::SurfaceDesc& picture, uint32_t want) {
    const uint32_t address = kernel::PhysicalToVirtual(picture.Data);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < kPicture; ++y)
      for (uint32_t x = 0; x < kPicture; ++x)
        if (kernel::ReadU32(address + y * kPicturePitch + x * 4) != want) ++wrong;
    return wrong;
  }

  GpuState s;

 private:
  uint32_t slot_ = 0;
};

// The picture is cleared red by the GPU, then for 12 frames a draw into
// another surface either samples it or samples nothing. Then a new render
// scale, or a lock of the picture: the sampled picture reaches guest memory
// (and a draw sampling it at the new scale shows red); the one nobody used
// for 12 frames stays as the title left it.
TEST_F(SampledTargetUse, APictureSampledEveryFrameReachesGuestMemory) {
  enum class Path { kNewRenderScale, kLock };
  struct Case {
    const char* name;
    bool sampled;
    Path path;
  };
  const Case cases[] = {
      {"sampled, then a new render scale", true, Path::kNewRenderScale},
      {"sampled, then a lock", true, Path::kLock},
      {"not drawn or sampled for 12 frames, then a new render scale", false, Path::kNewRenderScale},
      {"not drawn or sampled for 12 frames, then a lock", false, Path::kLock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gpu::SurfaceDesc picture = Surface(kPicture, 0x12);
    ClearRed(picture);
    for (int frame = 0; frame < 12; ++frame) {
      DrawScreen(c.sampled ? picture.header : 0);
      b.Present(&front);
    }
    if (c.path == Path::kLock) {
      b.ReadBack(kernel::PhysicalToVirtual(picture.Data), kPicturePitch * kPicture);
    } else {
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(2));
    }
    const uint32_t want = c.sampled ? kRed : kFill;
    EXPECT_EQ(PictureWordsNot(picture, want), 0u)
        << "of " << kPicture * kPicture << " words; the first holds " << std::hex
        << kernel::ReadU32(kernel::PhysicalToVirtual(picture.Data));
    if (c.path == Path::kNewRenderScale) {
      // The picture has no Target now: the draw samples guest memory.
      DrawScreen(picture.header);
      ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
      gpu::Target* screen = b.FindTarget(s.renderTarget, false).target;
      ASSERT_NE(screen, nullptr);
      ASSERT_EQ(screen->hostWidth, 2 * kScreen);
      EXPECT_EQ(WrongHostPixels(b, *screen, 2, [want](uint32_t, uint32_t) { return want; }), 0u)
          << "of " << 4 * kScreen * kScreen << " host pixels";
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
    }
    EXPECT_EQ(b.drawCounters_.skipped, 0u) << log.Dump();
  }
}

// The texture step itself records the use, for a colour Target and for a
// depth Target (a shadow map) alike, when a draw samples it for 12 frames
// after it was last drawn; a Target that is only kept is not recent.
TEST_F(SampledTargetUse, TheTextureStepRecordsTheUseOfColourAndDepthTargets) {
  struct Case {
    const char* name;
    bool depth;
    bool sampled;
  };
  const Case cases[] = {
      {"colour, sampled", false, true},
      {"depth, sampled", true, true},
      {"colour, kept only", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gpu::SurfaceDesc surface = c.depth ? Surface(kScreen, 0x2E) : Surface(kPicture, 0x12);
    gpu::Target* target = b.GetTarget(&surface, c.depth);
    ASSERT_NE(target, nullptr);
    const uint32_t address = target->guestAddress;
    GpuState sampling;
    sampling.textures[0] = c.sampled ? surface.header : 0;
    for (int frame = 0; frame < 12; ++frame) {
      gpu::StageBindings stages;
      b.PrepareTextureStages(&sampling, gpu::VertexAssembly{}, stages);
      EXPECT_EQ(stages.isTarget[0], c.sampled ? 1 : 0);
      b.Present(&front);
    }
    EXPECT_EQ(b.RecentlyUsed(address), c.sampled);
  }
}

}  // namespace
