#pragma once
// CPU texture decoding and surface copies, run by the back end's render thread
// before uploads and for CopyRects between guest surfaces.
//
// Decoded texels are four bytes blue, green, red, alpha for colour formats and
// one float for depth formats, in packed rows (pitch width x 4), slices one
// after the other. DXT data is passed through as rows of blocks.
#include <cstdint>
#include <vector>

#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"

namespace gpu {

// Decodes level `level` of face `face` into `out` (resized to the level) and
// sets `outPitch` to its row pitch in bytes. `data` is the texture's first
// byte and `dataSize` how many bytes may be read from it (GuestTextureData
// gives both). `palette` is 256 packed colours for format 0x0B, or null.
// False, with `out` untouched, when the level or face does not exist or any
// byte it needs lies outside [data, data + dataSize): never reads past it.
bool UnswizzleTexture(const TextureInfo& info, uint32_t level, uint32_t face, const uint8_t* data,
                      uint64_t dataSize, const uint32_t* palette, std::vector<uint8_t>& out, uint32_t& outPitch);

// One texel of format `code` to blue, green, red, alpha. Reads only the bytes
// of one texel of that format (one for 8-bit formats and unknown codes, two for
// 16-bit formats, four for 32-bit ones).
void ConvertTexel(uint32_t code, const uint8_t* texel, uint8_t out[4]);

// Copies `count` rectangles (guest array of {i32 left, top, right, bottom} at
// `sourceRects`) from one guest surface to another, to the points at
// `destinationPoints` ({i32 x, y}), clipped to both surfaces; without
// rectangles the whole source, without points each rectangle's own corner.
// Both surfaces must be of one class: the same DXT format, or uncompressed
// with equal bits per texel (at least 8). Then bumps the destination's write
// generation and returns true. False, copying nothing, when a header does not
// decode, the classes differ, or a surface, rectangle or point array is not
// wholly in committed guest memory. `written`, when given, receives the
// destination texel rectangles the copy wrote, clipped to the surface.
struct SurfaceRegion {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};
bool CopyRectsCpu(const SurfaceDesc& source, const SurfaceDesc& destination, uint32_t count,
                  uint32_t sourceRects, uint32_t destinationPoints, std::vector<SurfaceRegion>* written = nullptr);

}  // namespace gpu
