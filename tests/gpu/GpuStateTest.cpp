/*
 * Pins the byte layout of the GPU state and the rules for tracking changes to it. The state is
 * divided into 64-byte pieces with one dirty bit each, 64 bits to a mask word, so a mask word
 * covers 4096 bytes. Setters store a value and then mark its pieces; taking the masks hands the
 * bits over and clears them; a capture copies just the pieces in the taken masks. A new or reset
 * state has all its bits set, so most tests take the masks once before checking what an operation
 * marks.
 */
#include "gpu/GpuState.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Masks = std::array<uint64_t, GpuState::kMaskWords>;

// Moves the dirty bits out of the state and leaves them clear. Many callers ignore the result and
// use it only to start from clean masks.
Masks Take(GpuState& s) {
  Masks m;
  gpu::TakeGpuStateMasks(s, m.data());
  return m;
}

// Pieces whose bits are set, in order.
std::vector<uint32_t> Pieces(const Masks& m) {
  std::vector<uint32_t> out;
  // Bit b of mask word i stands for piece i * 64 + b: bit 12 of word 7 is piece 460, which begins
  // at byte 460 * 64 = 29440.
  for (uint32_t i = 0; i < GpuState::kMaskWords; ++i)
    for (uint32_t b = 0; b < 64; ++b)
      if ((m[i] >> b) & 1) out.push_back(i * 64 + b);
  return out;
}

// Both ends are included: Range(63, 128) gives 66 pieces.
std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v;
  for (uint32_t p = first; p <= last; ++p) v.push_back(p);
  return v;
}

// Copies the word's bits into a float; a cast would convert the integer's value instead.
float WordAsFloat(const GpuState& s, size_t position) {
  const uint32_t w = gpu::GetGpuStateWord(s, position);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

TEST(GpuState, DefaultValues) {
  auto s = std::make_unique<GpuState>();
  EXPECT_EQ(s->viewport.width, 640u);
  EXPECT_EQ(s->viewport.height, 480u);
  EXPECT_EQ(s->viewport.minZ, 0.0f);
  EXPECT_EQ(s->viewport.maxZ, 1.0f);
  EXPECT_EQ(s->depthScale, 16777215.0f);
  EXPECT_EQ(s->multisampleScale[0], 1.0f);
  EXPECT_EQ(s->multisampleScale[1], 1.0f);
  EXPECT_FALSE(s->vertexShader);
  EXPECT_FALSE(s->pixelShader);
  // A new state counts as wholly changed, so the first capture from it copies everything.
  for (const auto& word : s->dirty) EXPECT_EQ(word.load(), ~uint64_t{0});
  // Every other state byte is zero (transforms and lights too, not identity).
  const std::pair<size_t, size_t> nonZero[] = {{12912, 12920}, {12924, 12928}, {46772, 46784}};
  // Walks the state a word at a time. Bytes 9544 to 9575 hold the two shader references, not plain
  // words; they are checked as null above. The exceptions in nonZero are half-open byte ranges:
  // viewport width and height, then maxZ, then the three scale floats. minZ, at 12920, lies
  // between the first two and must be zero.
  for (size_t p = 0; p < GpuState::kStateBytes; p += 4) {
    if (p >= 9544 && p < 9576) continue;
    bool expectZero = true;
    for (auto [b, e] : nonZero) expectZero &= !(p >= b && p < e);
    if (expectZero) {
      ASSERT_EQ(gpu::GetGpuStateWord(*s, p), 0u) << "position " << p;
    }
  }
  EXPECT_EQ(alignof(GpuState), 8u);
  alignas(16) static GpuState aligned;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&aligned) % 16, 0u);
}

// Which bits a write of n bytes at position s sets.
TEST(GpuState, MarkingTable) {
  struct Case {
    const char* what;
    size_t position, length;
    std::vector<uint32_t> pieces;
  };
  // A piece is marked if the range touches any byte of it. Vertex constant 1 covers bytes 9592 to
  // 9607: 9592 / 64 = 149 and 9607 / 64 = 150, so 16 bytes mark two pieces. The three-word range
  // ends at byte 4090 + 4104 - 1 = 8193, in piece 128. Piece 731 is the last one holding state, so
  // a range running on from it yields nothing more.
  const Case cases[] = {
      {"one method word", 0x0358, 4, {13}},
      {"last word of a piece", 60, 4, {0}},
      {"word across no boundary at a piece start", 64, 4, {1}},
      {"eight bytes across a piece boundary", 60, 8, {0, 1}},
      {"vertex constant 1", 9592, 16, {149, 150}},
      {"vertex constant 169 crosses mask words 2 and 3", 12280, 16, {191, 192}},
      {"transform slot 256 (world 0)", 13092 + 256 * 64, 64, {460, 461}},
      {"shader references and handle", 9536, 40, {149}},
      {"target format flag", 46784, 4, {731}},
      {"a range over three mask words", 4090, 4096 + 8, Range(63, 128)},
      {"nothing for length 0", 100, 0, {}},
      {"past the masks' reach is ignored", 12 * 4096, 64, {}},
      {"a range running past the masks keeps its first pieces", 46784, 1 << 20, {731}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = std::make_unique<GpuState>();
    // Without this, the bits set at construction would hide what the mark adds.
    Take(*s);
    gpu::MarkGpuState(*s, c.position, c.length);
    EXPECT_EQ(Pieces(Take(*s)), c.pieces);
    EXPECT_EQ(Pieces(Take(*s)), std::vector<uint32_t>{}) << "taken masks are clear";
  }
  // The word-level bits of the examples.
  auto s = std::make_unique<GpuState>();
  Take(*s);
  gpu::MarkGpuState(*s, 12280, 16);
  // Pieces 191 and 192 are neighbours in the state but not in one mask word: 191 = 2 * 64 + 63 is
  // the top bit of word 2, and 192 = 3 * 64 is the bottom bit of word 3.
  EXPECT_EQ(s->dirty[2].load(), uint64_t{1} << 63);
  EXPECT_EQ(s->dirty[3].load(), 1u);
  Take(*s);
  gpu::MarkGpuState(*s, 13092 + 256 * 64, 64);
  // Bytes 29476 to 29539 lie in pieces 460 and 461, which are bits 12 and 13 of word 7.
  EXPECT_EQ(s->dirty[7].load(), uint64_t{3} << 12);
  Take(*s);
  gpu::MarkGpuState(*s, 0, 3 * 4096);
  // The AND is all ones only if each of the three words is. The range ends exactly at a word
  // boundary, so word 3 must stay empty.
  EXPECT_EQ(s->dirty[0].load() & s->dirty[1].load() & s->dirty[2].load(), ~uint64_t{0});
  EXPECT_EQ(s->dirty[3].load(), 0u);
}

TEST(GpuState, SettersStoreThenMark) {
  auto s = std::make_unique<GpuState>();
  Take(*s);
  gpu::SetGpuMethod(*s, 0x0358, 0x01010101);
  EXPECT_EQ(s->methods[0x0358 / 4], 0x01010101u);
  // The method shadow starts at byte 0, so method 0x0358 is byte 856, in piece 856 / 64 = 13.
  EXPECT_EQ(Pieces(Take(*s)), std::vector<uint32_t>{13});
  gpu::SetGpuMethod(*s, 0x2358, 7);  // method numbers wrap into the shadow
  EXPECT_EQ(s->methods[0x0358 / 4], 7u);
  EXPECT_EQ(Pieces(Take(*s)), std::vector<uint32_t>{13});
  gpu::SetGpuMethod(*s, 0x0358, 7);
  EXPECT_EQ(Pieces(Take(*s)), std::vector<uint32_t>{13}) << "an equal value still marks";

  const float c[4] = {1, 2, 3, 4};
  gpu::SetGpuStateBytes(*s, gpu::GpuStatePosition(*s, s->vertexConstants[1]), c, 16);
  EXPECT_EQ(s->vertexConstants[1][2], 3.0f);
  EXPECT_EQ(Pieces(Take(*s)), (std::vector<uint32_t>{149, 150}));

  GpuState::Viewport v{1, 2, 3, 4, 0.25f, 0.75f};
  gpu::SetGpuStateField(*s, s->viewport, v);
  EXPECT_EQ(s->viewport.height, 4u);
  EXPECT_EQ(WordAsFloat(*s, 12924), 0.75f);
  // The viewport spans bytes 12904 to 12927, all within piece 201.
  EXPECT_EQ(Pieces(Take(*s)), (std::vector<uint32_t>{201}));

  // Ranges a setter refuses: nothing stored, nothing marked.
  struct Refused {
    const char* what;
    size_t position, length;
  };
  // The two huge cases are multiples of 4, so alignment does not rule them out. For the huge
  // position, position + length wraps round to 0, so a bounds check made on the sum alone would
  // let it through.
  const Refused refused[] = {
      {"past the state", GpuState::kStateBytes, 4},
      {"running into the masks", GpuState::kStateBytes - 8, 16},
      {"the alignment word", 46788, 4},
      {"a huge position", SIZE_MAX - 3, 4},
      {"a huge length", 0, SIZE_MAX - 3},
      {"over the vertex shader reference", 9540, 8},
      {"inside the pixel shader reference", 9568, 4},
      {"a misaligned position", 2, 4},
      {"a partial word", 0, 3},
  };
  // Only 64 bytes long, much shorter than the huge length above, so the length has to be refused
  // before the source is read.
  const uint8_t junk[64] = {0xFF, 0xFF, 0xFF, 0xFF};
  for (const Refused& r : refused) {
    EXPECT_FALSE(gpu::SetGpuStateBytes(*s, r.position, junk, r.length))  // refused before any byte is read
        << r.what;
    EXPECT_EQ(Pieces(Take(*s)), std::vector<uint32_t>{}) << r.what;
  }
  // Bytes 9536 to 9543 end right where the references begin; one word more would be refused.
  EXPECT_TRUE(gpu::SetGpuStateBytes(*s, 9536, junk, 8)) << "base vertex index and handle, up to the references";
  EXPECT_TRUE(gpu::SetGpuStateBytes(*s, 9576, junk, 4)) << "right after the references";
  EXPECT_TRUE(gpu::SetGpuStateBytes(*s, 46784, junk, 4)) << "the last storable word";
  Take(*s);
  // A word store to a reference or past the state is dropped without a result to check, so the
  // checks below look for its effects. Byte kStateBytes falls in piece 731, hence the look at mask
  // word 11.
  gpu::PutGpuStateWord(*s, 9544, 0x12345678);
  gpu::PutGpuStateWord(*s, GpuState::kStateBytes, 1);
  EXPECT_FALSE(s->vertexShader) << "a word store cannot reach a reference";
  EXPECT_EQ(gpu::GetGpuStateWord(*s, GpuState::kStateBytes + 400), 0u);
  EXPECT_EQ(s->dirty[11].load(), 0u);

  auto vs = std::make_shared<gpu::VertexShader>();
  gpu::SetGpuVertexShader(*s, vs);
  EXPECT_EQ(s->vertexShader, vs);
  // Both references lie in piece 149, so setting either shader marks that same piece.
  EXPECT_EQ(Pieces(Take(*s)), std::vector<uint32_t>{149});
  gpu::SetGpuPixelShader(*s, std::make_shared<gpu::PixelShader>());
  EXPECT_EQ(Pieces(Take(*s)), std::vector<uint32_t>{149});
}

TEST(GpuState, CaptureCopiesMarkedPiecesOnly) {
  auto live = std::make_unique<GpuState>();
  auto copy = std::make_unique<GpuState>();
  // The masks of a new state name every piece, so this first capture brings the copy fully level
  // with the live state.
  Masks m = Take(*live);
  gpu::CopyGpuStatePieces(*live, *copy, m.data());
  // With empty masks any difference counts as unmarked; kStateBytes is the answer for no
  // difference found.
  EXPECT_EQ(gpu::FindUnmarkedChange(*live, *copy, Masks{}.data()), GpuState::kStateBytes);

  gpu::SetGpuMethod(*live, 0x0100, 5);
  live->methods[0x0200 / 4] = 9;  // an unmarked store: the capture must not see it
  auto ps = std::make_shared<gpu::PixelShader>();
  ps->handle = 77;
  gpu::SetGpuPixelShader(*live, ps);
  m = Take(*live);
  // Method 0x0100 differs as well and comes first, but its piece, 4, is marked and therefore
  // passed over. Byte 0x0200 is in piece 8, which is not.
  EXPECT_EQ(gpu::FindUnmarkedChange(*live, *copy, m.data()), 0x0200u) << "the diagnostic finds the unmarked byte";
  gpu::CopyGpuStatePieces(*live, *copy, m.data());
  EXPECT_EQ(copy->methods[0x0100 / 4], 5u);
  EXPECT_EQ(copy->methods[0x0200 / 4], 0u);
  EXPECT_EQ(copy->pixelShader, ps) << "references are copied as references";
  // The three owners are ps, the live state and the copy.
  EXPECT_EQ(ps.use_count(), 3);
  EXPECT_EQ(live->dirty[0].load(), 0u);
  for (size_t i = 0; i < GpuState::kMaskWords; ++i) EXPECT_EQ(copy->dirty[i].load(), ~uint64_t{0}) << "target masks untouched";

  // Bits past the last state piece are never handed out.
  live->dirty[11].store(~uint64_t{0});
  m = Take(*live);
  // Piece 731 is 11 * 64 + 27, so word 11 uses bits 0 to 27, 28 in all.
  EXPECT_EQ(m[11], (uint64_t{1} << 28) - 1);
}

TEST(GpuState, ResetRestoresDefaultsAndReleasesShaders) {
  auto s = std::make_unique<GpuState>();
  auto vs = std::make_shared<gpu::VertexShader>();
  auto ps = std::make_shared<gpu::PixelShader>();
  gpu::SetGpuVertexShader(*s, vs);
  gpu::SetGpuPixelShader(*s, ps);
  // Spoils every word a store may reach, leaving out the references and the alignment word at the
  // end, which is set directly below.
  for (size_t p = 0; p < GpuState::kStateBytes - 4; p += 4)
    if (p < 9544 || p >= 9576) gpu::PutGpuStateWord(*s, p, 0xDEADBEEF);
  s->alignment = 0x5A5A5A5A;
  // Clears the masks first, so the full masks found at the end must come from the reset.
  Take(*s);
  gpu::ResetGpuState(*s);
  // A count of 1 leaves only the local pointer: the reset gave up the state's reference.
  EXPECT_EQ(vs.use_count(), 1);
  EXPECT_EQ(ps.use_count(), 1);
  EXPECT_FALSE(s->vertexShader);
  EXPECT_FALSE(s->pixelShader);
  auto fresh = std::make_unique<GpuState>();
  Masks none{};
  EXPECT_EQ(gpu::FindUnmarkedChange(*s, *fresh, none.data()), GpuState::kStateBytes - 4)
      << "every field equals its default; only the never-written alignment word differs";
  EXPECT_EQ(s->alignment, 0x5A5A5A5Au);
  for (const auto& w : s->dirty) EXPECT_EQ(w.load(), ~uint64_t{0});
}

// The flag is 1 only when render state 155 is exactly 2, the target is neither null nor the back
// buffer, and the format code is one of the listed ones. Each zero case breaks one of these
// conditions.
TEST(GpuState, TargetFormatFlag) {
  constexpr uint32_t kBackBuffer = 0x80010000, kOther = 0x80020000;
  struct Case {
    const char* what;
    uint32_t state155, target, formatCode;
    uint32_t expected;
  };
  const Case cases[] = {
      {"back buffer as target", 2, kBackBuffer, 0x12, 0},
      {"separate target of code 0x12", 2, kOther, 0x12, 1},
      {"code 0x11", 2, kOther, 0x11, 1},
      {"code 0x13", 2, kOther, 0x13, 1},
      {"code 0x17", 2, kOther, 0x17, 1},
      {"code 0x1C", 2, kOther, 0x1C, 1},
      {"code 0x1E", 2, kOther, 0x1E, 1},
      {"code 0x06", 2, kOther, 0x06, 0},
      {"code 0x3F", 2, kOther, 0x3F, 0},
      {"no target", 2, 0, 0x12, 0},
      {"state value 1", 1, kOther, 0x12, 0},
      {"state value 3", 3, kOther, 0x12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = std::make_unique<GpuState>();
    s->renderStates[155] = c.state155;
    // The format code sits above the low byte: code 0x12 gives 0x1221. The non-zero low byte shows
    // that the code is taken from its own bits and not from the whole word.
    s->renderTarget = {c.target, 0, c.formatCode << 8 | 0x21, 0};
    EXPECT_EQ(gpu::ComputeTargetFormatFlag(*s, kBackBuffer), c.expected);
    // 7 is neither possible result, so the update has to store its value to pass, for an expected
    // 0 as well as for 1.
    s->targetFormatFlag = 7;
    Take(*s);
    gpu::UpdateTargetFormatFlag(*s, kBackBuffer);
    EXPECT_EQ(s->targetFormatFlag, c.expected);
    // The flag is at byte 46784 = 731 * 64, the start of the last piece.
    EXPECT_EQ(Pieces(Take(*s)), std::vector<uint32_t>{731});
  }
}

}  // namespace
