// Register-combiner pixel shaders: random programs from a fixed seed rendered
// on lavapipe and compared with the CPU combiner interpreter, plus the
// prologue's two-sided colours and the alpha functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "gpu/shaders/PixelShader.h"
#include "tests/gpu/translate/PixelLab.h"
#include "tests/gpu/translate/PixelModel.h"

namespace {

using pxtest::Vec4;

class CombinerLab : public translate::PixelLabTest {
 protected:
  // Renders the key's shader and compares with want (nothing: discarded).
  void Expect(const gpu::PixelShaderKey& key, const pxtest::Inputs& in, const std::optional<Vec4>& want,
              const std::string& name, float tolerance = 2e-4f, bool bytes = false) {
    ExpectPixel(key, in, want, name, tolerance, bytes);
  }
};

struct Random {
  std::mt19937 rng{0xC0B1E5u};
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  float Unit() { return static_cast<float>(rng() % 1001) / 1000.0f; }
  float Signed() { return Unit() * 2 - 1; }
  Vec4 Colour() { return {Unit(), Unit(), Unit(), Unit()}; }
  uint32_t Byte(const std::vector<uint32_t>& registers) {
    return registers[Pick(static_cast<uint32_t>(registers.size()))] | (Pick(2) << 4) | (Pick(8) << 5);
  }
};

const std::vector<uint32_t> kGeneralRegisters = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13};
const std::vector<uint32_t> kDestinations = {0, 0, 0, 4, 5, 8, 9, 10, 11, 12, 12, 13, 13};

gpu::PixelShaderKey RandomProgram(Random& r) {
  gpu::PixelShaderKey key{};
  key.programmable = 1;
  key.combinerCount = (r.Pick(10) == 0 ? 0 : 1 + r.Pick(8)) | (r.Pick(2) << 8) | (r.Pick(2) << 12) | (r.Pick(2) << 16);
  if (r.Pick(12) == 0) key.combinerCount |= 9;  // more than eight run eight
  for (uint32_t i = 0; i < 8; ++i) {
    for (bool alpha : {false, true}) {
      uint32_t in = 0;
      for (int k = 0; k < 4; ++k) in = (in << 8) | r.Byte(kGeneralRegisters);
      uint32_t out = kDestinations[r.Pick(13)] | (kDestinations[r.Pick(13)] << 4) | (kDestinations[r.Pick(13)] << 8);
      out |= (r.Pick(3) == 0) << 12 | (r.Pick(3) == 0) << 13 | (r.Pick(3) == 0) << 14 | r.Pick(8) << 15;
      if (!alpha) out |= (r.Pick(5) == 0) << 18 | (r.Pick(5) == 0) << 19;
      (alpha ? key.alphaInputs : key.rgbInputs)[i] = in;
      (alpha ? key.alphaOutputs : key.rgbOutputs)[i] = out;
    }
  }
  if (r.Pick(7) != 0) {
    std::vector<uint32_t> all = kGeneralRegisters;
    all.push_back(14);
    std::vector<uint32_t> withProduct = all;
    withProduct.push_back(15);
    for (int k = 0; k < 4; ++k) key.finalInputsAbcd = (key.finalInputsAbcd << 8) | r.Byte(withProduct);
    key.finalInputsEfg = r.Byte(all) << 24 | r.Byte(all) << 16 | r.Byte(withProduct) << 8 | r.Pick(8) << 5;
  }
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t modes[3] = {0, 1, 4};
    key.textureModes |= modes[r.Pick(3)] << (5 * n);
    key.stageInfo.stages[n].kind = 1;
  }
  if (r.Pick(6) == 0) key.alphaKillMask = 1u << r.Pick(4);
  key.twoSidedLighting = r.Pick(2);
  return key;
}

pxtest::Inputs RandomInputs(Random& r) {
  pxtest::Inputs in;
  in.d0 = r.Colour();
  in.d1 = r.Colour();
  in.b0 = r.Colour();
  in.b1 = r.Colour();
  for (auto& tc : in.tc) {
    if (r.Pick(2)) {
      tc = pxtest::TexelCentre(r.Pick(2), r.Pick(2));
      const float w = r.Pick(2) ? 1.0f : 2.0f;  // projected: the same texel
      tc = {tc[0] * w, tc[1] * w, r.Signed(), w};
    } else {
      tc = {r.Signed(), r.Signed(), r.Signed(), r.Signed() + 2};
    }
  }
  in.fogamt = r.Unit() * 1.2f;
  in.fogcolor = r.Colour();
  in.misc = {0, 7, 0, static_cast<float>(r.Pick(2))};
  for (auto& c : in.pc) c = {r.Signed(), r.Signed(), r.Signed(), r.Signed()};
  for (auto& stage : in.texels)
    for (auto& texel : stage)
      for (auto& byte : texel) byte = static_cast<uint8_t>(r.Pick(4) == 0 ? 0 : r.Pick(256));
  in.backFace = r.Pick(2) != 0;
  return in;
}

TEST_F(CombinerLab, RandomProgramsMatchTheInterpreter) {
  Random r;
  int evaluated = 0, skipped = 0;
  for (int n = 0; evaluated < 210 && n < 400; ++n) {
    const gpu::PixelShaderKey key = RandomProgram(r);
    const pxtest::Inputs in = RandomInputs(r);
    bool unsure = false;
    const auto want = pxtest::EvaluateCombiners(key, in, &unsure);
    if (unsure) {
      ++skipped;  // r0.a's byte sits on a rounding edge: either bit is right
      continue;
    }
    Expect(key, in, want, "random program " + std::to_string(n), 2e-4f, n % 4 == 0);
    ++evaluated;
    if (HasFailure()) break;  // one listing is enough to replay
  }
  EXPECT_GE(evaluated, 200) << skipped << " skipped";
}

TEST_F(CombinerLab, TwoSidedColoursFollowTheFace) {
  gpu::PixelShaderKey key{};
  key.programmable = 1;
  key.combinerCount = 1;
  // r0 = v0 + v1 (identity mappings), final combiner words 0: fog off.
  key.rgbInputs[0] = (0xC4u << 24) | (0x20u << 16) | (0xC5u << 8) | 0x20u;   // v0 * 1, v1 * 1
  key.rgbOutputs[0] = 12u << 8;
  key.alphaInputs[0] = (0xD4u << 24) | (0x20u << 16);
  key.alphaOutputs[0] = 12u << 4;
  pxtest::Inputs in;
  in.d0 = {0.25f, 0, 0, 0.5f};
  in.b0 = {0, 0.25f, 0, 0.75f};
  in.d1 = {0, 0, 0.125f, 1};
  in.b1 = {0.5f, 0, 0, 1};
  for (uint32_t twoSided : {0u, 1u}) {
    for (bool back : {false, true}) {
      key.twoSidedLighting = twoSided;
      in.backFace = back;
      const auto want = pxtest::EvaluateCombiners(key, in);
      ASSERT_TRUE(want);
      const Vec4 front{0.25f, 0, 0.125f, 0.5f}, rear{0.5f, 0.25f, 0, 0.75f};
      EXPECT_EQ(*want, twoSided && back ? rear : front);
      Expect(key, in, want, "two-sided " + std::to_string(twoSided) + (back ? " back" : " front"));
    }
  }
}

TEST_F(CombinerLab, AllAlphaFunctions) {
  gpu::PixelShaderKey key{};
  key.programmable = 1;
  key.combinerCount = 0;
  key.finalInputsAbcd = 0x00000004 | (0xC4u << 8);  // D = v0, C = v0 * 0 ... only v0 matters
  key.finalInputsEfg = (0x14u | 0xC0u) << 8;         // G = v0.a as is
  pxtest::Inputs in;
  in.d0 = {0.5f, 0.25f, 0.75f, 100.0f / 255.0f};
  for (int f = 0; f < 8; ++f) {
    for (float reference : {99.0f, 100.0f, 101.0f}) {
      in.misc = {reference, static_cast<float>(f), 0, 0};
      const auto want = pxtest::EvaluateCombiners(key, in);
      const bool passes[8] = {false, 100 < reference, 100 == reference, 100 <= reference,
                              100 > reference, 100 != reference, 100 >= reference, true};
      EXPECT_EQ(want.has_value(), passes[f]) << "function " << f << " reference " << reference;
      Expect(key, in, want, "alpha function " + std::to_string(f) + " ref " + std::to_string(reference));
    }
  }
}

// The final combiner shows register r's colour and alpha unchanged.
void ShowRegister(gpu::PixelShaderKey& key, uint32_t reg) {
  key.finalInputsAbcd = 0xC0u | reg;          // D = r as is; A = B = C = 0
  key.finalInputsEfg = (0xD0u | reg) << 8;     // G = r.a as is
}

TEST_F(CombinerLab, BumpMatrixOffsetsTheFetch) {
  gpu::PixelShaderKey key = {};
  key.programmable = 1;
  key.textureModes = 1u | (6u << 5);
  key.stageInfo.stages[0] = {1, 0, 0, 0};
  key.stageInfo.stages[1] = {1, 0, 0, 0};
  ShowRegister(key, 9);
  pxtest::Inputs in;
  in.tc[0] = pxtest::TexelCentre(0, 0);
  in.texels[1] = {{{10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}, {130, 140, 150, 160}}};
  // Each matrix entry alone, with (du, dv) = (1, 0), (0, 1) and (-1, 0):
  // a transposed or swapped entry lands on another texel.
  const Vec4 matrices[4] = {{0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 0.5f, 0}, {0, 0, 0, 0.5f}};
  const std::array<uint8_t, 2> offsets[3] = {{127, 0}, {0, 127}, {129, 0}};  // blue, green bytes
  for (uint32_t mode : {6u, 7u}) {
    key.textureModes = 1u | (mode << 5);
    in.bumplum[1] = {0.5f, 0.25f, 0, 0};
    for (const Vec4& m : matrices) {
      for (const auto& offset : offsets) {
        in.bumpmat[1] = m;
        in.texels[0][0] = {200, offset[1], offset[0], 255};
        // Start where the offset stays inside the texture.
        in.tc[1] = pxtest::TexelCentre(offset[0] == 129 ? 1 : 0, 0);
        const auto want = pxtest::EvaluateCombiners(key, in);
        Expect(key, in, want, "mode " + std::to_string(mode) + " matrix " + translate::Show(m) + " offset " +
                                  std::to_string(offset[0]) + "," + std::to_string(offset[1]));
      }
    }
  }
  // The entry order itself: (du, dv) = (1, 0) moves by (x, y) of the row.
  in.bumpmat[1] = {0.5f, 0, 0, 0.5f};
  in.texels[0][0] = {0, 0, 127, 255};
  in.tc[1] = pxtest::TexelCentre(0, 0);
  key.textureModes = 1u | (6u << 5);
  EXPECT_EQ(*pxtest::EvaluateCombiners(key, in), pxtest::TexelValue(in.texels[1][1]));
}

// Registers a program reads where they hold nothing read zero: E x F in a
// general stage or inside E or F, and a dependent fetch whose source texel is
// its own, a later stage's, or one of t4 to t15. The shader compiles and the
// draw shows the program's other inputs.
TEST_F(CombinerLab, UndefinedRegistersReadZero) {
  pxtest::Inputs in;
  in.d0 = {0.25f, 0.5f, 0.75f, 0.5f};
  in.d1 = {0.125f, 0.375f, 0.625f, 0.25f};
  in.misc = {0, 7, 0, 1};
  const uint32_t one = 0x20, productAsIs = 0xCF, v0AsIs = 0xC4, v1AsIs = 0xC5;
  {
    // A general stage: r0 = E x F * 1 + v0 * 1, in colour and alpha.
    gpu::PixelShaderKey key{};
    key.programmable = 1;
    key.combinerCount = 1;
    key.rgbInputs[0] = productAsIs << 24 | one << 16 | v0AsIs << 8 | one;
    key.rgbOutputs[0] = 12u << 8;
    key.alphaInputs[0] = (productAsIs | 0x10) << 24 | one << 16 | (v0AsIs | 0x10) << 8 | one;
    key.alphaOutputs[0] = 12u << 8;
    ShowRegister(key, 12);
    const auto want = pxtest::EvaluateCombiners(key, in);
    ASSERT_TRUE(want);
    EXPECT_EQ(*want, in.d0);
    Expect(key, in, want, "E x F in a general stage", 2e-4f, true);
  }
  struct Final {
    const char* what;
    uint32_t e, f;
  } finals[] = {{"E reads E x F", productAsIs, v0AsIs}, {"F reads E x F", v0AsIs, productAsIs},
                {"both read E x F", productAsIs, productAsIs}};
  for (const Final& c : finals) {
    // outc.rgb = E x F + lerp(v1, 0, 0) = E x F + v1; outc.a = v0.a.
    gpu::PixelShaderKey key{};
    key.programmable = 1;
    key.finalInputsAbcd = v1AsIs << 8 | productAsIs;
    key.finalInputsEfg = c.e << 24 | c.f << 16 | (v0AsIs | 0x10) << 8;
    const auto want = pxtest::EvaluateCombiners(key, in);
    ASSERT_TRUE(want);
    EXPECT_EQ(*want, (Vec4{in.d1[0], in.d1[1], in.d1[2], in.d0[3]})) << c.what;
    Expect(key, in, want, c.what, 2e-4f, true);
  }
  // Bump-environment fetches at stage 2 and 3 whose source texel holds
  // nothing: no offset, and (mode 7) a luminance of bumplum.y alone.
  struct Fetch {
    uint32_t stage, source, mode;
  } fetches[] = {{2, 2, 6}, {2, 3, 6}, {2, 4, 7}, {2, 15, 6}, {3, 3, 7}, {3, 9, 6}, {3, 1, 6}};
  for (const Fetch& c : fetches) {
    gpu::PixelShaderKey key{};
    key.programmable = 1;
    key.textureModes = 1u | 1u << 5 | 1u << 10 | 1u << 15;
    key.textureModes = (key.textureModes & ~(31u << (5 * c.stage))) | c.mode << (5 * c.stage);
    key.inputTexture = c.source << (c.stage == 2 ? 16 : 20);
    for (auto& stage : key.stageInfo.stages) stage = {1, 0, 0, 0};
    ShowRegister(key, 8 + c.stage);
    in.tc = {pxtest::TexelCentre(0, 0), pxtest::TexelCentre(1, 0), pxtest::TexelCentre(0, 1), pxtest::TexelCentre(1, 1)};
    in.bumpmat[c.stage] = {0.5f, 0, 0, 0.5f};
    in.bumplum[c.stage] = {0.5f, 0.75f, 0, 0};
    for (uint32_t n = 0; n < 4; ++n)
      for (uint32_t t = 0; t < 4; ++t) in.texels[n][t] = {uint8_t(40 * n + 10 * t + 20), 127, 127, 255};
    const auto want = pxtest::EvaluateCombiners(key, in);
    ASSERT_TRUE(want);
    if (c.source >= c.stage) {
      Vec4 plain = pxtest::TexelValue(in.texels[c.stage][c.stage == 2 ? 2 : 3]);
      if (c.mode == 7)
        for (float& v : plain) v *= 0.75f;
      EXPECT_EQ(*want, plain) << "stage " << c.stage << " source " << c.source;
    }
    Expect(key, in, want, "stage " + std::to_string(c.stage) + " mode " + std::to_string(c.mode) + " reads t" +
                              std::to_string(c.source));
  }
}

TEST_F(CombinerLab, DepthCompare) {
  gpu::PixelShaderKey key = {};
  key.programmable = 1;
  key.textureModes = 2u;
  ShowRegister(key, 8);
  pxtest::Inputs in;
  in.depthStage[0] = true;
  in.depths[0] = {0.5f, 0.1f, 0.9f, 0.3f};
  for (uint8_t kind : {1, 2}) {
    const float mx = kind == 2 ? 65535.0f : 16777215.0f;
    key.stageInfo.stages[0] = {1, 0, kind, 0};
    for (uint32_t texel = 0; texel < 4; ++texel) {
      for (float reference : {0.2f, 0.4f, 0.6f, 0.95f, 1.5f}) {
        const Vec4 centre = pxtest::TexelCentre(texel % 2, texel / 2);
        in.tc[0] = {centre[0] * 2, centre[1] * 2, reference * mx * 2, 2};  // projected
        const auto want = pxtest::EvaluateCombiners(key, in);
        ASSERT_TRUE(want);
        EXPECT_EQ((*want)[0], reference <= in.depths[0][texel] ? 1.0f : 0.0f);
        Expect(key, in, want, "depth kind " + std::to_string(kind) + " texel " + std::to_string(texel) + " reference " +
                                  std::to_string(reference));
      }
    }
  }
}

}  // namespace
