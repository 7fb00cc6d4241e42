/*
 * Keeps host images of guest textures and refills them when their contents change.
 * PrepareCachedTexture reads the palette if there is one, finds or creates the entry for the two
 * addresses, and compares a content hash to decide whether UploadTexture must run. UploadTexture
 * converts each face and level on the CPU and records buffer-to-image copies into the open command
 * segment. Failures are logged a few times and leave out.views null, which the calling stage loop
 * turns into an empty stage.
 */
#include "gpu/vulkan/VulkanTextures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/services/Log.h"
#include "app/services/RenderTrace.h"
#include "gpu/Hash.h"
#include "gpu/TextureDecode.h"
#include "gpu/vulkan/BlockDecode.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "kernel/GuestMemory.h"

namespace gpu {

namespace {

// Compares what decides the image's size, format and level layout. The data address is left out
// because the cache key already holds it; a difference here means a new image, not just a new
// upload.
bool SameShape(const TextureInfo& a, const TextureInfo& b) {
  return a.format == b.format && a.width == b.width && a.height == b.height && a.depth == b.depth &&
         a.levels == b.levels && a.pitch == b.pitch && a.cube == b.cube;
}

void LogBadRange(uint32_t stage, uint32_t address, uint64_t size) {
  // One counter serves all stages, so the log gets at most eight of these lines per run.
  static int logged = 0;
  if (logged >= 8) return;
  ++logged;
  app::LogPrint(3, "vulkan: stage %u texture data %08X (%llu bytes) lies outside guest memory, reads nothing", stage,
                address, static_cast<unsigned long long>(size));
}

void LogNoImage(uint32_t stage, const TextureInfo& info) {
  static int logged = 0;
  if (logged >= 8) return;
  ++logged;
  app::LogPrint(3, "vulkan: stage %u texture %08X format %02X %ux%ux%u has no host image, reads nothing", stage,
                info.data, info.format, info.width, info.height, info.depth);
}

// Counts the halvings of the largest side down to 1. For 132 x 64 the sides run 132, 66, 33, 16,
// 8, 4, 2, 1, which is 8 levels, the most Vulkan accepts for that size.
uint32_t FullChain(uint32_t w, uint32_t h, uint32_t d) {
  uint32_t levels = 1;
  for (uint32_t m = std::max({w, h, d}); m > 1; m >>= 1) ++levels;
  return levels;
}

// Tells UploadTexture whether the blocks can be copied as they are. Any other host format for a
// compressed texture means they must be decoded first.
bool IsBlockFormat(VkFormat f) {
  return f == VK_FORMAT_BC1_RGBA_UNORM_BLOCK || f == VK_FORMAT_BC2_UNORM_BLOCK || f == VK_FORMAT_BC3_UNORM_BLOCK;
}

// The smaller sides of a long chain stay at 1 instead of reaching 0: a side of 4 at level 3 gives
// 1.
uint32_t Level(uint32_t size, uint32_t level) { return std::max(1u, size >> level); }

// Transfer source too, so captures and checks can read a texture back.
constexpr VkImageUsageFlags kTextureUsage =
    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

}  // namespace

void VulkanBackend::PrepareCachedTexture(uint32_t m, const GpuState* state, StageBindings& out) {
  const TextureInfo info = out.headers[m];
  const TextureFormatRow& row = GetTextureFormatInfo(info.format);
  uint64_t size = 0;
  const uint8_t* data = GuestTextureData(info, size);
  if (!data) return LogBadRange(m, info.data, size);

  uint32_t palette[256] = {};
  uint32_t paletteAddress = 0;
  uint64_t paletteHash = 0;
  bool hasPalette = false;
  // Only format 0x0B takes a palette. With no palette set, the address and hash stay 0 and the
  // upload gets a null palette.
  if (info.format == 0x0B && state->palettes[m] != 0) {
    uint32_t words[2];
    if (!kernel::ReadGuest(state->palettes[m], words, sizeof words)) return LogBadRange(m, state->palettes[m], 8);
    paletteAddress = kernel::PhysicalToVirtual(words[1]);
    // The top two bits of the first word choose the size: 0 to 3 give 256, 128, 64 or 32 entries
    // of four bytes.
    const uint32_t count = 256u >> (words[0] >> 30);
    if (!kernel::ReadGuest(paletteAddress, palette, uint64_t{count} * 4))
      return LogBadRange(m, paletteAddress, uint64_t{count} * 4);
    // The whole array is hashed, not just the entries read. The rest is zero from the initialiser,
    // so the hash depends only on the palette's contents.
    paletteHash = HashBytes(palette, sizeof palette, kTextureHashSeed);
    hasPalette = true;
  }

  const uint64_t key = TextureCacheKey(paletteAddress, info.data);
  // Inserts an empty entry if the key is new; having no image, that entry takes the creation path
  // below. The same data used with two palette addresses gets two entries.
  auto it = textureCache_.try_emplace(key).first;
  TextureCacheEntry& entry = it->second;
  bool fresh = false;
  if (!entry.image.image || !SameShape(entry.header, info)) {
    // The old image may still be used by recorded commands, so it is handed over for later
    // destruction. The handle is cleared right after, so the entry no longer owns it.
    DeferDestroyImage(entry.image);
    entry.image = ImageRes{};
    const VkFormat format = TextureHostFormat(info.format);
    const bool cube = info.cube != 0;
    const bool volume = !cube && info.depth >= 2;
    uint32_t width = info.width, height = info.height, levels = info.levels;
    // Block formats work in 4 x 4 units, so an odd size is rounded up and limited to one level: a
    // width of 130 becomes (130 + 3) & ~3 = 132.
    if (row.compressed && (width % 4 != 0 || height % 4 != 0)) {
      levels = 1;
      width = (width + 3) & ~3u;
      height = (height + 3) & ~3u;
    }
    // A header may ask for more levels than its size has.
    levels = std::min(levels, FullChain(width, height, volume ? info.depth : 1));
    const bool depthImage = format == VK_FORMAT_D32_SFLOAT;
    // Sizes beyond the device limits, and cubes that are not square, are never passed to
    // CreateImage. They end in the same no-image path as a failed creation.
    bool fits = true;
    if (physical_) {
      VkPhysicalDeviceProperties props{};
      Vk().GetPhysicalDeviceProperties(physical_, &props);
      const VkPhysicalDeviceLimits& l = props.limits;
      if (cube) fits = width == height && width <= l.maxImageDimensionCube;
      else if (volume) fits = std::max({width, height, info.depth}) <= l.maxImageDimension3D;
      else fits = std::max(width, height) <= l.maxImageDimension2D;
    }
    if (fits)
      CreateImage(entry.image, width, height, format, kTextureUsage,
                  depthImage ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, cube ? 6 : volume ? info.depth : 1,
                  volume ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D, levels);
    if (!entry.image.image) {
      LogNoImage(m, info);
      // Without an image the entry is removed again, so the next use starts afresh. The entry
      // reference is dead from here on, hence the immediate return.
      textureCache_.erase(it);
      return;
    }
    entry.header = info;
    entry.format = format;
    entry.levels = levels;
    ++texturesCreated_;
    fresh = true;
  }

  // Hashing guest memory is costly, so it is done for a new image, at the first use in a present,
  // or when the palette differs from the last one seen. Other uses in the same present take the
  // image as it is.
  if (fresh || entry.lastCheck != presentCount_ + 1 || entry.paletteHash != paletteHash) {
    entry.lastCheck = presentCount_ + 1;
    entry.paletteHash = paletteHash;
    const bool timed = detailTiming_;
    const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // The generation is mixed in so that a change of it forces an upload even when the bytes hash
    // the same. A texture without a palette contributes 0 here.
    const uint64_t h =
        HashGuestRange(info.data, static_cast<uint32_t>(size)) ^ GetTextureGeneration(info.data) ^ paletteHash;
    if (timed)
      ClaimPhaseTime(7, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()));
    ++textureContentChecks_;
    if (fresh || h != entry.contentHash) {
      // Storing the inverted hash after a cut upload guarantees a mismatch at the next check, even
      // if the data has not changed.
      entry.contentHash = h;
      // A cut upload is tried again at the next check instead of standing
      // until the title writes the texture again.
      if (!UploadTexture(entry, data, size, hasPalette ? palette : nullptr)) entry.contentHash = ~h;
    }
  }
  // Nothing else moves a cached image, but a read-back for diagnostics may.
  TransitionImage(entry.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The compare kind is set only for a real depth image. With the float fallback it stays 0 and
  // the texture is read as plain values.
  if (entry.format == VK_FORMAT_D32_SFLOAT) out.stages.stages[m].depthKind = DepthCompareKind(info.format);
  out.views[m] = entry.image.depthView ? entry.image.depthView : entry.image.view;
}

// Returns false only when upload memory runs out, which stops the remaining levels and faces. A
// level that cannot be unswizzled is skipped and does not count as a failure.
bool VulkanBackend::UploadTexture(TextureCacheEntry& entry, const uint8_t* data, uint64_t size,
                                  const uint32_t* palette) {
  const TextureInfo& info = entry.header;
  const TextureFormatRow& row = GetTextureFormatInfo(info.format);
  const VkFormat format = VkFormat(entry.format);
  const bool cube = info.cube != 0;
  const bool volume = !cube && info.depth >= 2;
  const bool decodeBlocks = row.compressed && !IsBlockFormat(format);
  const bool depthImage = format == VK_FORMAT_D32_SFLOAT;
  const bool trace = app::RenderTraceEnabled();
  TransitionImage(entry.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  bool complete = true;
  std::vector<uint8_t> bytes, decoded;
  for (uint32_t face = 0; face < (cube ? 6u : 1u) && complete; ++face) {
    for (uint32_t level = 0; level < entry.levels; ++level) {
      const auto start = std::chrono::steady_clock::now();
      uint32_t pitch = 0;
      if (!UnswizzleTexture(info, level, face, data, size, palette, bytes, pitch)) continue;
      // Width and height come from the image, which may be rounded up to whole blocks, while depth
      // comes from the header. The copy extent must match the image's own level size.
      const uint32_t w = Level(entry.image.width, level), h = Level(entry.image.height, level);
      const uint32_t d = volume ? Level(info.depth, level) : 1;
      const std::vector<uint8_t>* source = &bytes;
      uint64_t need = 0;
      if (row.compressed && !decodeBlocks) {
        // Partial blocks count as whole ones: a level 2 texels wide still needs (2 + 3) / 4 = 1
        // block per row.
        need = uint64_t{(w + 3) / 4} * ((h + 3) / 4) * BlockBytes(row.kind) * d;
      } else if (decodeBlocks) {
        // No BC sampling here: the blocks become BGRA texels first.
        const uint64_t sliceBlocks = uint64_t{(w + 3) / 4} * ((h + 3) / 4) * BlockBytes(row.kind);
        // Four bytes per texel for every slice. The buffer starts at zero, so slices missing from
        // a short source stay zero when the loop below stops early.
        need = uint64_t{w} * h * 4 * d;
        decoded.assign(need, 0);
        for (uint32_t z = 0; z < d; ++z) {
          const uint64_t at = sliceBlocks * z;
          if (at >= bytes.size()) break;
          DecodeBlocksToBgra(row.kind, bytes.data() + at, bytes.size() - at, w, h,
                             decoded.data() + uint64_t{w} * h * 4 * z);
        }
        source = &decoded;
      } else {
        need = uint64_t{w} * h * 4 * d;
        if (depthImage) {
          // A depth image holds only [0, 1]; float depth beyond it (or NaN)
          // would be undefined once copied in.
          for (uint64_t i = 0; i + 4 <= bytes.size(); i += 4) {
            float f;
            std::memcpy(&f, bytes.data() + i, 4);
            // NaN is tested first because clamp would pass it through unchanged.
            f = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
            std::memcpy(bytes.data() + i, &f, 4);
          }
        }
      }
      if (trace)
        app::RenderTraceEvent("texture_decode", presentCount_,
                              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::steady_clock::now() - start)
                                                        .count()),
                              source->size(), info.format);
      if (source->empty() || need == 0) continue;
      // A buffer offset for an image copy must be a multiple of the texel block size; 16 covers
      // the largest used here, a BC2 or BC3 block.
      const Alloc a = UploadAlloc(need, 16);
      if (!a.data) {
        complete = false;
        break;
      }
      // The copy reads all of need, so the memory is zeroed first: a short source leaves zeros
      // instead of old bytes, and a longer one is cut.
      std::memset(a.data, 0, need);
      std::memcpy(a.data, source->data(), std::min<uint64_t>(need, source->size()));
      VkBufferImageCopy region{};
      region.bufferOffset = a.offset;
      // A cube face selects an array layer. A volume has only layer 0, and its slices are covered
      // by the extent's depth.
      region.imageSubresource = {
          VkImageAspectFlags(depthImage ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), level,
          cube ? face : 0, 1};
      region.imageExtent = {w, h, d};
      if (segmentOpen_)
        Vk().CmdCopyBufferToImage(CurrentSegment().commandBuffer, a.buffer, entry.image.image,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      ++textureUploads_;
      textureUploadBytes_ += need;
    }
  }
  // Reached after a cut upload too, so the image is in a layout that can be sampled whatever the
  // result.
  TransitionImage(entry.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  return complete;
}

}  // namespace gpu
