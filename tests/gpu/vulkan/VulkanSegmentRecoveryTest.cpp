// A texture uploaded into a segment whose submission fails never reached its
// image: the back end puts the image's layout record back and uploads it
// again at the next use in the same present, so the pixels are the title's
// and the validation layers stay quiet.
#include <gtest/gtest.h>

#include <vector>

#include "tests/gpu/vulkan/VulkanTexturesRig.h"

namespace {

using vktest::Bgra;
using vktest::kData;
using vktest::kDataVirtual;
using vktest::Swizzle;

VKAPI_ATTR VkResult VKAPI_CALL FailEnd(VkCommandBuffer) { return VK_ERROR_OUT_OF_HOST_MEMORY; }
VKAPI_ATTR VkResult VKAPI_CALL FailSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
  return VK_ERROR_DEVICE_LOST;
}

class VulkanSegmentRecovery : public vktest::TextureFixture {};

TEST_F(VulkanSegmentRecovery, ATextureUploadedIntoAFailedSegmentIsUploadedAgain) {
  struct Case {
    const char* name;
    void (*inject)();
  };
  const Case cases[] = {{"end", [] { gpu::Vk().EndCommandBuffer = FailEnd; }},
                        {"submit", [] { gpu::Vk().QueueSubmit = FailSubmit; }}};
  uint32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t data = kData + slot * 0x1000;
    std::vector<uint32_t> guest(8 * 8);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) guest[Swizzle(x, y, 0, 8, 8, 1)] = 0xFF000000u | x << 16 | y << 8 | slot;
    Put(data, guest.data(), guest.size() * 4);
    state->textures[0] = Texture(slot, 0x06, 3, 3, 1, data);
    ++slot;
    ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    Prepare();  // creates the image and records its upload
    gpu::TextureCacheEntry* e = Entry(kDataVirtual + (slot - 1) * 0x1000);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->image.layout, uint32_t{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
    c.inject();
    EXPECT_FALSE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    gpu::ResetVulkanFunctions();
    EXPECT_EQ(e->image.layout, uint32_t{VK_IMAGE_LAYOUT_UNDEFINED});  // the image never left it

    // The same present uses it again: its contents are uploaded once more.
    const gpu::StageBindings s = Prepare();
    EXPECT_EQ(s.views[0], e->image.view);
    const std::vector<uint32_t> texels = ReadColour(e->image, 0, 0, 8, 8);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) wrong += texels[y * 8 + x] != Bgra(uint8_t(slot - 1), y, x, 0xFF);
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
