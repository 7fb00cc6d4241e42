// CopyRects and guest-to-Target uploads on lavapipe, checked by the pixels
// of the Targets and of guest memory after read-backs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

constexpr uint32_t kHeaders = 0x00400000;
constexpr uint32_t kArrays = 0x00401000;  // RECT and POINT arrays

class VulkanCopyRects : public vktest::HeadlessBackendTest {
 protected:
  VulkanCopyRects() : HeadlessBackendTest(kHeaders, 0x2000) {}
  // A linear A8R8G8B8 surface (8 x 8 unless given: 32-byte rows 64 bytes
  // apart) at physical `data`, its memory filled with `fill`.
  gpu::SurfaceDesc Surface(uint32_t slot, uint32_t data, uint32_t fill, uint32_t width = 8, uint32_t height = 8) {
    const uint32_t pitch = (width * 4 + 63) / 64 * 64;
    const uint32_t words[5] = {0x40001, data, 0, 0x1200, (width - 1) | (height - 1) << 12 | (pitch / 64 - 1) << 24};
    EXPECT_TRUE(kernel::WriteGuest(kHeaders + slot * 32, words, sizeof words));
    for (uint32_t i = 0; i < pitch / 4 * height; ++i) kernel::WriteU32(kernel::PhysicalToVirtual(data) + i * 4, fill);
    return gpu::MakeSurfaceDesc(kHeaders + slot * 32);
  }
  void Fill(const gpu::SurfaceDesc& s, std::vector<int32_t> rect, uint32_t colour) {
    GpuState state;
    state.renderTarget = s;
    state.viewport = {0, 0, 8, 8, 0.0f, 1.0f};
    b.Clear(&state, rect.empty() ? 0 : 1, rect.empty() ? nullptr : rect.data(), 0xF0, colour, 0.0f, 0);
  }
  // Guest pixels of the surface after a read-back.
  std::vector<uint32_t> Guest(const gpu::SurfaceDesc& s) {
    const uint32_t a = kernel::PhysicalToVirtual(s.Data);
    b.ReadBack(a, 512);
    std::vector<uint32_t> out(64);
    for (uint32_t y = 0; y < 8; ++y) kernel::ReadGuest(a + y * 64, out.data() + y * 8, 32);
    return out;
  }
  std::vector<uint32_t> Host(gpu::Target* t) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(b.ReadImageToHost(t->image, bytes));
    std::vector<uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  // A white/black checkerboard of host pixels over the whole Target.
  void Checkerboard(gpu::Target* t) {
    ASSERT_TRUE(b.BeginTargetPass(t, nullptr));
    std::vector<VkClearRect> rects;
    for (uint32_t y = 0; y < t->hostHeight; ++y)
      for (uint32_t x = (y & 1); x < t->hostWidth; x += 2) rects.push_back({{{int32_t(x), int32_t(y)}, {1, 1}}, 0, 1});
    VkClearAttachment white{};
    white.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    for (int i = 0; i < 4; ++i) white.clearValue.color.float32[i] = 1.0f;
    gpu::Vk().CmdClearAttachments(b.CurrentSegment().commandBuffer, 1, &white, uint32_t(rects.size()), rects.data());
    b.EndTargetPass();
  }
};

constexpr uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu;

TEST_F(VulkanCopyRects, SameSizeTargetsCopyRegionsClippedToBothImages) {
  b.renderScale_ = 2.0f;
  const gpu::SurfaceDesc a = Surface(0, 0x00600000, 0), c = Surface(1, 0x00610000, 0);
  Fill(a, {}, kRed);
  Fill(a, {2, 2, 4, 4}, kGreen);
  Fill(c, {}, kBlue);
  // Green block to (5, 0); a rectangle past the source's corner to (0, 6);
  // an empty rectangle; a point that would put the copy at a negative offset.
  const int32_t rects[16] = {2, 2, 4, 4, 6, 6, 20, 20, 1, 1, 1, 5, 0, 0, 2, 2};
  const int32_t points[8] = {5, 0, 0, 6, 3, 3, -1, 0};
  ASSERT_TRUE(kernel::WriteGuest(kArrays, rects, sizeof rects));
  ASSERT_TRUE(kernel::WriteGuest(kArrays + 64, points, sizeof points));
  b.CopyRects(&a, &c, 4, kArrays, kArrays + 64);
  const std::vector<uint32_t> g = Guest(c);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      uint32_t want = kBlue;
      if (x >= 5 && x < 7 && y < 2) want = kGreen;
      if (x < 2 && y >= 6) want = kRed;
      EXPECT_EQ(g[y * 8 + x], want) << x << "," << y;
    }
  // Onto itself: nothing happens.
  b.CopyRects(&a, &a, 0, 0, 0);
  EXPECT_EQ(Guest(a)[0], kRed);
}

TEST_F(VulkanCopyRects, AScaledCopyAveragesTheSource) {
  b.renderScale_ = 2.0f;
  const gpu::SurfaceDesc a = Surface(0, 0x00600000, 0);
  Fill(a, {}, 0xFF000000u);
  gpu::Target* ta = b.GetTarget(&a, false);
  ASSERT_NE(ta, nullptr);
  Checkerboard(ta);
  b.renderScale_ = 1.0f;
  const gpu::SurfaceDesc c = Surface(1, 0x00610000, 0);
  Fill(c, {}, kBlue);
  b.CopyRects(&a, &c, 0, 0, 0);
  for (uint32_t w : Guest(c))
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(int((w >> (8 * ch)) & 0xFF), 128, 2);
}

TEST_F(VulkanCopyRects, AnUndrawnSourceIsCopiedInGuestMemoryAndOnlyItsRectanglesReachTheTarget) {
  // The destination was drawn, so its guest memory is stale: only the copied
  // rectangles may change on the Target, everything else keeps the drawing.
  struct Case {
    float scale;
    bool points;
  };
  for (const Case k : {Case{1.0f, false}, Case{2.0f, false}, Case{2.0f, true}}) {
    SCOPED_TRACE(testing::Message() << "scale " << k.scale << " points " << k.points);
    b.DropTargets();
    b.renderScale_ = k.scale;
    const gpu::SurfaceDesc a = Surface(0, 0x00600000, kGreen);  // written by the CPU only
    const gpu::SurfaceDesc c = Surface(1, 0x00610000, 0);
    Fill(c, {}, kBlue);
    const int32_t rects[8] = {1, 1, 3, 2, 6, 5, 9, 9};  // the second reaches past the surface's corner
    const int32_t points[4] = {4, 0, 0, 6};
    ASSERT_TRUE(kernel::WriteGuest(kArrays, rects, sizeof rects));
    ASSERT_TRUE(kernel::WriteGuest(kArrays + 64, points, sizeof points));
    b.CopyRects(&a, &c, 2, kArrays, k.points ? kArrays + 64 : 0);
    gpu::Target* tc = b.GetTarget(&c, false);
    ASSERT_NE(tc, nullptr);
    ASSERT_EQ(tc->hostWidth, uint32_t(8 * k.scale));
    // Guest rectangles that received the copy.
    const int32_t copied[2][4] = {{k.points ? 4 : 1, k.points ? 0 : 1, k.points ? 6 : 3, k.points ? 1 : 2},
                                  {k.points ? 0 : 6, k.points ? 6 : 5, k.points ? 2 : 8, 8}};
    const std::vector<uint32_t> h = Host(tc);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < tc->hostHeight; ++y)
      for (uint32_t x = 0; x < tc->hostWidth; ++x) {
        const int32_t gx = int32_t(x / k.scale), gy = int32_t(y / k.scale);
        bool inside = false;
        for (const auto& r : copied) inside |= gx >= r[0] && gx < r[2] && gy >= r[1] && gy < r[3];
        if (h[y * tc->hostWidth + x] != (inside ? kGreen : kBlue)) ++wrong;
      }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(tc->drawn, 1);
    EXPECT_FALSE(b.IsTargetStale(tc));
  }
}

TEST_F(VulkanCopyRects, AStaleDestinationTakesTheTitlesWritesBeforeACopy) {
  struct Case {
    const char* name;
    bool sourceDrawn;  // GPU copy, else a copy in guest memory
    bool copies;       // false: the rectangle array is not in guest memory
  };
  for (const Case k : {Case{"gpu", true, true}, Case{"cpu", false, true}, Case{"cpu, refused", false, false}}) {
    SCOPED_TRACE(k.name);
    b.DropTargets();
    const gpu::SurfaceDesc a = Surface(0, 0x00600000, kRed), c = Surface(1, 0x00610000, 0);
    if (k.sourceDrawn) Fill(a, {}, kRed);
    Fill(c, {}, kBlue);
    Guest(c);  // read back: guest memory holds the blue picture
    const uint32_t address = kernel::PhysicalToVirtual(c.Data);
    kernel::WriteU32(address + 7 * 64 + 7 * 4, kGreen);  // the title draws pixel (7, 7) by hand
    gpu::BumpTextureGeneration(c.header);
    const int32_t rect[4] = {0, 0, 2, 2};
    ASSERT_TRUE(kernel::WriteGuest(kArrays, rect, sizeof rect));
    b.CopyRects(&a, &c, 1, k.copies ? kArrays : 0xFFFFFFF0u, 0);
    gpu::Target* tc = b.GetTarget(&c, false);
    ASSERT_NE(tc, nullptr);
    const std::vector<uint32_t> h = Host(tc);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        const uint32_t want = (k.copies && x < 2 && y < 2) ? kRed : (x == 7 && y == 7) ? kGreen : kBlue;
        EXPECT_EQ(h[y * 8 + x], want) << x << "," << y;
      }
  }
}

// A surface the title filled by hand that first becomes a Target through a
// copy or a partial clear keeps its pixels around the rectangle: the new
// Target starts from guest memory, on the GPU and after a read-back.
TEST_F(VulkanCopyRects, ANewTargetStartsFromWhatTheTitleWroteByHand) {
  struct Case {
    const char* name;
    bool clear;  // a partial Clear, else a GPU copy from a drawn source
    float scale;
  };
  for (const Case k : {Case{"copy", false, 1.0f}, Case{"copy", false, 2.0f}, Case{"clear", true, 1.0f},
                       Case{"clear", true, 2.0f}}) {
    SCOPED_TRACE(testing::Message() << k.name << " at scale " << k.scale);
    b.DropTargets();
    b.renderScale_ = k.scale;
    const gpu::SurfaceDesc a = Surface(0, 0x00600000, 0);
    const gpu::SurfaceDesc c = Surface(1, 0x00610000, kBlue);  // the title fills it by hand
    gpu::BumpTextureGeneration(c.header);
    if (k.clear) {
      Fill(c, {2, 2, 4, 4}, kRed);
    } else {
      Fill(a, {}, kRed);
      const int32_t rect[4] = {2, 2, 4, 4};
      ASSERT_TRUE(kernel::WriteGuest(kArrays, rect, sizeof rect));
      b.CopyRects(&a, &c, 1, kArrays, 0);
    }
    gpu::Target* tc = b.GetTarget(&c, false);
    ASSERT_NE(tc, nullptr);
    const std::vector<uint32_t> h = Host(tc);
    uint32_t wrongOnTarget = 0;
    for (uint32_t y = 0; y < tc->hostHeight; ++y)
      for (uint32_t x = 0; x < tc->hostWidth; ++x) {
        const uint32_t gx = uint32_t(x / k.scale), gy = uint32_t(y / k.scale);
        const bool inside = gx >= 2 && gx < 4 && gy >= 2 && gy < 4;
        if (h[y * tc->hostWidth + x] != (inside ? kRed : kBlue)) ++wrongOnTarget;
      }
    EXPECT_EQ(wrongOnTarget, 0u);
    const std::vector<uint32_t> g = Guest(c);
    uint32_t wrongInMemory = 0;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x)
        if (g[y * 8 + x] != ((x >= 2 && x < 4 && y >= 2 && y < 4) ? kRed : kBlue)) ++wrongInMemory;
    EXPECT_EQ(wrongInMemory, 0u);
  }
}

// Entries of the function table that count what a call makes.
std::atomic<uint32_t> g_imagesMade{0}, g_passesBegun{0};
VkResult VKAPI_CALL CountingCreateImage(VkDevice d, const VkImageCreateInfo* i, const VkAllocationCallbacks* a,
                                        VkImage* out) {
  ++g_imagesMade;
  return vkCreateImage(d, i, a, out);
}
void VKAPI_CALL CountingBeginRenderPass(VkCommandBuffer cb, const VkRenderPassBeginInfo* info,
                                        VkSubpassContents contents) {
  ++g_passesBegun;
  vkCmdBeginRenderPass(cb, info, contents);
}

// Many rectangles copied in guest memory onto a drawn Target go up together:
// at most one image and one render pass for the whole call, and still only
// the rectangles change, each pixel in its place.
TEST_F(VulkanCopyRects, ManyRectanglesGoUpInOneImageAndOnePass) {
  auto colourOf = [](uint32_t x, uint32_t y) { return 0xFF000000u | (0x10 + x * 0x20) << 16 | (0x10 + y * 0x20) << 8 | 0x80; };
  for (const float scale : {1.0f, 2.0f, 3.0f}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    b.DropTargets();
    b.renderScale_ = scale;
    const gpu::SurfaceDesc a = Surface(0, 0x00600000, 0);  // written by the CPU only
    const uint32_t from = kernel::PhysicalToVirtual(a.Data);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) kernel::WriteU32(from + y * 64 + x * 4, colourOf(x, y));
    const gpu::SurfaceDesc c = Surface(1, 0x00610000, 0);
    Fill(c, {}, kBlue);
    // One-pixel rectangles on the white squares of a checkerboard, and one
    // 3x1 rectangle over the bottom row.
    std::vector<int32_t> rects;
    for (int32_t y = 0; y < 7; ++y)
      for (int32_t x = (y & 1); x < 8; x += 2) rects.insert(rects.end(), {x, y, x + 1, y + 1});
    rects.insert(rects.end(), {0, 7, 3, 8});
    const uint32_t n = uint32_t(rects.size() / 4);
    ASSERT_TRUE(kernel::WriteGuest(kArrays, rects.data(), rects.size() * 4));
    b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
    g_imagesMade = 0;
    g_passesBegun = 0;
    gpu::Vk().CreateImage = CountingCreateImage;
    gpu::Vk().CmdBeginRenderPass = CountingBeginRenderPass;
    b.CopyRects(&a, &c, n, kArrays, 0);
    gpu::ResetVulkanFunctions();
    EXPECT_LE(g_imagesMade.load(), 1u);
    EXPECT_LE(g_passesBegun.load(), 1u);
    gpu::Target* tc = b.GetTarget(&c, false);
    ASSERT_NE(tc, nullptr);
    const std::vector<uint32_t> h = Host(tc);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < tc->hostHeight; ++y)
      for (uint32_t x = 0; x < tc->hostWidth; ++x) {
        // Host pixels whose centre lies in a guest pixel.
        const uint32_t gx = uint32_t((x + 0.5f) / scale), gy = uint32_t((y + 0.5f) / scale);
        const bool inside = gy == 7 ? gx < 3 : ((gx + gy) & 1) == 0;
        if (gy == 7 && gx < 3 && scale != 1.0f) continue;  // filtered between its pixels when scaled
        if (h[y * tc->hostWidth + x] != (inside ? colourOf(gx, gy) : kBlue)) ++wrong;
      }
    EXPECT_EQ(wrong, 0u);
    // Guest memory holds the copy, and the Target matches it.
    EXPECT_FALSE(b.IsTargetStale(tc));
  }
}

TEST_F(VulkanCopyRects, AReadBackTargetTakesOnlyThePixelsTheCpuChanged) {
  b.renderScale_ = 2.0f;
  const gpu::SurfaceDesc c = Surface(0, 0x00600000, 0);
  Fill(c, {}, 0xFF000000u);
  gpu::Target* t = b.GetTarget(&c, false);
  ASSERT_NE(t, nullptr);
  Checkerboard(t);
  Guest(c);  // read back: the Target is no longer drawn, the shadow is set
  ASSERT_EQ(t->drawn, 0);
  const uint32_t address = kernel::PhysicalToVirtual(c.Data);
  kernel::WriteU32(address + 2 * 64 + 6 * 4, 0x00FF0000u);  // pixel (6, 2), alpha 0 in memory
  gpu::BumpTextureGeneration(c.header);
  ASSERT_TRUE(b.IsTargetStale(t));
  b.UploadTargetFromGuest(t, &c);
  const std::vector<uint32_t> h = Host(t);
  // Far from the change the host checkerboard is intact.
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 8; ++x)
      if (h[y * 16 + x] != (((x + y) & 1) ? 0xFF000000u : 0xFFFFFFFFu)) ++wrong;
  EXPECT_EQ(wrong, 0u);
  // The changed pixel's host block went red.
  for (uint32_t y = 4; y < 6; ++y)
    for (uint32_t x = 12; x < 14; ++x) EXPECT_GE(int((h[y * 16 + x] >> 16) & 0xFF), 128) << x << "," << y;
  EXPECT_LT(int(h[5 * 16 + 13] & 0xFF), 200);
  EXPECT_EQ(t->shadow[2 * 8 + 6], 0x00FF0000u);
}

// Rectangles copied in guest memory go up to a drawn Target in batches of
// bounded size. Each batch lands after the one before: the Target ends as
// the rectangles applied in order, with the synchronisation checks quiet.
TEST_F(VulkanCopyRects, BatchesOfManyRectanglesLandInTheirOrder) {
  constexpr uint32_t kWidth = 640, kHeight = 480, kPitch = kWidth * 4, kTile = 60;
  constexpr uint32_t kManyArrays = 0x00410000;  // up to 2,500 RECTs and POINTs
  ASSERT_TRUE(kernel::CommitGuestPages(kManyArrays, 0x10000));
  // Every 60 x 60 tile of the source (on a 64-pixel grid) has a colour of its
  // own: a rectangle landing out of its order shows as another colour.
  auto tileColour = [](uint32_t tx, uint32_t ty) { return 0xFF000000u | (tx * 23 + 7) << 16 | (ty * 31 + 5) << 8 | (tx * ty + 3); };
  struct Case {
    const char* name;
    float scale;
    uint32_t count;
    bool whole;  // whole-surface rectangles, else overlapping 60 x 60 ones moved by POINTs
    uint32_t sizeLimit;  // the device's largest image side for the copy (0: as it is)
  };
  for (const Case k : {Case{"20 whole-surface rectangles", 1.0f, 20, true, 0},
                       Case{"2,500 overlapping 60x60 rectangles", 1.0f, 2500, false, 0},
                       Case{"2,500 overlapping 60x60 rectangles at scale 2", 2.0f, 2500, false, 0},
                       // Too wide to pack: each rectangle goes up in an image of its own.
                       Case{"20 whole-surface rectangles at scale 2", 2.0f, 20, true, 512}}) {
    SCOPED_TRACE(k.name);
    b.DropTargets();
    b.renderScale_ = k.scale;
    const gpu::SurfaceDesc a = Surface(0, 0x00800000, 0, kWidth, kHeight);  // written by the CPU only
    const gpu::SurfaceDesc c = Surface(1, 0x00A00000, 0, kWidth, kHeight);
    std::vector<uint32_t> source(kWidth * kHeight, 0xFF000000u);
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x)
        if (x % 64 < kTile && y % 64 < kTile) source[y * kWidth + x] = tileColour(x / 64, y / 64);
    ASSERT_TRUE(kernel::WriteGuest(kernel::PhysicalToVirtual(a.Data), source.data(), source.size() * 4));
    Fill(c, {0, 0, int32_t(kWidth), int32_t(kHeight)}, kBlue);

    std::vector<int32_t> rects, points;
    for (uint32_t i = 0; i < k.count; ++i) {
      if (k.whole) {
        rects.insert(rects.end(), {0, 0, int32_t(kWidth), int32_t(kHeight)});
        continue;
      }
      const int32_t left = int32_t(i * 7 % 10 * 64), top = int32_t(i * 3 % 7 * 64);
      rects.insert(rects.end(), {left, top, left + int32_t(kTile), top + int32_t(kTile)});
      points.insert(points.end(), {int32_t(i * 37 % 200), int32_t(i * 53 % 150)});
    }
    ASSERT_TRUE(kernel::WriteGuest(kManyArrays, rects.data(), rects.size() * 4));
    if (!points.empty()) {
      ASSERT_TRUE(kernel::WriteGuest(kManyArrays + 0xA000, points.data(), points.size() * 4));
    }
    // What the Target must hold: its clear colour under the rectangles, applied in order.
    std::vector<uint32_t> want(kWidth * kHeight, kBlue);
    for (uint32_t i = 0; i < k.count; ++i) {
      const int32_t* r = &rects[i * 4];
      const int32_t dx = points.empty() ? r[0] : points[i * 2], dy = points.empty() ? r[1] : points[i * 2 + 1];
      for (int32_t y = r[1]; y < r[3]; ++y)
        for (int32_t x = r[0]; x < r[2]; ++x) want[(dy + y - r[1]) * kWidth + (dx + x - r[0])] = source[y * kWidth + x];
    }

    const uint32_t deviceLimit = b.maxTargetSize_;
    if (k.sizeLimit) b.maxTargetSize_ = k.sizeLimit;
    b.CopyRects(&a, &c, k.count, kManyArrays, points.empty() ? 0 : kManyArrays + 0xA000);
    b.maxTargetSize_ = deviceLimit;
    gpu::Target* tc = b.GetTarget(&c, false);
    ASSERT_NE(tc, nullptr);
    ASSERT_EQ(tc->hostWidth, uint32_t(kWidth * k.scale));
    const std::vector<uint32_t> h = Host(tc);
    // Scaled, the rectangles go up filtered: a guest pixel next to another
    // colour is blended with it, and only the others are exact.
    auto blended = [&](uint32_t gx, uint32_t gy) {
      for (uint32_t y = gy ? gy - 1 : 0; y <= std::min(gy + 1, kHeight - 1); ++y)
        for (uint32_t x = gx ? gx - 1 : 0; x <= std::min(gx + 1, kWidth - 1); ++x)
          if (want[y * kWidth + x] != want[gy * kWidth + gx]) return true;
      return false;
    };
    uint32_t wrong = 0, exact = 0;
    for (uint32_t y = 0; y < tc->hostHeight; ++y)
      for (uint32_t x = 0; x < tc->hostWidth; ++x) {
        const uint32_t gx = uint32_t(x / k.scale), gy = uint32_t(y / k.scale);
        if (k.scale != 1.0f && blended(gx, gy)) continue;
        ++exact;
        if (h[y * tc->hostWidth + x] != want[gy * kWidth + gx]) ++wrong;
      }
    EXPECT_GT(exact, tc->hostWidth * tc->hostHeight / 2);
    EXPECT_EQ(wrong, 0u);
    // Guest memory holds the same copy.
    uint32_t wrongInMemory = 0;
    const uint32_t to = kernel::PhysicalToVirtual(c.Data);
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint32_t w = want[y * kWidth + x];
        if (w != kBlue && kernel::ReadU32(to + y * kPitch + x * 4) != w) ++wrongInMemory;
      }
    EXPECT_EQ(wrongInMemory, 0u);
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }
}

}  // namespace
