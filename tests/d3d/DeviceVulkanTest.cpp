// The product's renderer bring-up on lavapipe, headless: CreateDevice makes
// the Vulkan back end, brings it up and drives it through the recorder and
// its render thread; a reset flushes and clears through them; dropping the
// back end stops the render thread before the device goes. Clean under the
// validation layers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "d3d/Device.h"
#include "d3d/DeviceHooks.h"
#include "gpu/Threaded.h"
#include "gpu/vulkan/Instance.h"
#include "kernel/GuestMemory.h"
#include "tests/d3d/D3dFixture.h"

namespace d3dtest {
namespace {

// Set before main, so the first instance of the process has validation on.
const bool kEnvironment = [] {
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  setenv("XBE_VK_DEBUG", "1", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  setenv("LP_NUM_THREADS", "2", 1);
  return true;
}();

class DeviceVulkanTest : public D3dTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kEnvironment);
    D3dTest::SetUp();
    harness->Clear(kScratch, 0x1000);
    harness->SetGuestFunction(d3d::kDeviceInitRoutine, [](X86Context& ctx, uint8_t*) { ctx.esp += 4; });
    harness->BindGuestFunctions();
    d3d::SetBackendFactory(nullptr);
    d3d::FrameBuffers = {};
    gpu::ResetVulkanValidationMessageCount();
  }
};

TEST_F(DeviceVulkanTest, CreateDeviceBringsUpTheRecorderOverVulkanAndItStopsCleanly) {
  const uint32_t params[13] = {640, 480, 7, 1, 0, 0, 0, 0, 0, 0, 0, 60, 0};
  ASSERT_TRUE(kernel::WriteGuest(kScratch, params, sizeof params));
  ASSERT_EQ(Call(112, {0, 1, 0, 0x40, kScratch, 0}).eax, 0u);
  gpu::Backend* backend = d3d::CurrentBackend();
  ASSERT_NE(backend, nullptr);
  auto* threaded = dynamic_cast<gpu::Threaded*>(backend);
  ASSERT_NE(threaded, nullptr) << "the product drives its back end through the recorder";
  EXPECT_FALSE(harness->log.HasSubstring("d3d: renderer init failed")) << harness->log.Dump();
  // A reset reuses the back end: its flush waits for the render thread.
  ASSERT_EQ(Call(312, {kScratch}).eax, 0u);
  EXPECT_EQ(d3d::CurrentBackend(), backend);
  EXPECT_GE(threaded->CompletedSequence(), 1u) << "the render thread carried the work out";
  // Dropping the back end stops its render thread before the device goes.
  d3d::SetCurrentBackend(nullptr);
  EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << harness->log.Dump();
}

}  // namespace
}  // namespace d3dtest
