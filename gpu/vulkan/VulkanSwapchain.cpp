/*
 * Builds the window's swapchain with a view, framebuffer and semaphore for each image, and
 * replaces the set when the size, the vsync setting or the out-of-date flag calls for it. A
 * rebuild submits open work, waits for the device, destroys the old set, creates the new one and
 * then publishes the handles the overlay renderer needs. Creating and destroying do not wait by
 * themselves, so that order matters. The lists run parallel to the swapchain images, so one image
 * index selects from each, while the render pass is kept between rebuilds.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/WindowState.h"
#include "gpu/vulkan/Instance.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {
namespace {

// Gives the packed size to build for, falling back to the settings when the drawable has no width
// or height. RebuildSwapchainIfDue compares this value with the one stored at creation, so both
// must get it here.
uint64_t WantedSize() {
  uint64_t size = app::DrawableSize();
  if (app::PackedWidth(size) == 0 || app::PackedHeight(size) == 0) size = app::WindowSizeFromSettings();
  return size;
}

}  // namespace

// Expects the previous swapchain to be gone, since the new handle overwrites swapchain_. If a
// later step fails, what was made is torn down and swapchain_ is null again, which makes the next
// RebuildSwapchainIfDue try once more.
bool VulkanBackend::CreateSwapchain() {
  if (!device_ || !surface_) return false;
  const uint64_t wanted = WantedSize();
  VkSurfaceCapabilitiesKHR caps{};
  if (Vk().GetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps) != VK_SUCCESS) return false;
  uint32_t count = 0;
  std::vector<VkSurfaceFormatKHR> formats;
  if (Vk().GetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, &count, nullptr) == VK_SUCCESS && count) {
    formats.resize(count);
    // Negative results are errors. VK_INCOMPLETE is positive and accepted, as the entries it did
    // write are usable; the resize then trims the list to that number.
    if (Vk().GetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, &count, formats.data()) < 0) count = 0;
    formats.resize(count);
  }
  std::vector<VkPresentModeKHR> modes;
  count = 0;
  if (Vk().GetPhysicalDeviceSurfacePresentModesKHR(physical_, surface_, &count, nullptr) == VK_SUCCESS && count) {
    modes.resize(count);
    if (Vk().GetPhysicalDeviceSurfacePresentModesKHR(physical_, surface_, &count, modes.data()) < 0) count = 0;
    modes.resize(count);
  }
  // Remembers the setting this swapchain is made with, so that a later change makes a rebuild due.
  vsync_ = app::GetSettings().vsync;
  const SwapchainChoice choice =
      ChooseSwapchain(caps, formats, modes, app::PackedWidth(wanted), app::PackedHeight(wanted), vsync_);
  // A minimised window reports no area: there is nothing to make until it is
  // shown again, and the next present asks again.
  if (choice.extent.width == 0 || choice.extent.height == 0) return false;
  VkSwapchainCreateInfoKHR si{};
  si.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  si.surface = surface_;
  si.minImageCount = choice.imageCount;
  si.imageFormat = choice.format.format;
  si.imageColorSpace = choice.format.colorSpace;
  si.imageExtent = choice.extent;
  si.imageArrayLayers = 1;
  si.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  si.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  si.preTransform = caps.currentTransform;
  si.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  si.presentMode = choice.presentMode;
  si.clipped = VK_TRUE;
  if (Vk().CreateSwapchainKHR(device_, &si, nullptr, &swapchain_) != VK_SUCCESS) {
    swapchain_ = VK_NULL_HANDLE;
    // Creation is tried again while it keeps failing, so the message stops after 8 lines.
    if (noSwapchainLines_ < 8) {
      ++noSwapchainLines_;
      app::LogPrint(3, "vulkan: no swapchain");
    }
    return false;
  }
  colourFormat_ = choice.format.format;
  colourSpace_ = choice.format.colorSpace;
  swapWidth_ = choice.extent.width;
  swapHeight_ = choice.extent.height;
  presentMode_ = choice.presentMode;
  // The driver may make more images than the minimum asked for, so the lists follow its count and
  // not choice.imageCount.
  count = 0;
  if (Vk().GetSwapchainImagesKHR(device_, swapchain_, &count, nullptr) != VK_SUCCESS || count == 0) {
    DestroySwapchainResources();
    return false;
  }
  swapImages_.resize(count);
  if (Vk().GetSwapchainImagesKHR(device_, swapchain_, &count, swapImages_.data()) < 0 || count == 0) {
    DestroySwapchainResources();
    return false;
  }
  swapImages_.resize(count);
  // The pass is kept across rebuilds, unless the surface now wants another
  // format: the window images' framebuffers must match it. A rebuild has
  // waited for the device, so nothing in flight uses the old one.
  if (presentRenderPass_ && presentPassFormat_ != uint32_t(choice.format.format)) {
    Vk().DestroyRenderPass(device_, presentRenderPass_, nullptr);
    presentRenderPass_ = VK_NULL_HANDLE;
  }
  if (!presentRenderPass_) {
    VkAttachmentDescription a{};
    a.format = choice.format.format;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    // The old content is cleared anyway, so it need not be kept. Starting from undefined also
    // suits an image that has never been shown.
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency deps[2]{};
    // Ties the layout change to the colour output stage, the same stage at which SubmitSegment
    // waits for its semaphore. Without it the change could happen before that wait is over.
    deps[0] = {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0};
    deps[1] = {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0, 0};
    VkRenderPassCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    ri.attachmentCount = 1;
    ri.pAttachments = &a;
    ri.subpassCount = 1;
    ri.pSubpasses = &sub;
    ri.dependencyCount = 2;
    ri.pDependencies = deps;
    if (Vk().CreateRenderPass(device_, &ri, nullptr, &presentRenderPass_) != VK_SUCCESS) {
      presentRenderPass_ = VK_NULL_HANDLE;
      DestroySwapchainResources();
      return false;
    }
    presentPassFormat_ = uint32_t(choice.format.format);
  }
  for (uint32_t i = 0; i < count; ++i) {
    VkImageView view = CreateImageView(device_, swapImages_[i], VK_IMAGE_VIEW_TYPE_2D, choice.format.format,
                                       VK_IMAGE_ASPECT_COLOR_BIT, 1, 1);
    // Each handle is stored even when null, before the failure check, so DestroySwapchainResources
    // finds whatever was made and the lists stay in step.
    swapViews_.push_back(view);
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    bool ok = view != VK_NULL_HANDLE;
    if (ok) {
      VkFramebufferCreateInfo fi{};
      fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
      fi.renderPass = presentRenderPass_;
      fi.attachmentCount = 1;
      fi.pAttachments = &view;
      fi.width = swapWidth_;
      fi.height = swapHeight_;
      fi.layers = 1;
      ok = Vk().CreateFramebuffer(device_, &fi, nullptr, &framebuffer) == VK_SUCCESS;
      if (!ok) framebuffer = VK_NULL_HANDLE;
    }
    swapFramebuffers_.push_back(framebuffer);
    if (ok) {
      VkSemaphoreCreateInfo sci{};
      sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
      ok = Vk().CreateSemaphore(device_, &sci, nullptr, &semaphore) == VK_SUCCESS;
      if (!ok) semaphore = VK_NULL_HANDLE;
    }
    swapSemaphores_.push_back(semaphore);
    if (!ok) {
      app::LogPrint(3, "vulkan: could not create resources for swapchain image %u", i);
      DestroySwapchainResources();
      return false;
    }
  }
  presentWidth_ = outputWidth_ = swapWidth_;
  presentHeight_ = outputHeight_ = swapHeight_;
  // Stores the size asked for, not the size received. If the surface turns 1920x1080 into
  // 1920x1061, comparing with the latter would make a rebuild due on each check.
  builtDrawableSize_ = wanted;
  const uint64_t drawable = app::DrawableSize();
  app::LogPrint(4, "vulkan: swapchain %ux%u (window drawable %ux%u, surface currentExtent %ux%u, present mode %u)",
                swapWidth_, swapHeight_, app::PackedWidth(drawable), app::PackedHeight(drawable),
                caps.currentExtent.width, caps.currentExtent.height, uint32_t(presentMode_));
  return true;
}

// Copes with a half-built set by skipping null handles. Framebuffers go before the views they
// refer to; the images belong to the swapchain and vanish with it, so their list is only cleared.
// The GPU must be finished with them all.
void VulkanBackend::DestroySwapchainResources() {
  if (!device_) return;
  for (VkFramebuffer f : swapFramebuffers_)
    if (f) Vk().DestroyFramebuffer(device_, f, nullptr);
  for (VkImageView v : swapViews_)
    if (v) Vk().DestroyImageView(device_, v, nullptr);
  for (VkSemaphore s : swapSemaphores_)
    if (s) Vk().DestroySemaphore(device_, s, nullptr);
  swapFramebuffers_.clear();
  swapViews_.clear();
  swapSemaphores_.clear();
  swapImages_.clear();
  if (swapchain_) Vk().DestroySwapchainKHR(device_, swapchain_, nullptr);
  swapchain_ = VK_NULL_HANDLE;
}

// Returns true only when a new swapchain was made; false covers both no need and no success.
bool VulkanBackend::RebuildSwapchainIfDue() {
  if (lost_ || !surface_ || !device_ || app::IsWindowMinimized()) return false;
  const uint64_t wanted = WantedSize();
  if (app::PackedWidth(wanted) == 0 || app::PackedHeight(wanted) == 0) return false;
  const bool due = !swapchain_ || outOfDate_ || bool(app::GetSettings().vsync) != vsync_ ||
                   wanted != builtDrawableSize_;
  if (!due) return false;
  if (swapchain_) {
    // Sends the open segment and waits for it, since it may refer to the old images. The device
    // wait then covers the other segments, and only after that may the old set be destroyed.
    SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
    Vk().DeviceWaitIdle(device_);
    DestroySwapchainResources();
  }
  if (!CreateSwapchain()) return false;
  // Cleared only after success, so a failed attempt stays due.
  outOfDate_ = false;
  // The format, image count and render pass may have changed, so the overlay's record must be
  // refreshed.
  PublishOverlayContext();
  return true;
}

void VulkanBackend::PublishOverlayContext() {
  // The shell starts the overlay renderer from this record on the main thread
  // under the same lock, so it never sees a half-written one; the render pass,
  // its sign that the record is ready, goes in last.
  std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
  OverlayVulkanContext* ctx = GetOverlayVulkanContext();
  ctx->physicalDevice = physical_;
  ctx->device = device_;
  ctx->queue = queue_;
  ctx->queueFamily = queueFamily_;
  ctx->descriptorPool = overlayPool_;
  ctx->pipelineCache = pipelineCache_;
  ctx->subpass = 0;
  ctx->colorFormat = colourFormat_;
  // Offscreen there are no window images. The overlay renderer keeps one set
  // of vertex buffers per image and rewrites them in turn, and two frames may
  // be in flight, so the record reports three: the set being written is then
  // always one the GPU has finished with.
  ctx->imageCount = swapchain_ ? uint32_t(swapImages_.size()) : 3;
  // A swapchain of 4 images reports 4 and one of 2 reports 2. Offscreen the minimum is 2 beside an
  // image count of 3.
  ctx->minImageCount = swapchain_ && ctx->imageCount > 2 ? ctx->imageCount : 2;
  ctx->sampleCount = 1;
  {
    // Taken while the ImGui lock is held. Code that needs both must lock in this order, or two
    // threads could block each other.
    std::lock_guard<std::mutex> instanceLock(VulkanInstanceMutex());
    ctx->instance = instance_;
    ctx->surface = surface_;
  }
  ctx->renderPass = presentRenderPass_;
}

}  // namespace gpu
