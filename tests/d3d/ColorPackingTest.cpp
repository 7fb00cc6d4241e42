/*
 * Checks the packing of four floats into one 32-bit colour, then the copying of packed pixel
 * shader constants into the combiner factor words of GpuState. The table test pins the colour
 * values themselves. The fixture tests reuse the same packing function for their expected words,
 * so they check which constant lands in which word, not the rounding.
 */
#include "d3d/ColorPacking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "gpu/GpuState.h"

namespace {

TEST(PackD3DColor, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float c[4];
    uint32_t expected;
  };
  // Index 0 goes to bits 16-23, 1 to 8-15, 2 to 0-7 and 3 to 24-31. Inputs clamp to 0..1, NaN
  // gives 0, and scaling by 255 rounds to nearest: 0.49 / 255 gives 0, 0.51 / 255 gives 1, and 0.5
  // gives 127.5, hence 0x80.
  const Case cases[] = {
      {{1.5f, 0.5f, 0.0f, -1.0f}, 0x00FF8000},
      {{0.0f, 0.0f, 0.0f, 0.0f}, 0x00000000},
      {{1.0f, 1.0f, 1.0f, 1.0f}, 0xFFFFFFFF},
      {{0.5f, 0.5f, 0.5f, 0.5f}, 0x80808080},
      {{1.0f / 255, 2.0f / 255, 0.49f / 255, 0.51f / 255}, 0x01010200},
      {{-0.0f, 1.0000001f, 0.999f, 0.001f}, 0x0000FFFF},
      {{nan, 0.5f, nan, nan}, 0x00008000},
      {{-nan, -nan, -nan, -nan}, 0x00000000},
      {{inf, -inf, inf, -inf}, 0x00FF00FF},
      {{std::numeric_limits<float>::denorm_min(), 0, 0, std::numeric_limits<float>::max()}, 0xFF000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d3d::PackD3DColor(c.c), c.expected) << c.c[0] << " " << c.c[1] << " " << c.c[2] << " " << c.c[3];
  }
}

class PackPixelShaderConstantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<GpuState>();
    // Each register gets its own nonzero value, so a packed word tells its source register and
    // can't be mistaken for an untouched zero.
    for (uint32_t r = 0; r < 16; ++r)
      for (int k = 0; k < 4; ++k) state->pixelConstants[r][k] = (r + 1) / 16.0f;
    // Not attached to the state here; a test that needs a bound shader assigns it.
    shader = std::make_shared<gpu::PixelShader>();
  }
  uint32_t Method(uint32_t m) const { return state->methods[m / 4]; }
  static uint32_t Packed(uint32_t r) {
    const float v = (r + 1) / 16.0f;
    const float c[4] = {v, v, v, v};
    return d3d::PackD3DColor(c);
  }
  std::unique_ptr<GpuState> state;
  std::shared_ptr<gpu::PixelShader> shader;
};

TEST_F(PackPixelShaderConstantsTest, OnlyFactorsMappedToTheRange) {
  shader->definition[57] = 0x00000010;  // stage 1 uses constant 1, every other stage constant 0
  state->pixelShader = shader;
  // Each word is filled with a marker holding its own method number, so a stray write shows.
  for (uint32_t m = 0x0A60; m < 0x0AA0; m += 4) state->methods[m / 4] = 0xCAFE0000 | m;
  state->methods[0x1E20 / 4] = 0xCAFE1E20;
  state->methods[0x1E24 / 4] = 0xCAFE1E24;
  uint64_t masks[GpuState::kMaskWords];
  // Drains earlier marks, so the second take sees only those of the call.
  gpu::TakeGpuStateMasks(*state, masks);
  d3d::PackPixelShaderConstants(*state, 1, 1);
  for (uint32_t m = 0x0A60; m < 0x0AA0; m += 4) {
    EXPECT_EQ(Method(m), m == 0x0A64 ? Packed(1) : (0xCAFE0000 | m)) << std::hex << m;
  }
  EXPECT_EQ(Method(0x1E20), 0xCAFE1E20u);
  gpu::TakeGpuStateMasks(*state, masks);
  for (uint64_t w : masks) EXPECT_EQ(w, 0u) << "nothing is marked here";
}

TEST_F(PackPixelShaderConstantsTest, AllMapsAndTheRangeLimit) {
  shader->definition[57] = 0x76543210;  // stage i: constant i
  shader->definition[58] = 0x01234567;  // stage i: constant 7 - i
  shader->definition[59] = 0x00000053;  // final 0: constant 3, final 1: constant 5
  state->pixelShader = shader;
  d3d::PackPixelShaderConstants(*state, 2, 4);  // constants 2-5
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(Method(0x0A60 + 4 * i), (i >= 2 && i < 6) ? Packed(i) : 0u) << "factor 0 of stage " << i;
    // Stage 2 reads constant 5 and stage 5 reads constant 2, so stages 2-5 are again the ones
    // written.
    const uint32_t r1 = 7 - i;
    EXPECT_EQ(Method(0x0A80 + 4 * i), (r1 >= 2 && r1 < 6) ? Packed(r1) : 0u) << "factor 1 of stage " << i;
  }
  EXPECT_EQ(Method(0x1E20), Packed(3));
  EXPECT_EQ(Method(0x1E24), Packed(5));

  // Registers 8 and above never reach the factors; a range past 8 is cut.
  shader->definition[57] = 0x000000F8;
  state->methods[0x0A60 / 4] = 0;
  state->methods[0x0A64 / 4] = 0;
  d3d::PackPixelShaderConstants(*state, 0, 0xFFFFFFFF);
  EXPECT_EQ(Method(0x0A60), 0u) << "register 8";
  EXPECT_EQ(Method(0x0A64), 0u) << "register 15";
  d3d::PackPixelShaderConstants(*state, 0xFFFFFFFF, 2);  // first + count wraps in 32 bits
  // Stages 2-7 have a zero nibble in the new definition, so the call starting at 0 put constant 0
  // here.
  EXPECT_EQ(Method(0x0A68), Packed(0)) << "unchanged from the earlier call";
}

TEST_F(PackPixelShaderConstantsTest, NothingWithoutAPixelShader) {
  d3d::PackPixelShaderConstants(*state, 0, 8);
  for (uint32_t m = 0x0A60; m < 0x0AA0; m += 4) EXPECT_EQ(Method(m), 0u);
  EXPECT_EQ(Method(0x1E20), 0u);
}

}  // namespace
