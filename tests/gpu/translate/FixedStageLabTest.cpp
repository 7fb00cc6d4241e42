// Fixed-function texture stage cascades: random cascades from a fixed seed
// rendered on lavapipe and compared with the CPU cascade evaluator, the fog
// blend, and the signed dot product as an alpha operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "gpu/shaders/PixelShader.h"
#include "tests/gpu/translate/PixelLab.h"
#include "tests/gpu/translate/PixelModel.h"

namespace {

using pxtest::Vec4;

class FixedStageLab : public translate::PixelLabTest {
 protected:
  // Renders the key's shader and compares with the CPU cascade evaluator.
  void Expect(const gpu::PixelShaderKey& key, const pxtest::Inputs& in, const std::string& name, bool bytes = false) {
    ExpectPixel(key, in, pxtest::EvaluateFixedStages(key, in), name, 2e-4f, bytes);
  }
};

// The fixed seed gives case n the same program on each run. All cases share one generator, though,
// so adding, removing or reordering a draw changes everything drawn after it.
TEST_F(FixedStageLab, RandomCascadesMatchTheEvaluator) {
  std::mt19937 rng(0xF1CED5u);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto unit = [&rng]() { return static_cast<float>(rng() % 1001) / 1000.0f; };
  for (int n = 0; n < 110; ++n) {
    gpu::PixelShaderKey key{};
    const uint32_t stages = 1 + pick(4);
    for (uint32_t s = 0; s < 4; ++s) {
      uint32_t* w = key.fixedStages[s];
      if (s >= stages) {
        w[0] = pick(2);  // disabled: ends the cascade whatever follows
        w[1] = 2;
        continue;
      }
      // The range is 2 to 26, so a live stage cannot get 0 or 1, the values that end the cascade
      // above. The alpha word w[4] starts at 0 and may get them.
      w[0] = 2 + pick(25);
      // The low digit is 0 to 5, and 0x10 and 0x20 are each set one time in three: 0x32 is
      // selector 2 with both flags.
      for (int k : {1, 2, 3, 5, 6, 7}) w[k] = pick(6) | (pick(3) == 0 ? 0x10 : 0) | (pick(3) == 0 ? 0x20 : 0);
      w[4] = pick(27);
      w[8] = pick(3) == 0 ? 5 : 1;
      key.stageInfo.stages[s].kind = pick(5) == 0 ? 0 : 1;
      if (pick(3) == 0) key.projectedMask |= 1u << s;
    }
    if (pick(8) == 0) key.alphaKillMask = 1u << pick(stages);
    pxtest::Inputs in;
    in.d0 = {unit(), unit(), unit(), unit()};
    in.d1 = {unit(), unit(), unit(), unit()};
    for (auto& tc : in.tc) {
      tc = pxtest::TexelCentre(pick(2), pick(2));
      const float w = pick(2) ? 1.0f : 2.0f;
      // Scaling xy together with w keeps the texel: a projected stage divides by w = 2 and is back
      // at the same centre.
      tc = {tc[0] * w, tc[1] * w, 0, w};
    }
    in.tfactor = {unit(), unit(), unit(), unit()};
    in.fogamt = unit();
    in.fogcolor = {unit(), unit(), unit(), 1};
    // Alpha function 7 passes whatever the reference, so the alpha test discards nothing here. The
    // last entry turns the specular add on or off.
    in.misc = {0, 7, 0, static_cast<float>(pick(2))};
    // Zero is forced one time in five, because an even draw over 256 values would seldom produce
    // it.
    for (auto& stage : in.texels)
      for (auto& texel : stage)
        for (auto& byte : texel) byte = static_cast<uint8_t>(pick(5) == 0 ? 0 : pick(256));
    // A non-projected coordinate reads xy as is: keep w = 1 where not projected.
    for (uint32_t s = 0; s < 4; ++s)
      if (!((key.projectedMask >> s) & 1u)) in.tc[s] = pxtest::TexelCentre(pick(2), pick(2));
    Expect(key, in, "random cascade " + std::to_string(n), n % 4 == 0);
    if (HasFailure()) break;
  }
}

TEST_F(FixedStageLab, FogBlendAndSpecular) {
  gpu::PixelShaderKey key{};  // no stage: cur = v0
  pxtest::Inputs in;
  in.d0 = {0.8f, 0.4f, 0.2f, 0.6f};
  in.d1 = {0.1f, 0.1f, 0.1f, 1};
  in.fogcolor = {0, 0.5f, 1, 1};
  for (float fog : {1.0f, 0.25f, 0.0f, 1.5f}) {
    for (float specular : {0.0f, 1.0f}) {
      in.fogamt = fog;
      in.misc[3] = specular;
      const auto want = pxtest::EvaluateFixedStages(key, in);
      ASSERT_TRUE(want);
      const float f = std::min(fog, 1.0f);
      // The leading 0 is fogcolor's red times (1 - f). With fog 0.25 and specular 1 the red is
      // (0.8 + 0.1) * 0.25 = 0.225; fog 1.5 counts as 1 and gives 0.9.
      EXPECT_NEAR((*want)[0], 0 + (0.8f + 0.1f * specular) * f, 1e-6f);
      Expect(key, in, "fog " + std::to_string(fog) + " specular " + std::to_string(specular));
    }
  }
}

TEST_F(FixedStageLab, SignedDotProductAlphaIsComputed) {
  gpu::PixelShaderKey key{};
  key.stageInfo.stages[0].kind = 1;
  uint32_t* w = key.fixedStages[0];
  w[0] = 2, w[1] = 0;            // colour: diffuse
  w[4] = 22, w[5] = 2, w[6] = 0; // alpha: dot(texel alpha, diffuse alpha), signed
  pxtest::Inputs in;
  in.tc[0] = pxtest::TexelCentre(0, 0);
  // Texel 191 with diffuse 1 gives about 0.498. Texel 128 with 0.2 comes out slightly negative,
  // about -0.002, and must clamp to 0. Diffuse 0.5 is the signed zero, so its product is 0.
  for (auto [texel, diffuse] : {std::pair{255, 1.0f}, {191, 1.0f}, {128, 0.2f}, {255, 0.5f}}) {
    in.texels[0][0] = {10, 20, 30, static_cast<uint8_t>(texel)};
    in.d0 = {0.5f, 0.5f, 0.5f, diffuse};
    const auto want = pxtest::EvaluateFixedStages(key, in);
    ASSERT_TRUE(want);
    const float a = (texel / 255.0f - 0.5f) * 2 * (diffuse - 0.5f) * 2;
    EXPECT_NEAR((*want)[3], std::clamp(a, 0.0f, 1.0f), 1e-6f);
    Expect(key, in, "dot alpha " + std::to_string(texel));
  }
}

}  // namespace
