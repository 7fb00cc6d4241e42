// No-overwrite read-backs with a title thread taking finished copies while
// the render thread draws, records copies, submits (some submissions failing)
// and waits as presents do. Built with ThreadSanitizer over the back end's
// read-back and segment code; any race report fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

constexpr uint32_t kHeaders = 0x00400000;

VKAPI_ATTR VkResult VKAPI_CALL FailSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
  return VK_ERROR_DEVICE_LOST;
}

class ReadBackThreads : public vktest::HeadlessBackendTest {
 protected:
  ReadBackThreads() : HeadlessBackendTest(kHeaders, 0x1000) {}
  // What a present does to the clocks: submit without waiting, advance, and
  // wait for the segment the next frame will use.
  void Present() {
    b.SubmitSegment(false, VK_NULL_HANDLE, VK_NULL_HANDLE);
    ++b.presentCount_;
    b.publishedPresentCount_.store(b.presentCount_);
    ++b.frameSequence_;
    gpu::CommandSegment& next = b.CurrentSegment();
    if (next.pending) b.WaitSegment(next);
  }
};

TEST_F(ReadBackThreads, TitleLocksRunAgainstRecordingSubmissionsAndFailures) {
  b.renderScale_ = 2.0f;
  const uint32_t words[5] = {0x40001, 0x00600000, 0, 0x1200, 9u | 5u << 12};
  ASSERT_TRUE(kernel::WriteGuest(kHeaders, words, sizeof words));
  GpuState state{};
  state.renderTarget = gpu::MakeSurfaceDesc(kHeaders);
  state.viewport = {0, 0, 10, 6, 0.0f, 1.0f};
  const uint32_t address = kernel::PhysicalToVirtual(0x00600000);
  const uint32_t bytes = 64 * 6;
  ASSERT_TRUE(kernel::FillGuest(address, 0, bytes));

  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::thread title([&] {
    while (!done.load()) served += b.TryAsyncReadBack(address, bytes) ? 1 : 0;
  });
  uint32_t last = 0;
  for (uint32_t frame = 0; frame < 30; ++frame) {
    last = 0xFF000000u | frame * 0x010203u;
    b.Clear(&state, 0, nullptr, 0xF0, last, 0.0f, 0);
    b.RecordLate(address);
    if (frame % 7 == 3) {
      gpu::Vk().QueueSubmit = FailSubmit;  // this frame's copy is lost
      EXPECT_FALSE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
      gpu::Vk().QueueSubmit = vkQueueSubmit;
    }
    Present();
  }
  ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
  for (gpu::CommandSegment& s : b.segments_)
    if (s.pending) b.WaitSegment(s);
  done = true;
  title.join();
  EXPECT_GT(served.load(), 0);
  // Afterwards the newest copy is the last frame's.
  b.Clear(&state, 0, nullptr, 0xF0, 0xFFFFFFFFu, 0.0f, 0);
  EXPECT_TRUE(b.TryAsyncReadBack(address, bytes));
  EXPECT_EQ(kernel::ReadU32(address), last);
  EXPECT_EQ(kernel::ReadU32(address + 5 * 64 + 9 * 4), last);
}

}  // namespace
