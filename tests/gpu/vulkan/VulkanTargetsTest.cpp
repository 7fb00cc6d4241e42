// Render targets and clears on lavapipe: Targets keyed by guest surface at
// the render scale, and clears checked by the pixels of the host images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/LogCapture.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

constexpr uint32_t kHeaders = 0x00400000;  // surface headers (user space)

class VulkanTargets : public vktest::HeadlessBackendTest {
 protected:
  VulkanTargets() : HeadlessBackendTest(kHeaders, 0x1000) {}
  // A linear surface header at slot `slot` describing w x h pixels at the
  // physical address `data`.
  gpu::SurfaceDesc Surface(uint32_t slot, uint32_t data, uint32_t w, uint32_t h) {
    const uint32_t header = kHeaders + slot * 32;
    const uint32_t pitch = (w * 4 + 63) & ~63u;
    const uint32_t words[5] = {0x40001, data, 0, 0x1200, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24};
    EXPECT_TRUE(kernel::WriteGuest(header, words, sizeof words));
    return gpu::MakeSurfaceDesc(header);
  }
  std::vector<uint8_t> Pixels(gpu::Target* t) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(b.ReadImageToHost(t->image, out));
    return out;
  }
  // One aspect of a depth Target as floats 0..1 (depth) or stencil bytes.
  std::vector<float> DepthAspect(gpu::Target* t, VkImageAspectFlags aspect) {
    const VkFormat f = VkFormat(t->image.format);
    const uint32_t bytes = aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? 1 : f == VK_FORMAT_D16_UNORM ? 2 : 4;
    const uint64_t size = uint64_t{t->hostWidth} * t->hostHeight * bytes;
    const std::vector<uint8_t> bytesRead =
        vktest::ReadSubresource(b, t->image, aspect, 0, 0, {t->hostWidth, t->hostHeight, 1}, size);
    if (bytesRead.empty()) return {};
    const uint8_t* map = bytesRead.data();
    std::vector<float> out(uint64_t{t->hostWidth} * t->hostHeight);
    for (size_t i = 0; i < out.size(); ++i) {
      if (bytes == 1) {
        out[i] = map[i];
      } else if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, map + i * 2, 2);
        out[i] = v / 65535.0f;
      } else if (f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_X8_D24_UNORM_PACK32) {
        uint32_t v;
        std::memcpy(&v, map + i * 4, 4);
        out[i] = (v & 0xFFFFFF) / 16777215.0f;
      } else {
        std::memcpy(&out[i], map + i * 4, 4);
      }
    }
    return out;
  }
};

uint32_t PixelAt(const std::vector<uint8_t>& p, uint32_t w, uint32_t x, uint32_t y) {
  uint32_t v;
  std::memcpy(&v, p.data() + (uint64_t{y} * w + x) * 4, 4);
  return v;  // A8R8G8B8 as the bytes B, G, R, A
}

TEST_F(VulkanTargets, KeyedBySurfaceScaledClearedAndReplacedOnResize) {
  b.renderScale_ = 2.0f;
  gpu::SurfaceDesc rt = Surface(0, 0x00100000, 20, 10);
  gpu::Target* t = b.GetTarget(&rt, false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->guestAddress, 0x80100000u);
  EXPECT_EQ(t->hostWidth, 40u);
  EXPECT_EQ(t->hostHeight, 20u);
  EXPECT_EQ(t->guestByteSize, 128u * 10);  // rows of 80 bytes padded to 128
  EXPECT_EQ(t->drawn, 0);
  EXPECT_EQ(b.targetLastUse_.at(0x80100000u), b.frameSequence_);
  EXPECT_NE(log.Dump().find("vulkan: target 80100000 rt 40x20 (guest 20x10, scale 2.000)"), std::string::npos);
  // Created cleared to transparent black.
  for (uint32_t v : {PixelAt(Pixels(t), 40, 0, 0), PixelAt(Pixels(t), 40, 39, 19)}) EXPECT_EQ(v, 0u);
  EXPECT_EQ(b.GetTarget(&rt, false), t);  // same size: the same Target

  // A depth surface at the same address is a Target of its own.
  gpu::Target* d = b.GetTarget(&rt, true);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, t);
  EXPECT_EQ(d->depth, 1);
  EXPECT_EQ(b.targets_.size(), 2u);
  EXPECT_EQ(b.GetTarget(&rt, false), t);

  // A new size at the address replaces the colour Target and forgets it as
  // a pass Target.
  b.passColour_ = t;
  gpu::SurfaceDesc bigger = Surface(1, 0x00100000, 30, 10);
  gpu::Target* r = b.GetTarget(&bigger, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hostWidth, 60u);
  EXPECT_EQ(b.passColour_, nullptr);
  EXPECT_EQ(b.targets_.size(), 2u);

  // No surface, no Target.
  gpu::SurfaceDesc none;
  EXPECT_EQ(b.GetTarget(&none, false), nullptr);
  EXPECT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
}

TEST_F(VulkanTargets, DepthTargetsOfOtherSizesShareAnAddress) {
  gpu::SurfaceDesc a = Surface(0, 0x00200000, 16, 16);
  gpu::SurfaceDesc c = Surface(1, 0x00200000, 32, 32);
  gpu::Target* ta = b.GetTarget(&a, true);
  gpu::Target* tc = b.GetTarget(&c, true);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tc, nullptr);
  EXPECT_NE(ta, tc);
  EXPECT_EQ(b.GetTarget(&a, true), ta);
  EXPECT_EQ(b.targets_.size(), 2u);
}

TEST_F(VulkanTargets, StaleOnlyWhenWrittenAndChanged) {
  ASSERT_TRUE(kernel::FillGuest(0x80300000, 0, 64 * 8));
  gpu::SurfaceDesc rt = Surface(0, 0x00300000, 16, 8);
  gpu::Target* t = b.GetTarget(&rt, false);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(b.IsTargetStale(t));  // fresh: in step with memory
  // Written with the same bytes: generation raised, hash equal, no shadow.
  gpu::BumpTextureGeneration(rt.header);
  EXPECT_FALSE(b.IsTargetStale(t));
  // Changed bytes without a registered write are not seen.
  kernel::WriteU32(0x80300000 + 8, 0x12345678);
  EXPECT_FALSE(b.IsTargetStale(t));
  gpu::BumpTextureGeneration(rt.header);
  EXPECT_TRUE(b.IsTargetStale(t));
  EXPECT_FALSE(b.IsTargetStale(t));  // already counted
  EXPECT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
}

// Clears on a 16 x 12 colour surface at render scale 2.
struct ClearCase {
  const char* name;
  std::vector<int32_t> rects;  // left, top, right, bottom per rectangle
  uint32_t left, top, right, bottom;  // host pixels expected cleared
};

TEST_F(VulkanTargets, ColourClearsScaledRectanglesAndClipsThem) {
  b.renderScale_ = 2.0f;
  const ClearCase cases[] = {
      {"viewport", {}, 0, 0, 32, 24},
      {"rect doubled", {2, 3, 6, 7}, 4, 6, 12, 14},
      {"clipped to the image", {-5, -5, 100, 2}, 0, 0, 32, 4},
      {"left equals right records nothing", {4, 1, 4, 9}, 0, 0, 0, 0},
      {"outside", {40, 40, 50, 50}, 0, 0, 0, 0},
  };
  uint32_t slot = 0;
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.name);
    GpuState state;
    state.viewport = {0, 0, 16, 12, 0.0f, 1.0f};
    state.renderTarget = Surface(slot, 0x00400000 + slot * 0x10000, 16, 12);
    ++slot;
    const uint32_t count = static_cast<uint32_t>(c.rects.size() / 4);
    b.Clear(&state, count, count ? c.rects.data() : nullptr, 0xF0, 0x80FF0000u, 0.0f, 0);
    gpu::Target* t = b.GetTarget(&state.renderTarget, false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->drawn, 1);
    const std::vector<uint8_t> p = Pixels(t);
    ASSERT_EQ(p.size(), 32u * 24 * 4);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 24; ++y)
      for (uint32_t x = 0; x < 32; ++x) {
        const bool inside = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        // Red with alpha 128: bytes B G R A = 00 00 FF 80.
        if (PixelAt(p, 32, x, y) != (inside ? 0x80FF0000u : 0u)) ++wrong;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_F(VulkanTargets, DepthAndStencilClearsFollowTheFlags) {
  const bool hasStencil = gpu::AspectForFormat(VkFormat(b.depthFormat_)) & VK_IMAGE_ASPECT_STENCIL_BIT;
  struct Case {
    uint32_t flags;
    float z;
    float depth;    // expected depth after the clear
    float stencil;  // expected stencil
  };
  // Start from depth 0.25 / stencil 7, then clear with z and stencil 0x1AB.
  const Case cases[] = {
      {1, 1.5f, 1.0f, 7},    // depth only, clamped
      {1, -0.5f, 0.0f, 7},   // clamped from below
      {2, 1.0f, 0.25f, 0xAB},  // stencil only, low 8 bits
      {3, 0.5f, 0.5f, 0xAB},   // both in one clear
  };
  uint32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    GpuState state;
    state.viewport = {0, 0, 8, 8, 0.0f, 1.0f};
    state.depthSurface = Surface(slot, 0x00500000 + slot * 0x10000, 8, 8);
    ++slot;
    b.Clear(&state, 0, nullptr, 3, 0, 0.25f, 7);
    b.Clear(&state, 0, nullptr, c.flags, 0, c.z, 0x1AB);
    gpu::Target* t = b.GetTarget(&state.depthSurface, true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->drawn, 1);
    const std::vector<float> depth = DepthAspect(t, VK_IMAGE_ASPECT_DEPTH_BIT);
    EXPECT_NEAR(depth[0], c.depth, 1e-4);
    EXPECT_NEAR(depth[63], c.depth, 1e-4);
    if (hasStencil) {
      const std::vector<float> stencil = DepthAspect(t, VK_IMAGE_ASPECT_STENCIL_BIT);
      EXPECT_EQ(stencil[0], c.stencil);
      EXPECT_EQ(stencil[63], c.stencil);
    }
  }
}

TEST(TargetClearRect, WidenedTargetsTakeTheirMarginsAtTheEdges) {
  // 640 x 480 widened to 854 columns, at scale 1.5.
  gpu::Target t;
  t.guestWidth = 640;
  t.guestHeight = 480;
  t.horizontalOffset = 107.0f;
  t.hostWidth = 1281;
  t.hostHeight = 720;
  struct Row {
    int32_t l, t, r, b;
    int32_t x, y;
    uint32_t w, h;
  };
  const Row rows[] = {
      {0, 0, 640, 480, 0, 0, 1281, 720},        // whole surface: margins too
      {10, 0, 630, 480, 175, 0, 930, 720},      // inside: shifted and scaled
      {0, 10, 20, 20, 0, 15, 190, 15},          // left edge only
      {600, 0, 640, 2, 1060, 0, 221, 3},        // right edge only
      {5, 5, 5, 9, 168, 7, 0, 6},               // empty width
  };
  for (const Row& r : rows) {
    const VkRect2D got = gpu::TargetClearRect(t, r.l, r.t, r.r, r.b);
    EXPECT_EQ(got.offset.x, r.x) << r.l;
    EXPECT_EQ(got.offset.y, r.y) << r.l;
    EXPECT_EQ(got.extent.width, r.w) << r.l;
    EXPECT_EQ(got.extent.height, r.h) << r.l;
  }
}

}  // namespace

namespace {

TEST_F(VulkanTargets, BindTargetsTakesDepthOnlyWithItsTestsAndUploadsStaleColour) {
  const uint32_t data = 0x80800000;
  ASSERT_TRUE(kernel::FillGuest(data, 0, 64 * 4));
  GpuState state;
  state.renderTarget = Surface(0, 0x00800000, 16, 4);
  state.depthSurface = Surface(1, 0x00810000, 16, 4);
  EXPECT_TRUE(b.BindTargets(&state));  // both tests off: no depth Target
  EXPECT_NE(b.passColour_, nullptr);
  EXPECT_EQ(b.passDepth_, nullptr);
  EXPECT_EQ(b.passColour_->drawn, 1);
  state.renderStates[143] = 1;
  EXPECT_TRUE(b.BindTargets(&state));
  ASSERT_NE(b.passDepth_, nullptr);
  EXPECT_EQ(b.passDepth_->depth, 1);
  // A depth surface of another size is left out.
  state.depthSurface = Surface(1, 0x00810000, 32, 4);
  EXPECT_TRUE(b.BindTargets(&state));
  EXPECT_EQ(b.passDepth_, nullptr);
  // The title wrote the surface by hand: the next bind brings it in.
  kernel::WriteU32(data + 64 + 8, 0xFF123456u);
  gpu::BumpTextureGeneration(state.renderTarget.header);
  EXPECT_TRUE(b.BindTargets(&state));
  gpu::Target* t = b.passColour_;
  ASSERT_NE(t, nullptr);
  const std::vector<uint8_t> p = Pixels(t);
  EXPECT_EQ(PixelAt(p, 16, 2, 1), 0xFF123456u);
  EXPECT_EQ(PixelAt(p, 16, 3, 1), 0u);
  // No surfaces: nothing to draw into.
  GpuState empty;
  EXPECT_FALSE(b.BindTargets(&empty));
}

TEST_F(VulkanTargets, APartialClearKeepsWhatTheTitleWroteByHand) {
  const uint32_t data = 0x80900000;
  ASSERT_TRUE(kernel::FillGuest(data, 0, 64 * 4));
  GpuState state;
  state.renderTarget = Surface(0, 0x00900000, 16, 4);
  state.viewport = {0, 0, 16, 4, 0.0f, 1.0f};
  b.Clear(&state, 0, nullptr, 0xF0, 0xFF0000FFu, 0.0f, 0);
  kernel::WriteU32(data + 12 * 4, 0xFF00FF00u);  // pixel (12, 0)
  gpu::BumpTextureGeneration(state.renderTarget.header);
  const int32_t rect[4] = {0, 0, 4, 4};
  b.Clear(&state, 1, rect, 0xF0, 0xFFFF0000u, 0.0f, 0);
  gpu::Target* t = b.GetTarget(&state.renderTarget, false);
  ASSERT_NE(t, nullptr);
  const std::vector<uint8_t> p = Pixels(t);
  EXPECT_EQ(PixelAt(p, 16, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(PixelAt(p, 16, 12, 0), 0xFF00FF00u);
}

// A render scale that would make a Target larger than the device allows
// (say 400% of a 16384-pixel-high window) gives a Target at the largest scale
// that fits, with the surface's aspect, and the picture in it is whole.
TEST_F(VulkanTargets, ATargetPastTheDevicesLimitIsMadeAtTheLargestScaleThatFits) {
  VkPhysicalDeviceProperties props{};
  gpu::Vk().GetPhysicalDeviceProperties(b.physical_, &props);
  const VkPhysicalDeviceLimits& l = props.limits;
  const uint32_t limit = std::min({l.maxImageDimension2D, l.maxFramebufferWidth, l.maxFramebufferHeight,
                                   l.maxViewportDimensions[0], l.maxViewportDimensions[1]});
  ASSERT_GE(limit, 4096u);
  // 4096 x 2 guest pixels at twice the scale that fills the limit.
  b.renderScale_ = 2.0f * float(limit) / 4096.0f;
  GpuState state;
  state.renderTarget = Surface(0, 0x00600000, 4096, 2);
  state.viewport = {0, 0, 4096, 2, 0.0f, 1.0f};
  b.Clear(&state, 0, nullptr, 0xF0, 0xFFFF0000u, 0.0f, 0);
  const int32_t right[4] = {2048, 0, 4096, 2};
  b.Clear(&state, 1, right, 0xF0, 0xFF00FF00u, 0.0f, 0);
  gpu::Target* t = b.GetTarget(&state.renderTarget, false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->hostWidth, limit);
  EXPECT_EQ(t->hostHeight, limit / 2048);
  const uint32_t address = kernel::PhysicalToVirtual(0x00600000);
  b.ReadBack(address, 0);
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4096; ++x)
      if (kernel::ReadU32(address + y * 16384 + x * 4) != (x < 2048 ? 0xFFFF0000u : 0xFF00FF00u)) ++wrong;
  EXPECT_EQ(wrong, 0u);
  // One line says so, once.
  b.GetTarget(&state.renderTarget, true);
  const std::string dump = log.Dump();
  const std::string line = "past the device's limit of " + std::to_string(limit);
  const size_t first = dump.find(line);
  ASSERT_NE(first, std::string::npos) << dump;
  EXPECT_EQ(dump.find(line, first + 1), std::string::npos) << dump;
}

}  // namespace
