// Synchronous read-backs on lavapipe: what the GPU drew into a Target lands
// in guest memory at guest size, row by row at the 64-byte pitch, and never
// past the surface's end.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

constexpr uint32_t kHeaders = 0x00400000;

class VulkanReadBack : public vktest::HeadlessBackendTest {
 protected:
  VulkanReadBack() : HeadlessBackendTest(kHeaders, 0x1000) {}
  // A w x h colour surface at physical `data` whose memory (and the 256
  // bytes after it) is filled with 0xCD, bound as the render target.
  void Bind(uint32_t data, uint32_t w, uint32_t h) {
    const uint32_t pitch = (w * 4 + 63) & ~63u;
    const uint32_t words[5] = {0x40001, data, 0, 0x1200, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24};
    ASSERT_TRUE(kernel::WriteGuest(kHeaders, words, sizeof words));
    state.renderTarget = gpu::MakeSurfaceDesc(kHeaders);
    state.viewport = {0, 0, w, h, 0.0f, 1.0f};
    address = kernel::PhysicalToVirtual(data);
    bytes = pitch * h;
    ASSERT_TRUE(kernel::FillGuest(address, 0xCD, bytes + 256));
  }
  void ClearRect(int32_t l, int32_t t, int32_t r, int32_t btm, uint32_t colour) {
    const int32_t rect[4] = {l, t, r, btm};
    b.Clear(&state, 1, rect, 0xF0, colour, 0.0f, 0);
  }
  uint32_t Word(uint32_t x, uint32_t y, uint32_t pitch) { return kernel::ReadU32(address + y * pitch + x * 4); }
  GpuState state;
  uint32_t address = 0, bytes = 0;
};

TEST_F(VulkanReadBack, RowsLandAtThePitchAtScalesOneAndTwo) {
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    b.DropTargets();
    b.renderScale_ = scale;
    Bind(0x00600000, 10, 6);  // 40-byte rows, 64-byte pitch
    ClearRect(0, 0, 10, 6, 0xFF000080u);
    ClearRect(2, 1, 5, 4, 0x80FF0000u);
    b.ReadBack(address, bytes);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 6; ++y)
      for (uint32_t x = 0; x < 10; ++x) {
        const bool inside = x >= 2 && x < 5 && y >= 1 && y < 4;
        if (Word(x, y, 64) != (inside ? 0x80FF0000u : 0xFF000080u)) ++wrong;
      }
    EXPECT_EQ(wrong, 0u);
    // The gap between rows and the bytes after the surface are left alone.
    for (uint32_t y = 0; y < 6; ++y)
      for (uint32_t o = 40; o < 64; o += 4) EXPECT_EQ(kernel::ReadU32(address + y * 64 + o), 0xCDCDCDCDu);
    EXPECT_EQ(kernel::ReadU32(address + bytes), 0xCDCDCDCDu);
    gpu::Target* t = b.GetTarget(&state.renderTarget, false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->drawn, 0);  // guest memory holds the picture now
    ASSERT_EQ(t->shadow.size(), 60u);
    EXPECT_EQ(t->shadow[1 * 10 + 2], 0x80FF0000u);
    EXPECT_FALSE(b.IsTargetStale(t));
  }
}

TEST_F(VulkanReadBack, ScaledPicturesAverageToGuestPixels) {
  b.renderScale_ = 2.0f;
  Bind(0x00600000, 8, 4);
  ClearRect(0, 0, 8, 4, 0xFF000000u);
  // A 2x2 host checkerboard of white and black averages to mid grey.
  gpu::Target* t = b.GetTarget(&state.renderTarget, false);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(b.BeginTargetPass(t, nullptr));
  std::vector<VkClearRect> rects;
  for (uint32_t y = 0; y < t->hostHeight; ++y)
    for (uint32_t x = (y & 1); x < t->hostWidth; x += 2) rects.push_back({{{int32_t(x), int32_t(y)}, {1, 1}}, 0, 1});
  VkClearAttachment white{};
  white.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  for (int i = 0; i < 4; ++i) white.clearValue.color.float32[i] = 1.0f;
  gpu::Vk().CmdClearAttachments(b.CurrentSegment().commandBuffer, 1, &white, uint32_t(rects.size()), rects.data());
  b.EndTargetPass();
  b.ReadBack(address, 0);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const uint32_t w = Word(x, y, 64);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(int((w >> (8 * c)) & 0xFF), 128, 2) << x << "," << y;
      EXPECT_EQ(w >> 24, 0xFFu);
    }
}

TEST_F(VulkanReadBack, RefusalsLeaveGuestMemoryAlone) {
  Bind(0x00600000, 10, 6);
  ClearRect(0, 0, 10, 6, 0xFF00FF00u);
  // Too small for 6 rows at a 64-byte pitch (the last row needs all 64).
  b.ReadBack(address, 64 * 5 + 40);
  EXPECT_EQ(kernel::ReadU32(address), 0xCDCDCDCDu);
  EXPECT_NE(log.Dump().find("vulkan: read-back of 80600000 refused, its 10x6 target needs 384 bytes, the surface has 360"),
            std::string::npos);
  EXPECT_FALSE(gpu::CheckReadBackSize(0x80600000, 10, 6, 383));
  EXPECT_TRUE(gpu::CheckReadBackSize(0x80600000, 10, 6, 384));
  EXPECT_TRUE(gpu::CheckReadBackSize(0x80600000, 10, 6, 0));

  // A surface in the first physical megabyte is never written.
  Bind(0x00080000, 4, 4);
  ClearRect(0, 0, 4, 4, 0xFF00FF00u);
  b.ReadBack(address, 0);
  EXPECT_EQ(kernel::ReadU32(address), 0xCDCDCDCDu);
  EXPECT_NE(log.Dump().find("vulkan: read-back to low physical 80080000 refused"), std::string::npos);

  // A surface not drawn since its last read-back is not read again.
  Bind(0x00700000, 4, 4);
  ClearRect(0, 0, 4, 4, 0xFF00FF00u);
  b.ReadBack(address, 0);
  EXPECT_EQ(kernel::ReadU32(address), 0xFF00FF00u);
  kernel::WriteU32(address, 0x11111111u);
  b.ReadBack(address, 0);
  EXPECT_EQ(kernel::ReadU32(address), 0x11111111u);

  // A surface last used more than 8 frames ago is not read back.
  ClearRect(0, 0, 4, 4, 0xFF0000FFu);
  b.frameSequence_ += 9;
  b.ReadBack(address, 0);
  EXPECT_EQ(kernel::ReadU32(address), 0x11111111u);
  b.frameSequence_ -= 9;
}

}  // namespace

namespace {

TEST_F(VulkanReadBack, NoOverwriteLocksTakeTheNewestFinishedCopy) {
  b.renderScale_ = 2.0f;
  Bind(0x00600000, 10, 6);
  EXPECT_FALSE(b.TryAsyncReadBack(address, bytes));  // nothing recorded yet
  ClearRect(0, 0, 10, 6, 0xFF0000FFu);
  // First lock: no copy yet, so a synchronous read-back, then one recorded.
  b.ReadBackNoOverwrite(address, bytes);
  EXPECT_EQ(Word(9, 5, 64), 0xFF0000FFu);
  EXPECT_FALSE(b.TryAsyncReadBack(address, bytes));  // recorded, not yet run
  ClearRect(0, 0, 10, 6, 0xFF00FF00u);  // drawn after the copy was recorded
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  ASSERT_TRUE(kernel::FillGuest(address, 0, bytes));
  EXPECT_TRUE(b.TryAsyncReadBack(address, bytes));
  EXPECT_EQ(Word(0, 0, 64), 0xFF0000FFu);  // the copy as recorded
  EXPECT_EQ(Word(9, 5, 64), 0xFF0000FFu);
  EXPECT_EQ(kernel::ReadU32(address + 40), 0u);  // the row gap untouched
  // The same copy again: guest memory already holds it, nothing is written.
  kernel::WriteU32(address, 0x11111111u);
  EXPECT_TRUE(b.TryAsyncReadBack(address, bytes));
  EXPECT_EQ(Word(0, 0, 64), 0x11111111u);
  // A newer copy wins; too small a surface is refused.
  b.RecordLate(address);
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  EXPECT_FALSE(b.TryAsyncReadBack(address, 100));
  EXPECT_TRUE(b.TryAsyncReadBack(address, bytes));
  EXPECT_EQ(Word(0, 0, 64), 0xFF00FF00u);
  // Copies more than 4 presents old are not used.
  b.RecordLate(address);
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  b.publishedPresentCount_ += 5;
  kernel::WriteU32(address, 0x22222222u);
  EXPECT_FALSE(b.TryAsyncReadBack(address, bytes));
  EXPECT_EQ(Word(0, 0, 64), 0x22222222u);
}

}  // namespace

namespace {

VKAPI_ATTR VkResult VKAPI_CALL FailBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                          VkBuffer*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL FailSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL FailFramebuffer(VkDevice, const VkFramebufferCreateInfo*,
                                               const VkAllocationCallbacks*, VkFramebuffer*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// A read-back of a scaled Target whose host buffer, submission or resolve
// fails: guest memory keeps its bytes, the resolved image outlives the work
// that names it (no validation message), and the next read-back succeeds.
TEST_F(VulkanReadBack, AFailedReadBackWritesNothingAndTheNextOneWorks) {
  struct Case {
    const char* name;
    void (*inject)();
  };
  const Case cases[] = {
      {"host buffer", [] { gpu::Vk().CreateBuffer = FailBuffer; }},
      {"submit", [] { gpu::Vk().QueueSubmit = FailSubmit; }},
      {"resolve", [] { gpu::Vk().CreateFramebuffer = FailFramebuffer; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    b.DropTargets();
    b.renderScale_ = 2.0f;
    Bind(0x00600000, 10, 6);
    ClearRect(0, 0, 10, 6, 0xFF00FF00u);
    ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    k.inject();
    b.ReadBack(address, bytes);
    gpu::ResetVulkanFunctions();
    uint32_t touched = 0;
    for (uint32_t o = 0; o < bytes + 256; o += 4)
      if (kernel::ReadU32(address + o) != 0xCDCDCDCDu) ++touched;
    EXPECT_EQ(touched, 0u);
    gpu::Target* t = b.GetTarget(&state.renderTarget, false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->drawn, 1);  // the GPU still holds the only copy of the picture
    ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
    b.ReadBack(address, bytes);
    EXPECT_EQ(Word(0, 0, 64), 0xFF00FF00u);
    EXPECT_EQ(Word(9, 5, 64), 0xFF00FF00u);
  }
}

// The same failures for a NOOVERWRITE lock's recorded copy: a copy whose
// resolve failed is never handed to the title.
TEST_F(VulkanReadBack, ARecordedCopyWhoseResolveFailedIsNeverUsed) {
  b.renderScale_ = 2.0f;
  Bind(0x00600000, 10, 6);
  ClearRect(0, 0, 10, 6, 0xFF00FF00u);
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  gpu::Vk().CreateFramebuffer = FailFramebuffer;
  b.RecordLate(address);
  gpu::ResetVulkanFunctions();
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  EXPECT_FALSE(b.TryAsyncReadBack(address, bytes));
  EXPECT_EQ(kernel::ReadU32(address), 0xCDCDCDCDu);
}

}  // namespace
