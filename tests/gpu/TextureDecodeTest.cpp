/*
 * Tests gpu::ConvertTexel, which turns one texel into blue, green, red and alpha bytes, and
 * gpu::UnswizzleTexture, which decodes one level and face of a texture into rows. A table of
 * hand-written texels fixes the conversion. The colour sweep then takes ConvertTexel and
 * SwizzledIndex as its reference, so it proves layout and relies on the table for values. Info
 * describes a texture without a guest header and Decode gathers the output. Most inputs are
 * exactly as long as gpu::GetTextureSize says, which gives the short-data and guard page tests
 * their meaning.
 */
#include "gpu/TextureDecode.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/gpu/GuestSurfaces.h"

namespace {

using Bgra = std::array<uint8_t, 4>;

Bgra Convert(uint32_t code, std::vector<uint8_t> bytes) {
  // Padding with 0xEE instead of zero makes a conversion that uses bytes beyond the texel's width
  // give a visibly wrong colour.
  bytes.resize(4, 0xEE);
  Bgra out{};
  gpu::ConvertTexel(code, bytes.data(), out.data());
  return out;
}

// Codes with the same texel layout share one entry. The texel bytes are in memory order, lowest
// address first.
struct TexelCase {
  std::vector<uint32_t> codes;
  std::vector<uint8_t> texel;
  Bgra expected;  // blue, green, red, alpha
};

const std::vector<TexelCase>& TexelCases() {
  // Narrow channels widen by repeating their top bits. The bytes 30 FC form 0xFC30: alpha 1, red
  // 31, green 1, blue 16, giving FF, FF, 08 and 84 hex. Bytes 7E 84 under code 0x27 form 0x847E,
  // split into 6, 5 and 5 bits: blue 33, green 3, red 30, giving 86, 18 and F7 hex.
  static const std::vector<TexelCase> cases = {
      {{0x01, 0x1B}, {0x7E}, {0x7E, 0x7E, 0x7E, 0x7E}},
      {{0x02, 0x10}, {0x30, 0xFC}, {0x84, 0x08, 0xFF, 0xFF}},
      {{0x02, 0x10}, {0x30, 0x7C}, {0x84, 0x08, 0xFF, 0x00}},
      {{0x03, 0x1C}, {0x30, 0x7C}, {0x84, 0x08, 0xFF, 0xFF}},
      {{0x04, 0x1D}, {0x5F, 0x9A}, {0xFF, 0x55, 0xAA, 0x99}},
      {{0x05, 0x11}, {0x00, 0xF8}, {0x00, 0x00, 0xFF, 0xFF}},
      {{0x05, 0x11}, {0x01, 0x84}, {0x08, 0x82, 0x84, 0xFF}},
      {{0x06, 0x12}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {{0x07, 0x1E}, {1, 2, 3, 4}, {1, 2, 3, 0xFF}},
      {{0x16, 0x29}, {0x11, 0x22}, {0x11, 0x11, 0x22, 0x22}},
      {{0x17, 0x28}, {0x11, 0x22}, {0x11, 0x22, 0x11, 0x22}},
      {{0x19, 0x1F}, {0x33}, {0xFF, 0xFF, 0xFF, 0x33}},
      {{0x1A, 0x20}, {0x44, 0x55}, {0x44, 0x44, 0x44, 0x55}},
      {{0x27, 0x37}, {0x7E, 0x84}, {0x86, 0x18, 0xF7, 0xFF}},
      {{0x32, 0x35}, {0x12, 0x9A}, {0x9A, 0x9A, 0x9A, 0xFF}},
      {{0x33, 0x36}, {1, 2, 3, 4}, {0x00, 0x04, 0x02, 0xFF}},
      {{0x38, 0x3D}, {0x61, 0xF8}, {0x84, 0x08, 0xFF, 0xFF}},
      {{0x38, 0x3D}, {0x60, 0xF8}, {0x84, 0x08, 0xFF, 0x00}},
      {{0x39, 0x3E}, {0xF9, 0xA5}, {0xFF, 0x55, 0xAA, 0x99}},
      {{0x3A, 0x3F}, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {{0x3B, 0x40}, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {{0x3C, 0x41}, {1, 2, 3, 4}, {2, 3, 4, 1}},
  };
  return cases;
}

TEST(ConvertTexel, EveryCode) {
  for (const TexelCase& c : TexelCases()) {
    for (uint32_t code : c.codes) EXPECT_EQ(Convert(code, c.texel), c.expected) << std::hex << "code " << code;
  }
  // Every other code (L8, LIN_L8, P8 without palette, YUV, depth, unknown): byte 0 as opaque grey.
  for (uint32_t code = 0; code < 0x100; ++code) {
    bool listed = false;
    for (const TexelCase& c : TexelCases())
      for (uint32_t k : c.codes) listed |= k == code;
    if (listed) continue;
    EXPECT_EQ(Convert(code, {0x77, 0x88, 0x99, 0xAA}), (Bgra{0x77, 0x77, 0x77, 0xFF})) << std::hex << "code " << code;
  }
  // A code wider than 8 bits takes the same fallback, and the padding added by Convert would show
  // if more than byte 0 were used.
  EXPECT_EQ(Convert(0xFFFFFFFF, {0x10}), (Bgra{0x10, 0x10, 0x10, 0xFF}));
}

// A texel that ends right before an inaccessible page: each format reads only
// its own width (unknown codes: one byte).
TEST(ConvertTexel, ReadsOnlyItsOwnWidth) {
  kestrel_test::GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  for (uint32_t code = 0; code < 0x100; ++code) {
    const gpu::TextureFormatRow& row = gpu::GetTextureFormatInfo(code);
    // Compressed formats have no single texel to convert and fall back to grey from byte 0, so one
    // byte is all they may read.
    const size_t width = std::strcmp(row.name, "unknown") == 0 || row.compressed ? 1 : row.bits / 8;
    const uint8_t* texel = guard.Tail(std::vector<uint8_t>(width, 0x5A));
    uint8_t out[4];
    gpu::ConvertTexel(code, texel, out);
  }
  // The output values do not matter here; reaching this point without a fault is the result.
  SUCCEED();
}

// Linear textures need a pitch that fits their rows. A pitch of 0 means tightly packed, for
// example 8 bytes for four 16-bit texels, so a test that wants a real zero pitch has to set it
// afterwards.
gpu::TextureInfo Info(uint32_t format, uint32_t w, uint32_t h, uint32_t d = 1, uint32_t levels = 1, bool cube = false,
                      bool linear = false, uint32_t pitch = 0) {
  gpu::TextureInfo t;
  t.data = 0x80000000;
  t.format = format;
  t.width = w;
  t.height = h;
  t.depth = d;
  t.levels = levels;
  t.cube = cube;
  t.linear = linear;
  t.pitch = pitch ? pitch : (gpu::GetTextureFormatInfo(format).bits * w) / 8;
  return t;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Holds one decode result. Slices follow one another without a gap, so Texel needs the height h to
// reach slices after the first: z = 1, h = 4, y = 2 is row 6. With z = 0 the height has no effect.
// Depth reads the same 4-byte cells as floats, from slice 0.
struct Decoded {
  bool ok = false;
  std::vector<uint8_t> out;
  uint32_t pitch = 0;
  uint32_t Texel(uint32_t x, uint32_t y, uint32_t z = 0, uint32_t h = 0) const {
    uint32_t v;
    std::memcpy(&v, out.data() + (uint64_t{z} * h + y) * pitch + x * 4, 4);
    return v;
  }
  float Depth(uint32_t x, uint32_t y) const {
    float f;
    std::memcpy(&f, out.data() + uint64_t{y} * pitch + x * 4, 4);
    return f;
  }
};

Decoded Decode(const gpu::TextureInfo& info, const std::vector<uint8_t>& data, uint32_t level = 0, uint32_t face = 0,
               const uint32_t* palette = nullptr) {
  Decoded d;
  // The size passed is the vector's real length, so shortening the vector is enough to test the
  // bounds checks.
  d.ok = gpu::UnswizzleTexture(info, level, face, data.data(), data.size(), palette, d.out, d.pitch);
  return d;
}

uint32_t U32At(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x;
  std::memcpy(&x, v.data() + at, 4);
  return x;
}

TEST(UnswizzleTexture, Swizzled4x4ArgbRows) {
  const auto data = Bytes(64, 1);
  const auto d = Decode(Info(0x06, 4, 4), data);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.pitch, 16u);
  ASSERT_EQ(d.out.size(), 64u);
  // Index bits alternate between x and y, starting with x: for (2, 1), x contributes 4 and y
  // contributes 2, which is index 6 or byte 24.
  const int index[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(d.Texel(x, y), U32At(data, index[y][x] * 4)) << x << "," << y;
  EXPECT_EQ(d.Texel(1, 0), U32At(data, 4));
  EXPECT_EQ(d.Texel(0, 1), U32At(data, 8));
}

// Every converted format, swizzled 2D and volume and linear, against a
// reference built texel by texel from SwizzledIndex and ConvertTexel.
TEST(UnswizzleTexture, EveryColourFormatMatchesTheTexelReference) {
  for (const gpu::TextureFormatRow& row : gpu::XboxTextureFormatTable) {
    // These have no texel-by-texel match in ConvertTexel: blocks are passed through, depth becomes
    // floats, and codes 0x24 and 0x25 decode in pairs. Separate tests cover them.
    if (row.compressed || row.depth || row.code == 0x24 || row.code == 0x25) continue;
    const uint32_t bpp = row.bits / 8;
    struct Shape {
      uint32_t w, h, d;
      bool linear;
      uint32_t pitch;
    };
    // In the 4x16 shape x runs out of index bits before y does. A width of 64 / bpp fills the
    // 64-byte pitch exactly, while 5 or 33 texels leave padding that must not reach the output.
    const Shape shapes[] = {{8, 4, 1, false, 0}, {4, 16, 1, false, 0}, {16, 8, 4, false, 0}, {1, 1, 1, false, 0},
                            {5, 3, 1, true, 64},  {64 / bpp, 2, 1, true, 64}, {33, 4, 1, true, 192}};
    for (const Shape& s : shapes) {
      if (!row.swizzled && !s.linear) continue;  // a linear row always decodes as linear
      SCOPED_TRACE(testing::Message() << row.name << " " << s.w << "x" << s.h << "x" << s.d << (s.linear ? " linear" : ""));
      const auto info = Info(row.code, s.w, s.h, s.d, 1, false, s.linear, s.pitch);
      const auto data = Bytes(gpu::GetTextureSize(info), row.code);
      const auto d = Decode(info, data);
      ASSERT_TRUE(d.ok);
      // Output rows are packed at 4 bytes per texel whatever the input pitch or texel width.
      ASSERT_EQ(d.pitch, s.w * 4);
      ASSERT_EQ(d.out.size(), size_t{s.w} * s.h * s.d * 4);
      // Used for the swizzled shapes; the linear ones, such as 5x3, are addressed by pitch alone.
      const gpu::SwizzleMasks m = gpu::MakeSwizzleMasks(s.w, s.h, s.d);
      for (uint32_t z = 0; z < s.d; ++z)
        for (uint32_t y = 0; y < s.h; ++y)
          for (uint32_t x = 0; x < s.w; ++x) {
            const uint64_t at = s.linear ? uint64_t{y} * s.pitch + x * bpp : gpu::SwizzledIndex(m, x, y, z) * bpp;
            uint8_t expected[4];
            gpu::ConvertTexel(row.code, data.data() + at, expected);
            uint32_t e;
            std::memcpy(&e, expected, 4);
            ASSERT_EQ(d.Texel(x, y, z, s.h), e) << x << "," << y << "," << z;
          }
    }
  }
}

TEST(UnswizzleTexture, LevelsFacesAndBlocks) {
  // Level 1 of a 256x256 32-bit texture starts 262,144 bytes in.
  {
    const auto info = Info(0x06, 256, 256, 1, 9);
    auto data = Bytes(gpu::GetTextureSize(info), 2);
    const auto d = Decode(info, data, 1);
    ASSERT_TRUE(d.ok);
    // Level 1 is 128 texels wide, 4 bytes each.
    EXPECT_EQ(d.pitch, 512u);
    EXPECT_EQ(d.out.size(), 128u * 128u * 4u);
    EXPECT_EQ(d.Texel(0, 0), U32At(data, 262144));
    EXPECT_EQ(d.Texel(1, 0), U32At(data, 262144 + 4));
    EXPECT_EQ(d.Texel(0, 1), U32At(data, 262144 + 8));
    // Level 8 is the last of nine and a single texel, since 256 >> 8 is 1.
    const auto last = Decode(info, data, 8);
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(last.out.size(), 4u);
    EXPECT_EQ(last.Texel(0, 0), U32At(data, gpu::GetLevelOffset(info, 8, 0)));
  }
  // Cube faces follow one another at multiples of the rounded face size.
  {
    const auto info = Info(0x07, 4, 4, 1, 1, true);
    // A face holds 4 x 4 x 4 = 64 bytes and is rounded up to 128, so half of each stride is
    // padding.
    ASSERT_EQ(gpu::GetFaceSize(info), 128u);
    const auto data = Bytes(gpu::GetTextureSize(info), 3);
    for (uint32_t face = 0; face < 6; ++face) {
      const auto d = Decode(info, data, 0, face);
      ASSERT_TRUE(d.ok);
      // Code 0x07 has no alpha, so the random fourth byte must come out as 0xFF.
      EXPECT_EQ(d.Texel(0, 0), U32At(data, face * 128) | 0xFF000000u) << "face " << face;
      // Texel (3, 3) has index 15 and so sits 60 bytes into its face.
      EXPECT_EQ(d.Texel(3, 3), U32At(data, face * 128 + 60) | 0xFF000000u) << "face " << face;
    }
    EXPECT_FALSE(Decode(info, data, 0, 6).ok);
  }
  // DXT data is passed through as rows of blocks.
  {
    const auto info = Info(0x0C, 8, 8, 1, 4);
    const auto data = Bytes(gpu::GetTextureSize(info), 4);
    // The 8x8 level has four 8-byte blocks. The 4x4, 2x2 and 1x1 levels still take one whole block
    // each, which puts level 3 at byte 48.
    ASSERT_EQ(data.size(), 32u + 8u + 8u + 8u);
    const auto l0 = Decode(info, data, 0);
    ASSERT_TRUE(l0.ok);
    EXPECT_EQ(l0.pitch, 16u);
    EXPECT_EQ(l0.out, std::vector<uint8_t>(data.begin(), data.begin() + 32));
    const auto l3 = Decode(info, data, 3);
    ASSERT_TRUE(l3.ok);
    EXPECT_EQ(l3.pitch, 8u);
    EXPECT_EQ(l3.out, std::vector<uint8_t>(data.begin() + 48, data.end()));
    // One block column of three 16-byte blocks: the pitch counts bytes per row of blocks, not per
    // row of texels.
    const auto dxt5 = Info(0x0F, 4, 12, 1, 1);
    const auto d5 = Decode(dxt5, Bytes(gpu::GetTextureSize(dxt5), 5));
    ASSERT_TRUE(d5.ok);
    EXPECT_EQ(d5.pitch, 16u);
    EXPECT_EQ(d5.out.size(), 48u);
  }
}

void PutU32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
void PutU16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(v.data() + at, &x, 2); }

TEST(UnswizzleTexture, DepthKinds) {
  struct Case {
    uint32_t code;
    uint32_t value;
    float expected;
  };
  // Integer depth fills the top 24 bits and the low 8 are ignored, so 0x000000FF decodes to 0. In
  // the float codes 0x2B and 0x2F one step of the top byte doubles the value: 0x7E gives 0.5 and
  // 0x7F gives 1. The 16-bit float codes are scaled so that 0xFFFF becomes 1, and a stored 0 still
  // gives 2^-7 / 511.9375, about 0.000015.
  const Case cases[] = {
      {0x2A, 0xFFFFFF00, 1.0f},
      {0x2E, 0x80000000, static_cast<float>(0x800000 / 16777215.0)},
      {0x2A, 0x000000FF, 0.0f},
      {0x2B, 0x7E000000, 0.5f},
      {0x2F, 0x7F0000FF, 1.0f},
      {0x2C, 0x8000, static_cast<float>(32768 / 65535.0)},
      {0x30, 0xFFFF, 1.0f},
      {0x2D, 0xFFFF, 1.0f},
      {0x31, 0x0000, static_cast<float>(std::ldexp(1.0, -7) / 511.9375)},
  };
  for (const Case& c : cases) {
    const gpu::TextureFormatRow& row = gpu::GetTextureFormatInfo(c.code);
    const bool linear = !row.swizzled;
    const auto info = Info(c.code, 2, 2, 1, 1, false, linear, linear ? 64 : 0);
    // The other three texels stay zero, so reading the wrong position fails in the cases that
    // expect a nonzero depth.
    std::vector<uint8_t> data(gpu::GetTextureSize(info), 0);
    // Texel (1, 1): swizzled index 3, or row 1 at the pitch.
    const size_t at = linear ? 64 + row.bits / 8 : 3 * (row.bits / 8);
    if (row.bits == 16) PutU16(data, at, static_cast<uint16_t>(c.value)); else PutU32(data, at, c.value);
    const auto d = Decode(info, data);
    ASSERT_TRUE(d.ok) << row.name;
    EXPECT_EQ(d.pitch, 8u);
    EXPECT_FLOAT_EQ(d.Depth(1, 1), c.expected) << row.name << " " << std::hex << c.value;
  }
  // A volume depth texture: slice 0 decoded, the other slices zero even in a reused buffer.
  const auto info = Info(0x2A, 2, 2, 2);
  // All 32 bytes are 0xFF, so decoding the second slice by mistake would leave nonzero output.
  std::vector<uint8_t> data(gpu::GetTextureSize(info), 0xFF);
  Decoded d;
  // The buffer starts out larger than the 32 bytes needed and full of 0xAB, so the decoder has to
  // shrink it and also clear what it does not decode.
  d.out.assign(64, 0xAB);
  ASSERT_TRUE(gpu::UnswizzleTexture(info, 0, 0, data.data(), data.size(), nullptr, d.out, d.pitch));
  ASSERT_EQ(d.out.size(), 32u);
  EXPECT_FLOAT_EQ(d.Depth(1, 1), 1.0f);
  for (size_t i = 16; i < 32; ++i) EXPECT_EQ(d.out[i], 0) << i;
}

TEST(UnswizzleTexture, YuvPairs) {
  // Y0 = 16 (black), Y1 = 235 (white), U = V = 128.
  struct Case {
    uint32_t code;
    std::vector<uint8_t> pair;
  };
  // Both entries describe the same two texels; code 0x24 stores luma first in each byte pair and
  // code 0x25 stores chroma first.
  for (const Case& c : {Case{0x24, {16, 128, 235, 128}}, Case{0x25, {128, 16, 128, 235}}}) {
    const auto info = Info(c.code, 2, 1, 1, 1, false, true, 64);
    std::vector<uint8_t> data(64, 0);
    std::memcpy(data.data(), c.pair.data(), 4);
    const auto d = Decode(info, data);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.Texel(0, 0), 0xFF000000u) << "black";
    EXPECT_EQ(d.Texel(1, 0), 0xFFFFFFFFu) << "white";
  }
  // Colour: pure red in studio range (Y 82, U 90, V 240) and an odd width: the
  // last pair writes only its first texel.
  const auto info = Info(0x24, 3, 2, 1, 1, false, true, 64);
  std::vector<uint8_t> data(128, 0);
  // Each group of four bytes is Y, U, Y, V. The fourth texel's Y is 0 and lies outside the width
  // of 3. The data goes into row 1 at byte 64, so the pitch is tested as well.
  const uint8_t row[] = {82, 90, 82, 240, 82, 90, 0, 240};
  std::memcpy(data.data() + 64, row, sizeof row);
  const auto d = Decode(info, data);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.out.size(), 3u * 2u * 4u);
  for (uint32_t x = 0; x < 3; ++x) {
    const uint32_t t = d.Texel(x, 1);
    // Limits instead of exact values leave room for rounding in the conversion.
    EXPECT_GE((t >> 16) & 0xFF, 250u) << "red";
    EXPECT_LE((t >> 8) & 0xFF, 5u) << "green";
    EXPECT_LE(t & 0xFF, 5u) << "blue";
    EXPECT_EQ(t >> 24, 0xFFu);
  }
}

TEST(UnswizzleTexture, PalettedTexels) {
  const auto info = Info(0x0B, 4, 2);
  std::vector<uint8_t> data(8);
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(i * 30);
  uint32_t palette[256];
  // Entry i has grey level i and alpha 255 - i: index 30 gives 0xE11E1E1E, while the grey fallback
  // gives 0xFF1E1E1E. Alpha thus tells a palette lookup from the fallback for every index except
  // 0.
  for (uint32_t i = 0; i < 256; ++i) palette[i] = 0x01000000u * (255 - i) | i * 0x010101u;
  const auto with = Decode(info, data, 0, 0, palette);
  const auto without = Decode(info, data);
  ASSERT_TRUE(with.ok && without.ok);
  const gpu::SwizzleMasks m = gpu::MakeSwizzleMasks(4, 2, 1);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      // The index bytes are swizzled too, so the position is resolved before the palette is
      // consulted.
      const uint8_t index = data[gpu::SwizzledIndex(m, x, y, 0)];
      EXPECT_EQ(with.Texel(x, y), palette[index]);
      EXPECT_EQ(without.Texel(x, y), index * 0x010101u | 0xFF000000u) << "grey without a palette";
    }
}

TEST(UnswizzleTexture, RefusesWhatItCannotReadWhole) {
  struct Case {
    const char* what;
    gpu::TextureInfo info;
    uint32_t level, face;
    int64_t sizeDelta;  // bytes added to the texture's size
  };
  // Positive deltas supply data that would be there to read, so the level or face number itself
  // has to cause the refusal. In the last case 768 - 65 = 703 bytes remain while face 5 covers
  // bytes 640 to 703, one byte short even without its padding. In the level 2 case 79 bytes remain
  // and the level starts at byte 80.
  const Case cases[] = {
      {"swizzled one byte short", Info(0x06, 4, 4), 0, 0, -1},
      {"volume one byte short", Info(0x02, 4, 4, 4), 0, 0, -1},
      {"linear one byte short", Info(0x12, 16, 4, 1, 1, false, true, 64), 0, 0, -1},
      {"linear rows wider than the pitch", Info(0x12, 32, 4, 1, 1, false, true, 64), 0, 0, 0},
      {"YUY2 one byte short", Info(0x24, 32, 2, 1, 1, false, true, 64), 0, 0, -1},
      {"DXT1 one byte short", Info(0x0C, 8, 8), 0, 0, -1},
      {"depth one byte short", Info(0x2C, 4, 4), 0, 0, -1},
      {"second level beyond the data", Info(0x06, 4, 4, 1, 3), 2, 0, -5},
      {"level past the count", Info(0x06, 4, 4, 1, 2), 2, 0, 64},
      {"face of a plain texture", Info(0x06, 4, 4), 0, 1, 512},
      {"face 6 of a cube", Info(0x06, 4, 4, 1, 1, true), 0, 6, 0},
      {"last face short", Info(0x06, 4, 4, 1, 1, true), 0, 5, -65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto data = Bytes(gpu::GetTextureSize(c.info) + c.sizeDelta, 7);
    // Marker values show that a refusal leaves both outputs as they were, so the checks must come
    // before the first resize or write.
    std::vector<uint8_t> out(3, 0x42);
    uint32_t pitch = 99;
    EXPECT_FALSE(gpu::UnswizzleTexture(c.info, c.level, c.face, data.data(), data.size(), nullptr, out, pitch));
    EXPECT_EQ(out, std::vector<uint8_t>(3, 0x42));
    EXPECT_EQ(pitch, 99u);
  }
  std::vector<uint8_t> out;
  uint32_t pitch;
  EXPECT_FALSE(gpu::UnswizzleTexture(Info(0x06, 4, 4), 0, 0, nullptr, 64, nullptr, out, pitch));
  // Rows that overlap: a pitch of 0 with a vast height is not allocated from the height.
  auto overlapping = Info(0x12, 16, 4000000, 1, 1, false, true, 64);
  // Info would replace a pitch of 0, so it is set here. All rows then start at byte 0 and the 64
  // input bytes cover each of them, while the output would need 16 x 4,000,000 x 4 = 256,000,000
  // bytes.
  overlapping.pitch = 0;
  const auto row = Bytes(64, 8);
  EXPECT_FALSE(gpu::UnswizzleTexture(overlapping, 0, 0, row.data(), row.size(), nullptr, out, pitch));
  EXPECT_TRUE(out.empty());
  // A depth volume is checked over all its slices, although only slice 0 is decoded.
  const auto volume = Info(0x2A, 4, 4, 8);
  // 64 bytes are exactly slice 0; the eight slices need 512.
  const auto slice0 = Bytes(64, 9);
  EXPECT_FALSE(gpu::UnswizzleTexture(volume, 0, 0, slice0.data(), slice0.size(), nullptr, out, pitch));
}

// Every format's texture ends right before an inaccessible page: 8- and 16-bit
// texels (depth included) are read with their own width, never past the end.
TEST(UnswizzleTexture, NeverReadsPastTheEnd) {
  kestrel_test::GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  std::vector<gpu::TextureFormatRow> rows(std::begin(gpu::XboxTextureFormatTable), std::end(gpu::XboxTextureFormatTable));
  // Adds the entry returned for a code outside the table, so the fallback decode is bounds-tested
  // too.
  rows.push_back(gpu::GetTextureFormatInfo(0x08));
  uint32_t palette[256] = {};
  for (const gpu::TextureFormatRow& row : rows) {
    // An entry whose own code is 0xFFFFFFFF is decoded as 0x08, the code it was looked up with.
    const uint32_t code = row.code == 0xFFFFFFFF ? 0x08 : row.code;
    std::vector<gpu::TextureInfo> shapes;
    if (row.compressed) {
      shapes.push_back(Info(code, 8, 8, 1, 2));
    } else if (row.swizzled) {
      shapes.push_back(Info(code, 4, 4, 1, 3));
      shapes.push_back(Info(code, 4, 2, 2, 1));
    } else {
      // The width fills the 64-byte pitch exactly, 32 texels at 16 bits or 16 at 32 bits, so the
      // last texel of the last row touches the end of the data.
      shapes.push_back(Info(code, 64 * 8 / row.bits, 3, 1, 1, false, true, 64));
    }
    for (const auto& info : shapes) {
      const auto data = Bytes(gpu::GetTextureSize(info), code);
      // Tail holds at most one page, so the shapes above have to stay small.
      const uint8_t* tail = guard.Tail(data);
      // The last level ends at the inaccessible page, so small levels are tested at the boundary,
      // where reading a wider unit than the texel would fault.
      for (uint32_t level = 0; level < info.levels; ++level) {
        std::vector<uint8_t> out;
        uint32_t pitch;
        EXPECT_TRUE(gpu::UnswizzleTexture(info, level, 0, tail, data.size(), code == 0x0B ? palette : nullptr, out, pitch))
            << row.name << " level " << level;
      }
    }
  }
}

}  // namespace
