#pragma once
// The back end's decisions that depend only on what the driver reports:
// device scoring, the GPU id, the depth format, the swapchain parameters, the
// cache keys and the barrier masks. Pure functions, tested without a device.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gpu {

// A physical device as the choice sees it; `presentFamily` false means it has
// no graphics family that can present to the surface (or none at all).
struct DeviceCandidate {
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  bool textureCompressionBC = false;
  bool hasUsableFamily = false;
};

// 30 discrete, 20 integrated, 10 other; +5 with BC compression.
int ScoreDevice(VkPhysicalDeviceType type, bool textureCompressionBC);

// Index of the best usable device (the first of equal scores), or -1.
int ChooseDevice(const std::vector<DeviceCandidate>& devices);

// "%04x-%04x-drv%u.%u.%u-%02x%02x%02x%02x": vendor, device, driver version
// split 10.10.12 bits, the first four bytes of the pipeline-cache UUID.
std::string FormatGpuId(uint32_t vendor, uint32_t device, uint32_t driver, const uint8_t* uuid);

// The first of D24S8, D32S8, D16 usable as an optimal-tiling depth-stencil
// attachment according to `features`; D24S8 when none is.
VkFormat ChooseDepthFormat(const std::function<VkFormatFeatureFlags(VkFormat)>& features);

struct SwapchainChoice {
  VkSurfaceFormatKHR format{};
  VkExtent2D extent{};
  VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
  uint32_t imageCount = 0;
};

// Format (B8G8R8A8_UNORM / SRGB_NONLINEAR preferred), extent (the current
// extent, or the wanted size clamped when the surface leaves it open), present
// mode (FIFO with vsync; else IMMEDIATE, MAILBOX, FIFO as offered) and image
// count (the minimum when 4 or more, else 3, lowered to a non-zero maximum).
SwapchainChoice ChooseSwapchain(const VkSurfaceCapabilitiesKHR& caps, const std::vector<VkSurfaceFormatKHR>& formats,
                                const std::vector<VkPresentModeKHR>& modes, uint32_t wantedWidth,
                                uint32_t wantedHeight, bool vsync);

// bit 63 colour, bit 62 depth, colour format from bit 20, depth format below.
uint64_t RenderPassKey(VkFormat colour, VkFormat depth, bool hasColour, bool hasDepth);

// (supersampled << 63) | (gamma << 62) | (format << 3) | (present pass << 2) | (depth copy << 1) | blend.
uint64_t BlitPipelineKey(VkFormat format, bool blend, bool depthCopy, bool presentPass, bool supersampled = false,
                         bool gamma = false);

// Depth and stencil for the two combined formats, depth for D16 and D32F,
// colour otherwise.
VkImageAspectFlags AspectForFormat(VkFormat format);

// What a barrier waits for or makes wait when an image leaves or enters a layout.
struct LayoutAccess {
  VkAccessFlags access;
  VkPipelineStageFlags stage;
};
LayoutAccess AccessForLayout(VkImageLayout layout);

// The aligned offset a ring allocation would start at, and whether the
// allocation fits in a ring of `capacity` bytes with `used` taken.
uint64_t AlignUp(uint64_t value, uint64_t alignment);
bool FitsInRing(uint64_t used, uint64_t size, uint64_t alignment, uint64_t capacity);

// Host size of one side of a render target: lroundf(guest x scale), at least 1.
uint32_t TargetHostSize(double guest, float scale);
// The render scale for a width x height (guest pixels) target: `scale`, or,
// when that would make either side larger than `limit` host pixels, the
// largest scale whose sides both fit (the aspect stays the guest's).
float ScaleWithinLimit(float scale, uint32_t width, uint32_t height, uint32_t limit);
// The largest side a render target may have on a device: its image, framebuffer
// and viewport limits, all of which a target is used under.
uint32_t TargetSizeLimit(const VkPhysicalDeviceLimits& limits);

}  // namespace gpu
