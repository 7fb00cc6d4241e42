/*
 * Finds an image view for each of the four texture stages of a draw, and ages and frees the
 * texture cache. PrepareTextureStages decodes each header, then hands the stage to
 * PrepareTargetTexture when a matching render target exists and to PrepareCachedTexture otherwise.
 * Both answer through out.views, and a view left null makes the caller reset that stage. A target
 * that the draw also writes as colour is sampled through a copy. Pruning defers the destruction of
 * images, while DestroyTexturesAndSamplers destroys at once and so needs an idle device.
 */
#include "gpu/vulkan/VulkanTextures.h"

#include <cstdlib>

#include "app/services/Log.h"
#include "gpu/VideoTrace.h"
#include "gpu/vulkan/BlockDecode.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {

namespace {

bool VideoTraceOn() {
  // Read once, at the first call: setting the variable later has no effect, and its mere presence
  // counts, even with an empty value.
  static const bool on = std::getenv("XBE_VIDEO_TRACE") != nullptr;
  return on;
}

// A stage that ends without an image samples the 2D placeholder, so it must
// not keep a cube, volume or depth kind the placeholder cannot stand for.
void ClearStageBytes(StageBindings& out, uint32_t stage) { out.stages.stages[stage] = StageTexture{}; }

}  // namespace

uint8_t StageDimension(const TextureInfo& info) {
  // The cube test comes first, so a cube header gives 3 whatever its depth says. A depth of 0
  // counts as two-dimensional.
  if (info.cube) return 3;
  return info.depth < 2 ? 1 : 2;
}

uint8_t DepthCompareKind(uint32_t code) {
  if (!GetTextureFormatInfo(code).depth) return 0;
  return (code == 0x2C || code == 0x30) ? 2 : 1;
}

// A check at present 100 stores 101. At present 700 the test is 701 > 701, so the entry stays; at
// 701 it is 702 > 701 and the entry may go.
bool TextureEntryExpired(uint64_t lastCheck, uint64_t presentCount) {
  // lastCheck holds the present count of the check plus one.
  return presentCount + 1 > lastCheck + 600;
}

VkFormat VulkanBackend::TextureHostFormat(uint32_t code) {
  const TextureFormatRow& row = GetTextureFormatInfo(code);
  if (row.kind >= 1 && row.kind <= 3) return CompressedHostFormat(row.kind, caps_);
  if (row.kind != 4) return VK_FORMAT_B8G8R8A8_UNORM;
  // Depth textures are sampled through compare samplers, which need a depth
  // image; a plain float image is the fallback where that cannot be had.
  if (depthTexturesAsDepth_ < 0) {
    // A negative depthTexturesAsDepth_ means not asked yet; the answer is kept as 0 or 1 after the
    // first depth texture. Without a physical device the properties stay zero, which selects the
    // float fallback.
    VkFormatProperties props{};
    if (physical_) Vk().GetPhysicalDeviceFormatProperties(physical_, VK_FORMAT_D32_SFLOAT, &props);
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    depthTexturesAsDepth_ = (props.optimalTilingFeatures & need) == need ? 1 : 0;
  }
  return depthTexturesAsDepth_ ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R32_SFLOAT;
}

void VulkanBackend::PrepareTextureStages(const GpuState* state, const VertexAssembly&, StageBindings& out) {
  out = StageBindings{};
  // Both pass targets are taken before the loop, so the four stages are compared with the same
  // pair when looking for a draw that samples what it writes.
  const Target* drawColour = passColour_;
  const Target* drawDepth = passDepth_;
  for (uint32_t m = 0; m < 4; ++m) {
    const uint32_t header = state->textures[m];
    if (header == 0) continue;
    TextureInfo info;
    if (!DecodeTextureHeader(header, info)) {
      static int logged = 0;
      if (logged < 8) {
        ++logged;
        app::LogPrint(1, "vulkan: stage %d texture %08X is no texture, reads nothing", static_cast<int>(m), header);
      }
      continue;
    }
    const TextureFormatRow& row = GetTextureFormatInfo(info.format);
    out.headers[m] = info;
    // Set as soon as the header decodes. It does not promise a view: the stage may still end
    // without one below.
    out.hasTexture[m] = 1;
    StageTexture& stage = out.stages.stages[m];
    stage.kind = StageDimension(info);
    stage.linear = info.linear;
    const TargetLookup found = FindTarget(MakeSurfaceDesc(header), row.depth != 0);
    // Only a plain 2D, uncompressed texture may read a render target directly. A cube, volume or
    // block-compressed header goes through the cache even if a target was found for it.
    if (found.target && stage.kind == 1 && !info.cube && !row.compressed)
      PrepareTargetTexture(m, state, *found.target, drawColour, drawDepth, out);
    else
      PrepareCachedTexture(m, state, out);
    // The view is null after a bad guest range, a failed image creation or a draw that samples its
    // own depth buffer. Only the stage bytes are reset; headers and hasTexture keep what was
    // decoded.
    if (!out.views[m]) ClearStageBytes(out, m);
  }
}

void VulkanBackend::PrepareTargetTexture(uint32_t m, const GpuState* state, Target& target, const Target* drawColour,
                                         const Target* drawDepth, StageBindings& out) {
  const uint32_t header = state->textures[m];
  const TextureInfo& info = out.headers[m];
  // A picture drawn once and then only sampled (a reflection, a shadow map)
  // is in use: read-backs and the write-back before a new render scale must
  // not take it for one the title abandoned.
  targetLastUse_[target.guestAddress] = frameSequence_;
  if (VideoTraceOn() && m == 0)
    VideoTraceEvent("sample_rt_before", presentCount_, info.data, HashGuestRange(info.data, target.guestByteSize),
                    target.contentHash);
  // This return comes before isTarget is set and leaves the view null, so the caller resets the
  // stage to the placeholder.
  if (&target == drawDepth) {
    static int logged = 0;
    if (logged < 8) {
      ++logged;
      app::LogPrint(1, "vulkan: stage %d samples the depth buffer it draws with, reads nothing", static_cast<int>(m));
    }
    return;
  }
  out.isTarget[m] = 1;
  if (!target.depth) {
    // A stale colour target is refilled from guest memory before it is sampled or copied, so the
    // draw sees what the title wrote there. Depth targets skip this step.
    if (IsTargetStale(&target)) {
      const SurfaceDesc desc = MakeSurfaceDesc(header);
      UploadTargetFromGuest(&target, &desc);
    }
    if (VideoTraceOn() && m == 0)
      VideoTraceEvent("sample_rt_after", presentCount_, info.data, HashGuestRange(info.data, target.guestByteSize),
                      target.contentHash);
  }
  StageTexture& stage = out.stages.stages[m];
  stage.kind = 1;
  // The width test guards the division below.
  if (!target.depth && target.guestWidth != 0) {
    // A high-resolution Target shrunk into a smaller one is filtered over
    // several texels, as the console's downsampling would have averaged them.
    const TargetLookup drawn = FindTarget(state->renderTarget, false);
    if (drawn.target && drawn.sameSize && drawn.target != &target) {
      // A target 640 wide in the guest and 1280 on the host gives 2.0. At native scale the factor
      // is 1.0, which fails the 1.01 test, so no spread is applied.
      const float f = static_cast<float>(target.hostWidth) / static_cast<float>(target.guestWidth);
      if (f > 1.01f &&
          (drawn.target->guestWidth < target.guestWidth || drawn.target->guestHeight < target.guestHeight)) {
        out.spreadFactor[m] = f;
        stage.flags |= kStageSpread;
      }
    }
  }
  // An image that is not the current colour attachment can be moved to the read-only layout and
  // sampled directly. Doing that to the attachment itself would take away the layout the pass
  // draws in, hence the copy below.
  if (&target != drawColour) {
    TransitionImage(target.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    if (target.depth) stage.depthKind = DepthCompareKind(info.format);
    out.views[m] = target.image.depthView ? target.image.depthView : target.image.view;
    return;
  }
  out.views[m] = CopyTargetForSampling(target);
}

VkImageView VulkanBackend::CopyTargetForSampling(Target& target) {
  const VkFormat format = VkFormat(target.image.format);
  const VkImageAspectFlags aspect =
      target.depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT} : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
  // The copy's image is created on first use and kept with the target, so later draws only refresh
  // its contents. If creation fails, the null view returned makes the stage read nothing.
  if (!target.sampleCopy.image)
    CreateImage(target.sampleCopy, target.hostWidth, target.hostHeight, format,
                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, aspect, 1,
                VK_IMAGE_TYPE_2D, 1);
  if (!target.sampleCopy.image) return VK_NULL_HANDLE;
  VkImageLayout previous = TransitionImage(target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // Vulkan does not allow a transition into the undefined layout, so an image that had none yet is
  // given its attachment layout for the restore at the end.
  if (previous == VK_IMAGE_LAYOUT_UNDEFINED)
    previous = target.depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  TransitionImage(target.sampleCopy, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  if (segmentOpen_) {
    VkImageCopy region{};
    region.srcSubresource = {aspect, 0, 0, 1};
    region.dstSubresource = {aspect, 0, 0, 1};
    region.extent = {std::min(target.image.width, target.sampleCopy.width),
                     std::min(target.image.height, target.sampleCopy.height), 1};
    Vk().CmdCopyImage(CurrentSegment().commandBuffer, target.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      target.sampleCopy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  }
  TransitionImage(target.sampleCopy, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // Puts the target back in the layout it came with, so drawing can go on into it.
  TransitionImage(target.image, previous);
  return target.sampleCopy.depthView ? target.sampleCopy.depthView : target.sampleCopy.view;
}

void VulkanBackend::PruneTextureCache() {
  // Runs only on every 60th present and only above 2048 entries, so a small cache keeps even its
  // old textures.
  if (presentCount_ % 60 != 0 || textureCache_.size() <= 2048) return;
  for (auto it = textureCache_.begin(); it != textureCache_.end();) {
    if (TextureEntryExpired(it->second.lastCheck, presentCount_)) {
      // Destruction is deferred because commands already recorded may still use the image. Erasing
      // returns the next iterator, which keeps the loop valid.
      DeferDestroyImage(it->second.image);
      it = textureCache_.erase(it);
    } else {
      ++it;
    }
  }
}

// Images and samplers go immediately, without deferral. Shutdown calls this after DeviceWaitIdle
// and before the device is destroyed, and that order must hold.
void VulkanBackend::DestroyTexturesAndSamplers() {
  for (auto& [key, entry] : textureCache_) DestroyImage(entry.image);
  textureCache_.clear();
  for (auto& [key, sampler] : samplers_)
    if (sampler && device_) Vk().DestroySampler(device_, sampler, nullptr);
  samplers_.clear();
  for (SamplerSlot& slot : samplerSlots_) slot = SamplerSlot{};
}

}  // namespace gpu
