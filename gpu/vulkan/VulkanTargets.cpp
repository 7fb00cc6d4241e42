#include "gpu/vulkan/VulkanBackend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "gpu/TextureFormats.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "kernel/GuestMemory.h"

namespace gpu {

namespace {

uint32_t ColourPitch(uint32_t width) { return (width * 4 + 63) & ~63u; }

bool FramebufferCacheDisabled() {
  static const bool disabled = std::getenv("XBE_DISABLE_FRAMEBUFFER_CACHE") != nullptr;
  return disabled;
}

// The colour Target still stands for the surface the header describes: the
// same rows or swizzled texels of the same size in the same bytes. Another
// layout at the address is another surface, whatever its extent.
bool SameColourSurface(const Target& target, const TargetLookup& found) {
  if (target.layoutKnown != (found.layoutKnown ? 1 : 0)) return false;
  return !found.layoutKnown || SameSurfaceLayout(target.layout, found.layout);
}

}  // namespace

// Mip levels and cube faces follow level 0 of the first face, the only part
// a picture is written to, so they do not count.
bool SameSurfaceLayout(const TextureInfo& a, const TextureInfo& b) {
  const TextureFormatRow& ra = GetTextureFormatInfo(a.format);
  const TextureFormatRow& rb = GetTextureFormatInfo(b.format);
  return a.width == b.width && a.height == b.height && a.depth == b.depth && a.pitch == b.pitch &&
         a.linear == b.linear && ra.bits == rb.bits && ra.compressed == rb.compressed && ra.depth == rb.depth;
}

TargetLookup VulkanBackend::FindTarget(const SurfaceDesc& surface, bool depth) {
  TargetLookup r;
  r.guestAddress = kernel::PhysicalToVirtual(surface.Data);
  r.layoutKnown = GetSurfaceExtent(surface, r.guestWidth, r.guestHeight, &r.layout);
  r.key = uint64_t{r.guestAddress} * 2 + (depth ? 1 : 0);
  // Depth buffers of another size than the back buffer may share an address
  // with each other (the title reuses memory for shadow maps and the like).
  if (depth && (r.guestWidth != guestWidth_ || r.guestHeight != guestHeight_))
    r.key |= uint64_t{r.guestWidth} << 34 | uint64_t{r.guestHeight} << 48;
  const auto it = targets_.find(r.key);
  if (it != targets_.end()) {
    r.target = &it->second;
    r.sameSize = it->second.guestWidth == r.guestWidth && it->second.guestHeight == r.guestHeight;
  }
  return r;
}

Target* VulkanBackend::GetTarget(const SurfaceDesc* surface, bool depth) {
  if (!surface || surface->header == 0) return nullptr;
  const TargetLookup found = FindTarget(*surface, depth);
  targetLastUse_[found.guestAddress] = frameSequence_;
  if (found.target && found.sameSize && (depth || SameColourSurface(*found.target, found))) {
    // Another format code of the same texel size lays the memory out alike:
    // the header as it stands now is the one the writes follow.
    if (found.layoutKnown) found.target->layout = found.layout;
    return found.target;
  }
  if (found.target) DropTarget(found.key);

  Target t;
  t.depth = depth ? 1 : 0;
  t.guestWidth = found.guestWidth;
  t.guestHeight = found.guestHeight;
  t.guestAddress = found.guestAddress;
  t.layoutKnown = found.layoutKnown ? 1 : 0;
  t.layout = found.layout;
  // A swizzled colour surface holds its texels and no row padding.
  if (depth) t.guestByteSize = t.guestWidth * t.guestHeight * 4;
  else if (found.layoutKnown && !found.layout.linear)
    t.guestByteSize = static_cast<uint32_t>(std::min<uint64_t>(GetLevelSize(found.layout, 0), 0xFFFFFFFFu));
  else t.guestByteSize = ColourPitch(t.guestWidth) * t.guestHeight;
  uint32_t widened = t.guestWidth;
  const float aspect = app::AspectOverride();
  if (aspect > 0.0f && t.guestWidth == guestWidth_ && t.guestHeight == guestHeight_)
    widened = std::max<uint32_t>(guestWidth_, static_cast<uint32_t>(std::lroundf(aspect * guestHeight_)));
  t.horizontalOffset = (static_cast<float>(widened) - static_cast<float>(t.guestWidth)) * 0.5f;
  // A scale the device cannot hold (a huge window at a high render percent)
  // is lowered for this Target; its own size carries the scale it has.
  const float scale = ScaleWithinLimit(renderScale_, widened, t.guestHeight, maxTargetSize_);
  t.hostWidth = TargetHostSize(widened, scale);
  t.hostHeight = TargetHostSize(t.guestHeight, scale);
  if (scale < renderScale_ && !targetLimitLogged_) {
    targetLimitLogged_ = true;
    app::LogPrint(4, "vulkan: render scale %.3f would make the %ux%u surface %08X %ux%u, past the device's limit of %u; "
                     "it is made %ux%u (scale %.3f)",
                  static_cast<double>(renderScale_), widened, t.guestHeight, t.guestAddress,
                  TargetHostSize(widened, renderScale_), TargetHostSize(t.guestHeight, renderScale_), maxTargetSize_,
                  t.hostWidth, t.hostHeight, static_cast<double>(scale));
  }

  const VkFormat format = depth ? VkFormat(depthFormat_) : VK_FORMAT_B8G8R8A8_UNORM;
  const VkImageAspectFlags aspectBits = depth ? AspectForFormat(format) : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT |
                                  (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                         : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  CreateImage(t.image, t.hostWidth, t.hostHeight, format, usage, aspectBits, 1, VK_IMAGE_TYPE_2D, 1);
  if (!t.image.image) return nullptr;

  TransitionImage(t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  if (segmentOpen_) {
    const VkImageSubresourceRange all{aspectBits, 0, 1, 0, 1};
    if (depth) {
      const VkClearDepthStencilValue value{1.0f, 0};
      Vk().CmdClearDepthStencilImage(CurrentSegment().commandBuffer, t.image.image,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &all);
    } else {
      const VkClearColorValue value{};
      Vk().CmdClearColorImage(CurrentSegment().commandBuffer, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              &value, 1, &all);
    }
  }
  TransitionImage(t.image, depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                 : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);

  // A fresh Target is cleared, which matches guest memory only while the
  // title has not written it. Guest memory holds something the Target lacks
  // when the Target dropped there left its picture in it, when the title
  // wrote it by hand since that Target last matched it, or, with no Target
  // there before, when the title ever wrote it: then the first clear, copy,
  // draw or present brings it up before changing any pixel. Memory the GPU
  // drew over last (a dropped Target's older bytes) is not brought up. The
  // title wrote since when it registered a write (a lock) or the bytes
  // changed, whichever tells: plain stores move no generation, and the
  // sampled hash of a large surface misses a locked block between its
  // samples. Depth surfaces are never uploaded.
  const uint64_t generation = GetTextureGeneration(t.guestAddress);
  const uint64_t hash = HashGuestRange(t.guestAddress, t.guestByteSize);
  t.writeGeneration = generation;
  t.contentHash = hash;
  if (!depth) {
    const auto handover = handovers_.find(t.guestAddress);
    if (handover == handovers_.end()) {
      t.pendingUpload = generation > 0;
    } else {
      const TargetHandover& h = handover->second;
      t.pendingUpload = h.holdsPicture || generation > h.writeGeneration ||
                        GuestChangedSince(t.guestAddress, h.byteSize, h.contentHash);
      handovers_.erase(handover);
    }
  }
  if (!depth) DropCopiesOfOtherSurfaces(t);
  ++targetsCreated_;
  app::LogPrint(4, "vulkan: target %08X %s %ux%u (guest %ux%u, scale %.3f)", t.guestAddress, depth ? "ds" : "rt",
                t.hostWidth, t.hostHeight, t.guestWidth, t.guestHeight, static_cast<double>(scale));
  return &targets_.insert_or_assign(found.key, std::move(t)).first->second;
}

bool VulkanBackend::IsTargetStale(Target* target) {
  const uint64_t generation = GetTextureGeneration(target->guestAddress);
  if (target->pendingUpload) {
    target->pendingUpload = 0;
    target->writeGeneration = generation;
    target->contentHash = HashGuestRange(target->guestAddress, target->guestByteSize);
    return true;
  }
  if (target->writeGeneration >= generation) return false;
  target->writeGeneration = generation;
  const uint64_t hash = HashGuestRange(target->guestAddress, target->guestByteSize);
  if (hash != target->contentHash) {
    target->contentHash = hash;
    return true;
  }
  if (target->drawn || target->shadow.empty() || target->guestHeight == 0) return false;
  // The hash samples large surfaces; the shadow catches writes between samples.
  const uint32_t rowBytes = target->guestWidth * 4;
  const uint32_t pitch = ColourPitch(target->guestWidth);
  if (target->shadow.size() < uint64_t{target->guestWidth} * target->guestHeight) return true;
  for (uint32_t y = 0; y < target->guestHeight; ++y) {
    const uint8_t* row = kernel::GuestSpan(target->guestAddress + y * pitch, rowBytes);
    if (!row) return false;
    if (std::memcmp(row, target->shadow.data() + uint64_t{y} * target->guestWidth, rowBytes) != 0) {
      target->contentHash = HashGuestRange(target->guestAddress, target->guestByteSize);
      return true;
    }
  }
  return false;
}

bool VulkanBackend::BeginTargetPass(Target* colour, Target* depth) {
  if (!colour && !depth) return false;
  const VkFormat depthFormat = VkFormat(depthFormat_);
  const VkRenderPass pass = GetRenderPass(VK_FORMAT_B8G8R8A8_UNORM, depthFormat, colour != nullptr, depth != nullptr);
  if (!pass) return false;
  if (colour) TransitionImage(colour->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  if (depth) TransitionImage(depth->image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  BeginSegment();
  if (!segmentOpen_) return false;
  VkImageView views[2];
  uint32_t count = 0;
  if (colour) views[count++] = colour->image.view;
  if (depth) views[count++] = depth->image.view;
  const uint32_t width = colour ? colour->hostWidth : depth->hostWidth;
  const uint32_t height = colour ? colour->hostHeight : depth->hostHeight;
  const VkImageView colourView = colour ? colour->image.view : VK_NULL_HANDLE;
  const VkImageView depthView = depth ? depth->image.view : VK_NULL_HANDLE;

  CommandSegment& segment = CurrentSegment();
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  const bool cached = !FramebufferCacheDisabled();
  if (cached)
    for (const SegmentFramebuffer& f : segment.framebuffers)
      if (f.renderPass == pass && f.colourView == colourView && f.depthView == depthView) framebuffer = f.framebuffer;
  if (!framebuffer) {
    VkFramebufferCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = pass;
    fi.attachmentCount = count;
    fi.pAttachments = views;
    fi.width = width;
    fi.height = height;
    fi.layers = 1;
    const VkResult r = Vk().CreateFramebuffer(device_, &fi, nullptr, &framebuffer);
    if (r != VK_SUCCESS) {
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) < 16)
        app::LogPrint(1, "vulkan: target framebuffer creation failed: VkResult %d (%ux%u)", static_cast<int>(r), width,
                      height);
      return false;
    }
    if (cached) {
      segment.framebuffers.push_back({pass, colourView, depthView, framebuffer});
    } else {
      VulkanBackend* self = this;
      segment.deferred.push_back([self, framebuffer] { Vk().DestroyFramebuffer(self->device_, framebuffer, nullptr); });
    }
  }
  VkRenderPassBeginInfo rb{};
  rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rb.renderPass = pass;
  rb.framebuffer = framebuffer;
  rb.renderArea = {{0, 0}, {width, height}};
  Vk().CmdBeginRenderPass(segment.commandBuffer, &rb, VK_SUBPASS_CONTENTS_INLINE);
  return true;
}

void VulkanBackend::EndTargetPass() {
  BeginSegment();
  if (!segmentOpen_) return;
  Vk().CmdEndRenderPass(CurrentSegment().commandBuffer);
}

bool VulkanBackend::TitleWroteSinceSync(const Target& target) {
  return GetTextureGeneration(target.guestAddress) > target.writeGeneration ||
         GuestChangedSince(target.guestAddress, target.guestByteSize, target.contentHash);
}

bool VulkanBackend::GuestChangedSince(uint32_t address, uint32_t bytes, uint64_t hash) {
  const uint64_t now = HashGuestRange(address, bytes);
  if (now == hash) return false;
  // A no-overwrite lock's copy lands on the title's thread, after the
  // Target last took the hash: what it left counts as unchanged.
  std::lock_guard<std::mutex> lock(readBackMutex_);
  const auto it = readBackRecords_.find(address);
  return it == readBackRecords_.end() || !it->second.hashWritten || it->second.hashBytes != bytes ||
         it->second.writtenHash != now;
}

void VulkanBackend::SyncTargetWithGuest(Target& target) {
  target.pendingUpload = 0;
  target.writeGeneration = GetTextureGeneration(target.guestAddress);
  target.contentHash = HashGuestRange(target.guestAddress, target.guestByteSize);
}

void VulkanBackend::HandOverTarget(const Target& target) {
  if (target.depth) return;
  handovers_[target.guestAddress] = {target.writeGeneration, target.contentHash, target.guestByteSize,
                                     !target.drawn || target.pendingUpload != 0};
}

void VulkanBackend::WriteBackDrawnTargets() {
  for (auto& [key, target] : targets_) {
    // Only what a lock's read-back would write goes back: a Target used of
    // late, in the surface's own layout and bytes. Where the title wrote
    // since, its bytes are newer than the picture and stay; the Target made
    // there next brings them up.
    if (target.depth || !target.drawn || !RecentlyUsed(target.guestAddress) || TitleWroteSinceSync(target))
      continue;
    WriteBackTarget(target, 0);
  }
}

void VulkanBackend::DropTarget(uint64_t key) {
  const auto it = targets_.find(key);
  if (it == targets_.end()) return;
  Target& target = it->second;
  if (&target == passColour_ || &target == passDepth_) passColour_ = passDepth_ = nullptr;
  HandOverTarget(target);
  DeferDestroyImage(target.image);
  DeferDestroyImage(target.sampleCopy);
  targets_.erase(it);
}

void VulkanBackend::DropTargets() {
  passColour_ = passDepth_ = nullptr;
  for (auto& [key, target] : targets_) {
    DeferDestroyImage(target.image);
    DeferDestroyImage(target.sampleCopy);
  }
  targets_.clear();
}

}  // namespace gpu
