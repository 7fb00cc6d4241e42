// Every generated pixel shader compiles: each texture address mode on a stage
// whose earlier stages provide the dot products it names, with every texture
// kind, depth kind, linear and spread flag; each fixed-function operation with
// every argument source and modifier, as colour and alpha operation, on every
// texture kind; and the edge fix on both paths.
#include <gtest/gtest.h>

#include "gpu/shaders/PixelShader.h"
#include "tests/gpu/translate/LabHarness.h"

namespace {

void ExpectCompiles(const gpu::PixelShaderKey& key, const std::string& what) {
  const std::string hlsl = gpu::GeneratePixelShaderHlsl(key);
  std::vector<uint32_t> words;
  std::string error;
  EXPECT_TRUE(translate::Compile(hlsl, true, words, error)) << what << "\n" << error << hlsl;
}

struct StageShape {
  uint8_t kind, depthKind, linear, spread;
};

// Depth textures are two-dimensional; a spread read is a colour render target.
const StageShape kShapes[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 1}, {1, 0, 1, 1},
                              {1, 1, 0, 0}, {1, 2, 1, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}};

TEST(PixelCompile, EveryTextureModeKindAndDepthKind) {
  for (uint32_t mode = 0; mode < 32; ++mode) {
    // Mode 11 names the next stage's coordinates: it runs at stage 2.
    const uint32_t stage = mode == 11 ? 2 : 3;
    for (const StageShape& shape : kShapes) {
      gpu::PixelShaderKey key{};
      key.programmable = 1;
      key.combinerCount = 1 | (1u << 12) | (1u << 16);
      key.rgbInputs[0] = 0x08090A0Bu;
      key.rgbOutputs[0] = 0xC00 | (1u << 14);
      key.alphaInputs[0] = 0x181B0C0Du;
      key.alphaOutputs[0] = 0xC0D;
      key.finalInputsAbcd = 0x0E0F0C04u;
      key.finalInputsEfg = 0x0C0D1CE0u;
      // Stage 0 fetches; stages 1 and 2 make dot products for later stages.
      key.textureModes = 1u | (17u << 5) | (17u << 10);
      key.textureModes &= ~(31u << (5 * stage));
      key.textureModes |= mode << (5 * stage);
      key.dotMapping = 0x321;
      key.inputTexture = (1u << 16) | ((stage == 2 ? 1u : 2u) << 20);  // an earlier texel
      key.stageInfo.stages[0] = {1, 0, 0, 0};
      key.stageInfo.stages[stage] = {shape.kind, shape.linear, shape.depthKind,
                                     static_cast<uint8_t>(shape.spread ? gpu::kStageSpread : 0)};
      key.alphaKillMask = 0xF;
      key.compareMode = 0xA5A5;
      key.twoSidedLighting = mode & 1;
      ExpectCompiles(key, "mode " + std::to_string(mode) + " kind " + std::to_string(shape.kind) + " depth " +
                              std::to_string(shape.depthKind) + " spread " + std::to_string(shape.spread));
    }
  }
}

// Modes that read another stage's texel, coordinates or dot product, at every
// stage and with every source texel, after stages that make no dot product:
// the results that do not exist read zero and the text still compiles.
TEST(PixelCompile, ReadsOfResultsThatDoNotExist) {
  for (uint32_t mode : {6u, 7u, 9u, 11u, 12u, 13u, 14u, 15u, 16u}) {
    for (uint32_t stage = 0; stage < 4; ++stage) {
      for (uint32_t source : {0u, 1u, 2u, 3u, 4u, 15u}) {
        if (stage == 1 && source != 0) continue;  // stage 1 always reads t0
        gpu::PixelShaderKey key{};
        key.programmable = 1;
        key.combinerCount = 1;
        key.rgbInputs[0] = 0xC8C9CACBu;
        key.rgbOutputs[0] = 0xC00;
        key.finalInputsAbcd = 0xCCu;
        key.textureModes = 1u | 1u << 5 | 1u << 10 | 1u << 15;
        key.textureModes = (key.textureModes & ~(31u << (5 * stage))) | mode << (5 * stage);
        key.dotMapping = 0x123;
        key.inputTexture = source << 16 | source << 20;
        for (auto& s : key.stageInfo.stages) s = {1, 0, 0, 0};
        ExpectCompiles(key, "mode " + std::to_string(mode) + " at stage " + std::to_string(stage) + " reading t" +
                                std::to_string(source));
      }
    }
  }
}

TEST(PixelCompile, EveryFixedOperationAndArgumentModifier) {
  for (uint32_t op = 0; op < 27; ++op) {
    for (uint32_t source = 0; source < 8; ++source) {
      gpu::PixelShaderKey key{};
      for (uint32_t n = 0; n < 4; ++n) {
        uint32_t* w = key.fixedStages[n];
        const uint32_t modifiers = n << 4;  // none, complement, replicate, both
        w[0] = std::max(op, 2u);
        w[1] = source | modifiers;
        w[2] = ((source + 2) % 8) | modifiers;
        w[3] = ((source + 5) % 8) | modifiers;
        w[4] = op;
        w[5] = source | modifiers;
        w[6] = ((source + 3) % 8) | modifiers;
        w[7] = ((source + 1) % 8) | modifiers;
        w[8] = (n & 1) ? 5 : 1;
        key.stageInfo.stages[n] = {static_cast<uint8_t>((source + n) % 4), static_cast<uint8_t>(n & 1),
                                   static_cast<uint8_t>(n == 3 && source == 1 ? 2 : 0),
                                   static_cast<uint8_t>(n == 2 ? gpu::kStageSpread : 0)};
      }
      key.projectedMask = source;
      key.alphaKillMask = op & 0xF;
      key.edgeFix = source == 7;
      ExpectCompiles(key, "operation " + std::to_string(op) + " source " + std::to_string(source));
    }
  }
}

}  // namespace
