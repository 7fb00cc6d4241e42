#pragma once
// Xbox texture formats and resource headers: the format table, header
// decoding, level/face/texture sizes, the swizzled texel order, the mapping to
// linear formats, and the registry of CPU write generations through which the
// back end notices that the title rewrote a texture's memory.
//
// Resource header in guest memory (little-endian u32 words):
//   +0 Common  bits 0-15 reference count, 16-18 type (texture/surface when
//              Common & 0x60000 == 0x40000), 19-22 internal reference count
//   +4 Data    physical address of the resource's memory
//   +8 Lock    +12 Format  +16 Size (0 = power-of-two texture)  +20 Parent
// Everything here is pure and runs on any thread, except the registry, which
// has a mutex of its own.
#include <cstdint>

#include "gpu/SurfaceDesc.h"

namespace gpu {

// One row per format code. `bits` is bits per texel, except for the DXT
// formats, where it is bytes per 4x4 block. `kind`: 0 converted to four 8-bit
// channels, 1/2/3 DXT1/DXT3/DXT5 blocks uploaded as they are, 4 depth decoded
// to one float per texel, 6 unknown (uploaded like 0).
struct TextureFormatRow {
  uint32_t code;
  const char* name;
  uint8_t bits;
  uint8_t swizzled;
  uint8_t compressed;
  uint8_t depth;
  uint8_t kind;
};

constexpr uint32_t kTextureFormatCount = 54;
extern const TextureFormatRow XboxTextureFormatTable[kTextureFormatCount];

// The row of `code`, or the default row {"unknown", 32 bits, kind 6}.
const TextureFormatRow& GetTextureFormatInfo(uint32_t code);

// A decoded texture or surface header.
struct TextureInfo {
  uint32_t data = 0;    // guest address of level 0
  uint32_t format = 0;  // format code
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t levels = 0;
  // Bytes per row of level 0. For DXT formats this is (block bytes << log2
  // width) / 8, not the length of a row of blocks: never address DXT with it.
  uint32_t pitch = 0;
  uint8_t cube = 0;
  uint8_t linear = 0;
};

// False for address 0, an unreadable header, or one that is not a texture or
// surface (Common & 0x60000 != 0x40000).
bool DecodeTextureHeader(uint32_t header, TextureInfo& out);

// Byte size of level `level` of one face. Sizes are 64-bit: a header of garbage
// can describe far more than the guest space holds.
uint64_t GetLevelSize(const TextureInfo& info, uint32_t level);
// Sum of the levels' sizes rounded up to 128 (the stride between cube faces).
uint64_t GetFaceSize(const TextureInfo& info);
// The whole texture: 6 faces for a cube, else the plain sum of the levels.
uint64_t GetTextureSize(const TextureInfo& info);
// Offset of level `level` of face `face` from the texture's first byte.
uint64_t GetLevelOffset(const TextureInfo& info, uint32_t level, uint32_t face);

// Host view of the whole texture (GetTextureSize bytes at info.data), or null
// when any byte lies outside the guest space or on an uncommitted page; such a
// texture is refused and never read. `size` receives the byte count.
const uint8_t* GuestTextureData(const TextureInfo& info, uint64_t& size);

// Swizzled (Morton) order. Masks hand address bits out from bit 0 upwards:
// per round one to x, then y, then z, while each still needs bits.
struct SwizzleMasks {
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t z = 0;
};
SwizzleMasks MakeSwizzleMasks(uint32_t width, uint32_t height, uint32_t depth);
// Spreads the low bits of `value` over the set bits of `mask`, lowest first.
uint64_t DepositBits(uint64_t value, uint64_t mask);
// Texel index of (x, y, z); multiply by bits / 8 for the byte offset.
inline uint64_t SwizzledIndex(const SwizzleMasks& m, uint32_t x, uint32_t y, uint32_t z) {
  return DepositBits(x, m.x) | DepositBits(y, m.y) | DepositBits(z, m.z);
}

// The linear colour format a frame buffer of `code` uses.
uint32_t ToLinearFormat(uint32_t code);
// The linear depth format of a depth buffer of `code`.
uint32_t ToLinearDepthFormat(uint32_t code);

// Width and height of the surface's decoded header; 640 x 480 when the header
// address is 0 or does not decode. True when it decoded; the decoded header
// then goes to `layout` when one is given.
bool GetSurfaceExtent(const SurfaceDesc& surface, uint32_t& width, uint32_t& height,
                      TextureInfo* layout = nullptr);

// Marks the memory of the resource at `header` as written by the CPU: the
// generation of its data address becomes the next value of a process-wide
// counter (the first bump stores 1). Header 0 or unreadable: nothing.
void BumpTextureGeneration(uint32_t header);
// The generation last stored for guest data address `address`; 0 when never.
uint64_t GetTextureGeneration(uint32_t address);

}  // namespace gpu
