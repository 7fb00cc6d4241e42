// DXT blocks on devices without BC sampling: the host format chosen and the
// CPU decoding, block by block and at the edges of the data.
#include "gpu/vulkan/BlockDecode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

gpu::DeviceCaps Caps(bool bc) {
  gpu::DeviceCaps caps;
  caps.textureCompressionBC = bc;
  return caps;
}

TEST(BlockDecode, HostFormatFollowsTheDevicesSupport) {
  EXPECT_EQ(gpu::CompressedHostFormat(1, Caps(true)), VK_FORMAT_BC1_RGBA_UNORM_BLOCK);
  EXPECT_EQ(gpu::CompressedHostFormat(2, Caps(true)), VK_FORMAT_BC2_UNORM_BLOCK);
  EXPECT_EQ(gpu::CompressedHostFormat(3, Caps(true)), VK_FORMAT_BC3_UNORM_BLOCK);
  for (uint8_t kind : {1, 2, 3}) EXPECT_EQ(gpu::CompressedHostFormat(kind, Caps(false)), VK_FORMAT_B8G8R8A8_UNORM);
}

// Red (0xF800) and blue (0x001F) end points; indices 0,1,2,3 along each row.
const uint8_t kColour[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};

TEST(BlockDecode, DecodesEachKind) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> block;
    uint8_t texel0[4];  // BGRA of (0, 0)
    uint8_t texel2[4];  // BGRA of (2, 0)
    uint8_t alpha15;    // alpha of (3, 3)
  };
  std::vector<uint8_t> dxt1(kColour, kColour + 8);
  std::vector<uint8_t> dxt1Transparent = {0x1F, 0x00, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF};  // c0 < c1, all index 3
  std::vector<uint8_t> dxt3 = {0x10, 0, 0, 0, 0, 0, 0, 0xF0};
  dxt3.insert(dxt3.end(), kColour, kColour + 8);
  std::vector<uint8_t> dxt5 = {200, 100, 0, 0, 0, 0, 0, 0x20};  // last texel index 1
  dxt5.insert(dxt5.end(), kColour, kColour + 8);
  const Case cases[] = {
      {"dxt1", 1, dxt1, {0, 0, 255, 255}, {85, 0, 170, 255}, 255},
      {"dxt1 three colours", 1, dxt1Transparent, {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
      {"dxt3", 2, dxt3, {0, 0, 255, 0}, {85, 0, 170, 0}, 255},
      {"dxt5", 3, dxt5, {0, 0, 255, 200}, {85, 0, 170, 200}, 100},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(4 * 4 * 4, 0xCC);
    gpu::DecodeBlocksToBgra(c.kind, c.block.data(), c.block.size(), 4, 4, out.data());
    for (int ch = 0; ch < 4; ++ch) {
      EXPECT_EQ(out[ch], c.texel0[ch]) << c.name << " channel " << ch;
      EXPECT_EQ(out[2 * 4 + ch], c.texel2[ch]) << c.name << " channel " << ch;
    }
    EXPECT_EQ(out[15 * 4 + 3], c.alpha15) << c.name;
  }
}

TEST(BlockDecode, PartialBlocksAndShortDataStayInBounds) {
  // 6 x 2 texels: two blocks across, one down; only the first block given.
  std::vector<uint8_t> out(6 * 2 * 4 + 4, 0xCC);
  gpu::DecodeBlocksToBgra(1, kColour, 8, 6, 2, out.data());
  EXPECT_EQ(out[2], 255);              // (0,0) red
  EXPECT_EQ(out[(1 * 6 + 5) * 4 + 3], 0);  // (5,1) from the missing block: transparent black
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[6 * 2 * 4 + i], 0xCC);  // nothing written past the end
  std::vector<uint8_t> one(4, 0xCC);
  gpu::DecodeBlocksToBgra(3, nullptr, 0, 1, 1, one.data());
  EXPECT_EQ(one, std::vector<uint8_t>(4, 0));
}

}  // namespace
