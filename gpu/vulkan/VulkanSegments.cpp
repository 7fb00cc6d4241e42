/*
 * Records GPU work into command segments picked by frameSequence_ modulo 3, each with its own
 * command buffer, fence, descriptor pool and mapped upload ring. Requests for upload space or
 * descriptor sets open the current segment on demand; submitting ends it and queues it under its
 * fence, and the next opening of that slot waits for the fence before reusing anything.
 * Destruction of resources the GPU may still read is queued on a segment and run after its wait. A
 * segment must be submitted before frameSequence_ moves on, because submission finds the slot from
 * that number again.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <cstring>

#include "app/services/Log.h"
#include "app/services/RenderTrace.h"
#include "gpu/Hash.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "kernel/GuestMemory.h"

namespace gpu {
namespace {

// Copies, uniforms, indices and vertices share one ring. UploadAlloc gives its overflow buffers
// the same flags, so a caller can bind either kind without knowing which it got.
constexpr VkBufferUsageFlags kRingUsage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                          VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
constexpr uint64_t kHashSeed = 0x14650FB0739D0383ull;

// Process-wide tallies that stop each message after 16 lines, so a failure repeated on each draw
// cannot flood the log.
std::atomic<uint32_t> g_staleMessages{0};
std::atomic<uint32_t> g_setFailureMessages{0};

// Raises the finished-submission mark that title threads read (never lowers it).
void PublishCompleted(std::atomic<uint64_t>& completed, uint64_t number) {
  uint64_t seen = completed.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this call or another thread has stored
  // number or more. With 7 stored, publishing 5 changes nothing and publishing 9 replaces it.
  while (seen < number && !completed.compare_exchange_weak(seen, number, std::memory_order_release)) {
  }
}

}  // namespace

SegmentCounters& GetSegmentCounters() {
  static SegmentCounters counters;
  return counters;
}

// Makes a buffer with its own host-visible memory, bound and left mapped. On success the caller
// owns both handles; on failure whatever was made is destroyed and the handles are null again, so
// there is nothing to clean up. When coherent comes back false, writes through the mapping need a
// flush before the GPU reads them.
bool VulkanBackend::CreateHostBuffer(uint64_t size, VkBufferUsageFlags usage, VkBuffer& buffer,
                                     VkDeviceMemory& memory, uint8_t*& mapping, bool& coherent) {
  buffer = VK_NULL_HANDLE;
  memory = VK_NULL_HANDLE;
  mapping = nullptr;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // Vulkan does not allow a buffer of size 0, so an empty request becomes one byte.
  bi.size = size ? size : 1;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (Vk().CreateBuffer(device_, &bi, nullptr, &buffer) != VK_SUCCESS) {
    buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req{};
  Vk().GetBufferMemoryRequirements(device_, buffer, &req);
  const uint32_t type = ChooseHostMemoryType(req.memoryTypeBits, coherent);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = type;
  // 0xFFFFFFFF means no memory type fits. It is tested first so that it never reaches the
  // allocation as an index.
  if (type == 0xFFFFFFFFu || Vk().AllocateMemory(device_, &ai, nullptr, &memory) != VK_SUCCESS) {
    memory = VK_NULL_HANDLE;
    Vk().DestroyBuffer(device_, buffer, nullptr);
    buffer = VK_NULL_HANDLE;
    return false;
  }
  void* mapped = nullptr;
  if (Vk().BindBufferMemory(device_, buffer, memory, 0) != VK_SUCCESS ||
      Vk().MapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS || !mapped) {
    Vk().DestroyBuffer(device_, buffer, nullptr);
    Vk().FreeMemory(device_, memory, nullptr);
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    return false;
  }
  mapping = static_cast<uint8_t*>(mapped);
  return true;
}

// Builds the shared command pool, then the objects of each segment in turn. The first failure
// returns false at once and leaves the segments finished before it in place.
bool VulkanBackend::CreateSegments() {
  VkCommandPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets BeginSegment reset one command buffer alone while others from the same pool may still be
  // running.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = queueFamily_;
  if (Vk().CreateCommandPool(device_, &pi, nullptr, &commandPool_) != VK_SUCCESS) {
    commandPool_ = VK_NULL_HANDLE;
    app::LogPrint(3, "vulkan: vkCreateCommandPool failed");
    return false;
  }
  for (CommandSegment& s : segments_) {
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = commandPool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // A signalled fence matches a segment with nothing in flight; SubmitSegment unsignals it just
    // before queueing work.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    if (Vk().AllocateCommandBuffers(device_, &ai, &s.commandBuffer) != VK_SUCCESS ||
        Vk().CreateFence(device_, &fi, nullptr, &s.fence) != VK_SUCCESS ||
        Vk().CreateSemaphore(device_, &si, nullptr, &s.semaphore) != VK_SUCCESS) {
      app::LogPrint(3, "vulkan: command segment creation failed");
      return false;
    }
    // One set takes 2 uniform buffers, 4 combined image samplers and 4 samplers, the ten bindings
    // AllocateDescriptorSet writes. Sizing each type by that share keeps it from running out
    // before the sets do.
    VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * kSegmentSets},
                                     {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4 * kSegmentSets},
                                     {VK_DESCRIPTOR_TYPE_SAMPLER, 4 * kSegmentSets}};
    VkDescriptorPoolCreateInfo dp{};
    dp.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dp.maxSets = kSegmentSets;
    dp.poolSizeCount = 3;
    dp.pPoolSizes = sizes;
    if (Vk().CreateDescriptorPool(device_, &dp, nullptr, &s.descriptorPool) != VK_SUCCESS) {
      s.descriptorPool = VK_NULL_HANDLE;
      app::LogPrint(3, "vulkan: descriptor pool creation failed");
      return false;
    }
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = kUploadRingSize;
    bi.usage = kRingUsage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (Vk().CreateBuffer(device_, &bi, nullptr, &s.ringBuffer) != VK_SUCCESS) {
      s.ringBuffer = VK_NULL_HANDLE;
      app::LogPrint(3, "vulkan: upload ring buffer creation failed; Init fails (D6)");
      return false;
    }
    VkMemoryRequirements req{};
    Vk().GetBufferMemoryRequirements(device_, s.ringBuffer, &req);
    // ringCoherent is kept with the segment because SubmitSegment decides from it whether the ring
    // must be flushed.
    const uint32_t type = ChooseHostMemoryType(req.memoryTypeBits, s.ringCoherent);
    VkMemoryAllocateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mi.allocationSize = req.size;
    mi.memoryTypeIndex = type;
    if (type == 0xFFFFFFFFu || Vk().AllocateMemory(device_, &mi, nullptr, &s.ringMemory) != VK_SUCCESS) {
      s.ringMemory = VK_NULL_HANDLE;
      app::LogPrint(3, "vulkan: upload ring allocation failed (no host-visible memory type or out of memory); "
                       "Init fails (D6)");
      Vk().DestroyBuffer(device_, s.ringBuffer, nullptr);
      s.ringBuffer = VK_NULL_HANDLE;
      return false;
    }
    void* mapped = nullptr;
    if (Vk().BindBufferMemory(device_, s.ringBuffer, s.ringMemory, 0) != VK_SUCCESS ||
        Vk().MapMemory(device_, s.ringMemory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS || !mapped) {
      app::LogPrint(3, "vulkan: upload ring bind/map failed; Init fails (D6)");
      Vk().DestroyBuffer(device_, s.ringBuffer, nullptr);
      Vk().FreeMemory(device_, s.ringMemory, nullptr);
      s.ringBuffer = VK_NULL_HANDLE;
      s.ringMemory = VK_NULL_HANDLE;
      return false;
    }
    s.ringMapping = static_cast<uint8_t*>(mapped);
  }
  return true;
}

// Opens this frame's slot unless a segment is already open, so callers may call it before any
// recording. It can return without opening one, which is why callers check segmentOpen_. Frames 7,
// 8 and 9 use slots 1, 2 and 0; frame 10 comes back to slot 1 and first waits for frame 7 if that
// is still pending.
void VulkanBackend::BeginSegment() {
  if (segmentOpen_ || !device_) return;
  const uint32_t index = uint32_t(frameSequence_ % 3);
  CommandSegment& s = segments_[index];
  if (!s.commandBuffer) return;
  // The GPU may still be reading the command buffer, the sets and the ring, so the wait must come
  // before the resets below.
  if (s.pending) WaitSegment(s);
  Vk().ResetCommandBuffer(s.commandBuffer, 0);
  // This frees the slot's sets in one go. Handles from its previous use are invalid from here on,
  // and setsAllocated starts again at 0 to match.
  if (s.descriptorPool) Vk().ResetDescriptorPool(device_, s.descriptorPool, 0);
  s.ringUsed = 0;
  s.setsAllocated = 0;
  // Each opening takes a new number, which lets StaleCheck tell whether the current slot is the
  // one opened last.
  s.generation = ++segmentGeneration_;
  s.flushList.clear();
  segmentLayouts_.clear();
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  Vk().BeginCommandBuffer(s.commandBuffer, &bi);
  segmentOpen_ = true;
  if (timestampPool_) {
    // Each slot owns two queries, start at 2 * index and end right after it, so slot 2 uses 4 and
    // 5. Queries must be reset before they are written, and the reset is only allowed outside a
    // render pass, as here.
    Vk().CmdResetQueryPool(s.commandBuffer, timestampPool_, 2 * index, 2);
    Vk().CmdWriteTimestamp(s.commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestampPool_, 2 * index);
  }
}

// Ends the open segment and queues it, with either semaphore left out when null. With no segment
// open there is nothing to send, and wait merely drains the queue. With wait set, it also blocks
// until the GPU has finished and the segment's deferred work has run. False means the recorded
// commands were not queued, and each such path runs the same two recovery calls before returning.
bool VulkanBackend::SubmitSegment(bool wait, VkSemaphore waitSemaphore, VkSemaphore signalSemaphore) {
  if (!segmentOpen_) {
    if (!wait || !device_ || !queue_) return true;
    if (Vk().QueueWaitIdle(queue_) != VK_SUCCESS) return false;
    PublishCompleted(completedSubmission_, submissionCount_.load());
    return true;
  }
  const uint32_t index = uint32_t(frameSequence_ % 3);
  CommandSegment& s = segments_[index];
  if (timestampPool_)
    Vk().CmdWriteTimestamp(s.commandBuffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestampPool_, 2 * index + 1);
  // Cleared before anything can fail, so after an error the next BeginSegment starts over instead
  // of recording into a buffer that was already ended.
  segmentOpen_ = false;
  VkResult r = Vk().EndCommandBuffer(s.commandBuffer);
  if (r != VK_SUCCESS) {
    app::LogPrint(3, "vulkan: vkEndCommandBuffer failed %d; segment dropped, fence not marked pending", int(r));
    ResetReadBacksAfterFailedSubmit();
    RestoreLayoutsAfterFailedSubmit();
    return false;
  }
  r = Vk().ResetFences(device_, 1, &s.fence);
  if (r != VK_SUCCESS) {
    app::LogPrint(3, "vulkan: vkResetFences failed %d; segment not submitted, fence not marked pending", int(r));
    ResetReadBacksAfterFailedSubmit();
    RestoreLayoutsAfterFailedSubmit();
    return false;
  }
  // Writes to non-coherent memory reach the GPU only after a flush, which must come before the
  // submit. Flushing the whole mapping avoids rounding ranges to the device's atom size.
  if (!s.ringCoherent) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, s.ringMemory, 0, VK_WHOLE_SIZE};
    Vk().FlushMappedMemoryRanges(device_, 1, &range);
  }
  for (VkDeviceMemory memory : s.flushList) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0, VK_WHOLE_SIZE};
    Vk().FlushMappedMemoryRanges(device_, 1, &range);
  }
  // Only colour output waits for the semaphore; earlier stages, such as vertex work, may start
  // before it is signalled.
  const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.waitSemaphoreCount = waitSemaphore ? 1 : 0;
  si.pWaitSemaphores = waitSemaphore ? &waitSemaphore : nullptr;
  si.pWaitDstStageMask = waitSemaphore ? &waitStage : nullptr;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &s.commandBuffer;
  si.signalSemaphoreCount = signalSemaphore ? 1 : 0;
  si.pSignalSemaphores = signalSemaphore ? &signalSemaphore : nullptr;
  r = Vk().QueueSubmit(queue_, 1, &si, s.fence);
  if (r != VK_SUCCESS) {
    app::LogPrint(3, "vulkan: vkQueueSubmit failed %d; fence left unsignalled and not marked pending, "
                     "submission not counted", int(r));
    ResetReadBacksAfterFailedSubmit();
    RestoreLayoutsAfterFailedSubmit();
    return false;
  }
  // Set only after a successful submit. WaitSegment waits without a timeout, so marking a segment
  // whose fence no submission will signal would hang it.
  s.pending = true;
  segmentLayouts_.clear();  // the barriers are on the GPU now
  // fetch_add returns the old value, so the added 1 gives this submission its own number: a count
  // of 41 makes it number 42.
  const uint64_t count = submissionCount_.fetch_add(1) + 1;
  segmentSubmission_[index] = count;
  if (timestampPool_) {
    s.submissionNumber = count;
    s.presentCountAtSubmit = presentCount_;
    if (app::RenderTraceEnabled()) app::RenderTraceEvent("gpu_submit", count, presentCount_, s.generation, 0);
  }
  if (wait) {
    WaitSegment(s);
    s.ringUsed = 0;
  }
  return true;
}

// Waits for the segment's fence if it is pending, publishes its submission number, then releases
// what the segment held. A failed wait leaves the published number alone but still clears pending
// and releases. The slot number is worked out from the address of s, so s must be an element of
// segments_.
void VulkanBackend::WaitSegment(CommandSegment& s) {
  if (s.pending) {
    const VkResult r = Vk().WaitForFences(device_, 1, &s.fence, VK_TRUE, UINT64_MAX);
    s.pending = false;
    // One queue: this submission's end also ends every earlier one.
    if (r == VK_SUCCESS) PublishCompleted(completedSubmission_, segmentSubmission_[&s - segments_]);
    if (r == VK_SUCCESS && timestampPool_) {
      const uint32_t index = uint32_t(&s - segments_);
      uint64_t stamps[2] = {};
      // No wait flag is needed, as the signalled fence means both stamps are written. Any result
      // but success just skips the trace event.
      if (Vk().GetQueryPoolResults(device_, timestampPool_, 2 * index, 2, sizeof stamps, stamps, sizeof(uint64_t),
                                   VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
        uint64_t ticks = stamps[1] - stamps[0];
        // Only the low timestampValidBits_ bits count, and the mask keeps the difference right
        // when the counter wraps. With 36 bits, a start of 0xFFFFFFFF0 and an end of 0x10 give
        // 0x20 ticks. At 64 bits the subtraction wraps by itself, and a shift by 64 would be
        // undefined.
        if (timestampValidBits_ < 64) ticks &= (uint64_t(1) << timestampValidBits_) - 1;
        const uint64_t ns = uint64_t(double(ticks) * timestampPeriod_);
        if (app::RenderTraceEnabled())
          app::RenderTraceEvent("gpu_segment", s.submissionNumber, s.presentCountAtSubmit, ns, s.generation);
      }
    }
  }
  ReleaseSegment(s);
}

// Destroys the segment's framebuffers before running the deferred work, which may destroy the
// images behind them. WaitSegment calls it after the fence wait.
void VulkanBackend::ReleaseSegment(CommandSegment& s) {
  for (const SegmentFramebuffer& f : s.framebuffers)
    if (device_ && f.framebuffer) Vk().DestroyFramebuffer(device_, f.framebuffer, nullptr);
  s.framebuffers.clear();
  std::vector<std::function<void()>> work;
  // The list is swapped out first, so a function that defers more work adds to a fresh list
  // instead of the one being walked.
  work.swap(s.deferred);
  for (auto& f : work) f();
}

// Makes room when the segment has handed out its last set. With a capacity of 100, the 100th set
// is still allowed and the next call here submits. It waits so that the same slot can reopen
// within the frame. It ends the command buffer, so it must not be called inside a render pass, and
// sets or ring space taken earlier must not be used afterwards.
void VulkanBackend::RolloverIfSetsExhausted() {
  if (segmentOpen_ && CurrentSegment().setsAllocated > kSegmentSets - 1) SubmitSegment(true, nullptr, nullptr);
}

namespace {

// Only counts and logs an allocation made without a freshly opened segment; the allocation itself
// goes on. The counter keeps rising after the log lines stop.
void StaleCheck(bool open, uint64_t frameGeneration, uint64_t segmentGeneration, uint64_t presentCount,
                const char* kind) {
  if (open && segmentGeneration == frameGeneration) return;
  GetSegmentCounters().staleAllocations.fetch_add(1);
  if (g_staleMessages.fetch_add(1) < 16)
    app::LogPrint(1, "vulkan: stale %s allocation: no open segment (frame gen %llu, segment gen %llu, present %llu)",
                  kind, static_cast<unsigned long long>(frameGeneration),
                  static_cast<unsigned long long>(segmentGeneration), static_cast<unsigned long long>(presentCount));
}

}  // namespace

// Takes the next aligned piece of the ring, or a separate buffer when the ring has no room. Either
// way the space belongs to the current segment, and the caller must fill it before the submit. An
// empty Alloc means failure. With 100 bytes used, 64 bytes at alignment 256 land at offset 256 and
// leave 320 used.
Alloc VulkanBackend::UploadAlloc(uint64_t size, uint64_t alignment) {
  BeginSegment();
  CommandSegment& s = CurrentSegment();
  StaleCheck(segmentOpen_, segmentGeneration_, s.generation, presentCount_, "upload");
  if (s.ringMapping && FitsInRing(s.ringUsed, size, alignment, kUploadRingSize)) {
    const uint64_t offset = AlignUp(s.ringUsed, alignment);
    s.ringUsed = offset + size;
    GetSegmentCounters().uploadBytes.fetch_add(size);
    return {s.ringBuffer, offset, s.ringMapping + offset};
  }
  if (!device_) return {};
  GetSegmentCounters().overflowAllocations.fetch_add(1);
  VkBuffer buffer;
  VkDeviceMemory memory;
  uint8_t* mapping;
  bool coherent = true;
  if (!CreateHostBuffer(size, kRingUsage, buffer, memory, mapping, coherent)) return {};
  // The caller has not written its data yet, so the flush is left to SubmitSegment.
  if (!coherent) s.flushList.push_back(memory);
  VkDevice device = device_;
  // Runs from ReleaseSegment, since the GPU reads the buffer until then. The handles are captured
  // by value because these locals are gone by that time.
  s.deferred.push_back([device, buffer, memory] {
    Vk().UnmapMemory(device, memory);
    Vk().DestroyBuffer(device, buffer, nullptr);
    Vk().FreeMemory(device, memory, nullptr);
  });
  GetSegmentCounters().uploadBytes.fetch_add(size);
  return {buffer, 0, mapping};
}

// Allocates a set and fills in its ten bindings. It lasts until the slot's pool is next reset. A
// range of 0 selects the standard constant block size, and missing views or samplers are replaced
// by the null texture and default sampler, so no binding is left unwritten. It does not roll over
// by itself: callers need RolloverIfSetsExhausted beforehand to be sure of room.
VkDescriptorSet VulkanBackend::AllocateDescriptorSet(VkBuffer vc, uint64_t vcOffset, VkBuffer dc, uint64_t dcOffset,
                                                     const VkImageView views[4], const VkSampler samplers[4],
                                                     uint64_t vcRange, uint64_t dcRange) {
  BeginSegment();
  CommandSegment& s = CurrentSegment();
  StaleCheck(segmentOpen_, segmentGeneration_, s.generation, presentCount_, "descriptor set");
  if (!s.descriptorPool) return VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = s.descriptorPool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &setLayout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  const VkResult r = Vk().AllocateDescriptorSets(device_, &ai, &set);
  if (r != VK_SUCCESS) {
    if (g_setFailureMessages.fetch_add(1) < 16)
      app::LogPrint(1, "vulkan: vkAllocateDescriptorSets failed: VkResult %d (%u sets in this segment)", int(r),
                    s.setsAllocated);
    return VK_NULL_HANDLE;
  }
  ++s.setsAllocated;
  VkDescriptorBufferInfo buffers[2] = {{vc, vcOffset, vcRange ? vcRange : kVertexConstantsSize},
                                       {dc, dcOffset, dcRange ? dcRange : kDrawConstantsSize}};
  VkDescriptorImageInfo images[4]{};
  VkDescriptorImageInfo samplerInfos[4]{};
  for (int i = 0; i < 4; ++i) {
    VkSampler sampler = samplers && samplers[i] ? samplers[i] : defaultSampler_;
    images[i].sampler = sampler;
    images[i].imageView = views && views[i] ? views[i] : nullTexture_.view;
    // This is a promise, not a transition: the image must really be in this layout when the draw
    // runs.
    images[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    samplerInfos[i].sampler = sampler;
  }
  VkWriteDescriptorSet writes[10]{};
  for (uint32_t b = 0; b < 10; ++b) {
    writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[b].dstSet = set;
    writes[b].dstBinding = b;
    writes[b].descriptorCount = 1;
    // Bindings 0 and 1 are the uniform buffers, 2 to 5 the combined textures and 6 to 9 the same
    // four samplers alone. Texture 1 is therefore binding 3, with its sampler again at 7. The
    // order must agree with setLayout_.
    if (b < 2) {
      writes[b].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      writes[b].pBufferInfo = &buffers[b];
    } else if (b < 6) {
      writes[b].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      writes[b].pImageInfo = &images[b - 2];
    } else {
      writes[b].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
      writes[b].pImageInfo = &samplerInfos[b - 6];
    }
  }
  Vk().UpdateDescriptorSets(device_, 10, writes, 0, nullptr);
  return set;
}

void VulkanBackend::DeferDestroyImage(const ImageRes& image) {
  if (!image.image) return;
  // One queue: the fence of this segment's next submission also covers every
  // earlier submission that may still read the image.
  VulkanBackend* self = this;
  // The caller may erase its own record straight away, so the function keeps a copy. A lambda's
  // captures are const, hence the second copy that DestroyImage can change.
  const ImageRes copy = image;
  CurrentSegment().deferred.push_back([self, copy] {
    ImageRes doomed = copy;
    self->DestroyImage(doomed);
  });
}

// Hashes guest memory to notice changes. Up to 64 KiB each byte counts; a larger range is judged
// by 64 blocks of 64 bytes, so an equal hash does not prove it unchanged. The size goes in first,
// which keeps ranges of different length apart.
uint64_t HashGuestRange(uint32_t address, uint32_t size) {
  uint64_t seed = HashBytes(&size, 4, kHashSeed);
  if (size <= 65536) {
    const uint8_t* bytes = kernel::GuestSpan(address, size);
    return bytes ? HashBytes(bytes, size, seed) : seed;
  }
  for (uint32_t i = 0; i < 64; ++i) {
    // Spreads the blocks evenly, the first at the start and the last ending on the final byte. For
    // 1 MiB, block 1 starts at 16643 and block 63 at 1048512. The product needs 64 bits, since 63
    // times a size above about 68 MB overflows 32.
    const uint32_t at = address + uint32_t(uint64_t(i) * (size - 64) / 63);
    const uint8_t* bytes = kernel::GuestSpan(at, 64);
    // An unreadable block adds its address instead, so the result stays repeatable.
    seed = bytes ? HashBytes(bytes, 64, seed) : HashBytes(&at, 4, seed);
  }
  return seed;
}

}  // namespace gpu
