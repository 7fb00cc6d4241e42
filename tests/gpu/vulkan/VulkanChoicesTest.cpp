// The back end's pure decisions: device choice, GPU id, depth format,
// swapchain parameters, keys, barrier masks and the ring's fit rule.
#include "gpu/vulkan/VulkanChoices.h"

#include <gtest/gtest.h>

namespace {

using gpu::DeviceCandidate;

TEST(VulkanChoices, DeviceChoiceScoresTypeAndCompressionAndKeepsTheFirstOfEquals) {
  struct Case {
    const char* name;
    std::vector<DeviceCandidate> devices;
    // Index into the row's devices, with -1 when no device can be used. In each row a candidate
    // lists its type, then BC support, then whether it can present.
    int expected;
  };
  const auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  const auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  const auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
  const Case cases[] = {
      {"second discrete has BC", {{discrete, false, true}, {discrete, true, true}}, 1},
      {"equal discretes", {{discrete, true, true}, {discrete, true, true}}, 0},
      {"best cannot present", {{discrete, true, false}, {integrated, false, true}}, 1},
      {"integrated with BC beats cpu", {{cpu, true, true}, {integrated, true, true}}, 1},
      {"none usable", {{discrete, true, false}}, -1},
      {"empty", {}, -1},
  };
  // The check is an EXPECT that prints the row's name, so one wrong row neither hides the others
  // nor leaves its number unexplained.
  for (const Case& c : cases) EXPECT_EQ(gpu::ChooseDevice(c.devices), c.expected) << c.name;
  // The type outweighs compression here: an integrated GPU without BC scores 20 and still beats a
  // CPU device with BC at 15.
  EXPECT_EQ(gpu::ScoreDevice(discrete, true), 35);
  EXPECT_EQ(gpu::ScoreDevice(integrated, false), 20);
  EXPECT_EQ(gpu::ScoreDevice(cpu, true), 15);
}

TEST(VulkanChoices, GpuIdPrintsHexWithLeadingZerosAndTheDriverFields) {
  const uint8_t uuid[4] = {0x76, 0x61, 0x6c, 0x2d};
  // The vendor 0x10005 keeps all five digits, while device 0 is padded to four. The driver number
  // 1 unpacks to 0.0.1, and the UUID bytes are printed in array order, two digits each.
  EXPECT_EQ(gpu::FormatGpuId(0x10005, 0, 1, uuid), "10005-0000-drv0.0.1-76616c2d");
  const uint8_t zeros[4] = {0x0a, 0, 0, 0xff};
  EXPECT_EQ(gpu::FormatGpuId(0x10de, 0x2204, 2u << 22, zeros), "10de-2204-drv2.0.0-0a0000ff");
  // The driver version packs the major number from bit 22, the minor from bit 12 and the patch in
  // the low 12 bits, so this value reads 1.3.7.
  EXPECT_EQ(gpu::FormatGpuId(0x1002, 0x73bf, (1u << 22) | (3u << 12) | 7u, zeros), "1002-73bf-drv1.3.7-0a0000ff");
}

TEST(VulkanChoices, DepthFormatIsTheFirstAttachmentCapableOrD24S8) {
  auto only = [](VkFormat usable) {
    return [usable](VkFormat f) -> VkFormatFeatureFlags {
      return f == usable ? VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT : 0;
    };
  };
  EXPECT_EQ(gpu::ChooseDepthFormat(only(VK_FORMAT_D32_SFLOAT_S8_UINT)), VK_FORMAT_D32_SFLOAT_S8_UINT);
  EXPECT_EQ(gpu::ChooseDepthFormat(only(VK_FORMAT_D16_UNORM)), VK_FORMAT_D16_UNORM);
  // D24S8 comes out by two routes: here as the fallback when no format qualifies, and in the next
  // check as the first choice when every format does.
  EXPECT_EQ(gpu::ChooseDepthFormat([](VkFormat) -> VkFormatFeatureFlags { return 0; }), VK_FORMAT_D24_UNORM_S8_UINT);
  EXPECT_EQ(gpu::ChooseDepthFormat([](VkFormat) -> VkFormatFeatureFlags {
              return VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
            }),
            VK_FORMAT_D24_UNORM_S8_UINT);
}

// A current extent of 0xFFFFFFFF in both directions is Vulkan's way of saying that the swapchain
// decides the size; for other widths the height is fixed at 480. A maxCount of 0 means that the
// number of images has no upper limit.
VkSurfaceCapabilitiesKHR Caps(uint32_t current, uint32_t minCount, uint32_t maxCount) {
  VkSurfaceCapabilitiesKHR caps{};
  caps.currentExtent = {current, current == 0xFFFFFFFFu ? current : 480};
  caps.minImageExtent = {100, 100};
  caps.maxImageExtent = {1000, 700};
  caps.minImageCount = minCount;
  caps.maxImageCount = maxCount;
  return caps;
}

TEST(VulkanChoices, SwapchainExtentCountAndPresentMode) {
  const std::vector<VkSurfaceFormatKHR> formats = {{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                                   {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  const std::vector<VkPresentModeKHR> all = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                             VK_PRESENT_MODE_FIFO_KHR};
  const std::vector<VkPresentModeKHR> fifoMailbox = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  // Open extent: the wanted size clamped into the allowed range.
  auto c = gpu::ChooseSwapchain(Caps(0xFFFFFFFFu, 2, 0), formats, all, 5000, 50, true);
  // The wanted 5000 x 50 lies outside the range on both sides: the width drops to the maximum of
  // 1000 and the height rises to the minimum of 100.
  EXPECT_EQ(c.extent.width, 1000u);
  EXPECT_EQ(c.extent.height, 100u);
  // Three images are the goal. A minimum of 2 still gives 3, a minimum of 5 raises it to 5, and a
  // maximum of 2 holds it at 2, as the later calls show.
  EXPECT_EQ(c.imageCount, 3u);
  // With the last argument true FIFO wins although the two other modes are offered. With false the
  // order is IMMEDIATE, then MAILBOX, then FIFO.
  EXPECT_EQ(c.presentMode, VK_PRESENT_MODE_FIFO_KHR);
  // The UNORM format is picked although the sRGB one stands first in the list.
  EXPECT_EQ(c.format.format, VK_FORMAT_B8G8R8A8_UNORM);
  // Fixed extent: exactly it, whatever is wanted.
  c = gpu::ChooseSwapchain(Caps(640, 5, 0), formats, all, 1920, 1080, false);
  EXPECT_EQ(c.extent.width, 640u);
  EXPECT_EQ(c.extent.height, 480u);
  EXPECT_EQ(c.imageCount, 5u);
  EXPECT_EQ(c.presentMode, VK_PRESENT_MODE_IMMEDIATE_KHR);
  c = gpu::ChooseSwapchain(Caps(640, 2, 2), formats, fifoMailbox, 0, 0, false);
  EXPECT_EQ(c.imageCount, 2u);
  EXPECT_EQ(c.presentMode, VK_PRESENT_MODE_MAILBOX_KHR);
  // An empty format list must not be indexed; the preferred format is returned all the same.
  c = gpu::ChooseSwapchain(Caps(640, 2, 0), {}, {VK_PRESENT_MODE_FIFO_KHR}, 0, 0, false);
  EXPECT_EQ(c.presentMode, VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(c.format.format, VK_FORMAT_B8G8R8A8_UNORM);
  c = gpu::ChooseSwapchain(Caps(640, 2, 0), {{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}}, all, 0,
                           0, true);
  // When the preferred format is not on offer, the one that is gets taken.
  EXPECT_EQ(c.format.format, VK_FORMAT_R8G8B8A8_UNORM);
}

TEST(VulkanChoices, KeysAspectsAndBarrierMasks) {
  const uint64_t colourOnly = gpu::RenderPassKey(VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_UNDEFINED, true, false);
  const uint64_t withDepth = gpu::RenderPassKey(VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_D24_UNORM_S8_UINT, true, true);
  // VK_FORMAT_B8G8R8A8_UNORM is 44 and sits from bit 20 up, the depth format takes the low bits,
  // and the two flags are bits 63 and 62. An undefined depth format is 0 and adds nothing.
  EXPECT_EQ(colourOnly, (1ull << 63) | (44ull << 20));
  EXPECT_EQ(withDepth, (1ull << 63) | (1ull << 62) | (44ull << 20) | 129);
  // The blit key holds the format from bit 3 up. The first flag is bit 0 and the third is bit 2;
  // the optional fourth and fifth flags go to bits 63 and 62, clear of the format.
  EXPECT_EQ(gpu::BlitPipelineKey(VK_FORMAT_B8G8R8A8_UNORM, true, false, true), (44ull << 3) | 4 | 1);
  EXPECT_EQ(gpu::BlitPipelineKey(VK_FORMAT_B8G8R8A8_UNORM, false, false, true, true), (1ull << 63) | (44ull << 3) | 4);
  EXPECT_EQ(gpu::BlitPipelineKey(VK_FORMAT_B8G8R8A8_UNORM, false, false, false, false, true),
            (1ull << 62) | (44ull << 3));
  EXPECT_EQ(gpu::AspectForFormat(VK_FORMAT_D24_UNORM_S8_UINT), VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
  EXPECT_EQ(gpu::AspectForFormat(VK_FORMAT_D16_UNORM), VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
  EXPECT_EQ(gpu::AspectForFormat(VK_FORMAT_R32_SFLOAT), VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
  EXPECT_EQ(gpu::AccessForLayout(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL).access, VK_ACCESS_TRANSFER_WRITE_BIT);
  EXPECT_EQ(gpu::AccessForLayout(VK_IMAGE_LAYOUT_UNDEFINED).stage, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
  EXPECT_EQ(gpu::AccessForLayout(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR).stage, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  // Tested as a single bit because the stage mask may name further stages.
  EXPECT_TRUE(gpu::AccessForLayout(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL).stage &
              VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT);
}

TEST(VulkanChoices, RingFitAtTheEdges) {
  const uint64_t cap = 0x4000000;
  // The arguments are the current offset, the size, the alignment and the capacity. An allocation
  // may end exactly at the capacity, but one byte more is refused.
  EXPECT_TRUE(gpu::FitsInRing(cap - 100, 100, 1, cap));
  EXPECT_FALSE(gpu::FitsInRing(cap - 100, 101, 1, cap));
  EXPECT_EQ(gpu::AlignUp(10, 256), 256u);
  EXPECT_TRUE(gpu::FitsInRing(cap, 0, 1, cap));
  EXPECT_TRUE(gpu::FitsInRing(cap - 1, 0, 256, cap));   // aligned start exactly at the end
  // Aligning cap - 1 to 256 moves the start to cap, so even a single byte no longer fits.
  EXPECT_FALSE(gpu::FitsInRing(cap - 1, 1, 256, cap));
  EXPECT_FALSE(gpu::FitsInRing(0, UINT64_MAX, 1, cap));
}

TEST(VulkanChoices, RenderScaleIsLoweredToTheLargestThatFitsTheDevice) {
  struct Case {
    float scale;
    uint32_t width, height, limit;
    uint32_t hostWidth, hostHeight;  // expected
  };
  const Case cases[] = {
      {2.0f, 640, 480, 16384, 1280, 960},       // fits: unchanged
      {25.6f, 640, 480, 16384, 16384, 12288},   // exactly at the limit
      {136.533f, 640, 480, 16384, 16384, 12288},  // 400% of a 16384-pixel-high window
      {136.533f, 480, 640, 16384, 12288, 16384},  // the taller side decides
      {3.0f, 1000, 3, 1024, 1024, 3},           // the aspect is kept, rounded
      {1.0e9f, 7, 5, 4096, 4096, 2926},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.scale << " " << k.width << "x" << k.height << " limit " << k.limit);
    const float s = gpu::ScaleWithinLimit(k.scale, k.width, k.height, k.limit);
    EXPECT_LE(s, k.scale);
    // The scale is checked through the sizes it yields. For 7 x 5 with limit 4096 it becomes about
    // 585.14, which gives 4096 and 2925.7, rounded to 2926.
    EXPECT_EQ(gpu::TargetHostSize(k.width, s), k.hostWidth);
    EXPECT_EQ(gpu::TargetHostSize(k.height, s), k.hostHeight);
  }
  VkPhysicalDeviceLimits limits{};
  limits.maxImageDimension2D = 16384;
  limits.maxFramebufferWidth = 16384;
  // The smallest of the device's limits decides, so this one value brings the result down to 8192.
  limits.maxFramebufferHeight = 8192;
  limits.maxViewportDimensions[0] = limits.maxViewportDimensions[1] = 16384;
  EXPECT_EQ(gpu::TargetSizeLimit(limits), 8192u);
}

}  // namespace
