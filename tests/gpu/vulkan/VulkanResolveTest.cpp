// Blits into Targets and resolves of Targets to the title's own size, checked
// by the pixels read back from lavapipe; and the read-back copies that a failed
// submission carried, which must count as empty afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

constexpr uint32_t kHeaders = 0x00400000;

uint32_t Bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24;
}

class VulkanResolve : public vktest::HeadlessBackendTest {
 protected:
  VulkanResolve() : HeadlessBackendTest(kHeaders, 0x1000) {}
  void TearDown() override {
    b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);  // the GPU is done with them
    for (gpu::Target* t : made_) {
      b.DestroyImage(t->image);
      delete t;
    }
    HeadlessBackendTest::TearDown();
  }
  // A hand-made Target: `host` pixels wide (guest width plus twice `offset`
  // columns, times `scale`), filled with `pixels` (packed BGRA words).
  gpu::Target& MakeTarget(uint32_t guestW, uint32_t guestH, float offset, uint32_t scale,
                          const std::vector<uint32_t>& pixels) {
    auto* t = new gpu::Target;
    made_.push_back(t);
    t->guestWidth = guestW;
    t->guestHeight = guestH;
    t->horizontalOffset = offset;
    t->hostWidth = uint32_t(guestW + 2 * offset) * scale;
    t->hostHeight = guestH * scale;
    b.CreateImage(t->image, t->hostWidth, t->hostHeight, VK_FORMAT_B8G8R8A8_UNORM,
                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_IMAGE_TYPE_2D, 1);
    EXPECT_NE(t->image.image, VK_NULL_HANDLE);
    EXPECT_EQ(pixels.size(), size_t{t->hostWidth} * t->hostHeight);
    std::vector<uint8_t> bytes(pixels.size() * 4);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    vktest::UploadPixels(b, t->image, bytes);
    return *t;
  }
  std::vector<uint32_t> Read(gpu::ImageRes& image) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(b.ReadImageToHost(image, bytes));
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
  }
  std::vector<gpu::Target*> made_;
};

TEST_F(VulkanResolve, AGuestSizeTargetIsItsOwnResolveAndRecordsNothing) {
  std::vector<uint32_t> pattern(6 * 3);
  for (uint32_t i = 0; i < pattern.size(); ++i) pattern[i] = Bgra(uint8_t(i * 10), uint8_t(i), 200, 255);
  gpu::Target& t = MakeTarget(6, 3, 0.0f, 1, pattern);
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  gpu::ImageRes cache;
  gpu::ImageRes out;
  b.ResolveTarget(out, t, &cache);
  EXPECT_EQ(out.image, t.image.image);
  EXPECT_EQ(cache.image, VK_NULL_HANDLE);  // nothing made, nothing cached
  EXPECT_FALSE(b.segmentOpen_);            // and nothing recorded
  EXPECT_EQ(Read(t.image), pattern);
}

TEST_F(VulkanResolve, ATwiceScaledTargetAveragesEachGuestPixelAndReusesTheCache) {
  // Guest 4x2 at scale 2: each guest pixel's four host pixels hold red 20, 60,
  // 100 and 140 plus ten times the guest pixel's number; the resolve is their mean.
  const uint32_t gw = 4, gh = 2;
  std::vector<uint32_t> host(gw * 2 * gh * 2);
  for (uint32_t y = 0; y < gh * 2; ++y)
    for (uint32_t x = 0; x < gw * 2; ++x) {
      const uint32_t guest = (y / 2) * gw + x / 2;
      const uint32_t sub = (y & 1) * 2 + (x & 1);
      host[y * gw * 2 + x] = Bgra(0, 0, uint8_t(20 + 40 * sub + 10 * guest), 255);
    }
  gpu::Target& t = MakeTarget(gw, gh, 0.0f, 2, host);
  gpu::ImageRes cache;
  gpu::ImageRes out;
  b.ResolveTarget(out, t, &cache);
  ASSERT_NE(out.image, VK_NULL_HANDLE);
  EXPECT_NE(out.image, t.image.image);
  EXPECT_EQ(cache.image, out.image);
  EXPECT_EQ(out.width, gw);
  EXPECT_EQ(out.height, gh);
  // Read through the cache record, which tracks the image's layout from here on.
  std::vector<uint32_t> pixels = Read(cache);
  ASSERT_EQ(pixels.size(), size_t{gw * gh});
  for (uint32_t i = 0; i < gw * gh; ++i) {
    EXPECT_NEAR(int((pixels[i] >> 16) & 0xFF), int(80 + 10 * i), 2) << i;
    EXPECT_EQ(pixels[i] >> 24, 0xFFu) << i;
  }
  // A second resolve of the same size draws into the cached image again.
  gpu::ImageRes again;
  b.ResolveTarget(again, t, &cache);
  EXPECT_EQ(again.image, out.image);
  EXPECT_EQ(cache.image, out.image);
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
  b.DestroyImage(cache);
}

TEST_F(VulkanResolve, AWidenedTargetResolvesToItsMiddleColumns) {
  // Guest 4x2 widened by 2 columns on each side (8 host columns at scale 1):
  // the margins are black, the guest columns 10, 20, 30, 40 in blue.
  const uint32_t gw = 4, gh = 2;
  std::vector<uint32_t> host(8 * gh, Bgra(0, 0, 0, 255));
  for (uint32_t y = 0; y < gh; ++y)
    for (uint32_t x = 0; x < gw; ++x) host[y * 8 + x + 2] = Bgra(uint8_t(10 * (x + 1)), 0, uint8_t(y * 50), 255);
  gpu::Target& t = MakeTarget(gw, gh, 2.0f, 1, host);
  gpu::ImageRes out;
  b.ResolveTarget(out, t, nullptr);
  ASSERT_NE(out.image, VK_NULL_HANDLE);
  std::vector<uint32_t> pixels = Read(out);
  ASSERT_EQ(pixels.size(), size_t{gw * gh});
  for (uint32_t y = 0; y < gh; ++y)
    for (uint32_t x = 0; x < gw; ++x) EXPECT_EQ(pixels[y * gw + x], host[y * 8 + x + 2]) << x << "," << y;
  b.DestroyImage(out);  // the read waited for the GPU
}

TEST_F(VulkanResolve, BlitIntoTargetCopiesAtScaleOneAndTwoAndBlendsWhenAsked) {
  std::vector<uint32_t> pattern(4 * 4);
  for (uint32_t i = 0; i < pattern.size(); ++i) pattern[i] = Bgra(uint8_t(i * 15), uint8_t(255 - i), 7, 255);
  gpu::Target& source = MakeTarget(4, 4, 0.0f, 1, pattern);
  const float all[4] = {0.0f, 0.0f, 1.0f, 1.0f};

  // Scale 1: the destination receives every pixel unchanged and is drawn.
  gpu::Target& same = MakeTarget(4, 4, 0.0f, 1, std::vector<uint32_t>(16, Bgra(1, 2, 3, 4)));
  b.BlitIntoTarget(same, source, all, false);
  EXPECT_EQ(same.drawn, 1);
  EXPECT_EQ(Read(same.image), pattern);

  // Scale 2: a two-colour source (left red, right blue) fills the doubled
  // destination with red at its left edge and blue at its right.
  std::vector<uint32_t> halves(4 * 4);
  for (uint32_t i = 0; i < halves.size(); ++i) halves[i] = (i % 4) < 2 ? Bgra(0, 0, 255, 255) : Bgra(255, 0, 0, 255);
  gpu::Target& split = MakeTarget(4, 4, 0.0f, 1, halves);
  gpu::Target& twice = MakeTarget(4, 4, 0.0f, 2, std::vector<uint32_t>(64, 0));
  b.BlitIntoTarget(twice, split, all, false);
  std::vector<uint32_t> big = Read(twice.image);
  ASSERT_EQ(big.size(), 64u);
  for (uint32_t y = 0; y < 8; ++y) {
    EXPECT_EQ(big[y * 8 + 0], Bgra(0, 0, 255, 255)) << y;
    EXPECT_EQ(big[y * 8 + 2], Bgra(0, 0, 255, 255)) << y;
    EXPECT_EQ(big[y * 8 + 5], Bgra(255, 0, 0, 255)) << y;
    EXPECT_EQ(big[y * 8 + 7], Bgra(255, 0, 0, 255)) << y;
  }

  // Blending: source x 1 + destination x (1 - source alpha); the alpha
  // channel keeps the destination's.
  gpu::Target& half = MakeTarget(2, 2, 0.0f, 1, std::vector<uint32_t>(4, Bgra(0, 0, 64, 128)));
  gpu::Target& grey = MakeTarget(2, 2, 0.0f, 1, std::vector<uint32_t>(4, Bgra(128, 128, 128, 200)));
  b.BlitIntoTarget(grey, half, all, true);
  for (uint32_t p : Read(grey.image)) {
    EXPECT_NEAR(int(p & 0xFF), 64, 2);           // 0 + 128 x 0.498
    EXPECT_NEAR(int((p >> 16) & 0xFF), 128, 2);  // 64 + 128 x 0.498
    EXPECT_EQ(p >> 24, 200u);
  }
}

VKAPI_ATTR VkResult VKAPI_CALL FailSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
  return VK_ERROR_DEVICE_LOST;
}
std::atomic<int> g_fenceQueries{0};
VKAPI_ATTR VkResult VKAPI_CALL CountFenceQuery(VkDevice, VkFence) {
  ++g_fenceQueries;
  return VK_SUCCESS;
}

class VulkanReadBackReset : public vktest::HeadlessBackendTest {
 protected:
  VulkanReadBackReset() : HeadlessBackendTest(kHeaders, 0x1000) {}
};

TEST_F(VulkanReadBackReset, CopiesOfAFailedSubmissionAreEmptyAndNeverHandedToTheTitle) {
  // A 10x6 surface, cleared green on the GPU.
  const uint32_t words[5] = {0x40001, 0x00600000, 0, 0x1200, 9u | 5u << 12 | 0u << 24};
  ASSERT_TRUE(kernel::WriteGuest(kHeaders, words, sizeof words));
  GpuState state{};
  state.renderTarget = gpu::MakeSurfaceDesc(kHeaders);
  state.viewport = {0, 0, 10, 6, 0.0f, 1.0f};
  const uint32_t address = kernel::PhysicalToVirtual(0x00600000);
  const uint32_t bytes = 64 * 6;
  ASSERT_TRUE(kernel::FillGuest(address, 0xCD, bytes));
  b.Clear(&state, 0, nullptr, 0xF0, 0xFF00FF00u, 0.0f, 0);

  // The copy is recorded into a segment whose submission fails.
  b.RecordLate(address);
  const uint64_t submissions = b.submissionCount_.load();
  ASSERT_NE(b.readBackRecords_[address].submission[0], 0u);
  gpu::Vk().QueueSubmit = FailSubmit;
  EXPECT_FALSE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  gpu::ResetVulkanFunctions();
  const gpu::ReadBackRecord& r = b.readBackRecords_[address];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.submission[i], 0u) << i;
    EXPECT_EQ(r.fence[i], VK_NULL_HANDLE) << i;
  }

  // The dropped segment's barriers never ran; the Target's recorded layout is
  // put back, so the title's next clear works on the same Target.

  // The next submission that succeeds takes the failed one's number; the
  // empty slot must not pass for its copy.
  b.Clear(&state, 0, nullptr, 0xF0, 0xFF0000FFu, 0.0f, 0);
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  EXPECT_EQ(b.submissionCount_.load(), submissions + 1);
  gpu::Vk().GetFenceStatus = CountFenceQuery;
  EXPECT_FALSE(b.TryAsyncReadBack(address, bytes));
  EXPECT_EQ(kernel::ReadU32(address), 0xCDCDCDCDu);

  // A copy recorded afterwards arrives as usual; the title's thread learns it
  // finished from the render thread's wait, without querying a fence itself.
  b.RecordLate(address);
  gpu::ResetVulkanFunctions();
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  gpu::Vk().GetFenceStatus = CountFenceQuery;
  g_fenceQueries = 0;
  EXPECT_TRUE(b.TryAsyncReadBack(address, bytes));
  EXPECT_EQ(g_fenceQueries.load(), 0);
  gpu::ResetVulkanFunctions();
  EXPECT_EQ(kernel::ReadU32(address), 0xFF0000FFu);
  EXPECT_EQ(kernel::ReadU32(address + 9 * 4 + 5 * 64), 0xFF0000FFu);
}

}  // namespace
