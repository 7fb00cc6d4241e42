/*
 * Checks the guest texture format table and the arithmetic built on it: header decoding, face,
 * level and texture sizes, swizzled texel order, the choice of linear formats, surface descriptors
 * and texture generations. The table, size and swizzle tests work on plain values. The
 * TextureHeaderTest cases place headers in guest memory and hand their guest addresses to the code
 * under test. Expected values are mostly literals in case tables, with a description or the inputs
 * printed on failure, so a changed rule points to the row that breaks.
 */
#include "gpu/TextureFormats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gpu/GuestSurfaces.h"

namespace {

using kestrel_test::kSurfaceCommon;
using kestrel_test::kTextureCommon;
using kestrel_test::LinearSizeWord;
using kestrel_test::TextureFormatWord;

// Walks the codes 0 to 0x1FF and sorts them by this hand-written set, so adding or dropping a
// table row needs the same change here.
TEST(TextureFormatTable, EveryCodeHasItsRowOrTheDefault) {
  const std::set<uint32_t> known = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F, 0x10, 0x11,
                                    0x12, 0x13, 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x24, 0x25,
                                    0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x35,
                                    0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41};
  // Stops early if the set and the table differ in size, since the loop below would then report
  // misleading mismatches.
  ASSERT_EQ(known.size(), gpu::kTextureFormatCount);
  for (uint32_t code = 0; code < 0x200; ++code) {
    const gpu::TextureFormatRow& row = gpu::GetTextureFormatInfo(code);
    if (known.count(code)) {
      EXPECT_EQ(row.code, code);
      EXPECT_STRNE(row.name, "unknown");
    } else {
      EXPECT_STREQ(row.name, "unknown") << std::hex << code;
      // An unknown code still gets a usable row, 32 bits and no flags, which is why DecodeTable
      // can expect a pitch of 16 for a 4 texel wide texture of code 0x08.
      EXPECT_EQ(row.bits, 32);
      EXPECT_EQ(row.kind, 6);
      EXPECT_EQ(row.swizzled + row.compressed + row.depth, 0);
    }
  }
  // The largest code must also reach the default row, so the lookup may not index by code without
  // a bound.
  EXPECT_STREQ(gpu::GetTextureFormatInfo(0xFFFFFFFF).name, "unknown");
}

// Samples one or more rows of each flag combination. For the DXT rows the bits value is not the
// true storage cost: DXT1 holds 8 here, though a 4x4 block of 8 bytes is 4 bits per texel.
TEST(TextureFormatTable, RowsHoldTheirProperties) {
  struct Case {
    uint32_t code;
    const char* name;
    int bits, swizzled, compressed, depth, kind;
  };
  const Case cases[] = {
      {0x00, "L8", 8, 1, 0, 0, 0},          {0x06, "A8R8G8B8", 32, 1, 0, 0, 0},  {0x0B, "P8", 8, 1, 0, 0, 0},
      {0x0C, "DXT1", 8, 0, 1, 0, 1},        {0x0E, "DXT3", 16, 0, 1, 0, 2},      {0x0F, "DXT5", 16, 0, 1, 0, 3},
      {0x11, "LIN_R5G6B5", 16, 0, 0, 0, 0}, {0x24, "YUY2", 16, 0, 0, 0, 0},      {0x2A, "D24S8", 32, 1, 0, 1, 4},
      {0x2D, "F16", 16, 1, 0, 1, 4},        {0x31, "LIN_F16", 16, 0, 0, 1, 4},   {0x33, "V16U16", 32, 1, 0, 0, 0},
      {0x41, "LIN_R8G8B8A8", 32, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const gpu::TextureFormatRow& row = gpu::GetTextureFormatInfo(c.code);
    EXPECT_STREQ(row.name, c.name);
    EXPECT_EQ(row.bits, c.bits) << c.name;
    EXPECT_EQ(row.swizzled, c.swizzled) << c.name;
    EXPECT_EQ(row.compressed, c.compressed) << c.name;
    EXPECT_EQ(row.depth, c.depth) << c.name;
    EXPECT_EQ(row.kind, c.kind) << c.name;
  }
  // Names carry the linear prefix exactly when the row is neither swizzled nor compressed
  // (YUY2 and UYVY excepted).
  for (const gpu::TextureFormatRow& row : gpu::XboxTextureFormatTable) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    const bool lin = std::string(row.name).rfind("LIN_", 0) == 0;
    if (row.code == 0x24 || row.code == 0x25) continue;
    EXPECT_EQ(lin, !row.swizzled && !row.compressed) << row.name;
    // The depth flag and kind 4 must imply each other; a new depth row has to set both.
    EXPECT_EQ(row.depth != 0, row.kind == 4) << row.name;
  }
}

// Gives the guest memory fixture a suite name of its own; Alloc and Header come from the base
// class.
class TextureHeaderTest : public kestrel_test::GuestSurfaceTest {};

// The format word 0x08882A21 holds code 0x2A in bits 8-15, 8 levels in bits 16-19, and above them
// the base-2 logarithms 8, 8 and 0 of width, height and depth. That makes 256x256x1 with a pitch
// of 256 x 32 / 8 = 1024 bytes.
TEST_F(TextureHeaderTest, DecodeTable) {
  const uint32_t data = Alloc(4096);
  struct Case {
    const char* what;
    uint32_t common, format, size;
    bool ok;
    // Filled by position as data, format, width, height, depth, levels, pitch, cube and linear, so
    // reordering the fields of TextureInfo would shift these expectations.
    gpu::TextureInfo expected;
  };
  // A non-zero Size word supplies the dimensions instead: 0x271DF27F holds 0x27F = 639 and 0x1DF =
  // 479, each one less than the real size, and 0x27 = 39 on top for a pitch of (39 + 1) x 64 =
  // 2560. The vertex buffer row carries a valid format word, so only its common word can cause the
  // refusal.
  const Case cases[] = {
      {"index buffer", 0x00010001, 0, 0, false, {}},
      {"vertex buffer", 0x00000001, 0x08882A21, 0, false, {}},
      {"D24S8 256x256, 8 levels", kTextureCommon, 0x08882A21, 0, true, {data, 0x2A, 256, 256, 1, 8, 1024, 0, 0}},
      {"linear 640x480 ignores level bits", kSurfaceCommon, 0x00051E21, 0x271DF27F, true,
       {data, 0x1E, 640, 480, 1, 1, 2560, 0, 1}},
      {"level count 0 counts as 1", kTextureCommon, TextureFormatWord(0x06, 2, 3, 0), 0, true,
       {data, 0x06, 4, 8, 1, 1, 16, 0, 0}},
      {"cube DXT1 with pitch from the row's bits", kTextureCommon, TextureFormatWord(0x0C, 4, 4, 5, 0, true), 0, true,
       {data, 0x0C, 16, 16, 1, 5, 16, 1, 0}},
      {"volume 8x4x2", kTextureCommon, TextureFormatWord(0x05, 3, 2, 1, 1), 0, true, {data, 0x05, 8, 4, 2, 1, 16, 0, 0}},
      {"depth bits ignored unless dimensionality is 3", kTextureCommon, 0x30000000 | TextureFormatWord(0x06, 1, 1), 0,
       true, {data, 0x06, 2, 2, 1, 1, 8, 0, 0}},
      {"linear format with Size 0 is linear", kTextureCommon, TextureFormatWord(0x12, 4, 4), 0, true,
       {data, 0x12, 16, 16, 1, 1, 64, 0, 1}},
      {"unknown format: 32 bits, linear", kTextureCommon, TextureFormatWord(0x08, 2, 2), 0, true,
       {data, 0x08, 4, 4, 1, 1, 16, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpu::TextureInfo info;
    ASSERT_EQ(gpu::DecodeTextureHeader(Header(c.common, data, c.format, c.size), info), c.ok);
    // After a refusal the contents of info are not part of the contract and are left unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(info.data, c.expected.data);
    EXPECT_EQ(info.format, c.expected.format);
    EXPECT_EQ(info.width, c.expected.width);
    EXPECT_EQ(info.height, c.expected.height);
    EXPECT_EQ(info.depth, c.expected.depth);
    EXPECT_EQ(info.levels, c.expected.levels);
    EXPECT_EQ(info.pitch, c.expected.pitch);
    EXPECT_EQ(info.cube, c.expected.cube);
    EXPECT_EQ(info.linear, c.expected.linear);
  }
  gpu::TextureInfo info;
  EXPECT_FALSE(gpu::DecodeTextureHeader(0, info)) << "address 0";
  EXPECT_FALSE(gpu::DecodeTextureHeader(0x10000000, info)) << "uncommitted header";
  // A header is five words, 20 bytes, but only 16 remain from this address to the end of the
  // 32-bit space, so the end must not wrap round to 0.
  EXPECT_FALSE(gpu::DecodeTextureHeader(0xFFFFFFF0, info)) << "header running off the guest space";
}

// A small Data word is an offset into RAM and comes back based at 0x80000000, while one beyond RAM
// comes back unchanged.
TEST_F(TextureHeaderTest, DataAboveTheRamWindowIsKeptAsAnAddress) {
  gpu::TextureInfo info;
  ASSERT_TRUE(gpu::DecodeTextureHeader(Header(kTextureCommon, 0, TextureFormatWord(6, 1, 1), 0), info));
  EXPECT_EQ(info.data, 0x80000000u) << "physical 0 is the start of RAM";
  const uint32_t h = Alloc(24);
  // Written by hand in guest order, Common, Data, a word left zero, Format, Size, so that Data
  // reaches the decoder exactly as given.
  const uint32_t words[5] = {kTextureCommon, 0x00200000 /* user range, not RAM */ | 0x10000000, 0,
                             TextureFormatWord(6, 1, 1), 0};
  ASSERT_TRUE(kernel::WriteGuest(h, words, sizeof words));
  ASSERT_TRUE(gpu::DecodeTextureHeader(h, info));
  EXPECT_EQ(info.data, 0x10200000u);
}

// Builds a TextureInfo without a guest header, so the size tests can also use shapes that a header
// would not produce, such as zero levels. The pitch matters for linear textures, whose size is
// height x pitch.
gpu::TextureInfo Info(uint32_t format, uint32_t w, uint32_t h, uint32_t d, uint32_t levels, bool cube = false,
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
  t.pitch = pitch;
  return t;
}

// A texture's size is the plain sum of its levels, while a face is that sum rounded up to 128
// bytes. DXT1 256x256 adds 32768 + 8192 + 2048 + 512 + 128 + 32 and three single blocks of 8,
// which is 43704, and rounds to 43776. A cube counts six rounded faces.
TEST(TextureSizes, FaceAndTextureSizes) {
  struct Case {
    const char* what;
    gpu::TextureInfo info;
    uint64_t face, texture;
  };
  const Case cases[] = {
      {"DXT1 256x256, 9 levels", Info(0x0C, 256, 256, 1, 9), 43776, 43704},
      {"DXT1 256x256 cube, 9 levels", Info(0x0C, 256, 256, 1, 9, true), 43776, 6 * 43776},
      {"DXT5 8x8 one level: 4 blocks", Info(0x0F, 8, 8, 1, 1), 128, 64},
      {"DXT1 1x1: one block", Info(0x0C, 1, 1, 1, 1), 128, 8},
      {"A8R8G8B8 4x4, 3 levels: 64+16+4", Info(0x06, 4, 4, 1, 3), 128, 84},
      {"L8 2x2, 2 levels: product divided once", Info(0x00, 2, 2, 1, 2), 128, 5},
      {"R5G6B5 8x4x2 volume, 4 levels", Info(0x05, 8, 4, 2, 4), 256, 128 + 16 + 4 + 2},
      {"linear 640x480: height x pitch", Info(0x1E, 640, 480, 1, 1, false, true, 2560), 1228800, 1228800},
      {"no levels", Info(0x06, 4, 4, 1, 0), 0, 0},
      {"largest header: 32-bit 32768^3 with 15 levels does not wrap",
       Info(0x33, 32768, 32768, 32768, 15), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The zeros in this row are placeholders; the expected sum is worked out here instead.
    if (c.info.width == 32768) {
      // 4 x 2^45 bytes for level 0 alone, then each level an eighth.
      uint64_t sum = 0;
      // Level 0 takes 2^47 bytes and level 14, still 2x2x2 texels, takes 2^47 >> 42 = 32, so no
      // level is clamped to one texel and the shift is exact.
      for (int l = 0; l < 15; ++l) sum += (uint64_t{4} << 45) >> (3 * l);
      EXPECT_EQ(gpu::GetTextureSize(c.info), sum);
      // A face size cut to 32 bits could not pass this.
      EXPECT_GT(gpu::GetFaceSize(c.info), uint64_t{1} << 32);
      continue;
    }
    EXPECT_EQ(gpu::GetFaceSize(c.info), c.face);
    EXPECT_EQ(gpu::GetTextureSize(c.info), c.texture);
  }
}

// An offset is the face number times the rounded face size plus the levels before the wanted one.
// Level 2 here follows 256 x 256 x 4 = 262144 and 128 x 128 x 4 = 65536 bytes.
TEST(TextureSizes, LevelOffsets) {
  const auto t = Info(0x06, 256, 256, 1, 9);
  EXPECT_EQ(gpu::GetLevelOffset(t, 0, 0), 0u);
  EXPECT_EQ(gpu::GetLevelOffset(t, 1, 0), 262144u);
  EXPECT_EQ(gpu::GetLevelOffset(t, 2, 0), 262144u + 65536u);
  const auto cube = Info(0x0C, 256, 256, 1, 9, true);
  // Faces are 43776 bytes apart, not 43704, so the padding after the last level counts.
  EXPECT_EQ(gpu::GetLevelOffset(cube, 0, 3), 3u * 43776u);
  EXPECT_EQ(gpu::GetLevelOffset(cube, 1, 5), 5u * 43776u + 32768u);
  const auto lin = Info(0x12, 64, 32, 1, 1, false, true, 256);
  EXPECT_EQ(gpu::GetLevelOffset(lin, 1, 0), 32u * 256u);
  // Shifting a 32-bit size by 32 or more is undefined in C++, so the level number has to be
  // bounded before the shift; each further 1x1 level then adds one 4-byte texel.
  EXPECT_EQ(gpu::GetLevelOffset(t, 40, 0), gpu::GetLevelOffset(t, 39, 0) + 4) << "1x1 levels past 31 stay defined";
}

// Coordinate bits interleave from the lowest, x then y then z, and an axis drops out once its bits
// are used up. For 8x2 the index bits are x0, y0, x1, x2, so (4, 0) lands on 8 and (2, 1) on 4 + 2
// = 6. The 3x3 row shows a size that is no power of two getting masks like 4x4.
TEST(Swizzle, OffsetsTable) {
  struct Case {
    uint32_t w, h, d, x, y, z;
    uint64_t index;
  };
  const Case cases[] = {
      {4, 4, 1, 1, 0, 0, 1},  {4, 4, 1, 0, 1, 0, 2},  {4, 4, 1, 2, 0, 0, 4},   {4, 4, 1, 3, 3, 0, 15},
      {4, 2, 1, 2, 0, 0, 4},  {4, 2, 1, 3, 1, 0, 7},  {8, 2, 1, 4, 0, 0, 8},   {8, 2, 1, 7, 1, 0, 15},
      {8, 2, 1, 2, 1, 0, 6},  {2, 8, 1, 0, 4, 0, 8},  {2, 8, 1, 1, 7, 0, 15},  {2, 2, 2, 1, 0, 0, 1},
      {2, 2, 2, 0, 1, 0, 2},  {2, 2, 2, 0, 0, 1, 4},  {2, 2, 2, 1, 1, 1, 7},   {4, 4, 4, 2, 0, 0, 8},
      {4, 4, 4, 0, 0, 2, 32}, {1, 1, 1, 0, 0, 0, 0},  {1, 4, 1, 0, 3, 0, 3},   {3, 3, 1, 2, 2, 0, 12},
  };
  for (const Case& c : cases) {
    const gpu::SwizzleMasks m = gpu::MakeSwizzleMasks(c.w, c.h, c.d);
    EXPECT_EQ(gpu::SwizzledIndex(m, c.x, c.y, c.z), c.index)
        << c.w << "x" << c.h << "x" << c.d << " at " << c.x << "," << c.y << "," << c.z;
  }
  // 32 bits per texel: byte = index x 4.
  const gpu::SwizzleMasks m = gpu::MakeSwizzleMasks(4, 4, 1);
  EXPECT_EQ(gpu::SwizzledIndex(m, 1, 0, 0) * 4, 4u);
  EXPECT_EQ(gpu::SwizzledIndex(m, 0, 1, 0) * 4, 8u);
  EXPECT_EQ(gpu::SwizzledIndex(m, 2, 0, 0) * 4, 16u);
}

// With power-of-two sizes, indices below w x h x d that never repeat must fill the level without
// gaps.
TEST(Swizzle, EveryTexelOfALevelHasItsOwnIndex) {
  for (auto [w, h, d] : {std::tuple{16u, 4u, 1u}, std::tuple{4u, 16u, 2u}, std::tuple{8u, 8u, 8u}, std::tuple{32u, 1u, 1u}}) {
    const gpu::SwizzleMasks m = gpu::MakeSwizzleMasks(w, h, d);
    // Overlapping masks would let two coordinates write the same index bit.
    EXPECT_EQ(m.x & m.y, 0u);
    EXPECT_EQ((m.x | m.y) & m.z, 0u);
    std::vector<bool> seen(size_t{w} * h * d);
    for (uint32_t z = 0; z < d; ++z)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint64_t i = gpu::SwizzledIndex(m, x, y, z);
          ASSERT_LT(i, seen.size());
          EXPECT_FALSE(seen[i]);
          seen[i] = true;
        }
  }
  // Source bits go to the set mask bits from the lowest up: the mask has bits 1, 4 and 5, and
  // 0b101 fills them with 1, 0, 1, giving 0b100010.
  EXPECT_EQ(gpu::DepositBits(0b101, 0b110010), 0b100010u);
  EXPECT_EQ(gpu::DepositBits(~0ull, 0), 0u);
  EXPECT_EQ(gpu::DepositBits(1ull << 63 | 1, ~0ull), 1ull << 63 | 1);
}

// Swizzled codes without an entry of their own fall back to 0x1E; codes that are not swizzled,
// including DXT and unknown ones, map to themselves.
TEST(LinearFormats, MappingOverEveryCode) {
  const std::pair<uint32_t, uint32_t> colour[] = {{0x02, 0x10}, {0x03, 0x1C}, {0x05, 0x11}, {0x06, 0x12}, {0x07, 0x1E}};
  for (uint32_t code = 0; code < 0x100; ++code) {
    const gpu::TextureFormatRow& row = gpu::GetTextureFormatInfo(code);
    uint32_t expected = (code != 0 && !row.swizzled) ? code : 0x1E;
    for (auto [from, to] : colour)
      if (code == from) expected = to;
    EXPECT_EQ(gpu::ToLinearFormat(code), expected) << std::hex << code;
    // The four swizzled depth codes sit exactly 4 below their linear partners, 0x2C becoming 0x30.
    // Codes that are already linear depth stay, and the rest become 0x2E.
    const uint32_t depth = (code >= 0x2A && code <= 0x2D) ? code + 4 : row.depth ? code : 0x2E;
    EXPECT_EQ(gpu::ToLinearDepthFormat(code), depth) << std::hex << code;
  }
  EXPECT_EQ(gpu::ToLinearFormat(0x04), 0x1Eu) << "A4R4G4B4 becomes X8R8G8B8, not LIN_A4R4G4B4";
  EXPECT_EQ(gpu::ToLinearFormat(0x0C), 0x0Cu);
  EXPECT_EQ(gpu::ToLinearFormat(0x00), 0x1Eu);
  EXPECT_EQ(gpu::ToLinearFormat(0x08), 0x08u) << "unknown codes are kept";
  EXPECT_EQ(gpu::ToLinearDepthFormat(0x2C), 0x30u);
  EXPECT_EQ(gpu::ToLinearDepthFormat(0x31), 0x31u);
  EXPECT_EQ(gpu::ToLinearDepthFormat(0x06), 0x2Eu);
}

// A descriptor carries the header's raw words, so Data is the physical address and not the guest
// pointer passed to Header.
TEST_F(TextureHeaderTest, SurfaceDescriptorsAndExtents) {
  const uint32_t data = Alloc(4096);
  const uint32_t h = Header(kSurfaceCommon, data, 0x00011E21, LinearSizeWord(320, 200, 1280));
  const gpu::SurfaceDesc s = gpu::MakeSurfaceDesc(h);
  EXPECT_EQ(s.header, h);
  EXPECT_EQ(s.Data, kernel::VirtualToPhysical(data));
  EXPECT_EQ(s.Format, 0x00011E21u);
  EXPECT_EQ(s.Size, LinearSizeWord(320, 200, 1280));
  uint32_t w = 0, ht = 0;
  gpu::GetSurfaceExtent(s, w, ht);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(ht, 200u);

  // An unreadable address is still recorded as the header, with the other words zero.
  const gpu::SurfaceDesc unreadable = gpu::MakeSurfaceDesc(0x10000000);
  EXPECT_EQ(unreadable.header, 0x10000000u);
  EXPECT_EQ(unreadable.Data | unreadable.Format | unreadable.Size, 0u);
  const gpu::SurfaceDesc none = gpu::MakeSurfaceDesc(0);
  EXPECT_EQ(none.header | none.Data | none.Format | none.Size, 0u);
  // The variables still hold 320 and 200 here, so the fallback of 640x480 must really be written.
  gpu::GetSurfaceExtent(none, w, ht);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(ht, 480u);
  gpu::GetSurfaceExtent(gpu::MakeSurfaceDesc(Header(0x00010001, data, 0, 0)), w, ht);
  EXPECT_EQ(w, 640u) << "a header that does not decode";
  EXPECT_EQ(ht, 480u);
}

TEST_F(TextureHeaderTest, GuestTextureDataRefusesTexturesOutsideTheSpace) {
  gpu::TextureInfo info;
  uint64_t size = 0;
  const uint32_t inside = Alloc(0x40000);
  ASSERT_TRUE(gpu::DecodeTextureHeader(Header(kTextureCommon, inside, TextureFormatWord(6, 8, 8), 0), info));
  // A texture of 256 x 256 x 4 = 0x40000 bytes fills the allocation exactly, so the bounds check
  // must accept a range that ends at its limit.
  EXPECT_EQ(gpu::GuestTextureData(info, size), kernel::GuestSpan(inside, 0x40000));
  EXPECT_EQ(size, 0x40000u);

  // Starts inside the last 64 KB of RAM but reaches past the RAM window.
  const uint32_t words[5] = {kTextureCommon, 0x03FF0000, 0, TextureFormatWord(6, 8, 8), 0};
  // The 0x40000 bytes from 0x03FF0000 end at 0x04030000, beyond the 64 MB window; checking the
  // start address alone would let this through.
  const uint32_t h = Alloc(24);
  ASSERT_TRUE(kernel::WriteGuest(h, words, sizeof words));
  ASSERT_TRUE(gpu::DecodeTextureHeader(h, info));
  EXPECT_EQ(gpu::GuestTextureData(info, size), nullptr);

  // A garbage header: 32768^3 texels of 32 bits.
  ASSERT_TRUE(gpu::DecodeTextureHeader(Header(kTextureCommon, inside, TextureFormatWord(0x33, 15, 15, 15, 15), 0), info));
  EXPECT_EQ(gpu::GuestTextureData(info, size), nullptr);
  // The size is reported even when the pointer is refused, and in full 64 bits.
  EXPECT_GT(size, uint64_t{1} << 32);

  // Data in uncommitted user memory.
  const uint32_t user[5] = {kTextureCommon, 0x20000000, 0, TextureFormatWord(6, 2, 2), 0};
  ASSERT_TRUE(kernel::WriteGuest(h, user, sizeof user));
  ASSERT_TRUE(gpu::DecodeTextureHeader(h, info));
  EXPECT_EQ(gpu::GuestTextureData(info, size), nullptr);
}

// Bumps name a header, but the generation is stored under the data address decoded from it, so it
// is read back by data address.
TEST_F(TextureHeaderTest, GenerationRegistry) {
  const uint32_t data = Alloc(4096), other = Alloc(4096);
  const uint32_t a = Header(kTextureCommon, data, TextureFormatWord(6, 2, 2), 0);
  const uint32_t b = Header(kSurfaceCommon, data, 0x00011E21, LinearSizeWord(4, 4, 64));
  const uint32_t c = Header(kTextureCommon, other, TextureFormatWord(6, 2, 2), 0);
  EXPECT_EQ(gpu::GetTextureGeneration(data), 0u) << "never bumped";
  gpu::BumpTextureGeneration(a);
  const uint64_t g1 = gpu::GetTextureGeneration(data);
  EXPECT_GT(g1, 0u);
  gpu::BumpTextureGeneration(a);
  const uint64_t g2 = gpu::GetTextureGeneration(data);
  EXPECT_GT(g2, g1) << "a second bump gives a larger generation";
  gpu::BumpTextureGeneration(b);
  EXPECT_GT(gpu::GetTextureGeneration(data), g2) << "another header naming the same memory shares the entry";
  EXPECT_EQ(gpu::GetTextureGeneration(other), 0u);
  gpu::BumpTextureGeneration(c);
  EXPECT_GT(gpu::GetTextureGeneration(other), gpu::GetTextureGeneration(data)) << "one counter for all";
  // Headers that cannot be read must neither change an existing entry nor create one under address
  // 0.
  const uint64_t before = gpu::GetTextureGeneration(data);
  gpu::BumpTextureGeneration(0);
  gpu::BumpTextureGeneration(0x10000000);  // unreadable header
  gpu::BumpTextureGeneration(0xFFFFFFFC);
  EXPECT_EQ(gpu::GetTextureGeneration(data), before);
  EXPECT_EQ(gpu::GetTextureGeneration(0), 0u);
}

// Four writers bump one texture while a reader polls it; the value seen must never go down.
TEST_F(TextureHeaderTest, GenerationsRiseUnderConcurrentBumps) {
  const uint32_t data = Alloc(4096);
  const uint32_t h = Header(kTextureCommon, data, TextureFormatWord(6, 2, 2), 0);
  std::atomic<bool> done{false};
  std::atomic<bool> fell{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t g = gpu::GetTextureGeneration(data);
      // The reader only sets a flag, and the check is made on the main thread after the join.
      if (g < last) fell = true;
      last = g;
    }
  });
  const uint64_t start = gpu::GetTextureGeneration(data);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) gpu::BumpTextureGeneration(h);
    });
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so the reader keeps polling for as long as bumps are being
  // made.
  done = true;
  reader.join();
  EXPECT_FALSE(fell.load());
  // Four threads of 2000 bumps must raise the value by at least 8000, so a lost update would show.
  // It is a lower bound because the counter is shared by all textures.
  EXPECT_GE(gpu::GetTextureGeneration(data), start + 8000);
}

}  // namespace
