/*
 * Works out Vulkan settings from its arguments alone and keeps no state, so the functions can be
 * called in any order. Several build on one another: ChooseDevice ranks candidates by ScoreDevice,
 * FitsInRing places an allocation with AlignUp, and ScaleWithinLimit checks its result through
 * TargetHostSize so that the limit holds after rounding. The two key functions pack their
 * arguments into separate bit ranges, which lets a cache use the number in place of the arguments.
 */
#include "gpu/vulkan/VulkanChoices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace gpu {

int ScoreDevice(VkPhysicalDeviceType type, bool textureCompressionBC) {
  // The BC bonus of 5 is smaller than the gap of 10 between types, so it only decides within a
  // type: an integrated GPU with BC scores 25 and still loses to a discrete one without it at 30.
  int score = 10;
  if (type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
    score = 30;
  else if (type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)
    score = 20;
  return score + (textureCompressionBC ? 5 : 0);
}

int ChooseDevice(const std::vector<DeviceCandidate>& devices) {
  int best = -1;
  // Below the lowest possible score of 10, so the first usable device is taken whatever its type.
  int bestScore = -1;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].hasUsableFamily) continue;
    const int score = ScoreDevice(devices[i].type, devices[i].textureCompressionBC);
    if (score > bestScore) {  // strictly higher: the first of equals stays
      best = int(i);
      bestScore = score;
    }
  }
  return best;
}

std::string FormatGpuId(uint32_t vendor, uint32_t device, uint32_t driver, const uint8_t* uuid) {
  char text[192];
  // Reads four bytes of uuid, which must not be null. A driver value of 0x00401005 prints as
  // drv1.1.5.
  std::snprintf(text, sizeof text, "%04x-%04x-drv%u.%u.%u-%02x%02x%02x%02x", vendor, device, driver >> 22,
                (driver >> 12) & 0x3FF, driver & 0xFFF, uuid[0], uuid[1], uuid[2], uuid[3]);
  return text;
}

VkFormat ChooseDepthFormat(const std::function<VkFormatFeatureFlags(VkFormat)>& features) {
  for (VkFormat f : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D16_UNORM})
    if (features(f) & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return f;
  return VK_FORMAT_D24_UNORM_S8_UINT;
}

SwapchainChoice ChooseSwapchain(const VkSurfaceCapabilitiesKHR& caps, const std::vector<VkSurfaceFormatKHR>& formats,
                                const std::vector<VkPresentModeKHR>& modes, uint32_t wantedWidth,
                                uint32_t wantedHeight, bool vsync) {
  SwapchainChoice choice;
  choice.format = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  // The default above stands only when the surface lists no formats; otherwise the result is one
  // of the listed formats.
  if (!formats.empty()) {
    choice.format = formats[0];
    for (const VkSurfaceFormatKHR& f : formats)
      if (f.format == VK_FORMAT_B8G8R8A8_UNORM && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
        choice.format = f;
        break;
      }
  }
  choice.extent = caps.currentExtent;
  // Vulkan sets width and height to this value together, so testing the width is enough.
  if (caps.currentExtent.width == 0xFFFFFFFFu) {
    choice.extent.width = std::clamp(wantedWidth, caps.minImageExtent.width, caps.maxImageExtent.width);
    choice.extent.height = std::clamp(wantedHeight, caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  auto offered = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  // FIFO is the one mode Vulkan requires of every surface, so it needs no look-up in modes.
  choice.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  if (!vsync) {
    if (offered(VK_PRESENT_MODE_IMMEDIATE_KHR))
      choice.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    else if (offered(VK_PRESENT_MODE_MAILBOX_KHR))
      choice.presentMode = VK_PRESENT_MODE_MAILBOX_KHR;
  }
  // A maximum of 0 means no upper limit. A minimum of 2 gives 3 images, or 2 when the maximum is
  // also 2; a minimum of 5 gives 5.
  choice.imageCount = caps.minImageCount >= 4 ? caps.minImageCount : 3;
  if (caps.maxImageCount != 0 && caps.maxImageCount < choice.imageCount) choice.imageCount = caps.maxImageCount;
  return choice;
}

uint64_t RenderPassKey(VkFormat colour, VkFormat depth, bool hasColour, bool hasDepth) {
  // The colour format fills bits 20 to 51, clear of the two flags, and the mask keeps the depth
  // format from spilling into it.
  return (uint64_t(hasColour) << 63) | (uint64_t(hasDepth) << 62) | (uint64_t(uint32_t(colour)) << 20) |
         (uint64_t(uint32_t(depth)) & 0xFFFFF);
}

uint64_t BlitPipelineKey(VkFormat format, bool blend, bool depthCopy, bool presentPass, bool supersampled,
                         bool gamma) {
  // The format fills bits 3 to 34, so no two arguments share a bit. Format 44 with blend and
  // presentPass set gives 352 + 4 + 1 = 357.
  return (uint64_t(supersampled) << 63) | (uint64_t(gamma) << 62) | (uint64_t(uint32_t(format)) << 3) |
         (uint64_t(presentPass) << 2) | (uint64_t(depthCopy) << 1) | uint64_t(blend);
}

VkImageAspectFlags AspectForFormat(VkFormat format) {
  switch (format) {
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
      return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
      return VK_IMAGE_ASPECT_DEPTH_BIT;
    // VulkanBackend::Clear masks its depth and stencil bits with this result. A new depth format
    // needs its own case above, or its clears would be skipped as having no matching aspect.
    default:
      return VK_IMAGE_ASPECT_COLOR_BIT;
  }
}

LayoutAccess AccessForLayout(VkImageLayout layout) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      return {VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
              VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
      // Late tests too: a shader that writes depth or discards writes it there.
      return {VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
              VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT};
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
      return {VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
      return {VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
      return {VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
      // No access bits are needed, because vkQueuePresentKHR itself makes the image's contents
      // visible to the presentation engine.
      return {0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT};
    default:
      // VK_IMAGE_LAYOUT_UNDEFINED also lands here: a barrier out of it has no earlier work to wait
      // for.
      return {0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
  }
}

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  if (alignment <= 1) return value;
  // Correct for powers of two only: 300 aligned to 256 gives 512. An alignment of 0 would turn the
  // mask into zero, hence the early return.
  return (value + alignment - 1) & ~(alignment - 1);
}

bool FitsInRing(uint64_t used, uint64_t size, uint64_t alignment, uint64_t capacity) {
  const uint64_t offset = AlignUp(used, alignment);
  // Comparing size with the space left avoids the overflow that offset + size could cause, and the
  // first test keeps the subtraction from wrapping.
  return offset <= capacity && size <= capacity - offset;
}

uint32_t TargetHostSize(double guest, float scale) {
  // Halves round away from zero: 5 at scale 0.5 gives 3.
  const long v = std::lround(static_cast<float>(guest) * scale);
  return v < 1 ? 1u : static_cast<uint32_t>(v);
}

float ScaleWithinLimit(float scale, uint32_t width, uint32_t height, uint32_t limit) {
  // The 1u keeps the division below from dividing by zero.
  const uint32_t longest = std::max({width, height, 1u});
  if (limit == 0 || TargetHostSize(longest, scale) <= limit) return scale;
  // The longer side decides, so the shorter fits too: 1280 x 720 at scale 4 would be 5120 wide,
  // and a limit of 4096 brings the scale down to 3.2.
  float fitted = static_cast<float>(limit) / static_cast<float>(longest);
  // Float rounding may leave the product a hair above the limit.
  while (fitted > 0.0f && TargetHostSize(longest, fitted) > limit) fitted = std::nextafter(fitted, 0.0f);
  return fitted;
}

uint32_t TargetSizeLimit(const VkPhysicalDeviceLimits& limits) {
  return std::min({limits.maxImageDimension2D, limits.maxFramebufferWidth, limits.maxFramebufferHeight,
                   limits.maxViewportDimensions[0], limits.maxViewportDimensions[1]});
}

}  // namespace gpu
