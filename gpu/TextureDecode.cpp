#include "gpu/TextureDecode.h"

#include <algorithm>
#include <cstring>

namespace gpu {
namespace {

// ---- Texel converters --------------------------------------------------
// Each reads exactly kBytes bytes and returns blue | green << 8 | red << 16 |
// alpha << 24, which stored little-endian is the decoded byte order. The
// 16-bit formats compute in 16-bit halves (blue-green, red-alpha), which the
// row loops vectorise with twice the lanes of 32-bit arithmetic.

inline uint32_t Pack(uint32_t b, uint32_t g, uint32_t r, uint32_t a) { return b | g << 8 | r << 16 | a << 24; }
inline uint16_t Half(uint32_t low, uint32_t high) { return static_cast<uint16_t>(low | high << 8); }
inline uint32_t E5(uint32_t v) { return ((v << 3) | (v >> 2)) & 0xFF; }
inline uint32_t E6(uint32_t v) { return ((v << 2) | (v >> 4)) & 0xFF; }
inline uint32_t E4(uint32_t v) { return v * 17; }
// 255 when `bit` is 1, else 0, without a branch.
inline uint32_t Mask8(uint32_t bit) { return (0u - bit) & 0xFF; }
inline uint32_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A 16-bit format given by its two halves.
template <typename Derived>
struct Conv16 {
  static constexpr uint32_t kBytes = 2;
  static uint32_t Get(const uint8_t* p) {
    uint16_t bg, ra;
    Derived::Halves(static_cast<uint16_t>(U16(p)), bg, ra);
    return uint32_t{bg} | uint32_t{ra} << 16;
  }
};

struct ConvAL8 {  // 0x01, 0x1B
  static constexpr uint32_t kBytes = 1;
  static uint32_t Get(const uint8_t* p) { return p[0] * 0x01010101u; }
};
struct ConvA1R5G5B5 : Conv16<ConvA1R5G5B5> {  // 0x02, 0x10
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(E5(v & 31), E5((v >> 5) & 31));
    ra = Half(E5((v >> 10) & 31), Mask8(v >> 15));
  }
};
struct ConvX1R5G5B5 : Conv16<ConvX1R5G5B5> {  // 0x03, 0x1C
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(E5(v & 31), E5((v >> 5) & 31));
    ra = Half(E5((v >> 10) & 31), 255);
  }
};
struct ConvA4R4G4B4 : Conv16<ConvA4R4G4B4> {  // 0x04, 0x1D
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(E4(v & 15), E4((v >> 4) & 15));
    ra = Half(E4((v >> 8) & 15), E4(v >> 12));
  }
};
struct ConvR5G6B5 : Conv16<ConvR5G6B5> {  // 0x05, 0x11
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(E5(v & 31), E6((v >> 5) & 63));
    ra = Half(E5(v >> 11), 255);
  }
};
struct ConvA8R8G8B8 {  // 0x06, 0x12
  static constexpr uint32_t kBytes = 4;
  static uint32_t Get(const uint8_t* p) { return U32(p); }
};
struct ConvX8R8G8B8 {  // 0x07, 0x1E
  static constexpr uint32_t kBytes = 4;
  static uint32_t Get(const uint8_t* p) { return U32(p) | 0xFF000000u; }
};
struct ConvR8B8 : Conv16<ConvR8B8> {  // 0x16, 0x29: byte 0 blue and green, byte 1 red and alpha
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(v & 0xFF, v & 0xFF);
    ra = Half(v >> 8, v >> 8);
  }
};
struct ConvG8B8 : Conv16<ConvG8B8> {  // 0x17, 0x28: blue byte 0, green byte 1, red byte 0, alpha byte 1
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = v;
    ra = v;
  }
};
struct ConvA8 {  // 0x19, 0x1F
  static constexpr uint32_t kBytes = 1;
  static uint32_t Get(const uint8_t* p) { return Pack(255, 255, 255, p[0]); }
};
struct ConvA8L8 : Conv16<ConvA8L8> {  // 0x1A, 0x20
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(v & 0xFF, v & 0xFF);
    ra = v;
  }
};
struct ConvL6V5U5 : Conv16<ConvL6V5U5> {  // 0x27, 0x37
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(E6(v >> 10), E5((v >> 5) & 31));
    ra = Half(E5(v & 31), 255);
  }
};
struct ConvL16 : Conv16<ConvL16> {  // 0x32, 0x35
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(v >> 8, v >> 8);
    ra = Half(v >> 8, 255);
  }
};
struct ConvV16U16 {  // 0x33, 0x36
  static constexpr uint32_t kBytes = 4;
  static uint32_t Get(const uint8_t* p) { return Pack(0, p[3], p[1], 255); }
};
struct ConvR5G5B5A1 : Conv16<ConvR5G5B5A1> {  // 0x38, 0x3D
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(E5((v >> 1) & 31), E5((v >> 6) & 31));
    ra = Half(E5(v >> 11), Mask8(v & 1));
  }
};
struct ConvR4G4B4A4 : Conv16<ConvR4G4B4A4> {  // 0x39, 0x3E
  static void Halves(uint16_t v, uint16_t& bg, uint16_t& ra) {
    bg = Half(E4((v >> 4) & 15), E4((v >> 8) & 15));
    ra = Half(E4(v >> 12), E4(v & 15));
  }
};
struct ConvA8B8G8R8 {  // 0x3A, 0x3F
  static constexpr uint32_t kBytes = 4;
  static uint32_t Get(const uint8_t* p) { return Pack(p[2], p[1], p[0], p[3]); }
};
struct ConvB8G8R8A8 {  // 0x3B, 0x40
  static constexpr uint32_t kBytes = 4;
  static uint32_t Get(const uint8_t* p) { return __builtin_bswap32(U32(p)); }
};
struct ConvR8G8B8A8 {  // 0x3C, 0x41
  static constexpr uint32_t kBytes = 4;
  static uint32_t Get(const uint8_t* p) { return Pack(p[1], p[2], p[3], p[0]); }
};
struct ConvGrey {  // every other code: byte 0 as grey, opaque
  static constexpr uint32_t kBytes = 1;
  static uint32_t Get(const uint8_t* p) { return p[0] * 0x010101u | 0xFF000000u; }
};

// Calls f(Converter{}) with the converter of `code`.
template <typename F>
void WithConverter(uint32_t code, F&& f) {
  switch (code) {
    case 0x01: case 0x1B: return f(ConvAL8{});
    case 0x02: case 0x10: return f(ConvA1R5G5B5{});
    case 0x03: case 0x1C: return f(ConvX1R5G5B5{});
    case 0x04: case 0x1D: return f(ConvA4R4G4B4{});
    case 0x05: case 0x11: return f(ConvR5G6B5{});
    case 0x06: case 0x12: return f(ConvA8R8G8B8{});
    case 0x07: case 0x1E: return f(ConvX8R8G8B8{});
    case 0x16: case 0x29: return f(ConvR8B8{});
    case 0x17: case 0x28: return f(ConvG8B8{});
    case 0x19: case 0x1F: return f(ConvA8{});
    case 0x1A: case 0x20: return f(ConvA8L8{});
    case 0x27: case 0x37: return f(ConvL6V5U5{});
    case 0x32: case 0x35: return f(ConvL16{});
    case 0x33: case 0x36: return f(ConvV16U16{});
    case 0x38: case 0x3D: return f(ConvR5G5B5A1{});
    case 0x39: case 0x3E: return f(ConvR4G4B4A4{});
    case 0x3A: case 0x3F: return f(ConvA8B8G8R8{});
    case 0x3B: case 0x40: return f(ConvB8G8R8A8{});
    case 0x3C: case 0x41: return f(ConvR8G8B8A8{});
    default: return f(ConvGrey{});
  }
}

// A palette lookup behaves like a converter of one byte.
struct PaletteLookup {
  const uint32_t* palette;
  uint32_t Get(const uint8_t* p) const { return palette[p[0]]; }
};
template <typename C>
struct Static {
  uint32_t Get(const uint8_t* p) const { return C::Get(p); }
};
template <typename C>
concept HasHalves = requires(uint16_t v, uint16_t& h) { C::Halves(v, h, h); };

// ---- Level walkers -------------------------------------------------------
// kStride is the texel's size in memory (a compile-time constant so the row
// loops vectorise); converters read at most that many bytes.

template <uint32_t kStride, typename C>
inline void DecodeRow(const C& conv, const uint8_t* __restrict row, uint32_t w, uint8_t* __restrict o) {
  for (uint32_t x = 0; x < w; ++x) {
    const uint32_t v = conv.Get(row + uint64_t{x} * kStride);
    std::memcpy(o + 4 * uint64_t{x}, &v, 4);
  }
}
template <uint32_t kStride, typename C>
  requires HasHalves<C>
inline void DecodeRow(const Static<C>&, const uint8_t* __restrict row, uint32_t w, uint8_t* __restrict o) {
  for (uint32_t x = 0; x < w; ++x) {
    uint16_t v, bg, ra;
    std::memcpy(&v, row + 2 * uint64_t{x}, 2);
    C::Halves(v, bg, ra);
    std::memcpy(o + 4 * uint64_t{x}, &bg, 2);
    std::memcpy(o + 4 * uint64_t{x} + 2, &ra, 2);
  }
}

// The same row loop compiled for AVX2, chosen at run time where the CPU has it:
// twice the lanes for the bit-field expansions of the 16-bit formats.
template <uint32_t kStride, typename C>
__attribute__((target("avx2"))) void DecodeRowsAvx2(const C& conv, const uint8_t* src, uint32_t w, uint32_t h,
                                                    uint32_t pitch, uint8_t* out) {
  for (uint32_t y = 0; y < h; ++y) DecodeRow<kStride>(conv, src + uint64_t{y} * pitch, w, out + uint64_t{y} * w * 4);
}

template <uint32_t kStride, typename C>
void DecodeLinear(const C& conv, const uint8_t* src, uint32_t w, uint32_t h, uint32_t pitch, uint8_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return DecodeRowsAvx2<kStride>(conv, src, w, h, pitch, out);
  for (uint32_t y = 0; y < h; ++y) DecodeRow<kStride>(conv, src + uint64_t{y} * pitch, w, out + uint64_t{y} * w * 4);
}

// Walks the swizzled order with per-axis counters that step inside their mask
// ((o - mask) & mask is the next value), so no texel pays for a bit deposit.
template <uint32_t kStride, typename C>
void DecodeSwizzled(const C& conv, const uint8_t* src, uint32_t w, uint32_t h, uint32_t d, const SwizzleMasks& m,
                    uint8_t* out) {
  uint64_t zo = 0;
  for (uint32_t z = 0; z < d; ++z, zo = (zo - m.z) & m.z) {
    uint64_t yo = 0;
    for (uint32_t y = 0; y < h; ++y, yo = (yo - m.y) & m.y) {
      const uint64_t base = yo | zo;
      uint64_t xo = 0;
      for (uint32_t x = 0; x < w; ++x, xo = (xo - m.x) & m.x) {
        const uint32_t v = conv.Get(src + (xo | base) * kStride);
        std::memcpy(out, &v, 4);
        out += 4;
      }
    }
  }
}

// A 2D level of at least 4 x 4: the lowest four address bits are x0 y0 x1 y1,
// so each 4 x 4 tile is 16 texels in a row of memory. Reading whole tiles keeps
// the reads sequential; the tile's four rows go to four output rows.
template <uint32_t kStride, typename C>
void DecodeSwizzledTiles(const C& conv, const uint8_t* src, uint32_t w, uint32_t h, const SwizzleMasks& m,
                         uint8_t* out) {
  // Counters over the address bits above a tile.
  const uint64_t mx = m.x & ~uint64_t{0b0101}, my = m.y & ~uint64_t{0b1010};
  const uint64_t rowBytes = uint64_t{w} * 4;
  uint64_t yo = 0;
  for (uint32_t ty = 0; ty < h; ty += 4, yo = (yo - my) & my) {
    uint8_t* o = out + ty * rowBytes;
    uint64_t xo = 0;
    for (uint32_t tx = 0; tx < w; tx += 4, xo = (xo - mx) & mx) {
      const uint8_t* tile = src + (xo | yo) * kStride;
      uint32_t t[16];
      for (int i = 0; i < 16; ++i) t[i] = conv.Get(tile + i * kStride);
      uint8_t* p = o + uint64_t{tx} * 4;
      const uint32_t rows[4][4] = {{t[0], t[1], t[4], t[5]},
                                   {t[2], t[3], t[6], t[7]},
                                   {t[8], t[9], t[12], t[13]},
                                   {t[10], t[11], t[14], t[15]}};
      for (int r = 0; r < 4; ++r) std::memcpy(p + r * rowBytes, rows[r], 16);
    }
  }
}

template <uint32_t kStride, typename C>
void DecodeTexels(const C& conv, const TextureInfo& info, const uint8_t* src, uint32_t w, uint32_t h, uint32_t d,
                  const SwizzleMasks& m, uint8_t* out) {
  if (info.linear) {
    DecodeLinear<kStride>(conv, src, w, h, info.pitch, out);
  } else if (d == 1 && w % 4 == 0 && h % 4 == 0 && (m.x & 0b1111) == 0b0101 && (m.y & 0b1111) == 0b1010) {
    DecodeSwizzledTiles<kStride>(conv, src, w, h, m, out);
  } else {
    DecodeSwizzled<kStride>(conv, src, w, h, d, m, out);
  }
}

// Depth texels to one float (returned as its bit pattern), read with their
// own width: a 16-bit depth texel is two bytes, never four.
inline uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float BitsFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
struct DepthD24 {  // 0x2A, 0x2E: 24-bit unsigned depth above the stencil byte
  static constexpr uint32_t kBytes = 4;
  static uint32_t Get(const uint8_t* p) { return FloatBits(static_cast<float>((U32(p) >> 8) / 16777215.0)); }
};
struct DepthF24 {  // 0x2B, 0x2F: the 24-bit float depth in bits 8-31
  static constexpr uint32_t kBytes = 4;
  static uint32_t Get(const uint8_t* p) { return (U32(p) >> 1) & ~uint32_t{0x7F}; }
};
struct DepthD16 {  // 0x2C, 0x30
  static constexpr uint32_t kBytes = 2;
  static uint32_t Get(const uint8_t* p) { return FloatBits(static_cast<float>(U16(p) / 65535.0)); }
};
struct DepthF16 {  // 0x2D, 0x31: 4 exponent and 12 mantissa bits, scaled to 0..1
  static constexpr uint32_t kBytes = 2;
  static uint32_t Get(const uint8_t* p) {
    return FloatBits(static_cast<float>(BitsFloat((U16(p) << 11) + 0x3C000000u) / 511.9375));
  }
};

inline uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Integer BT.601 studio range to blue | green << 8 | red << 16 | 255 << 24.
inline uint32_t Yuv(int32_t y, int32_t u, int32_t v) {
  const uint32_t b = Clamp255((298 * y + 516 * u - 70688) >> 8);
  const uint32_t g = Clamp255((298 * y - 100 * u - 208 * v + 34784) >> 8);
  const uint32_t r = Clamp255((298 * y + 409 * v - 56992) >> 8);
  return Pack(b, g, r, 255);
}

// One row of whole pairs: U Y0 V Y1 when kUyvy, else Y0 U Y1 V.
template <bool kUyvy>
void DecodeYuvRow(const uint8_t* __restrict line, uint32_t pairs, uint8_t* __restrict dst) {
  for (uint32_t i = 0; i < pairs; ++i) {
    uint32_t q;
    std::memcpy(&q, line + 4 * uint64_t{i}, 4);
    const int32_t b0 = q & 0xFF, b1 = (q >> 8) & 0xFF, b2 = (q >> 16) & 0xFF, b3 = q >> 24;
    const int32_t y0 = kUyvy ? b1 : b0, u = kUyvy ? b0 : b1, y1 = kUyvy ? b3 : b2, v = kUyvy ? b2 : b3;
    const uint32_t t0 = Yuv(y0, u, v), t1 = Yuv(y1, u, v);
    std::memcpy(dst + 8 * uint64_t{i}, &t0, 4);
    std::memcpy(dst + 8 * uint64_t{i} + 4, &t1, 4);
  }
}

}  // namespace

void ConvertTexel(uint32_t code, const uint8_t* texel, uint8_t out[4]) {
  WithConverter(code, [&](auto conv) {
    const uint32_t v = decltype(conv)::Get(texel);
    std::memcpy(out, &v, 4);
  });
}

bool UnswizzleTexture(const TextureInfo& info, uint32_t level, uint32_t face, const uint8_t* data,
                      uint64_t dataSize, const uint32_t* palette, std::vector<uint8_t>& out, uint32_t& outPitch) {
  const uint32_t levels = std::max<uint32_t>(info.levels, 1);
  if (data == nullptr || level >= levels || face >= (info.cube ? 6u : 1u)) return false;
  const TextureFormatRow& row = GetTextureFormatInfo(info.format);
  const auto dim = [&](uint32_t v) -> uint32_t {
    if (info.linear) return std::max<uint32_t>(v, 1);
    return std::max<uint32_t>(level >= 32 ? 0 : v >> level, 1);
  };
  const uint32_t w = dim(info.width), h = dim(info.height);
  const uint32_t d = info.linear ? 1 : dim(info.depth);
  const uint64_t offset = GetLevelOffset(info, level, face);
  if (offset > dataSize) return false;
  const uint8_t* src = data + offset;
  const uint64_t available = dataSize - offset;

  if (row.compressed) {
    const uint64_t pitch = uint64_t{(w + 3) / 4} * row.bits;
    const uint64_t bytes = uint64_t{(h + 3) / 4} * d * pitch;
    if (bytes > available || pitch > UINT32_MAX) return false;
    out.assign(src, src + bytes);
    outPitch = static_cast<uint32_t>(pitch);
    return true;
  }

  const uint64_t outBytes = uint64_t{w} * 4 * h * d;
  const bool yuv = info.format == 0x24 || info.format == 0x25;
  const bool depth = row.kind == 4;
  // Bytes read per texel: 16-bit depth texels are read as 16 bits.
  const uint32_t stride = std::max<uint32_t>(row.bits / 8, 1);
  const uint32_t slices = (depth || info.linear || yuv) ? 1 : d;
  SwizzleMasks masks;
  uint64_t extent;  // bytes from src the walk may touch
  if (info.linear || yuv) {
    const uint64_t rowBytes = yuv ? uint64_t{(w + 1) / 2} * 4 : uint64_t{w} * stride;
    extent = uint64_t{h - 1} * info.pitch + rowBytes;
  } else {
    masks = MakeSwizzleMasks(w, h, d);
    extent = (SwizzledIndex(masks, w - 1, h - 1, d - 1) + 1) * stride;
  }
  if (extent > available || uint64_t{w} * 4 > UINT32_MAX) return false;
  // The output never outgrows four times the bytes it comes from (8-bit texels
  // to 32); only a linear level whose rows overlap (pitch below the row) could,
  // and such a level is refused rather than allocated from its height alone.
  if (outBytes > 4 * extent) return false;

  out.resize(outBytes);
  outPitch = w * 4;
  uint8_t* o = out.data();
  if (slices < d) std::memset(o + uint64_t{w} * 4 * h, 0, outBytes - uint64_t{w} * 4 * h);

  if (depth) {
    const auto decode = [&](auto conv) {
      using C = decltype(conv);
      DecodeTexels<C::kBytes>(Static<C>{}, info, src, w, h, 1, masks, o);
    };
    switch (info.format) {
      case 0x2A: case 0x2E: decode(DepthD24{}); break;
      case 0x2B: case 0x2F: decode(DepthF24{}); break;
      case 0x2C: case 0x30: decode(DepthD16{}); break;
      default: decode(DepthF16{}); break;
    }
    return true;
  }
  if (yuv) {
    // YUY2 holds Y0 U Y1 V, UYVY holds U Y0 V Y1; an odd last texel has no partner.
    const bool uyvy = info.format == 0x25;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* __restrict line = src + uint64_t{y} * info.pitch;
      uint8_t* __restrict dst = o + uint64_t{y} * w * 4;
      const uint32_t pairs = w / 2;
      if (uyvy) {
        DecodeYuvRow<true>(line, pairs, dst);
      } else {
        DecodeYuvRow<false>(line, pairs, dst);
      }
      if (w & 1) {
        const uint8_t* q = line + 4 * uint64_t{pairs};
        const uint32_t t = uyvy ? Yuv(q[1], q[0], q[2]) : Yuv(q[0], q[1], q[3]);
        std::memcpy(dst + 8 * uint64_t{pairs}, &t, 4);
      }
    }
    return true;
  }

  if (info.format == 0x0B && palette != nullptr) {
    DecodeTexels<1>(PaletteLookup{palette}, info, src, w, h, d, masks, o);
  } else if (stride != 1 && GetTextureFormatInfo(info.format).kind == 6) {
    DecodeTexels<4>(Static<ConvGrey>{}, info, src, w, h, d, masks, o);  // unknown codes: 32-bit texels
  } else {
    WithConverter(info.format, [&](auto conv) {
      using C = decltype(conv);
      DecodeTexels<C::kBytes>(Static<C>{}, info, src, w, h, d, masks, o);
    });
  }
  return true;
}

}  // namespace gpu
