#pragma once
// Shader keys: fixed-size records that condense the state shaping a generated
// shader. Draw hashes a key and looks the shader module up by that hash; only
// on a miss are the generators run. Both keys are plain words, zero-filled
// before anything is written, so equal state gives equal bytes and equal
// hashes. Every input that changes the generated text is in a key; shader
// constants are not (they reach the shader through the constant blocks).
#include <cstdint>

struct GpuState;

namespace gpu {

// One texture stage as the pixel shader generator sees it.
struct StageTexture {
  uint8_t kind;       // 0 none, 1 two-dimensional (or a sampled render target), 2 volume, 3 cube
  uint8_t linear;     // 1: not swizzled; coordinates are divided by the texture size
  uint8_t depthKind;  // 0 colour, 2 the 16-bit depth formats (0x2C, 0x30), 1 other depth formats
  uint8_t flags;      // kStageSpread; other bits 0
};
constexpr uint8_t kStageSpread = 1u << 2;  // a render target read with spread sampling

// The four stages in stage order, filled by Draw from the bound textures.
struct StageTextureInfo {
  StageTexture stages[4];
};
static_assert(sizeof(StageTextureInfo) == 16);

struct PixelShaderKey {
  uint32_t programmable;         // 1 when a pixel shader is bound
  uint32_t combinerCount;        // definition word 53
  uint32_t rgbInputs[8];         // definition words 34-41
  uint32_t rgbOutputs[8];        // definition words 45-52
  uint32_t alphaInputs[8];       // definition words 0-7
  uint32_t alphaOutputs[8];      // definition words 26-33
  uint32_t finalInputsAbcd;      // definition word 8
  uint32_t finalInputsEfg;       // definition word 9
  uint32_t textureModes;         // four 5-bit modes, stage i in bits 5i..5i+4
  uint32_t dotMapping;           // definition word 55
  uint32_t inputTexture;         // definition word 56
  uint32_t compareMode;          // definition word 42
  // Without a pixel shader, per stage: colour operation, colour arguments 1,
  // 2, 0, alpha operation, alpha arguments 1, 2, 0, result argument.
  uint32_t fixedStages[4][9];
  StageTextureInfo stageInfo;
  uint32_t alphaKillMask;        // bit i: stage i kills on alpha
  uint32_t flatShading;          // keeps flat and smooth draws in separate modules
  uint32_t twoSidedLighting;
  uint32_t projectedMask;        // bit i: stage i divides by its last coordinate
  uint32_t edgeFix;              // 0 when built; Draw sets it for the render-scale edge fix
};
static_assert(sizeof(PixelShaderKey) == 340);

struct FixedVertexKey {
  // Bit 0 lighting, 1 specular, 2 local viewer, 3 normalize normals; with
  // colour vertex, bits 8-9 diffuse, 10-11 specular, 12-13 ambient and 14-15
  // emissive material sources. 0 without lighting.
  uint32_t lighting;
  // Bits 2i..2i+1: type of enabled light i (1 point, 2 spot, 3 directional).
  uint32_t lights;
  // Per stage: bits 0-1 coordinate set, 4-6 generation mode, 8-10 transform
  // count, 11 projected, 12-15 component count of the set (1 to 4).
  uint32_t texCoords[4];
};
static_assert(sizeof(FixedVertexKey) == 24);

// Fills key from the state and the stage information; no failure.
void BuildPixelShaderKey(PixelShaderKey& key, const GpuState& state, const StageTextureInfo& stages);

// The fixed-function vertex key; called only when no vertex program runs.
FixedVertexKey BuildFixedVertexKey(const GpuState& state);

// The 64-bit module key of a built pixel key (edge fix already set).
uint64_t PixelShaderModuleKey(const PixelShaderKey& key);

}  // namespace gpu
