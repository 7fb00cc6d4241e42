#include "gpu/vulkan/VulkanBackend.h"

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

}  // namespace

bool CheckReadBackSize(uint32_t address, uint32_t width, uint32_t height, uint32_t size) {
  const uint64_t needed = uint64_t{height} * ReadBackPitch(width);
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

bool VulkanBackend::RecentlyUsed(uint32_t address) const {
  const auto it = targetLastUse_.find(address);
  if (it == targetLastUse_.end()) return frameSequence_ <= 8;
  return frameSequence_ - it->second <= 8;
}

void VulkanBackend::ReadBack(uint32_t address, uint32_t size) {
  ++readBacks_;
  if (IsLowPhysical(address)) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) < 8) app::LogPrint(1, "vulkan: read-back to low physical %08X refused", address);
    return;
  }
  const auto it = targets_.find(uint64_t{address} * 2);
  if (it == targets_.end() || !it->second.drawn) return;
  Target& target = it->second;
  if (!RecentlyUsed(address)) return;
  if (!CheckReadBackSize(address, target.guestWidth, target.guestHeight, size)) return;
  VideoTraceEvent("sync_readback", presentCount_, address, 0, 0);
  WriteBackTarget(target);
}

bool VulkanBackend::WriteBackTarget(Target& target) {
  if (target.depth || IsLowPhysical(target.guestAddress)) return false;
  std::vector<uint8_t> pixels;
  if (!ReadTargetToHost(target, pixels)) return false;

  const uint32_t rowBytes = target.guestWidth * 4;
  const uint64_t pitch = ReadBackPitch(target.guestWidth);
  for (uint32_t y = 0; y < target.guestHeight; ++y)
    kernel::WriteGuest(static_cast<uint32_t>(target.guestAddress + y * pitch), pixels.data() + uint64_t{y} * rowBytes,
                       rowBytes);
  target.shadow.resize(uint64_t{target.guestWidth} * target.guestHeight);
  std::memcpy(target.shadow.data(), pixels.data(), target.shadow.size() * 4);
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
  // Guest memory counts as in step until the title writes it again.
  target.contentHash = HashGuestRange(target.guestAddress, target.guestByteSize);
  target.shadow.clear();

  std::lock_guard<std::mutex> lock(readBackMutex_);
  ReadBackRecord& r = readBackRecords_[address];
  uint32_t slot = r.nextSlot;
  if (r.width == target.guestWidth && r.height == target.guestHeight) {
    const bool unfinished = r.submission[slot] != 0 &&
                            (r.submission[slot] > submissionCount_.load() ||
                             Vk().GetFenceStatus(device_, r.fence[slot]) != VK_SUCCESS);
    if (unfinished) return;
  } else {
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
    r.width = target.guestWidth;
    r.height = target.guestHeight;
    slot = 0;
  }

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

bool VulkanBackend::TryAsyncReadBack(uint32_t address, uint32_t size) {
  if (IsLowPhysical(address)) return false;
  std::lock_guard<std::mutex> lock(readBackMutex_);
  const auto it = readBackRecords_.find(address);
  if (it == readBackRecords_.end()) return false;
  ReadBackRecord& r = it->second;
  if (!CheckReadBackSize(address, r.width, r.height, size)) return false;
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
  const uint64_t bytes = uint64_t{r.width} * r.height * 4;
  void* mapped = nullptr;
  if (Vk().MapMemory(device_, r.memory[best], 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) return false;
  if (!r.coherent[best]) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, r.memory[best], 0, VK_WHOLE_SIZE};
    if (Vk().InvalidateMappedMemoryRanges(device_, 1, &range) != VK_SUCCESS) {
      Vk().UnmapMemory(device_, r.memory[best]);
      return false;
    }
  }
  const uint64_t pitch = ReadBackPitch(r.width);
  const uint32_t rowBytes = r.width * 4;
  for (uint32_t y = 0; y < r.height && uint64_t{y} * rowBytes < bytes; ++y)
    kernel::WriteGuest(static_cast<uint32_t>(address + y * pitch), static_cast<uint8_t*>(mapped) + uint64_t{y} * rowBytes,
                       rowBytes);
  Vk().UnmapMemory(device_, r.memory[best]);
  r.consumed = r.submission[best];
  return true;
}

void VulkanBackend::ReadBackNoOverwrite(uint32_t address, uint32_t size) {
  if (!TryAsyncReadBack(address, size)) ReadBack(address, size);
  RecordLate(address);
}

}  // namespace gpu
