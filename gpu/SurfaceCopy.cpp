// CopyRectsCpu: rectangle copies between two guest surfaces of one class.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/TextureDecode.h"
#include "kernel/GuestMemory.h"

namespace gpu {
namespace {

// One surface seen in copy units (texels, or 4x4 blocks for DXT).
struct UnitSurface {
  TextureInfo info;
  uint8_t* base = nullptr;
  int64_t columns = 0;
  int64_t rows = 0;
  uint32_t unitBytes = 0;
  bool blocks = false;
  SwizzleMasks masks;  // for swizzled texel surfaces

  uint64_t Offset(int64_t column, int64_t row) const {
    if (blocks) return (uint64_t(column) + uint64_t(columns) * uint64_t(row)) * unitBytes;
    if (info.linear) return uint64_t(row) * info.pitch + uint64_t(column) * unitBytes;
    return SwizzledIndex(masks, uint32_t(column), uint32_t(row), 0) * unitBytes;
  }
  // Units of one row are adjacent in memory, so a run copies in one move.
  bool RowsContiguous() const { return blocks || info.linear; }
};

// Integer division rounding toward +infinity (i64, so INT32_MAX cannot wrap).
inline int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// Binds a decoded surface to its guest bytes; false when any byte it spans is
// outside committed guest memory.
bool Bind(const TextureInfo& info, const TextureFormatRow& row, UnitSurface& s) {
  s.info = info;
  s.blocks = row.compressed != 0;
  s.unitBytes = s.blocks ? row.bits : row.bits / 8u;
  const int64_t unit = s.blocks ? 4 : 1;
  s.columns = CeilDiv(info.width, unit);
  s.rows = CeilDiv(info.height, unit);
  uint64_t span;
  if (s.blocks) {
    span = uint64_t(s.columns) * uint64_t(s.rows) * s.unitBytes;
  } else if (info.linear) {
    span = std::max(uint64_t{info.height} * info.pitch,
                    uint64_t{info.height - 1} * info.pitch + uint64_t{info.width} * s.unitBytes);
  } else {
    s.masks = MakeSwizzleMasks(info.width, info.height, 1);
    span = (SwizzledIndex(s.masks, info.width - 1, info.height - 1, 0) + 1) * s.unitBytes;
  }
  if (info.data == 0 || span > kernel::kGuestSpaceSize) return false;
  s.base = kernel::GuestSpan(info.data, span);
  return s.base != nullptr;
}

}  // namespace

bool CopyRectsCpu(const SurfaceDesc& source, const SurfaceDesc& destination, uint32_t count,
                  uint32_t sourceRects, uint32_t destinationPoints, std::vector<SurfaceRegion>* written) {
  TextureInfo si, di;
  if (source.header == 0 || destination.header == 0) return false;
  if (!DecodeTextureHeader(source.header, si) || !DecodeTextureHeader(destination.header, di)) return false;
  if (si.width == 0 || si.height == 0 || di.width == 0 || di.height == 0) return false;
  const TextureFormatRow& sr = GetTextureFormatInfo(si.format);
  const TextureFormatRow& dr = GetTextureFormatInfo(di.format);
  if (sr.compressed != dr.compressed) return false;
  if (sr.compressed) {
    if (si.format != di.format || sr.bits != dr.bits || sr.bits < 8) return false;
  } else if (sr.bits < 8 || sr.bits != dr.bits) {
    return false;
  }
  UnitSurface src, dst;
  if (!Bind(si, sr, src) || !Bind(di, dr, dst)) return false;

  // Rectangles and points: checked whole before anything is copied.
  const bool titleRects = count != 0 && sourceRects != 0;
  const uint64_t n = titleRects ? count : 1;
  const int32_t* rects = nullptr;
  const int32_t* points = nullptr;
  if (titleRects && !(rects = reinterpret_cast<const int32_t*>(kernel::GuestSpan(sourceRects, n * 16)))) return false;
  if (destinationPoints != 0 &&
      !(points = reinterpret_cast<const int32_t*>(kernel::GuestSpan(destinationPoints, n * 8)))) {
    return false;
  }

  const int64_t unit = src.blocks ? 4 : 1;
  for (uint64_t i = 0; i < n; ++i) {
    int32_t r[4] = {0, 0, int32_t(si.width), int32_t(si.height)};
    if (rects) std::memcpy(r, rects + 4 * i, 16);
    int32_t p[2] = {r[0], r[1]};
    if (points) std::memcpy(p, points + 2 * i, 8);
    const int64_t left = r[0] / unit, top = r[1] / unit;
    const int64_t dx = p[0] / unit - left, dy = p[1] / unit - top;  // destination = source + (dx, dy)
    // Source range, then clipped so that the destination lies inside too.
    const int64_t c0 = std::max({int64_t{0}, left, -dx});
    const int64_t c1 = std::min({src.columns, CeilDiv(r[2], unit), dst.columns - dx});
    const int64_t r0 = std::max({int64_t{0}, top, -dy});
    const int64_t r1 = std::min({src.rows, CeilDiv(r[3], unit), dst.rows - dy});
    if (c0 >= c1 || r0 >= r1) continue;
    if (written) {
      // In texels; a block row may reach past the surface's last texel.
      const uint32_t x = uint32_t((c0 + dx) * unit), y = uint32_t((r0 + dy) * unit);
      written->push_back({x, y, std::min(uint32_t((c1 - c0) * unit), di.width - x),
                          std::min(uint32_t((r1 - r0) * unit), di.height - y)});
    }
    const bool runs = src.RowsContiguous() && dst.RowsContiguous();
    for (int64_t row = r0; row < r1; ++row) {
      if (runs) {
        std::memmove(dst.base + dst.Offset(c0 + dx, row + dy), src.base + src.Offset(c0, row),
                     uint64_t(c1 - c0) * src.unitBytes);
        continue;
      }
      for (int64_t c = c0; c < c1; ++c) {
        std::memmove(dst.base + dst.Offset(c + dx, row + dy), src.base + src.Offset(c, row), src.unitBytes);
      }
    }
  }
  BumpTextureGeneration(destination.header);
  return true;
}

}  // namespace gpu
