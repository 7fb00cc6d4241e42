/*
 * Moves 32-bit colour pixels into host render Targets, either from guest memory or from another
 * Target. CopyRects picks the route. When the source Target has GPU content, the copy is recorded
 * as an image copy or a filtered blit; otherwise CopyRectsCpu does the work in guest memory and
 * UploadTargetFromGuest brings the result to the destination. Uploads pass through a temporary
 * image drawn in a target pass, or through direct buffer copies when guest and host pixels match
 * one to one. The routes share the command segment, its limited supply of sets, and the Target's
 * drawn flag, generation and content hash.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/services/Log.h"
#include "gpu/TextureDecode.h"
#include "gpu/TextureFormats.h"
#include "gpu/VideoTrace.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "kernel/GuestMemory.h"

namespace gpu {

namespace {

struct GuestRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct GuestPoint {
  int32_t x = 0, y = 0;
};

// Host pixels per guest pixel. The offset is in guest pixels and counts on both sides: a 640-wide
// guest surface with offset 107 spans 854 guest pixels, so a 1708-wide host image gives 2.0. The
// same factor serves the vertical axis in the callers.
float TargetScale(const Target& t) {
  return static_cast<float>(t.hostWidth) / (2.0f * t.horizontalOffset + static_cast<float>(t.guestWidth));
}

// Rounds toward zero. Infinity and NaN become 0, because converting them to an integer is
// undefined behaviour.
int64_t Trunc(double v) { return std::isfinite(v) ? static_cast<int64_t>(v) : 0; }

// Orders the transfer writes recorded next into a colour image (already in
// transfer-destination layout) after those recorded before, so where they
// overlap the later ones win.
void OrderTransferWrites(VkCommandBuffer cb, VkImage image) {
  // Old and new layout are equal, so this is purely a memory dependency and the image contents
  // stay as they are.
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  Vk().CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                          nullptr, 1, &b);
}

}  // namespace

// Makes a sampled image from rows of 4-byte pixels, staged through upload memory. The caller owns
// the result and must destroy it, after the commands using it are done; an empty image means
// creation failed. Height must be at least 1, since the size below uses height - 1.
ImageRes VulkanBackend::UploadRowsToImage(const uint8_t* rows, uint64_t available, uint32_t pitch, uint32_t width,
                                          uint32_t height) {
  ImageRes image;
  CreateImage(image, width, height, VK_FORMAT_B8G8R8A8_UNORM,
              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1,
              VK_IMAGE_TYPE_2D, 1);
  if (!image.image) return image;
  TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // The last row needs its pixels but no padding up to the pitch. With pitch 256, width 60 and
  // height 4 that is 3 * 256 + 240 = 1008 bytes.
  const uint64_t bytes = uint64_t{pitch} * (height - 1) + uint64_t{width} * 4;
  const Alloc a = UploadAlloc(bytes, 16);
  if (a.data && segmentOpen_) {
    // Capped at what the source holds, so a short source is never read past its end.
    std::memcpy(a.data, rows, std::min(bytes, available));
    VkBufferImageCopy region{};
    region.bufferOffset = a.offset;
    // Vulkan counts the row length in texels, hence the division by the 4 bytes of a pixel.
    region.bufferRowLength = pitch / 4;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    Vk().CmdCopyBufferToImage(CurrentSegment().commandBuffer, a.buffer, image.image,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  }
  TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  return image;
}

// Uploads the rows to a temporary image and blits it onto the target in a pass of its own. A null
// rect is handed to Blit as it is, and blend lets transparent pixels leave the target's content
// visible. Returns false if the image or the pass could not be made; drawn is set only when the
// pass ran.
bool VulkanBackend::DrawRowsIntoTarget(Target* target, const uint8_t* rows, uint64_t available, uint32_t pitch,
                                       uint32_t width, uint32_t height, const float* rect, bool blend) {
  ImageRes temp = UploadRowsToImage(rows, available, pitch, width, height);
  if (!temp.image) return false;
  // Origin followed by size, not two corners; rect uses the same form.
  const float uv[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  // Has to come before the pass begins: the blit needs a set, and a rollover is done outside a
  // pass.
  RolloverIfSetsExhausted();
  const bool began = BeginTargetPass(target, nullptr);
  if (began) {
    Blit(VK_FORMAT_B8G8R8A8_UNORM, target->hostWidth, target->hostHeight, temp, uv, false, true, 1, blend, rect, false);
    EndTargetPass();
    target->drawn = 1;
  }
  passColour_ = passDepth_ = nullptr;
  // The recorded blit still refers to the image, so its destruction is deferred. This also runs
  // when the pass did not begin, so the image is not leaked.
  DeferDestroyImage(temp);
  return began;
}

// Turns the guest surface into linear rows, then draws them whole or just in the given regions. A
// null regions pointer means the whole surface. Generation and hash are updated at the very end,
// so a return on a failed step leaves their earlier values in place.
void VulkanBackend::UploadTargetFromGuest(Target* target, const SurfaceDesc* surface,
                                          const std::vector<SurfaceRegion>* regions) {
  VideoTraceEvent("target_upload_begin", presentCount_, target->guestAddress, target->writeGeneration,
                  HashGuestRange(target->guestAddress, target->guestByteSize));
  TextureInfo info;
  if (!DecodeTextureHeader(surface->header, info) || GetTextureFormatInfo(info.format).depth) return;
  uint64_t available = 0;
  const uint8_t* data = GuestTextureData(info, available);
  if (!data) return;
  const uint64_t pixelCount = uint64_t{info.width} * info.height;
  std::vector<uint8_t> rows;
  uint32_t pitch = 0;
  // The pixel-by-pixel comparison needs a shadow word for each guest pixel, equal sizes, and
  // linear data whose rows all lie inside the available bytes. If one condition fails, the whole
  // surface is decoded instead.
  const bool partial = !target->drawn && info.width == target->guestWidth && info.height == target->guestHeight &&
                       target->shadow.size() == pixelCount && info.linear && uint64_t{info.pitch} * info.height <= available;
  if (partial) {
    // Only the pixels the CPU changed since the read-back go up, opaque; the
    // rest stay transparent so the GPU's host-resolution content shows.
    rows.assign(pixelCount * 4, 0);
    pitch = info.width * 4;
    for (uint32_t y = 0; y < info.height; ++y) {
      const uint8_t* row = data + uint64_t{y} * info.pitch;
      for (uint32_t x = 0; x < info.width; ++x) {
        uint32_t word;
        std::memcpy(&word, row + x * 4, 4);
        uint32_t& shadow = target->shadow[uint64_t{y} * info.width + x];
        if (word == shadow) continue;
        // The shadow takes the raw guest word before alpha is forced, because the next comparison
        // is again with raw memory. A changed 0x00112233 is stored as such but uploaded as
        // 0xFF112233.
        shadow = word;
        word |= 0xFF000000u;
        std::memcpy(rows.data() + (uint64_t{y} * info.width + x) * 4, &word, 4);
      }
    }
  } else if (!UnswizzleTexture(info, 0, 0, data, available, nullptr, rows, pitch)) {
    return;
  }

  if (regions) {
    // Only the regions given (guest pixels) change on the Target.
    std::vector<SurfaceRegion> inside;
    inside.reserve(regions->size());
    for (const SurfaceRegion& g : *regions) {
      // Empty regions and those reaching outside the surface are dropped whole.
      // UploadRegionsToTarget relies on this: it subtracts 1 from widths and heights and does no
      // bounds checks of its own.
      if (g.width == 0 || g.height == 0 || g.x + g.width > info.width || g.y + g.height > info.height) continue;
      // Checks the end of the region's last row against the decoded bytes. For x 10, y 2, size 4
      // by 3 and pitch 2560, that is 4 * 2560 + 14 * 4 = 10296 bytes.
      if (uint64_t{g.y + g.height - 1} * pitch + uint64_t{g.x + g.width} * 4 > rows.size()) continue;
      inside.push_back(g);
    }
    if (!UploadRegionsToTarget(target, rows, pitch, inside, partial)) return;
  } else {
    // The whole surface, in the middle of a widened Target.
    const float offset = target->horizontalOffset;
    const float s = TargetScale(*target);
    const float rect[4] = {offset * s, 0.0f, float(info.width) * s, float(info.height) * s};
    if (!DrawRowsIntoTarget(target, rows.data(), rows.size(), pitch, info.width, info.height,
                            offset > 0.0f ? rect : nullptr, partial))
      return;
  }
  // Reached only after the pixels were recorded, or when no region was left to upload. Both values
  // describe guest memory as it stands after the upload.
  target->writeGeneration = GetTextureGeneration(target->guestAddress);
  target->contentHash = HashGuestRange(target->guestAddress, target->guestByteSize);
  GetPerfFigures().targetUploads.fetch_add(1, std::memory_order_relaxed);
  VideoTraceEvent("target_upload_end", presentCount_, target->guestAddress, target->writeGeneration,
                  target->contentHash);
}

namespace {

// Where one guest rectangle sits in the packed image: its pixels at
// (x + 1, y + 1), framed by a one-texel border that repeats its edge, so a
// filtered read at its edge sees what a clamped image of its own would give.
struct PackedRegion {
  SurfaceRegion guest;
  uint32_t x = 0, y = 0;
};

// Upper bounds of one packed image: its width, and its bytes (so one upload
// fits the ring with room to spare); more rectangles make more images.
constexpr uint32_t kPackedWidth = 2048;
constexpr uint64_t kPackedBytes = 16ull << 20;

}  // namespace

// Puts the listed guest rectangles of rows into the target. It copies straight from the buffer
// when no scaling or blending is needed, and otherwise packs the rectangles into shared images and
// draws them. The rectangles must be non-empty and lie inside rows. They are handled in list
// order, so batches and packed images keep that order too. An empty list counts as success.
bool VulkanBackend::UploadRegionsToTarget(Target* target, const std::vector<uint8_t>& rows, uint32_t pitch,
                                          const std::vector<SurfaceRegion>& regions, bool blend) {
  if (regions.empty()) return true;
  const float offset = target->horizontalOffset;
  const float s = TargetScale(*target);
  BeginSegment();
  if (!segmentOpen_) return false;

  // One guest pixel per host pixel at a whole offset: the pixels are copied
  // straight into the Target, one copy region per rectangle.
  if (!blend && s == 1.0f && target->hostHeight == target->guestHeight && offset == std::floor(offset)) {
    size_t next = 0;
    bool copied = false;
    while (next < regions.size()) {
      uint64_t bytes = 0;
      size_t end = next;
      // Gathers rectangles until the byte limit. Two of 2048 by 1024 take 8 MiB each and fill a
      // batch exactly; a third starts the next one. The end == next test admits a single rectangle
      // over the limit, without which the loop would not advance.
      while (end < regions.size() && (end == next || bytes + uint64_t{regions[end].width} * regions[end].height * 4 <= kPackedBytes))
        bytes += uint64_t{regions[end].width} * regions[end].height * 4, ++end;
      const Alloc a = UploadAlloc(bytes, 16);
      if (a.data && segmentOpen_) {
        std::vector<VkBufferImageCopy> copies;
        copies.reserve(end - next);
        uint64_t at = 0;
        for (size_t i = next; i < end; ++i) {
          const SurfaceRegion& g = regions[i];
          // Rows are stored without gaps, which matches the zero bufferRowLength left in the copy
          // region: Vulkan then takes the row length from the image extent.
          for (uint32_t y = 0; y < g.height; ++y)
            std::memcpy(a.data + at + uint64_t{y} * g.width * 4, rows.data() + uint64_t{g.y + y} * pitch + uint64_t{g.x} * 4,
                        uint64_t{g.width} * 4);
          VkBufferImageCopy c{};
          c.bufferOffset = a.offset + at;
          c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
          // Shifts the rectangle past the left margin of a widened target. The cast loses nothing,
          // as the offset is whole here and the scale is 1.
          c.imageOffset = {int32_t(g.x) + int32_t(offset), int32_t(g.y), 0};
          c.imageExtent = {g.width, g.height, 1};
          copies.push_back(c);
          at += uint64_t{g.width} * g.height * 4;
        }
        TransitionImage(target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // The transition records nothing once the image is in transfer
        // layout: a later batch is ordered after the earlier ones here.
        if (copied) OrderTransferWrites(CurrentSegment().commandBuffer, target->image.image);
        Vk().CmdCopyBufferToImage(CurrentSegment().commandBuffer, a.buffer, target->image.image,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(copies.size()), copies.data());
        copied = true;
      }
      next = end;
    }
    // Leaves the target ready for drawing again after the transfers.
    TransitionImage(target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    target->drawn = 1;
    passColour_ = passDepth_ = nullptr;
    return true;
  }

  // Scaled: the rectangles packed into one image, each drawn into its place
  // in one render pass (begun again only when the segment's sets run out).
  const uint32_t limit = maxTargetSize_ ? std::min(maxTargetSize_, kPackedWidth) : kPackedWidth;
  size_t next = 0;
  while (next < regions.size()) {
    std::vector<PackedRegion> packed;
    // Rectangles are placed left to right on shelves. x and y are the next free corner, rowHeight
    // is the tallest entry on the current shelf, and width is the widest shelf so far.
    uint32_t width = 0, x = 0, y = 0, rowHeight = 0;
    // Keeps a full-width image within the byte limit. At a limit of 2048 a row takes 8192 bytes,
    // so 16 MiB allows 2048 rows.
    const uint32_t maxHeight = uint32_t(std::min<uint64_t>(limit, kPackedBytes / (uint64_t{limit} * 4)));
    for (; next < regions.size(); ++next) {
      const SurfaceRegion& g = regions[next];
      // The two extra pixels are the border, one on each side.
      const uint32_t w = g.width + 2, h = g.height + 2;
      // Rectangles already packed are drawn before the large one, which keeps list order where
      // they overlap. The break does not advance next, so the large one is met again with packed
      // empty and is then drawn at once.
      if (w > limit || h > maxHeight) {
        // Too large to pack: a whole image of its own.
        if (!packed.empty()) break;
        const uint64_t at = uint64_t{g.y} * pitch + uint64_t{g.x} * 4;
        const float rect[4] = {(offset + float(g.x)) * s, float(g.y) * s, float(g.width) * s, float(g.height) * s};
        if (!DrawRowsIntoTarget(target, rows.data() + at, rows.size() - at, pitch, g.width, g.height, rect, blend))
          return false;
        continue;
      }
      // Starts a new shelf. At a limit of 2048, two rectangles 1022 wide take 1024 each and fill a
      // shelf exactly; the third goes below them.
      if (x + w > limit) {
        y += rowHeight;
        x = rowHeight = 0;
      }
      // The rectangle waits for the next image. This cannot happen with packed empty, since y is
      // then 0 and h was checked above, so each image takes at least one rectangle.
      if (y + h > maxHeight) break;
      packed.push_back({g, x, y});
      x += w;
      width = std::max(width, x);
      rowHeight = std::max(rowHeight, h);
    }
    // Empty only when the remaining rectangles were all drawn directly; next is then at the end
    // and the loop stops.
    if (packed.empty()) continue;
    const uint32_t height = y + rowHeight;

    ImageRes image;
    CreateImage(image, width, height, VK_FORMAT_B8G8R8A8_UNORM,
                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1,
                VK_IMAGE_TYPE_2D, 1);
    if (!image.image) return false;
    TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const Alloc a = UploadAlloc(uint64_t{width} * height * 4, 16);
    if (a.data && segmentOpen_) {
      for (const PackedRegion& p : packed) {
        const SurfaceRegion& g = p.guest;
        for (uint32_t row = 0; row < g.height + 2; ++row) {
          // Clamping repeats the first and last row for the border. With height 3, output rows 0
          // to 4 read rectangle rows 0, 0, 1, 2, 2.
          const uint32_t from = g.y + std::clamp(row, 1u, g.height) - 1;
          const uint8_t* source = rows.data() + uint64_t{from} * pitch + uint64_t{g.x} * 4;
          uint8_t* out = a.data + (uint64_t{p.y + row} * width + p.x) * 4;
          // The same for the sides: a source row A B C is written as A A B C C.
          std::memcpy(out, source, 4);
          std::memcpy(out + 4, source, uint64_t{g.width} * 4);
          std::memcpy(out + uint64_t{g.width + 1} * 4, source + uint64_t{g.width - 1} * 4, 4);
        }
      }
      VkBufferImageCopy c{};
      c.bufferOffset = a.offset;
      c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      c.imageExtent = {width, height, 1};
      Vk().CmdCopyBufferToImage(CurrentSegment().commandBuffer, a.buffer, image.image,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    }
    TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

    RolloverIfSetsExhausted();
    bool began = BeginTargetPass(target, nullptr);
    for (const PackedRegion& p : packed) {
      if (!began) break;
      // A blit takes a set, so a long list can use up the segment in mid-pass. The pass must end
      // before the rollover and begin again for the remaining rectangles.
      if (CurrentSegment().setsAllocated >= kSegmentSets) {
        EndTargetPass();
        RolloverIfSetsExhausted();
        began = BeginTargetPass(target, nullptr);
        if (!began) break;
      }
      const SurfaceRegion& g = p.guest;
      // Skips the border, so the sampled area is the rectangle itself. An entry 62 wide at x 0 of
      // a 64-wide image starts at 1/64 and spans 62/64; filtering at its edge reads the repeated
      // pixels and not a neighbour.
      const float uv[4] = {float(p.x + 1) / float(width), float(p.y + 1) / float(height), float(g.width) / float(width),
                           float(g.height) / float(height)};
      const float rect[4] = {(offset + float(g.x)) * s, float(g.y) * s, float(g.width) * s, float(g.height) * s};
      Blit(VK_FORMAT_B8G8R8A8_UNORM, target->hostWidth, target->hostHeight, image, uv, false, true, 1, blend, rect,
           false);
    }
    if (began) {
      EndTargetPass();
      target->drawn = 1;
    }
    passColour_ = passDepth_ = nullptr;
    // Done before the failure return, so the image is released on both outcomes.
    DeferDestroyImage(image);
    if (!began) return false;
  }
  return true;
}

// Copies rectangles between two surfaces. Rectangles and destination points are read from guest
// memory; without rectangles one copy from the origin is made, and without points each rectangle
// keeps its own position. A source Target that is drawn is copied on the GPU, anything else
// through CopyRectsCpu.
void VulkanBackend::CopyRects(const SurfaceDesc* source, const SurfaceDesc* destination, uint32_t count,
                              uint32_t rectsAddress, uint32_t pointsAddress) {
  if (!source || !destination || !device_) return;
  PerfScope timer(GetPerfFigures().copyMs);
  GetPerfFigures().copies.fetch_add(1, std::memory_order_relaxed);
  const TargetLookup from = FindTarget(*source, false);
  Target* src = from.sameSize ? from.target : nullptr;
  if (src) targetLastUse_[from.guestAddress] = frameSequence_;

  if (!src || !src->drawn) {
    const TargetLookup to = FindTarget(*destination, false);
    Target* dst = to.sameSize ? to.target : nullptr;
    // What the title wrote by hand goes up first, as for a clear. After that
    // only the copied rectangles of a drawn destination's guest memory are
    // new; the rest of the Target keeps what was drawn.
    if (dst && IsTargetStale(dst)) UploadTargetFromGuest(dst, destination);
    std::vector<SurfaceRegion> written;
    // written receives the rectangles copied in guest memory. An undrawn destination is uploaded
    // whole, a drawn one just in those rectangles, so its other GPU content survives.
    if (CopyRectsCpu(*source, *destination, count, rectsAddress, pointsAddress, &written)) {
      if (dst) {
        targetLastUse_[to.guestAddress] = frameSequence_;
        if (!dst->drawn) UploadTargetFromGuest(dst, destination);
        else if (!written.empty()) UploadTargetFromGuest(dst, destination, &written);
      }
    } else {
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) < 8)
        app::LogPrint(1, "vulkan: CopyRects %08X to %08X skipped", source->Data, destination->Data);
    }
    return;
  }

  // A destination at the source's key is the source itself (or, of another
  // size, would replace it while it is being read): nothing to copy.
  if (FindTarget(*destination, false).key == from.key) return;
  Target* dst = GetTarget(destination, false);
  if (!dst || dst == src) return;
  // What the title wrote by hand around the copied rectangles is kept.
  if (IsTargetStale(dst)) UploadTargetFromGuest(dst, destination);
  if (FrameCaptureOpen()) CaptureLine(" copy %08X to %08X\n", source->Data, destination->Data);

  // A zero count or a null rectangle address both mean one copy, with the default rectangle chosen
  // below.
  const uint32_t n = (count && rectsAddress) ? count : 1;
  const bool haveRects = count && rectsAddress;
  const bool havePoints = haveRects && pointsAddress;
  const float ss = TargetScale(*src), ds = TargetScale(*dst);
  const double so = src->horizontalOffset, dof = dst->horizontalOffset;
  // Guest layout is four 32-bit integers per rectangle, 16 bytes, and two per point, 8 bytes. A
  // failed read makes the loops skip that entry and go on.
  auto rectAt = [&](uint32_t i, GuestRect& r) {
    return kernel::ReadGuest(rectsAddress + i * 16, &r, sizeof r);
  };
  auto pointAt = [&](uint32_t i, GuestPoint& p) {
    return kernel::ReadGuest(pointsAddress + i * 8, &p, sizeof p);
  };

  // Equal host sizes allow an unfiltered image copy, with all regions gathered into one command.
  if (src->hostWidth == dst->hostWidth && src->hostHeight == dst->hostHeight) {
    std::vector<VkImageCopy> regions;
    for (uint32_t i = 0; i < n; ++i) {
      int64_t sx = 0, sy = 0, dx = 0, dy = 0, w = 0, h = 0;
      if (!haveRects) {
        w = std::min(src->hostWidth, dst->hostWidth);
        h = std::min(src->hostHeight, dst->hostHeight);
      } else {
        GuestRect r;
        if (!rectAt(i, r)) continue;
        sx = Trunc((so + r.left) * ss);
        sy = Trunc(double(r.top) * ss);
        GuestPoint p{r.left, r.top};
        if (havePoints && !pointAt(i, p)) continue;
        dx = Trunc((dof + p.x) * ds);
        dy = Trunc(double(p.y) * ds);
        // The difference is taken in 64 bits, as extreme guest coordinates would overflow 32. An
        // empty or reversed rectangle gets size 0 and is dropped further down.
        w = int64_t{r.right} - r.left < 1 ? 0 : Trunc(double(int64_t{r.right} - r.left) * ss);
        h = int64_t{r.bottom} - r.top < 1 ? 0 : Trunc(double(int64_t{r.bottom} - r.top) * ss);
      }
      // Cut the region to both images: a rectangle reaching past either edge
      // copies only what lies inside both.
      if (sx < 0) { w += sx; dx -= sx; sx = 0; }
      if (sy < 0) { h += sy; dy -= sy; sy = 0; }
      if (dx < 0 || dy < 0) continue;
      w = std::min({w, int64_t{src->hostWidth} - sx, int64_t{dst->hostWidth} - dx});
      h = std::min({h, int64_t{src->hostHeight} - sy, int64_t{dst->hostHeight} - dy});
      if (w <= 0 || h <= 0) continue;
      VkImageCopy c{};
      c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      c.dstSubresource = c.srcSubresource;
      c.srcOffset = {int32_t(sx), int32_t(sy), 0};
      c.dstOffset = {int32_t(dx), int32_t(dy), 0};
      c.extent = {uint32_t(w), uint32_t(h), 1};
      regions.push_back(c);
    }
    TransitionImage(src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    TransitionImage(dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Vulkan does not accept a copy with zero regions, so nothing is recorded when the clipping
    // left none.
    if (!regions.empty() && segmentOpen_)
      Vk().CmdCopyImage(CurrentSegment().commandBuffer, src->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        dst->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()),
                        regions.data());
    TransitionImage(dst->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  } else {
    // A shrinking copy averages the source pixels each destination pixel covers.
    const uint32_t samples = static_cast<uint32_t>(std::ceil(std::max(1.0f, ss / ds) - 0.001f));
    // Source width in guest pixels with both margins, since texture coordinates span the whole
    // widened image. With offset 107 and width 640 it is 854, and guest x 0 maps to 107/854.
    const double sw = 2.0 * so + src->guestWidth;
    for (uint32_t i = 0; i < n; ++i) {
      GuestRect r{0, 0, int32_t(std::min(src->guestWidth, dst->guestWidth)),
                  int32_t(std::min(src->guestHeight, dst->guestHeight))};
      if (haveRects && !rectAt(i, r)) continue;
      GuestPoint p{haveRects ? r.left : 0, haveRects ? r.top : 0};
      if (havePoints && !pointAt(i, p)) continue;
      if (r.right <= r.left || r.bottom <= r.top) continue;
      const float uv[4] = {float((so + r.left) / sw), float(double(r.top) / src->guestHeight),
                           float(double(int64_t{r.right} - r.left) / sw),
                           float(double(int64_t{r.bottom} - r.top) / src->guestHeight)};
      const float rect[4] = {float((p.x + dof) * ds), float(double(p.y) * ds),
                             float(double(int64_t{r.right} - r.left) * ds),
                             float(double(int64_t{r.bottom} - r.top) * ds)};
      // Both steps belong before the pass: a rollover may be needed for the blit's set, and the
      // source must be readable by shaders when it is sampled.
      RolloverIfSetsExhausted();
      TransitionImage(src->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      if (!BeginTargetPass(dst, nullptr)) return;
      Blit(VK_FORMAT_B8G8R8A8_UNORM, dst->hostWidth, dst->hostHeight, src->image, uv, false, true, samples, false,
           rect, false);
      EndTargetPass();
    }
  }
  // From now on the destination counts as GPU content, so a later CopyRects reading from it takes
  // the GPU route.
  dst->drawn = 1;
  VideoTraceEvent("gpu_write", presentCount_, dst->guestAddress, 0, 0);
  passColour_ = passDepth_ = nullptr;
}

}  // namespace gpu
