/*
 * Creates and destroys images together with their memory and views, moves them between layouts,
 * caches render passes and copies pixels back to host memory. ImageRes carries the handles and the
 * current layout, and TransitionImage derives its barrier from that stored layout, so the field
 * has to stay true to what has been recorded. Transitions and copies go into the current segment's
 * command buffer and take effect once that segment is submitted. Creation failures show up as null
 * handles rather than return codes, so callers test the handle before use.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <cstdlib>
#include <cstring>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/WindowState.h"
#include "gpu/vulkan/Instance.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {

// The view starts at mip 0 and layer 0 and spans the given counts. A failure gives a null handle
// and leaves the image untouched, so cleaning up is left to the caller.
VkImageView CreateImageView(VkDevice device, VkImage image, VkImageViewType type, VkFormat format,
                            VkImageAspectFlags aspect, uint32_t levelCount, uint32_t layerCount) {
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = image;
  vi.viewType = type;
  vi.format = format;
  vi.subresourceRange = {aspect, 0, levelCount, 0, layerCount};
  VkImageView view = VK_NULL_HANDLE;
  if (Vk().CreateImageView(device, &vi, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  return view;
}

// Builds the image in the order Vulkan needs: create, query memory needs, allocate, bind, then
// make views, since a view needs bound memory. Each failing step releases what came before it, so
// a caller sees either a complete resource or a null out.image. Whatever out held before is
// overwritten without being destroyed; pass an empty ImageRes or call DestroyImage first.
void VulkanBackend::CreateImage(ImageRes& out, uint32_t width, uint32_t height, VkFormat format,
                                VkImageUsageFlags usage, VkImageAspectFlags aspect, uint32_t layers,
                                VkImageType type, uint32_t mipLevels) {
  // Reading an image back copies from it, which Vulkan allows only if this usage was requested at
  // creation.
  if (format == VK_FORMAT_B8G8R8A8_UNORM && std::getenv("XBE_VK_AUDIT_DIR")) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  out = ImageRes{};
  out.format = format;
  // Vulkan rejects zero extents and layer counts, so zeros become one.
  out.width = width ? width : 1;
  out.height = height ? height : 1;
  out.layers = layers ? layers : 1;
  if (!device_) return;
  const bool is3d = type == VK_IMAGE_TYPE_3D;
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = type;
  ii.format = format;
  // For a 3D image the layer argument is its depth: 64x64 with 16 layers becomes extent 64x64x16
  // and one array layer. For a 2D image the same 16 becomes arrayLayers and the depth stays 1.
  ii.extent = {out.width, out.height, is3d ? out.layers : 1};
  ii.mipLevels = mipLevels ? mipLevels : 1;
  ii.arrayLayers = is3d ? 1 : out.layers;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // A cube view can be made only from an image created with this flag, and the view type below
  // also turns on six layers, so both tests must agree.
  if (type == VK_IMAGE_TYPE_2D && out.layers == 6) ii.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  if (Vk().CreateImage(device_, &ii, nullptr, &out.image) != VK_SUCCESS) {
    out.image = VK_NULL_HANDLE;
    return;
  }
  VkMemoryRequirements req{};
  Vk().GetImageMemoryRequirements(device_, out.image, &req);
  // All bits set means no type found. The loop takes the lowest index that the image accepts and
  // that is device local: with memoryTypeBits 0b110 and types 0 and 2 device local, type 0 is
  // skipped and 2 is chosen. There is no fallback to other memory.
  uint32_t typeIndex = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < memoryProperties_.memoryTypeCount && typeIndex == 0xFFFFFFFFu; ++i)
    if ((req.memoryTypeBits & (1u << i)) &&
        (memoryProperties_.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
      typeIndex = i;
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = typeIndex;
  // The sentinel is tested first, so an invalid type index does not reach the allocation.
  if (typeIndex == 0xFFFFFFFFu || Vk().AllocateMemory(device_, &ai, nullptr, &out.memory) != VK_SUCCESS) {
    Vk().DestroyImage(device_, out.image, nullptr);
    out.image = VK_NULL_HANDLE;
    out.memory = VK_NULL_HANDLE;
    return;
  }
  if (Vk().BindImageMemory(device_, out.image, out.memory, 0) != VK_SUCCESS) return DestroyImage(out);
  const VkImageViewType viewType = is3d                 ? VK_IMAGE_VIEW_TYPE_3D
                                   : out.layers == 6    ? VK_IMAGE_VIEW_TYPE_CUBE
                                                        : VK_IMAGE_VIEW_TYPE_2D;
  out.view = CreateImageView(device_, out.image, viewType, format, aspect, ii.mipLevels, is3d ? 1 : out.layers);
  if (!out.view) return DestroyImage(out);
  // The main view may cover depth and stencil together, while a shader can sample just one aspect
  // through a view. This second view exposes depth alone, for the first mip and layer.
  if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT) {
    out.depthView = CreateImageView(device_, out.image, VK_IMAGE_VIEW_TYPE_2D, format, VK_IMAGE_ASPECT_DEPTH_BIT, 1, 1);
    if (!out.depthView) return DestroyImage(out);
  }
}

// Views go before the image they refer to, and the memory goes last because the image is bound to
// it. Null handles are skipped, so a partly built resource is accepted. The final reset makes a
// second call harmless to the old handles.
void VulkanBackend::DestroyImage(ImageRes& image) {
  if (!device_) return;
  if (image.depthView) Vk().DestroyImageView(device_, image.depthView, nullptr);
  if (image.view) Vk().DestroyImageView(device_, image.view, nullptr);
  ForgetImageLayout(image.image);  // the handle may be reused by a new image
  if (image.image) Vk().DestroyImage(device_, image.image, nullptr);
  if (image.memory) Vk().FreeMemory(device_, image.memory, nullptr);
  image = ImageRes{};
}

// Records a barrier to the new layout and returns the layout the image had before, which lets a
// caller put it back. Nothing is recorded for a null image or an unchanged layout. If no segment
// can be opened, image.layout keeps its old value, so the stored state still matches the commands.
VkImageLayout VulkanBackend::TransitionImage(ImageRes& image, VkImageLayout layout) {
  const VkImageLayout old = VkImageLayout(image.layout);
  if (old == layout || !image.image) return old;
  BeginSegment();
  if (!segmentOpen_) return old;
  const LayoutAccess from = AccessForLayout(old);
  const LayoutAccess to = AccessForLayout(layout);
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = from.access;
  b.dstAccessMask = to.access;
  b.oldLayout = old;
  b.newLayout = layout;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image.image;
  b.subresourceRange = {AspectForFormat(VkFormat(image.format)), 0, VK_REMAINING_MIP_LEVELS, 0,
                        VK_REMAINING_ARRAY_LAYERS};
  Vk().CmdPipelineBarrier(CurrentSegment().commandBuffer, from.stage, to.stage, 0, 0, nullptr, 0, nullptr, 1, &b);
  // Called while image.layout still holds the old layout; the field is updated afterwards.
  NoteLayoutChange(image);
  image.layout = layout;
  return old;
}

// Looks the pass up by formats and attachment presence, and creates it on first use. A failed
// creation is stored as null too, so later calls with the same key return null without trying
// again.
VkRenderPass VulkanBackend::GetRenderPass(VkFormat colour, VkFormat depth, bool hasColour, bool hasDepth) {
  const uint64_t key = RenderPassKey(colour, depth, hasColour, hasDepth);
  auto it = renderPasses_.find(key);
  if (it != renderPasses_.end()) return it->second;
  VkAttachmentDescription attachments[2]{};
  uint32_t count = 0;
  VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference depthRef{0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  // Load and store keep existing contents across passes. The initial and final layouts are equal,
  // so the pass changes no layout itself and the image must already be in the attachment layout
  // when the pass begins.
  auto add = [&](VkFormat format, VkImageLayout layout) {
    VkAttachmentDescription& a = attachments[count++];
    a.format = format;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.initialLayout = layout;
    a.finalLayout = layout;
  };
  if (hasColour) add(colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  if (hasDepth) {
    // The index is taken before add raises the count: depth is attachment 1 beside a colour target
    // and 0 on its own.
    depthRef.attachment = count;
    add(depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  }
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = hasColour ? 1 : 0;
  sub.pColorAttachments = hasColour ? &colourRef : nullptr;
  sub.pDepthStencilAttachment = hasDepth ? &depthRef : nullptr;
  // Depth written by a shader (the depth copy, fragments that discard) lands
  // in the late tests, so the dependency covers both test stages.
  const VkPipelineStageFlags stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                      VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                      VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  VkSubpassDependency dep{};
  dep.srcSubpass = VK_SUBPASS_EXTERNAL;
  dep.dstSubpass = 0;
  dep.srcStageMask = stages;
  dep.dstStageMask = stages;
  dep.srcAccessMask = 0;
  dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  ri.attachmentCount = count;
  ri.pAttachments = attachments;
  ri.subpassCount = 1;
  ri.pSubpasses = &sub;
  ri.dependencyCount = 1;
  ri.pDependencies = &dep;
  VkRenderPass pass = VK_NULL_HANDLE;
  if (!device_ || Vk().CreateRenderPass(device_, &ri, nullptr, &pass) != VK_SUCCESS) pass = VK_NULL_HANDLE;
  renderPasses_[key] = pass;
  return pass;
}

// Prefers memory that is both host visible and coherent, then settles for visible alone and clears
// the flag so that the caller knows to flush or invalidate. All bits set means that no type fits.
uint32_t VulkanBackend::ChooseHostMemoryType(uint32_t typeBits, bool& coherent) {
  VkPhysicalDeviceMemoryProperties props{};
  Vk().GetPhysicalDeviceMemoryProperties(physical_, &props);
  const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  const VkMemoryPropertyFlags both = visible | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
    if ((typeBits & (1u << i)) && (props.memoryTypes[i].propertyFlags & both) == both) {
      coherent = true;
      return i;
    }
  coherent = false;
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
    if ((typeBits & (1u << i)) && (props.memoryTypes[i].propertyFlags & visible)) return i;
  return 0xFFFFFFFFu;
}

// Expects an open segment and an image already in transfer-source layout. The zeroed region fields
// mean offset 0 and tightly packed rows. The barrier makes the copied bytes available to host
// reads once the work has completed.
void VulkanBackend::RecordCopyToHost(ImageRes& image, const VkImageSubresourceLayers& subresource, VkExtent3D extent,
                                     VkBuffer buffer) {
  VkCommandBuffer cb = CurrentSegment().commandBuffer;
  VkBufferImageCopy region{};
  region.imageSubresource = subresource;
  region.imageExtent = extent;
  Vk().CmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  VkBufferMemoryBarrier hb{};
  hb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.buffer = buffer;
  hb.size = VK_WHOLE_SIZE;
  Vk().CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &hb, 0,
                          nullptr);
}

// Copies mip 0, layer 0 of a colour image into out as tightly packed rows. The size assumes four
// bytes a pixel, so 8x8 gives 256 bytes. On failure out is left empty.
bool VulkanBackend::ReadImageToHost(ImageRes& image, std::vector<uint8_t>& out) {
  out.clear();
  if (!image.image || !device_) return false;
  const uint64_t size = uint64_t(image.width) * image.height * 4;
  VkBuffer buffer;
  VkDeviceMemory memory;
  uint8_t* mapping;
  bool coherent = true;
  if (!CreateHostBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, memory, mapping, coherent)) return false;
  // An image already in transfer-source layout records no barrier, which
  // would leave no segment open for the copy.
  BeginSegment();
  TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  bool ok = segmentOpen_;
  if (ok) {
    RecordCopyToHost(image, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {image.width, image.height, 1}, buffer);
    ok = SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
  }
  if (ok) {
    // Without coherence the CPU may hold stale cache lines for this range, so it is invalidated
    // before the bytes are read.
    if (!coherent) {
      VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0, VK_WHOLE_SIZE};
      Vk().InvalidateMappedMemoryRanges(device_, 1, &range);
    }
    out.assign(mapping, mapping + size);
  }
  Vk().UnmapMemory(device_, memory);
  Vk().DestroyBuffer(device_, buffer, nullptr);
  Vk().FreeMemory(device_, memory, nullptr);
  return ok;
}

}  // namespace gpu
