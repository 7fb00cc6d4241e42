#include "gpu/vulkan/VulkanBackend.h"

#include <mutex>

#include "gpu/vulkan/VulkanDiagnostics.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {

bool VulkanBackend::BlitIntoTarget(Target& destination, Target& source, const float uvrect[4], bool blend) {
  // Keeps the segment's descriptor pool from running out in the middle.
  RolloverIfSetsExhausted();
  TransitionImage(source.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (!BeginTargetPass(&destination, nullptr)) return false;
  const bool drawn = Blit(VK_FORMAT_B8G8R8A8_UNORM, destination.hostWidth, destination.hostHeight, source.image,
                          uvrect, false, true, 1, blend, nullptr, false);
  EndTargetPass();
  passColour_ = passDepth_ = nullptr;
  if (drawn) destination.drawn = 1;
  return drawn;
}

void VulkanBackend::ResolveTarget(ImageRes& out, Target& source, ImageRes* cache) {
  out = ImageRes{};
  const float offset = source.horizontalOffset;
  if (offset == 0.0f && source.hostWidth == source.guestWidth && source.hostHeight == source.guestHeight) {
    out = source.image;
    return;
  }
  if (cache && cache->image && cache->width == source.guestWidth && cache->height == source.guestHeight) {
    out = *cache;
  } else {
    CreateImage(out, source.guestWidth, source.guestHeight, VK_FORMAT_B8G8R8A8_UNORM,
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_IMAGE_TYPE_2D, 1);
    if (!out.image) return;
    if (cache) {
      // The old cache image may still be read by work in flight.
      DeferDestroyImage(*cache);
      *cache = out;
    }
  }
  // A stand-in Target of the guest-size image; the blit writes its layout
  // back through it.
  Target temp;
  temp.image = out;
  temp.guestWidth = temp.hostWidth = out.width;
  temp.guestHeight = temp.hostHeight = out.height;
  const float widened = 2.0f * offset + static_cast<float>(source.guestWidth);
  const float uv[4] = {offset / widened, 0.0f, static_cast<float>(source.guestWidth) / widened, 1.0f};
  const bool resolved = BlitIntoTarget(temp, source, uv, false);
  out = temp.image;
  if (cache) *cache = out;
  if (resolved) return;
  // Its content is undefined: nobody may read it. A cache keeps the image
  // for the next try; a temporary one goes once the open work is done.
  if (!cache) DeferDestroyImage(out);
  out = ImageRes{};
}

bool VulkanBackend::ReadTargetToHost(Target& target, std::vector<uint8_t>& pixels) {
  pixels.clear();
  ImageRes resolved;
  ResolveTarget(resolved, target, nullptr);
  if (!resolved.image) return false;
  const bool own = resolved.image == target.image.image;
  const bool ok = ReadImageToHost(own ? target.image : resolved, pixels);
  if (!own) {
    // After a finished read the GPU is done with it; after a failed one the
    // dropped or unsubmitted segment may still name it.
    if (ok) DestroyImage(resolved);
    else DeferDestroyImage(resolved);
  }
  return ok;
}

void VulkanBackend::MarkPhase(uint64_t* lastMark, uint32_t phase) {
  if (!detailTiming_ || !lastMark || phase >= 8) return;
  const uint64_t now = ReadPhaseClock();
  // Time already given to another phase inside this interval (the texture
  // content hashing, phase 7) is not counted a second time here.
  const uint64_t spent = now - *lastMark;
  phaseTotals_.ns[phase] += spent > phaseClaimedNs_ ? spent - phaseClaimedNs_ : 0;
  phaseClaimedNs_ = 0;
  *lastMark = now;
}

void VulkanBackend::ClaimPhaseTime(uint32_t phase, uint64_t ns) {
  if (!detailTiming_ || phase >= 8) return;
  phaseTotals_.ns[phase] += ns;
  phaseClaimedNs_ += ns;
}

void VulkanBackend::ReportDrawPhases() {
  if (detailTiming_) {
    const uint64_t* t = phaseTotals_.ns;
    RenderTraceIfEnabled("draw_geometry_shader_texture", presentCount_, t[0], t[1], t[2]);
    RenderTraceIfEnabled("draw_pipeline_constants_descriptor", presentCount_, t[3], t[4], t[5]);
    RenderTraceIfEnabled("draw_record_and_signature", presentCount_, t[6], t[7], 0);
  }
  phaseTotals_ = DrawPhaseTotals{};
  phaseClaimedNs_ = 0;
}

void VulkanBackend::ResetReadBacksAfterFailedSubmit() {
  const uint64_t submitted = submissionCount_.load();
  std::lock_guard<std::mutex> lock(readBackMutex_);
  for (auto& [address, record] : readBackRecords_)
    for (int i = 0; i < 3; ++i)
      if (record.submission[i] > submitted) {
        record.submission[i] = 0;
        record.fence[i] = VK_NULL_HANDLE;
      }
}

}  // namespace gpu
