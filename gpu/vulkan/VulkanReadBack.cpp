#include "gpu/vulkan/VulkanBackend.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "app/services/Log.h"
#include "gpu/VideoTrace.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "kernel/GuestMemory.h"

namespace gpu {

namespace {

uint64_t ReadBackPitch(uint32_t width) { return (uint64_t{width} * 4 + 63) & ~uint64_t{63}; }

// Read-backs below 1 MiB of physical memory would land on the kernel's own
// data, never on a title surface.
bool IsLowPhysical(uint32_t address) { return address >= 0x80000000u && address <= 0x800FFFFFu; }

// Whether `size` bytes (0: not known) hold the `needed` bytes of a width x
// height picture; a refusal is logged once per address.
bool CheckReadBackBytes(uint32_t address, uint32_t width, uint32_t height, uint64_t needed, uint32_t size) {
  if (size == 0 || size >= needed) return true;
  static std::mutex mutex;
  static std::unordered_set<uint32_t> refused;
  static int logged = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (refused.insert(address).second && logged < 32) {
    ++logged;
    app::LogPrint(1, "vulkan: read-back of %08X refused, its %ux%u target needs %llu bytes, the surface has %u",
                  address, width, height, static_cast<unsigned long long>(needed), size);
  }
  return false;
}

// Says once per address why a Target's picture stays out of its memory.
void LogPictureKeptOnGpu(uint32_t address, const char* why, uint32_t format) {
  static std::mutex mutex;
  static std::unordered_set<uint32_t> told;
  static int logged = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (told.insert(address).second && logged < 32) {
    ++logged;
    app::LogPrint(1, "vulkan: the picture of %08X is not written to guest memory: %s (format %02X)", address, why,
                  format);
  }
}

// The write of `bytes` from `address` ends inside the 32-bit guest space: a
// later byte would wrap onto whatever lies at the bottom of it.
bool EndsInGuestSpace(uint32_t address, uint64_t bytes) { return uint64_t{address} + bytes <= kernel::kGuestSpaceSize; }

// The record's copies were taken from the surface the Target stands for:
// the same size and the same layout in memory.
bool CopiesAreOf(const ReadBackRecord& r, const Target& target) {
  return target.layoutKnown && r.width == target.guestWidth && r.height == target.guestHeight &&
         SameSurfaceLayout(r.surface, target.layout);
}

// The header a lock came through (0: not known) decodes and names the
// surface whose data starts at `address`; `out` then holds it.
bool LockedSurfaceAt(uint32_t header, uint32_t address, TextureInfo& out) {
  return header != 0 && DecodeTextureHeader(header, out) && out.data == address;
}

// How the Target's picture goes into its surface: rows for a linear surface,
// texel order for a swizzled one; both only for 32-bit colour texels, and
// only when the surface's own bytes hold it, below the top of guest memory.
// False (logged once) otherwise.
bool PictureLayoutFor(const Target& target, GuestPictureLayout& out) {
  const TextureInfo& info = target.layout;
  if (!target.layoutKnown) {
    LogPictureKeptOnGpu(target.guestAddress, "its header does not describe a surface", 0);
    return false;
  }
  const TextureFormatRow& row = GetTextureFormatInfo(info.format);
  if (row.bits != 32 || row.compressed || row.depth || info.width != target.guestWidth ||
      info.height != target.guestHeight) {
    LogPictureKeptOnGpu(target.guestAddress, "its surface does not hold 32-bit colour texels", info.format);
    return false;
  }
  GuestPictureLayout layout;
  if (info.linear) {
    layout.bytes = uint64_t{info.height} * ReadBackPitch(info.width);
  } else {
    layout.swizzled = 1;
    layout.depth = std::max<uint32_t>(info.depth, 1);
    const SwizzleMasks masks = MakeSwizzleMasks(info.width, info.height, layout.depth);
    layout.bytes = (SwizzledIndex(masks, info.width - 1, info.height - 1, 0) + 1) * 4;
  }
  if (!EndsInGuestSpace(target.guestAddress, layout.bytes)) {
    LogPictureKeptOnGpu(target.guestAddress, "its bytes would run past the end of guest memory", info.format);
    return false;
  }
  const uint64_t own = GetLevelSize(info, 0);
  if (!CheckReadBackBytes(target.guestAddress, info.width, info.height, layout.bytes,
                          static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(own, 1), 0xFFFFFFFFu))))
    return false;
  out = layout;
  return true;
}

// Writes width x height packed BGRA pixels into the surface at `address`
// as `layout` places them; nothing when they would not end below 2^32.
void WritePicture(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                  const GuestPictureLayout& layout) {
  if (!EndsInGuestSpace(address, layout.bytes)) return;
  const uint32_t rowBytes = width * 4;
  if (!layout.swizzled) {
    const uint64_t pitch = ReadBackPitch(width);
    for (uint32_t y = 0; y < height; ++y)
      kernel::WriteGuest(static_cast<uint32_t>(address + y * pitch), pixels + uint64_t{y} * rowBytes, rowBytes);
    return;
  }
  const SwizzleMasks masks = MakeSwizzleMasks(width, height, layout.depth);
  uint8_t* span = kernel::GuestSpan(address, layout.bytes);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t at = SwizzledIndex(masks, x, y, 0) * 4;
      const uint8_t* texel = pixels + uint64_t{y} * rowBytes + x * 4;
      if (span) std::memcpy(span + at, texel, 4);
      else kernel::WriteGuest(static_cast<uint32_t>(address + at), texel, 4);
    }
}

}  // namespace

bool CheckReadBackSize(uint32_t address, uint32_t width, uint32_t height, uint32_t size) {
  return CheckReadBackBytes(address, width, height, uint64_t{height} * ReadBackPitch(width), size);
}

bool VulkanBackend::RecentlyUsed(uint32_t address) const {
  const auto it = targetLastUse_.find(address);
  if (it == targetLastUse_.end()) return frameSequence_ <= 8;
  return frameSequence_ - it->second <= 8;
}

void VulkanBackend::ReadBack(uint32_t address, uint32_t size, uint32_t header) {
  ++readBacks_;
  if (IsLowPhysical(address)) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) < 8) app::LogPrint(1, "vulkan: read-back to low physical %08X refused", address);
    return;
  }
  const auto it = targets_.find(uint64_t{address} * 2);
  if (it == targets_.end() || !it->second.drawn) return;
  Target& target = it->second;
  if (!RecentlyUsed(address) || !StandsForLockedSurface(target, header)) return;
  WriteBackTarget(target, size);
}

bool VulkanBackend::StandsForLockedSurface(Target& target, uint32_t header) {
  TextureInfo locked;
  if (!LockedSurfaceAt(header, target.guestAddress, locked)) return true;
  if (target.layoutKnown && SameSurfaceLayout(target.layout, locked)) {
    target.layout = locked;
    return true;
  }
  // A depth buffer sharing the address is a surface beside the colour one,
  // with a Target of its own: it gets nothing of the colour picture, and the
  // colour Target stays.
  if (GetTextureFormatInfo(locked.format).depth) return false;
  // The title made another surface here since the GPU last used this one:
  // its memory is the title's, and so is what a Target made for it starts from.
  const uint32_t address = target.guestAddress;
  DropTarget(uint64_t{address} * 2);
  DropCopies(address);
  return false;
}

bool VulkanBackend::WriteBackTarget(Target& target, uint32_t size) {
  if (target.depth || IsLowPhysical(target.guestAddress)) return false;
  GuestPictureLayout layout;
  if (!PictureLayoutFor(target, layout) ||
      !CheckReadBackBytes(target.guestAddress, target.guestWidth, target.guestHeight, layout.bytes, size))
    return false;
  VideoTraceEvent("sync_readback", presentCount_, target.guestAddress, 0, 0);
  std::vector<uint8_t> pixels;
  if (!ReadTargetToHost(target, pixels)) return false;

  WritePicture(target.guestAddress, pixels.data(), target.guestWidth, target.guestHeight, layout);
  // The shadow holds rows as guest memory does; swizzled texels have none.
  if (layout.swizzled) {
    target.shadow.clear();
  } else {
    target.shadow.resize(uint64_t{target.guestWidth} * target.guestHeight);
    std::memcpy(target.shadow.data(), pixels.data(), target.shadow.size() * 4);
  }
  target.drawn = 0;
  target.contentHash = HashGuestRange(target.guestAddress, target.guestByteSize);
  return true;
}

}  // namespace gpu

namespace gpu {

void VulkanBackend::RecordLate(uint32_t address) {
  const auto it = targets_.find(uint64_t{address} * 2);
  if (it == targets_.end() || !RecentlyUsed(address)) return;
  Target& target = it->second;
  GuestPictureLayout layout;
  if (!PictureLayoutFor(target, layout)) {
    DropCopies(address);  // the surface takes no picture, nor an older copy
    return;
  }
  // Guest memory counts as in step until the title writes it again.
  target.contentHash = HashGuestRange(target.guestAddress, target.guestByteSize);
  target.shadow.clear();

  std::lock_guard<std::mutex> lock(readBackMutex_);
  ReadBackRecord& r = readBackRecords_[address];
  uint32_t slot = r.nextSlot;
  if (CopiesAreOf(r, target)) {
    const bool unfinished = r.submission[slot] != 0 &&
                            (r.submission[slot] > submissionCount_.load() ||
                             Vk().GetFenceStatus(device_, r.fence[slot]) != VK_SUCCESS);
    if (unfinished) return;
  } else {
    ReleaseReadBackSlots(r);
    r.width = target.guestWidth;
    r.height = target.guestHeight;
    r.surface = target.layout;
    slot = 0;
  }
  r.layout = layout;
  r.hashBytes = target.guestByteSize;

  ImageRes resolved;
  ResolveTarget(resolved, target, &r.resolve);
  if (!resolved.image) return;
  const bool own = resolved.image == target.image.image;
  if (!r.buffer[slot]) {
    uint8_t* mapping = nullptr;
    bool coherent = true;
    if (!CreateHostBuffer(uint64_t{r.width} * r.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, r.buffer[slot],
                          r.memory[slot], mapping, coherent)) {
      r.buffer[slot] = VK_NULL_HANDLE;
      r.memory[slot] = VK_NULL_HANDLE;
      return;
    }
    Vk().UnmapMemory(device_, r.memory[slot]);  // mapped again only to read a finished copy
    r.coherent[slot] = coherent;
  }
  ImageRes& source = own ? target.image : r.resolve;
  TransitionImage(source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  if (segmentOpen_) {
    RecordCopyToHost(source, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {r.width, r.height, 1}, r.buffer[slot]);
    r.submission[slot] = submissionCount_.load() + 1;
    r.fence[slot] = CurrentSegment().fence;
    r.presentCount[slot] = presentCount_;
    r.nextSlot = (slot + 1) % 3;
  }
}

void VulkanBackend::ReleaseReadBackSlots(ReadBackRecord& r) {
  for (int i = 0; i < 3; ++i) {
    if (r.buffer[i] || r.memory[i]) {
      VulkanBackend* self = this;
      const VkBuffer buffer = r.buffer[i];
      const VkDeviceMemory memory = r.memory[i];
      CurrentSegment().deferred.push_back([self, buffer, memory] {
        if (buffer) Vk().DestroyBuffer(self->device_, buffer, nullptr);
        if (memory) Vk().FreeMemory(self->device_, memory, nullptr);
      });
    }
    r.buffer[i] = VK_NULL_HANDLE;
    r.memory[i] = VK_NULL_HANDLE;
    r.submission[i] = 0;
    r.fence[i] = VK_NULL_HANDLE;
  }
  DeferDestroyImage(r.resolve);
  r.resolve = ImageRes{};
  r.width = r.height = 0;
  r.nextSlot = 0;
  r.layout = GuestPictureLayout{};
  r.surface = TextureInfo{};
  r.hashWritten = false;
}

void VulkanBackend::DropCopies(uint32_t address) {
  std::lock_guard<std::mutex> lock(readBackMutex_);
  const auto it = readBackRecords_.find(address);
  if (it != readBackRecords_.end()) ReleaseReadBackSlots(it->second);
}

void VulkanBackend::DropCopiesOfOtherSurfaces(const Target& target) {
  std::lock_guard<std::mutex> lock(readBackMutex_);
  const auto it = readBackRecords_.find(target.guestAddress);
  if (it == readBackRecords_.end()) return;
  ReadBackRecord& r = it->second;
  // A Target made again for the same surface (at a new render scale) keeps
  // the copies: they are its picture, at most 4 presents old.
  if (!CopiesAreOf(r, target)) ReleaseReadBackSlots(r);
}

bool VulkanBackend::TryAsyncReadBack(uint32_t address, uint32_t size, uint32_t header) {
  if (IsLowPhysical(address)) return false;
  TextureInfo locked;
  const bool described = LockedSurfaceAt(header, address, locked);
  std::lock_guard<std::mutex> lock(readBackMutex_);
  const auto it = readBackRecords_.find(address);
  if (it == readBackRecords_.end()) return false;
  ReadBackRecord& r = it->second;
  // A copy goes only into the surface it was taken from, as the lock's
  // header describes it now.
  if (described && !SameSurfaceLayout(r.surface, locked)) return false;
  if (!CheckReadBackBytes(address, r.width, r.height, r.layout.bytes, size)) return false;
  // The render thread resets segment fences while this thread runs, so the
  // fences are not queried here: a copy counts as finished once the render
  // thread has seen its submission's fence signalled.
  const uint64_t completed = completedSubmission_.load(std::memory_order_acquire);
  const uint64_t published = publishedPresentCount_.load();
  int best = -1;
  for (int i = 0; i < 3; ++i) {
    if (!r.submission[i] || !r.fence[i] || completed < r.submission[i]) continue;
    if (published - r.presentCount[i] > 4) continue;
    if (best < 0 || r.submission[i] > r.submission[best]) best = i;
  }
  if (best < 0) return false;
  if (r.submission[best] <= r.consumed) return true;
  void* mapped = nullptr;
  if (Vk().MapMemory(device_, r.memory[best], 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) return false;
  if (!r.coherent[best]) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, r.memory[best], 0, VK_WHOLE_SIZE};
    if (Vk().InvalidateMappedMemoryRanges(device_, 1, &range) != VK_SUCCESS) {
      Vk().UnmapMemory(device_, r.memory[best]);
      return false;
    }
  }
  WritePicture(address, static_cast<const uint8_t*>(mapped), r.width, r.height, r.layout);
  Vk().UnmapMemory(device_, r.memory[best]);
  r.consumed = r.submission[best];
  r.writtenHash = HashGuestRange(address, r.hashBytes);
  r.hashWritten = true;
  return true;
}

void VulkanBackend::ReadBackNoOverwrite(uint32_t address, uint32_t size, uint32_t header) {
  if (!TryAsyncReadBack(address, size, header)) ReadBack(address, size, header);
  RecordLate(address);
}

}  // namespace gpu
