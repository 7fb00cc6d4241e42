/*
 * Turns 4x4 blocks of compressed texels into plain BGRA bytes and picks the Vulkan format for each
 * kind of block. DecodeBlocksToBgra walks the block grid and clips at the image edges; DecodeBlock
 * rebuilds the 16 texels of one block from its colour half and, for kinds 2 and 3, then overwrites
 * their alpha from the first eight bytes. The functions share no state.
 */
#include "gpu/vulkan/BlockDecode.h"

#include <cstring>

namespace gpu {
namespace {

// 565 to 8-bit BGRA channels, rounding as the hardware does.
void Expand565(uint16_t c, uint8_t bgra[4]) {
  const uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  // Fixed-point scaling by about 255/31, and 255/63 for green: 31 gives (16337 + 23) >> 6 = 255
  // and green 63 gives 16350 >> 6 = 255, so a full channel just fits the byte.
  bgra[0] = uint8_t((b * 527 + 23) >> 6);
  bgra[1] = uint8_t((g * 259 + 33) >> 6);
  bgra[2] = uint8_t((r * 527 + 23) >> 6);
  bgra[3] = 255;
}

// The colour half of a block: four BGRA entries and 16 two-bit indices.
void ColourBlock(const uint8_t* p, bool allowTransparent, uint8_t palette[4][4], uint32_t& indices) {
  const uint16_t c0 = uint16_t(p[0] | (p[1] << 8)), c1 = uint16_t(p[2] | (p[3] << 8));
  Expand565(c0, palette[0]);
  Expand565(c1, palette[1]);
  // The order of the raw 16-bit endpoints selects the mode, and equal endpoints take the
  // transparent one. Kinds 2 and 3 stay in four-colour mode whatever the order.
  if (c0 > c1 || !allowTransparent) {
    for (int ch = 0; ch < 3; ++ch) {
      palette[2][ch] = uint8_t((2 * palette[0][ch] + palette[1][ch] + 1) / 3);
      palette[3][ch] = uint8_t((palette[0][ch] + 2 * palette[1][ch] + 1) / 3);
    }
    palette[2][3] = palette[3][3] = 255;
  } else {
    for (int ch = 0; ch < 3; ++ch) palette[2][ch] = uint8_t((palette[0][ch] + palette[1][ch]) / 2);
    palette[2][3] = 255;
    std::memset(palette[3], 0, 4);
  }
  indices = uint32_t(p[4]) | (uint32_t(p[5]) << 8) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 24);
}

void DecodeBlock(uint8_t kind, const uint8_t* p, uint8_t texels[16][4]) {
  uint8_t palette[4][4];
  uint32_t indices = 0;
  ColourBlock(kind == 1 ? p : p + 8, kind == 1, palette, indices);
  for (int i = 0; i < 16; ++i) std::memcpy(texels[i], palette[(indices >> (2 * i)) & 3], 4);
  if (kind == 2) {
    for (int i = 0; i < 16; ++i) {
      // The even texel takes the low nibble. Multiplying by 17 spreads 0-15 over the full byte
      // range: 8 becomes 136 and 15 becomes 255.
      const uint8_t nibble = uint8_t((p[i / 2] >> ((i & 1) * 4)) & 15);
      texels[i][3] = uint8_t(nibble * 17);
    }
  } else if (kind == 3) {
    uint8_t alpha[8];
    alpha[0] = p[0];
    alpha[1] = p[1];
    if (alpha[0] > alpha[1]) {
      // Six steps between the endpoints: with 255 and 0, entry 2 is (6 * 255 + 3) / 7 = 219 and
      // entry 7 is 36.
      for (int i = 1; i < 7; ++i) alpha[i + 1] = uint8_t(((7 - i) * alpha[0] + i * alpha[1] + 3) / 7);
    } else {
      for (int i = 1; i < 5; ++i) alpha[i + 1] = uint8_t(((5 - i) * alpha[0] + i * alpha[1] + 2) / 5);
      alpha[6] = 0;
      alpha[7] = 255;
    }
    // The three-bit indices cross byte borders (texel 2 uses bits 6 to 8), so the six bytes are
    // joined first.
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= uint64_t(p[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) texels[i][3] = alpha[(bits >> (3 * i)) & 7];
  }
}

}  // namespace

VkFormat CompressedHostFormat(uint8_t kind, const DeviceCaps& caps) {
  if (!caps.textureCompressionBC) return VK_FORMAT_B8G8R8A8_UNORM;
  switch (kind) {
    case 1:
      return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case 2:
      return VK_FORMAT_BC2_UNORM_BLOCK;
    case 3:
      return VK_FORMAT_BC3_UNORM_BLOCK;
    default:
      return VK_FORMAT_B8G8R8A8_UNORM;
  }
}

uint32_t BlockBytes(uint8_t kind) { return kind == 1 ? 8 : 16; }

void DecodeBlocksToBgra(uint8_t kind, const uint8_t* blocks, uint64_t size, uint32_t width, uint32_t height,
                        uint8_t* out) {
  const uint32_t blockBytes = BlockBytes(kind);
  // Rounds up, so a width of 5 takes two blocks across; the breaks below drop the three surplus
  // columns.
  const uint32_t across = (width + 3) / 4, down = (height + 3) / 4;
  for (uint32_t by = 0; by < down; ++by) {
    for (uint32_t bx = 0; bx < across; ++bx) {
      uint8_t texels[16][4] = {};
      const uint64_t at = (uint64_t(by) * across + bx) * blockBytes;
      // A block cut short by the end of the data counts as absent and keeps the zeroed texels, as
      // does every block when the pointer is null.
      if (blocks && at + blockBytes <= size) DecodeBlock(kind, blocks + at, texels);
      for (uint32_t y = 0; y < 4; ++y) {
        const uint32_t py = by * 4 + y;
        if (py >= height) break;
        for (uint32_t x = 0; x < 4; ++x) {
          const uint32_t px = bx * 4 + x;
          if (px >= width) break;
          std::memcpy(out + (uint64_t(py) * width + px) * 4, texels[y * 4 + x], 4);
        }
      }
    }
  }
}

}  // namespace gpu
