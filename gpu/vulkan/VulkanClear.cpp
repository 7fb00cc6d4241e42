/*
 * Clears guest colour and depth surfaces and binds them for drawing. Clear resolves the flagged
 * surfaces to Targets, maps each guest rectangle to host pixels through TargetClearRect and
 * records the clear in a pass of its own for each Target. BindTargets picks a colour and depth
 * pair, moves the images into attachment layouts and leaves the pair in passColour_ and
 * passDepth_. Both can upload guest memory into a stale colour Target first, and both set drawn on
 * the Targets they write.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/VideoTrace.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {

namespace {

// Clear copies the caller's rectangles into this type byte for byte, so the field order and the
// size of 16 bytes are part of the interface.
struct GuestRect {
  int32_t left, top, right, bottom;
};

// Converts to a whole pixel from 0 to limit. The range tests come before the casts because casting
// a double that does not fit an int32_t is undefined.
int32_t ClampTo(double v, uint32_t limit) {
  if (!(v > 0.0)) return 0;  // also NaN
  if (v >= static_cast<double>(limit)) return static_cast<int32_t>(limit);
  return static_cast<int32_t>(v);
}

}  // namespace

VkRect2D TargetClearRect(const Target& t, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  const double offset = t.horizontalOffset;
  // The guest width plus a margin on both sides spans the host width. With guestWidth 640, offset
  // 80 and hostWidth 1600 the scale is 2, and a left of 100 lands at (100 + 80) * 2 = 360. The
  // same scale serves the vertical axis, which has no margin.
  const double s = static_cast<double>(t.hostWidth) / (2.0 * offset + t.guestWidth);
  const bool widened = offset > 0.0;
  // A clear that reaches the guest surface's left or right edge takes the
  // widened margins with it.
  const int32_t x1 = (widened && left < 1) ? 0 : ClampTo(std::trunc((left + offset) * s), t.hostWidth);
  const int32_t x2 = (widened && right >= static_cast<int64_t>(t.guestWidth))
                         ? static_cast<int32_t>(t.hostWidth)
                         : ClampTo(std::trunc((right + offset) * s), t.hostWidth);
  const int32_t y1 = ClampTo(std::trunc(top * s), t.hostHeight);
  const int32_t y2 = ClampTo(std::trunc(bottom * s), t.hostHeight);
  VkRect2D r{};
  r.offset = {x1, y1};
  // An empty or reversed rectangle gets a zero extent instead of a wrapped unsigned difference;
  // Clear drops such rectangles.
  r.extent = {x2 > x1 ? uint32_t(x2 - x1) : 0u, y2 > y1 ? uint32_t(y2 - y1) : 0u};
  return r;
}

void VulkanBackend::Clear(const GpuState* state, uint32_t rectCount, const void* rects, uint32_t flags,
                          uint32_t colour, float z, uint32_t stencil) {
  if (!state || !device_) return;
  PerfScope timer(GetPerfFigures().clearMs);
  GetPerfFigures().clears.fetch_add(1, std::memory_order_relaxed);
  if (FrameCaptureOpen()) {
    CaptureOnTargetSwitch(state->renderTarget.header != 0, state->renderTarget.Data);
    CaptureLine(" clear rt %08X ds %08X flags %X color %08X z %.3f\n", state->renderTarget.Data,
                state->depthSurface.Data, flags, colour, static_cast<double>(z));
  }
  // The bits in 0xF0 select the colour surface, 1 depth and 2 stencil. A surface that is not
  // selected, or for which GetTarget returns null, is passed over in the loop below.
  Target* colourTarget = (flags & 0xF0) ? GetTarget(&state->renderTarget, false) : nullptr;
  Target* depthTarget = (flags & 3) ? GetTarget(&state->depthSurface, true) : nullptr;

  VkClearValue colourValue{};
  // colour is packed as ARGB, while Vulkan takes red first: 0x80FF0000 gives red 1.0 and alpha
  // 128/255.
  colourValue.color.float32[0] = static_cast<float>((colour >> 16) & 0xFF) / 255.0f;
  colourValue.color.float32[1] = static_cast<float>((colour >> 8) & 0xFF) / 255.0f;
  colourValue.color.float32[2] = static_cast<float>(colour & 0xFF) / 255.0f;
  colourValue.color.float32[3] = static_cast<float>(colour >> 24) / 255.0f;
  VkClearValue depthValue{};
  depthValue.depthStencil.depth = std::clamp(z, 0.0f, 1.0f);
  // std::clamp returns a NaN unchanged because both its comparisons fail; the negated test catches
  // it.
  if (!(depthValue.depthStencil.depth >= 0.0f)) depthValue.depthStencil.depth = 0.0f;  // NaN
  depthValue.depthStencil.stencil = stencil & 0xFF;
  VkImageAspectFlags depthAspect = (flags & 3) == 3   ? (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                                   : (flags & 2) != 0 ? VK_IMAGE_ASPECT_STENCIL_BIT
                                                      : VK_IMAGE_ASPECT_DEPTH_BIT;
  // A depth format without stencil (the 16-bit fallback) cannot clear a
  // stencil aspect; that part of the clear has nothing to act on.
  depthAspect &= AspectForFormat(VkFormat(depthFormat_));

  std::vector<GuestRect> guestRects;
  // rects must hold rectCount entries. Without any, the clear covers the viewport, converted from
  // position and size to edges.
  if (rects && rectCount > 0) {
    guestRects.resize(rectCount);
    std::memcpy(guestRects.data(), rects, sizeof(GuestRect) * rectCount);
  } else {
    const auto& v = state->viewport;
    guestRects.push_back({static_cast<int32_t>(v.x), static_cast<int32_t>(v.y),
                          static_cast<int32_t>(v.x + v.width), static_cast<int32_t>(v.y + v.height)});
  }

  for (Target* target : {colourTarget, depthTarget}) {
    if (!target) continue;
    const bool isDepth = target == depthTarget;
    if (isDepth && depthAspect == 0) continue;
    std::vector<VkClearRect> clearRects;
    // Set only when a single rectangle covers the Target. Several that cover it together leave it
    // false, so a stale Target is then uploaded first.
    bool whole = false;
    for (const GuestRect& g : guestRects) {
      const VkRect2D r = TargetClearRect(*target, g.left, g.top, g.right, g.bottom);
      // Vulkan does not allow a clear rectangle of zero width or height. The trailing 0 and 1
      // select the first layer alone.
      if (r.extent.width > 0 && r.extent.height > 0) clearRects.push_back({r, 0, 1});
      whole = whole || (r.offset.x == 0 && r.offset.y == 0 && r.extent.width == target->hostWidth &&
                        r.extent.height == target->hostHeight);
    }
    // A partial clear keeps what the title wrote by hand since the last sync;
    // a clear of the whole Target replaces all of it, so nothing goes up.
    if (!isDepth && whole) SyncTargetWithGuest(*target);
    else if (!isDepth && IsTargetStale(target)) UploadTargetFromGuest(target, &state->renderTarget);
    // vkCmdClearAttachments is valid only inside a render pass. If none can be opened, this Target
    // is skipped with drawn unchanged and the loop goes on to the next.
    if (!BeginTargetPass(isDepth ? nullptr : target, isDepth ? target : nullptr)) continue;
    if (!clearRects.empty()) {
      VkClearAttachment a{};
      a.aspectMask = isDepth ? depthAspect : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT};
      a.colorAttachment = 0;
      a.clearValue = isDepth ? depthValue : colourValue;
      Vk().CmdClearAttachments(CurrentSegment().commandBuffer, 1, &a, static_cast<uint32_t>(clearRects.size()),
                               clearRects.data());
    }
    EndTargetPass();
    target->drawn = 1;
    VideoTraceEvent("gpu_write", presentCount_, target->guestAddress, 0, 0);
  }
}

bool VulkanBackend::BindTargets(const GpuState* state) {
  Target* colour = GetTarget(&state->renderTarget, false);
  Target* depth = nullptr;
  // Render states 143 and 144 enable the depth and stencil tests.
  if (state->renderStates[143] != 0 || state->renderStates[144] != 0) depth = GetTarget(&state->depthSurface, true);
  // Attachments of different sizes are not paired: the colour Target wins and the draw goes on
  // without depth.
  if (colour && depth && (colour->hostWidth != depth->hostWidth || colour->hostHeight != depth->hostHeight))
    depth = nullptr;
  if (!colour && !depth) return false;
  if (colour) {
    if (IsTargetStale(colour)) UploadTargetFromGuest(colour, &state->renderTarget);
    // Placed after the upload so that the image ends in the attachment layout whatever layout the
    // upload left it in.
    TransitionImage(colour->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    colour->drawn = 1;
    VideoTraceEvent("gpu_write", presentCount_, colour->guestAddress, 0, 0);
  }
  if (depth) {
    TransitionImage(depth->image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    depth->drawn = 1;
  }
  // Stored only on success: when the method returns false, the pair from an earlier call is still
  // in these fields.
  passColour_ = colour;
  passDepth_ = depth;
  return true;
}

}  // namespace gpu
