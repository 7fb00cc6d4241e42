/*
 * Runs gpu::CopyRectsCpu between small surfaces in guest memory and reads the result back through
 * host pointers. Make allocates the storage, writes a header that names it and derives from that
 * header the descriptor the copy takes; Linear and Swizzled supply the format and size words. Fill
 * stamps texels with their own coordinates, so a destination texel tells which source texel it
 * came from. Rects and Points put their arrays in guest memory, because the copy takes them as
 * guest addresses.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "gpu/TextureDecode.h"
#include "tests/gpu/GuestSurfaces.h"

namespace {

using kestrel_test::kSurfaceCommon;
using kestrel_test::kTextureCommon;
using kestrel_test::LinearSizeWord;
using kestrel_test::TextureFormatWord;

class CopyRectsTest : public kestrel_test::GuestSurfaceTest {
 protected:
  // The header and data members are guest addresses. Texel and Fill work from info, the copy from
  // desc; a surface built without Make may leave info at its defaults and must then stay away from
  // those two helpers.
  struct Surface {
    uint32_t header = 0;
    uint32_t data = 0;
    gpu::TextureInfo info;
    gpu::SurfaceDesc desc;
  };
  // The storage comes first because the header holds its address. The caller must pass enough
  // bytes for the whole image. Fresh storage is zero, which the tests use to tell untouched texels
  // from copied ones.
  Surface Make(uint32_t format, uint32_t size, uint32_t bytes, bool texture = false) {
    Surface s;
    s.data = Alloc(bytes);
    s.header = Header(texture ? kTextureCommon : kSurfaceCommon, s.data, format, size);
    EXPECT_TRUE(gpu::DecodeTextureHeader(s.header, s.info));
    s.desc = gpu::MakeSurfaceDesc(s.header);
    return s;
  }
  // A linear 32-bit surface; pitch = width x 4 rounded up to 64.
  Surface Linear(uint32_t w, uint32_t h, uint32_t code = 0x1E) {
    // The size word stores pitch / 64 - 1, so the pitch has to be a multiple of 64: widths 8 and
    // 16 need 32 and 64 bytes and both get 64.
    const uint32_t pitch = (w * 4 + 63) / 64 * 64;
    return Make(code << 8 | 0x21, LinearSizeWord(w, h, pitch), h * pitch);
  }
  Surface Swizzled(uint32_t log2w, uint32_t log2h, uint32_t code = 0x07) {
    // A size word of 0 goes with dimensions held in the format word. The byte count assumes 4-byte
    // texels, 256 bytes for 8x8, so narrower formats call Make directly.
    return Make(TextureFormatWord(code, log2w, log2h), 0, 4u << (log2w + log2h), true);
  }
  // Valid for 32-bit texels inside the surface; block-compressed data is reached through Host
  // instead.
  uint32_t* Texel(const Surface& s, uint32_t x, uint32_t y) {
    uint64_t at;
    if (s.info.linear) {
      at = uint64_t{y} * s.info.pitch + x * 4;
    } else {
      // SwizzledIndex counts texels, so the factor 4 turns it into a byte offset.
      at = gpu::SwizzledIndex(gpu::MakeSwizzleMasks(s.info.width, s.info.height, 1), x, y, 0) * 4;
    }
    return reinterpret_cast<uint32_t*>(Host(s.data + at, 4));
  }
  // Coordinates must stay below 256 to keep their own bytes: tag 0xB0000000 at (7, 3) gives
  // 0xB0000307. The tag must not be zero, or texel (0, 0) would look like untouched memory.
  void Fill(const Surface& s, uint32_t tag) {
    for (uint32_t y = 0; y < s.info.height; ++y)
      for (uint32_t x = 0; x < s.info.width; ++x) *Texel(s, x, y) = tag | y << 8 | x;
  }
  // A rectangle is left, top, right, bottom, with right and bottom exclusive: {2, 1, 4, 3} covers
  // columns 2-3 and rows 1-2.
  uint32_t Rects(const std::vector<std::array<int32_t, 4>>& rects) {
    const uint32_t a = Alloc(static_cast<uint32_t>(rects.size() * 16));
    EXPECT_TRUE(kernel::WriteGuest(a, rects.data(), rects.size() * 16));
    return a;
  }
  uint32_t Points(const std::vector<std::array<int32_t, 2>>& points) {
    const uint32_t a = Alloc(static_cast<uint32_t>(points.size() * 8));
    EXPECT_TRUE(kernel::WriteGuest(a, points.data(), points.size() * 8));
    return a;
  }
};

TEST_F(CopyRectsTest, WholeSourceToTheOriginAndABumpedGeneration) {
  const Surface src = Linear(8, 4), dst = Linear(16, 8);
  Fill(src, 0xA0000000);
  const uint64_t before = gpu::GetTextureGeneration(dst.data);
  ASSERT_TRUE(gpu::CopyRectsCpu(src.desc, dst.desc, 0, 0, 0));
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const uint32_t expected = (x < 8 && y < 4) ? (0xA0000000 | y << 8 | x) : 0;
      ASSERT_EQ(*Texel(dst, x, y), expected) << x << "," << y;
    }
  EXPECT_GT(gpu::GetTextureGeneration(dst.data), before);
  // A rectangle address with a count of 0 also means the whole source.
  Fill(src, 0xB0000000);
  // Texel (7, 3) lies outside this rectangle, so it can carry the new tag only when the rectangle
  // is ignored.
  ASSERT_TRUE(gpu::CopyRectsCpu(src.desc, dst.desc, 0, Rects({{1, 1, 2, 2}}), 0));
  EXPECT_EQ(*Texel(dst, 7, 3), 0xB0000307u);
}

TEST_F(CopyRectsTest, RectanglesPointsAndClipping) {
  struct Case {
    const char* what;
    std::vector<std::array<int32_t, 4>> rects;
    std::vector<std::array<int32_t, 2>> points;  // empty: no point array
    std::vector<std::array<uint32_t, 4>> copied;  // {dx, dy, sx, sy} per texel expected
  };
  // Cutting off a left or top edge moves the destination along with the source. A rectangle from
  // -3 sent to point (0, 0) puts source texel 0 at column 3, and point (-2, 0) puts source column
  // 2 at column 0. The full-range rectangle is 2^32 - 1 wide, more than an int32_t can hold, so
  // widths and offsets need more than 32-bit signed arithmetic.
  const Case cases[] = {
      {"rectangle to its own corner", {{2, 1, 4, 3}}, {}, {{2, 1, 2, 1}, {3, 1, 3, 1}, {2, 2, 2, 2}, {3, 2, 3, 2}}},
      {"rectangle to a point", {{0, 0, 1, 2}}, {{5, 6}}, {{5, 6, 0, 0}, {5, 7, 0, 1}}},
      {"point puts part outside the destination", {{0, 0, 4, 4}}, {{14, 6}},
       {{14, 6, 0, 0}, {15, 6, 1, 0}, {14, 7, 0, 1}, {15, 7, 1, 1}}},
      {"negative point", {{0, 0, 3, 1}}, {{-2, 0}}, {{0, 0, 2, 0}}},
      {"rectangle larger than the source", {{6, 2, 100, 100}}, {}, {{6, 2, 6, 2}, {7, 2, 7, 2}, {6, 3, 6, 3}, {7, 3, 7, 3}}},
      {"negative rectangle corner", {{-3, -3, 1, 1}}, {{0, 0}}, {{3, 3, 0, 0}}},
      {"extreme coordinates copy nothing", {{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}},
       {{INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN}}, {}},
      {"whole-range rectangle to an extreme point", {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}}, {{INT32_MAX, 0}}, {}},
      {"empty and inverted rectangles", {{3, 3, 3, 4}, {4, 2, 2, 3}}, {}, {}},
      {"two rectangles, two points", {{0, 0, 1, 1}, {7, 3, 8, 4}}, {{10, 0}, {0, 7}}, {{10, 0, 0, 0}, {0, 7, 7, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Surface src = Linear(8, 4), dst = Linear(16, 8);
    Fill(src, 0xC0000000);
    // Address 0 stands for no point array, and rectangles then land at their own corners.
    const uint32_t points = c.points.empty() ? 0 : Points(c.points);
    ASSERT_TRUE(gpu::CopyRectsCpu(src.desc, dst.desc, static_cast<uint32_t>(c.rects.size()), Rects(c.rects), points));
    uint32_t nonZero = 0;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 16; ++x) nonZero += *Texel(dst, x, y) != 0;
    // The count catches stray writes that the checks of the listed texels would miss; together
    // they fix the whole destination.
    EXPECT_EQ(nonZero, c.copied.size());
    for (const auto& t : c.copied) EXPECT_EQ(*Texel(dst, t[0], t[1]), 0xC0000000 | t[3] << 8 | t[2]) << t[0] << "," << t[1];
  }
}

TEST_F(CopyRectsTest, LinearSwizzledRoundTrip) {
  const Surface a = Linear(8, 8), b = Swizzled(3, 3), c = Linear(8, 8);
  Fill(a, 0xD0000000);
  ASSERT_TRUE(gpu::CopyRectsCpu(a.desc, b.desc, 0, 0, 0));
  // The swizzled copy holds texel (x, y) at its swizzled position.
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(Host(b.data + 4, 4)), 0xD0000001u) << "(1, 0) at byte 4";
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(Host(b.data + 8, 4)), 0xD0000100u) << "(0, 1) at byte 8";
  ASSERT_TRUE(gpu::CopyRectsCpu(b.desc, c.desc, 1, Rects({{0, 0, 8, 8}}), Points({{0, 0}})));
  // Rows hold 32 bytes of texels in a 64-byte pitch, so this compares the padding too. It is zero
  // in both surfaces unless a copy writes outside its texels.
  EXPECT_EQ(std::memcmp(Host(a.data, 8 * 64), Host(c.data, 8 * 64), 8 * 64), 0);
}

TEST_F(CopyRectsTest, DxtBlocks) {
  const uint32_t bytes = 4 * 4 * 8;  // 16x16 DXT1: 4x4 blocks of 8 bytes
  const Surface src = Make(TextureFormatWord(0x0C, 4, 4), 0, bytes, true);
  const Surface dst = Make(TextureFormatWord(0x0C, 4, 4), 0, bytes, true);
  for (uint32_t i = 0; i < bytes; ++i) *Host(src.data + i, 1) = static_cast<uint8_t>(i / 8 + 1);  // block number + 1
  // Texels (4..12, 4..8) are block columns 1-2 of block row 1; to point (0, 8): block row 2 from column 0.
  ASSERT_TRUE(gpu::CopyRectsCpu(src.desc, dst.desc, 1, Rects({{4, 4, 12, 8}}), Points({{0, 8}})));
  for (uint32_t block = 0; block < 16; ++block) {
    // Block row 1, columns 1 and 2, are source blocks 5 and 6, which hold 6 and 7. Block row 2 of
    // the destination starts at block 8.
    const uint8_t expected = block == 8 ? 1 + 5 : block == 9 ? 1 + 6 : 0;
    EXPECT_EQ(*Host(dst.data + block * 8, 1), expected) << "block " << block;
    EXPECT_EQ(*Host(dst.data + block * 8 + 7, 1), expected) << "block " << block;
  }
  // Partial blocks round outwards: texels 1..5 cover block columns 0 and 1.
  const Surface dst2 = Make(TextureFormatWord(0x0C, 4, 4), 0, bytes, true);
  // The right edge 5 is exclusive, so texel 4 is the last one and pulls in column 1. Offset 16 is
  // column 2 and offset 32 is block row 1; both must stay zero.
  ASSERT_TRUE(gpu::CopyRectsCpu(src.desc, dst2.desc, 1, Rects({{1, 1, 5, 3}}), 0));
  EXPECT_EQ(*Host(dst2.data, 1), 1);
  EXPECT_EQ(*Host(dst2.data + 8, 1), 2);
  EXPECT_EQ(*Host(dst2.data + 16, 1), 0);
  EXPECT_EQ(*Host(dst2.data + 32, 1), 0);
}

TEST_F(CopyRectsTest, Refusals) {
  // All are 8x8: four blocks of 8 or 16 bytes for the compressed ones, 64 texels of 2 bytes or 1
  // byte for the 16-bit and 8-bit ones.
  const Surface dxt1 = Make(TextureFormatWord(0x0C, 3, 3), 0, 32, true);
  const Surface dxt5 = Make(TextureFormatWord(0x0F, 3, 3), 0, 64, true);
  const Surface argb = Swizzled(3, 3, 0x06);
  const Surface rgb565 = Make(TextureFormatWord(0x05, 3, 3), 0, 128, true);
  const Surface l8 = Make(TextureFormatWord(0x00, 3, 3), 0, 64, true);
  const Surface lin = Linear(8, 8);
  struct Case {
    const char* what;
    gpu::SurfaceDesc source, destination;
    uint32_t count, rects, points;
  };
  const Surface outside = [&] {
    // A linear 4096x16 surface whose memory starts in the last page of RAM.
    Surface s;
    s.header = Alloc(24);
    // The image needs 16 x 16384 = 262,144 bytes, but only 4096 remain from 0x03FFF000 up to
    // 0x04000000. The words are written by hand because this storage is not allocated. The sixth
    // header word keeps its zero.
    const uint32_t words[5] = {kSurfaceCommon, 0x03FFF000, 0, 0x1E21, LinearSizeWord(4096, 16, 16384)};
    EXPECT_TRUE(kernel::WriteGuest(s.header, words, sizeof words));
    s.desc = gpu::MakeSurfaceDesc(s.header);
    return s;
  }();
  // A valid rectangle, so that in the cases using it the count or the point address is the sole
  // reason to refuse.
  const uint32_t oneRect = Rects({{0, 0, 1, 1}});
  // Array sizes must be computed in more than 32 bits: 0xFFFFFFFF rectangles take almost 64 GB,
  // and two rectangles at 0xFFFFFFF8 end at 0x100000018, which would wrap to 0x18.
  const Case cases[] = {
      {"DXT1 to DXT5", dxt1.desc, dxt5.desc, 0, 0, 0},
      {"DXT1 to 32-bit", dxt1.desc, argb.desc, 0, 0, 0},
      {"32-bit to DXT1", argb.desc, dxt1.desc, 0, 0, 0},
      {"32-bit to 16-bit", argb.desc, rgb565.desc, 0, 0, 0},
      {"8-bit to 32-bit", l8.desc, argb.desc, 0, 0, 0},
      {"no source", gpu::MakeSurfaceDesc(0), argb.desc, 0, 0, 0},
      {"no destination", argb.desc, gpu::MakeSurfaceDesc(0), 0, 0, 0},
      {"destination not a surface", argb.desc, gpu::MakeSurfaceDesc(Header(0x00010001, lin.data, 0, 0)), 0, 0, 0},
      {"source memory leaves the guest space", outside.desc, lin.desc, 0, 0, 0},
      {"destination memory leaves the guest space", lin.desc, outside.desc, 0, 0, 0},
      {"rectangles in uncommitted memory", argb.desc, lin.desc, 1, 0x10000000, 0},
      {"a huge rectangle count runs off the space", argb.desc, lin.desc, 0xFFFFFFFF, oneRect, 0},
      {"points in uncommitted memory", argb.desc, lin.desc, 1, oneRect, 0x10000000},
      {"rectangle array past 4 GB", argb.desc, lin.desc, 2, 0xFFFFFFF8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The source is nonzero and lin is cleared for each case, so a single texel copied into lin
    // before the refusal would show.
    Fill(argb, 0xE0000000);
    std::memset(Host(lin.data, 8 * 64), 0, 8 * 64);
    const uint64_t generation = gpu::GetTextureGeneration(lin.data);
    EXPECT_FALSE(gpu::CopyRectsCpu(c.source, c.destination, c.count, c.rects, c.points));
    EXPECT_EQ(gpu::GetTextureGeneration(lin.data), generation) << "no bump after a refusal";
    for (uint32_t i = 0; i < 8 * 64; ++i) ASSERT_EQ(*Host(lin.data + i, 1), 0) << "nothing copied";
  }
  // The same surfaces copy once the arguments fit, so the refusals above do not come from the
  // surfaces themselves. Code 0x06 to 0x1E also crosses from swizzled to linear.
  EXPECT_TRUE(gpu::CopyRectsCpu(argb.desc, lin.desc, 0, 0, 0)) << "equal bits, different codes copy";
  EXPECT_TRUE(gpu::CopyRectsCpu(l8.desc, l8.desc, 1, oneRect, 0)) << "8-bit texels copy";
}

}  // namespace
