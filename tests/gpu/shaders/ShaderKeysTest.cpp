// Shader keys built from GpuState: the fixed-function stage cascade with its
// missing-texture rules, the pixel shader fields and texture modes, the fixed
// vertex key, byte equality and the module key.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "gpu/GpuState.h"
#include "gpu/Hash.h"
#include "gpu/shaders/ShaderKeys.h"

namespace {

using gpu::PixelShaderKey;
using gpu::StageTextureInfo;

// Each call gives a fresh state, so words that a test does not set keep their starting value and
// nothing carries over between cases.
std::unique_ptr<GpuState> NewState() { return std::make_unique<GpuState>(); }

// Positions in one stage's row of textureStageStates. The colour half starts at 12 and the alpha
// half at 16, in the same order; alpha argument 0 is word 17, which the missing-texture test
// writes by number.
constexpr uint32_t kColourOp = 12, kColourArg0 = 13, kColourArg1 = 14, kColourArg2 = 15, kAlphaOp = 16,
                   kAlphaArg1 = 18, kAlphaArg2 = 19, kResult = 20, kTransform = 21, kTexCoordIndex = 28;

// Fills in the kinds only; the other fields stay zero. Kind 0 means that no texture is bound to
// the stage.
StageTextureInfo Stages(uint8_t k0, uint8_t k1 = 0, uint8_t k2 = 0, uint8_t k3 = 0) {
  StageTextureInfo s{};
  const uint8_t kinds[4] = {k0, k1, k2, k3};
  for (int i = 0; i < 4; ++i) s.stages[i].kind = kinds[i];
  return s;
}

// Keys are compared with memcmp and hashed as raw bytes. A byte left over from the 0xCD fill would
// make equal states give different keys.
PixelShaderKey Build(const GpuState& state, const StageTextureInfo& stages) {
  PixelShaderKey key;
  std::memset(&key, 0xCD, sizeof(key));  // building must overwrite every byte
  gpu::BuildPixelShaderKey(key, state, stages);
  return key;
}

// Takes argument 1 and argument 2 of each half and leaves the argument 0 words alone, so a test
// that needs those sets them itself.
void SetStage(GpuState& s, int stage, uint32_t colourOp, uint32_t arg1, uint32_t arg2, uint32_t alphaOp,
              uint32_t alphaArg1, uint32_t alphaArg2) {
  uint32_t* t = s.textureStageStates[stage];
  t[kColourOp] = colourOp;
  t[kColourArg1] = arg1;
  t[kColourArg2] = arg2;
  t[kAlphaOp] = alphaOp;
  t[kAlphaArg1] = alphaArg1;
  t[kAlphaArg2] = alphaArg2;
}

// The parts join without gaps: four stages of nine words are 144 bytes, so 160 + 144 = 304, then
// 32 bytes of stage info reach 336 and the last word ends at 340. Padding would put undefined
// bytes into the hash.
TEST(PixelShaderKey, LayoutIsPlainWords) {
  EXPECT_EQ(sizeof(PixelShaderKey), 340u);
  EXPECT_EQ(offsetof(PixelShaderKey, fixedStages), 160u);
  EXPECT_EQ(offsetof(PixelShaderKey, stageInfo), 304u);
  EXPECT_EQ(offsetof(PixelShaderKey, edgeFix), 336u);
}

TEST(PixelShaderKey, FixedCascadeStopsAtTheFirstDisabledStage) {
  auto s = NewState();
  SetStage(*s, 0, 1, 2, 0, 1, 2, 0);  // disabled
  SetStage(*s, 1, 4, 2, 0, 4, 2, 0);
  s->textureStageStates[0][kResult] = 5;
  s->textureStageStates[0][kTransform] = 0x100;
  s->textureStageStates[1][kTransform] = 0x100;
  PixelShaderKey key = Build(*s, Stages(1, 1));
  EXPECT_EQ(key.programmable, 0u);
  // The key's own order differs from the state's: operation, argument 1 and argument 2 lead each
  // four-word half, and the result word comes last. The disabled stage itself is still recorded;
  // only the stages after it are zero.
  const uint32_t stage0[9] = {1, 2, 0, 0, 1, 2, 0, 0, 5};
  EXPECT_EQ(std::memcmp(key.fixedStages[0], stage0, sizeof(stage0)), 0);
  for (int i = 1; i < 4; ++i)
    for (int w = 0; w < 9; ++w) EXPECT_EQ(key.fixedStages[i][w], 0u) << i << "/" << w;
  // Both stages carry the 0x100 flag, so a mask of 3 would mean that the cascade had run past the
  // disabled stage.
  EXPECT_EQ(key.projectedMask, 1u) << "only stage 0 is looked at";
}

// Argument value 2 is the texture, 1 the current colour and 0 diffuse; higher bits modify it, so
// 0x12 is still the texture. Only arguments that the operation reads count: operation 2 reads
// argument 1 alone and operation 3 argument 2 alone. Colour 14 and 16 read texture alpha without
// naming it.
TEST(PixelShaderKey, MissingTextureRules) {
  struct Case {
    const char* what;
    uint32_t op, a1, a2, a0;
    // Matters because the halves follow different rules: operation 18 with the texture as argument
    // 2 is replaced in the colour half but not in the alpha half.
    bool alpha;      // the alpha half of stage 1, else the colour half
    bool replaced;
  } cases[] = {
      {"colour modulate reading the texture", 4, 2, 1, 0, false, true},
      {"colour modulate with a complemented texture argument", 4, 0x12, 1, 0, false, true},
      {"colour modulate of current and diffuse", 4, 1, 0, 0, false, false},
      {"colour select 1 of the texture", 2, 2, 1, 0, false, true},
      {"colour select 1 of current, arg 2 the texture", 2, 1, 2, 0, false, false},
      {"colour select 2 of the texture", 3, 1, 2, 0, false, true},
      {"colour select 2 of current, arg 1 the texture", 3, 2, 1, 0, false, false},
      {"colour blend by texture alpha (14)", 14, 1, 0, 0, false, true},
      {"colour blend by texture alpha (16)", 16, 1, 0, 0, false, true},
      {"colour 18 with arg 2 the texture", 18, 1, 2, 0, false, true},
      {"colour 23 with arg 0 the texture", 23, 1, 0, 2, false, true},
      {"colour 22 with arg 0 the texture", 22, 1, 0, 2, false, false},
      {"alpha 18 with arg 2 the texture", 18, 1, 2, 0, true, false},
      {"alpha 18 with arg 1 the texture", 18, 2, 1, 0, true, true},
      {"alpha 2 with arg 2 the texture", 2, 1, 2, 0, true, false},
      {"alpha 4 with arg 2 the texture", 4, 1, 2, 0, true, true},
      {"alpha 24 with arg 0 the texture", 24, 1, 0, 2, true, true},
  };
  for (const Case& c : cases) {
    auto s = NewState();
    // Stage 0 must be enabled, or the cascade would stop before the stage under test. It selects
    // argument 1, the diffuse colour here named by value 1 as current.
    SetStage(*s, 0, 2, 1, 0, 2, 1, 0);
    if (c.alpha) {
      SetStage(*s, 1, 2, 1, 0, c.op, c.a1, c.a2);
      s->textureStageStates[1][17] = c.a0;
    } else {
      SetStage(*s, 1, c.op, c.a1, c.a2, 2, 1, 0);
      s->textureStageStates[1][kColourArg0] = c.a0;
    }
    PixelShaderKey key = Build(*s, Stages(1, 0));
    // The alpha half starts four words into the stage.
    const uint32_t* w = key.fixedStages[1] + (c.alpha ? 4 : 0);
    if (c.replaced) {
      // The half turns into a plain selection of current, which hands on the previous stage's
      // result. Words 4, 2, 1 become 2, 1, 1.
      EXPECT_EQ(w[0], 2u) << c.what;
      EXPECT_EQ(w[1], 1u) << c.what;
    } else {
      EXPECT_EQ(w[0], c.op) << c.what;
      EXPECT_EQ(w[1], c.a1) << c.what;
    }
    EXPECT_EQ(w[2], c.a2) << c.what << ": argument 2 is kept";
    // The other half of the stage reads no texture and is left alone.
    const uint32_t* other = key.fixedStages[1] + (c.alpha ? 0 : 4);
    EXPECT_EQ(other[0], 2u) << c.what;
    EXPECT_EQ(other[1], 1u) << c.what;
  }
  // The same words on a stage that has its texture stay as they are.
  auto s = NewState();
  SetStage(*s, 0, 4, 2, 0, 18, 1, 2);
  PixelShaderKey key = Build(*s, Stages(1));
  EXPECT_EQ(key.fixedStages[0][0], 4u);
  EXPECT_EQ(key.fixedStages[0][1], 2u);
}

TEST(PixelShaderKey, ProjectedMaskFromTheStageOrAVertexProgram) {
  auto s = NewState();
  // All four stages are enabled, so the cascade reaches each of them and any of them can set a
  // mask bit.
  for (int i = 0; i < 4; ++i) SetStage(*s, i, 4, 1, 0, 2, 1, 0);
  s->textureStageStates[2][kTransform] = 0x102;
  // Flag 0x100 on stage 2 sets bit 2, which is 4. The low part of 0x102 plays no role in the mask.
  EXPECT_EQ(Build(*s, Stages(1, 1, 1, 1)).projectedMask, 0x4u);
  auto vs = std::make_shared<gpu::VertexShader>();
  s->vertexShaderHandle = 0x1001;
  s->vertexShader = vs;
  EXPECT_EQ(Build(*s, Stages(1, 1, 1, 1)).projectedMask, 0x4u) << "a declaration without program";
  // The state shares this object, so the change is seen by the next Build. With instructions
  // present all four bits are set, whatever the stages say.
  vs->program = {0, 0, 0, 1};
  EXPECT_EQ(Build(*s, Stages(1, 1, 1, 1)).projectedMask, 0xFu) << "a vertex program with instructions";
}

TEST(PixelShaderKey, CommonFieldsOnBothPaths) {
  auto s = NewState();
  // Word 11 sets a stage's kill bit only when it is 4. Stages 1 and 3 give binary 1010, or 0xA,
  // and the 3 on stage 2 gives nothing.
  s->textureStageStates[1][11] = 4;
  s->textureStageStates[3][11] = 4;
  s->textureStageStates[2][11] = 3;
  // Methods are stored as words, so the byte address is divided by four.
  s->methods[0x37C / 4] = 0x1D00;
  // Any value other than zero is stored as 1, so states that differ only in such a value share a
  // key.
  s->renderStates[141] = 7;
  StageTextureInfo stages = Stages(1, 2, 3, 1);
  stages.stages[3].depthKind = 2;
  stages.stages[0].flags = gpu::kStageSpread;
  // The fixed path has to come first, because the pixel shader set in the second round stays in
  // the state.
  for (bool programmable : {false, true}) {
    if (programmable) s->pixelShader = std::make_shared<gpu::PixelShader>();
    PixelShaderKey key = Build(*s, stages);
    EXPECT_EQ(key.programmable, programmable ? 1u : 0u);
    EXPECT_EQ(key.alphaKillMask, 0xAu);
    EXPECT_EQ(key.flatShading, 1u);
    EXPECT_EQ(key.twoSidedLighting, 1u);
    EXPECT_EQ(std::memcmp(&key.stageInfo, &stages, sizeof(stages)), 0);
    EXPECT_EQ(key.edgeFix, 0u);
  }
  s->methods[0x37C / 4] = 0x1D01;
  EXPECT_EQ(Build(*s, stages).flatShading, 0u);
}

TEST(PixelShaderKey, PixelShaderWordsAndNoFixedStages) {
  auto s = NewState();
  auto ps = std::make_shared<gpu::PixelShader>();
  // Every word holds 0x100 plus its own index, so an expected value names the word it was copied
  // from: 0x100 + 53 must come from word 53.
  for (uint32_t i = 0; i < 60; ++i) ps->definition[i] = 0x100 + i;
  s->pixelShader = ps;
  // Gives the fixed path something to copy, so the zero check on the stages below means that a
  // pixel shader really switches it off.
  SetStage(*s, 0, 4, 2, 0, 4, 2, 0);
  PixelShaderKey key = Build(*s, Stages(1));
  EXPECT_EQ(key.combinerCount, 0x100u + 53);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(key.rgbInputs[i], 0x100u + 34 + i);
    EXPECT_EQ(key.rgbOutputs[i], 0x100u + 45 + i);
    EXPECT_EQ(key.alphaInputs[i], 0x100u + i);
    EXPECT_EQ(key.alphaOutputs[i], 0x100u + 26 + i);
  }
  EXPECT_EQ(key.finalInputsAbcd, 0x108u);
  EXPECT_EQ(key.finalInputsEfg, 0x109u);
  EXPECT_EQ(key.dotMapping, 0x100u + 55);
  EXPECT_EQ(key.inputTexture, 0x100u + 56);
  EXPECT_EQ(key.compareMode, 0x100u + 42);
  for (int i = 0; i < 4; ++i)
    for (int w = 0; w < 9; ++w) EXPECT_EQ(key.fixedStages[i][w], 0u);
  EXPECT_EQ(key.projectedMask, 0u);
}

TEST(PixelShaderKey, TextureModesFollowTheBoundTextures) {
  struct Case {
    uint32_t mode;
    uint8_t kind, depthKind;
    uint32_t stored;
  } cases[] = {
      {1, 1, 2, 2},   // 16-bit depth texture: fetched with the compare coordinate
      {1, 1, 1, 2}, {1, 1, 0, 1}, {3, 1, 0, 1}, {2, 1, 0, 1},
      {1, 2, 0, 2}, {1, 3, 0, 3}, {3, 2, 0, 2},
      {1, 0, 0, 0},   // no texture: fetching modes become 0
      {4, 0, 0, 4}, {5, 0, 0, 5}, {10, 0, 0, 10}, {17, 0, 0, 17}, {6, 0, 0, 0}, {13, 0, 0, 0},
      {13, 3, 0, 14}, {14, 2, 0, 13}, {14, 1, 0, 13},
      {6, 1, 0, 6}, {31, 1, 0, 31},
  };
  // Modes 1 to 3 follow the bound texture: kind 2 stores 2, kind 3 stores 3, and a depth kind
  // stores 2. Modes 13 and 14 swap to suit the kind. Without a texture these and mode 6 become 0,
  // while 4, 5, 10 and 17 stay.
  for (const Case& c : cases) {
    for (uint32_t stage = 0; stage < 4; ++stage) {
      auto s = NewState();
      s->pixelShader = std::make_shared<gpu::PixelShader>();
      // Each stage owns five bits. Mode 3 on stage 2 is 3 << 10, or 0xC00, and with a texture of
      // kind 2 it is stored as 2 << 10, or 0x800.
      s->renderStates[136] = c.mode << (5 * stage);
      StageTextureInfo stages{};
      stages.stages[stage].kind = c.kind;
      stages.stages[stage].depthKind = c.depthKind;
      EXPECT_EQ(Build(*s, stages).textureModes, c.stored << (5 * stage))
          << "mode " << c.mode << " kind " << int(c.kind) << " depth " << int(c.depthKind) << " stage " << stage;
    }
  }
  auto s = NewState();
  s->renderStates[136] = 0xFFFFFFFF;  // bits 20-31 are not a stage's
  EXPECT_EQ(Build(*s, Stages(1, 1, 1, 1)).textureModes, 0u) << "fixed path: no modes";
  s->pixelShader = std::make_shared<gpu::PixelShader>();
  // Four stages of five bits make 20, so the upper twelve bits are cleared.
  EXPECT_EQ(Build(*s, Stages(1, 1, 1, 1)).textureModes, 0xFFFFFu);
}

TEST(PixelShaderKey, EqualStateGivesEqualBytesAndModuleKeys) {
  auto a = NewState();
  auto b = NewState();
  auto psA = std::make_shared<gpu::PixelShader>();
  auto psB = std::make_shared<gpu::PixelShader>();
  // Word 34 is the first colour input and does enter the key. It is equal in both shaders, which
  // leaves only the words outside the key to differ.
  psA->definition[34] = psB->definition[34] = 0x1234;
  // Constant words differ; they are not part of the key.
  psA->definition[10] = 1;
  psB->definition[10] = 2;
  psA->definition[57] = 3;
  a->pixelShader = psA;
  b->pixelShader = psB;
  a->pixelConstants[0][0] = 1.0f;
  b->pixelConstants[0][0] = 0.5f;
  b->renderStates[136] = a->renderStates[136] = 1;
  PixelShaderKey ka = Build(*a, Stages(1));
  PixelShaderKey kb = Build(*b, Stages(1));
  EXPECT_EQ(std::memcmp(&ka, &kb, sizeof(ka)), 0);
  EXPECT_EQ(gpu::PixelShaderModuleKey(ka), gpu::PixelShaderModuleKey(kb));
  // Pins the length, seed and final exclusive or. A change to any of them gives every pixel shader
  // another module key.
  EXPECT_EQ(gpu::PixelShaderModuleKey(ka), gpu::HashBytes(&ka, 340, 0x14650FB0739D0383ull) ^ 0x9E3779B97F4A7C15ull);
  // BuildPixelShaderKey leaves this word at 0, yet it is hashed with the rest, so a caller that
  // sets it afterwards gets a module of its own.
  ka.edgeFix = 1;
  EXPECT_NE(gpu::PixelShaderModuleKey(ka), gpu::PixelShaderModuleKey(kb));
}

TEST(FixedVertexKey, LightingWords) {
  auto s = NewState();
  // Bits 0 and 7 enable the first and the last light, the two ends of the packed word.
  s->lightEnableMask = 0x81;
  s->lights[0].type = 1;
  s->lights[7].type = 3;
  s->renderStates[103] = 1;
  EXPECT_EQ(gpu::BuildFixedVertexKey(*s).lighting, 0u) << "lighting off";
  EXPECT_EQ(gpu::BuildFixedVertexKey(*s).lights, 0u) << "lighting off";
  s->renderStates[102] = 1;
  gpu::FixedVertexKey key = gpu::BuildFixedVertexKey(*s);
  EXPECT_EQ(key.lighting, 0x3u);
  // Each light has two bits for its type, at twice its index: type 3 of light 7 goes to bit 14 and
  // type 1 of light 0 to bit 0, together 0xC001.
  EXPECT_EQ(key.lights, (3u << 14) | 1u);
  s->renderStates[104] = 5;
  s->renderStates[142] = 1;
  s->renderStates[110] = 2;  // specular source
  s->renderStates[111] = 1;  // diffuse source
  s->renderStates[112] = 6;  // ambient source, masked to 2
  s->renderStates[113] = 1;  // emissive source
  EXPECT_EQ(gpu::BuildFixedVertexKey(*s).lighting, 0xFu) << "sources only with colour vertex";
  // State 105 lets the colour sources into the key; until then they are left out, so settings
  // without effect do not split keys.
  s->renderStates[105] = 1;
  // Each source takes two bits above the flags. The value 6 is cut to 2, and the whole word is
  // 0x690F.
  EXPECT_EQ(gpu::BuildFixedVertexKey(*s).lighting, 0xFu | 1u << 8 | 2u << 10 | 2u << 12 | 1u << 14);
  // Lights 0 and 6 have types but are not enabled. Ignoring them keeps unused light data from
  // making new keys.
  s->lightEnableMask = 0x80;
  s->lights[6].type = 2;
  EXPECT_EQ(gpu::BuildFixedVertexKey(*s).lights, 3u << 14) << "disabled lights give 0";
}

TEST(FixedVertexKey, TextureCoordinateWords) {
  auto s = NewState();
  // FVF: set 1 has size bits 3 (one component), set 2 size bits 1 (three).
  s->vertexShaderHandle = (3u << 18) | (1u << 20);
  // A stage names the coordinate set it reads, so stage 0 takes its component count from set 1 and
  // not from set 0.
  s->textureStageStates[0][kTexCoordIndex] = 1;
  s->textureStageStates[1][kTexCoordIndex] = 2 | (3u << 16);
  s->textureStageStates[1][kTransform] = 0x103;
  s->textureStageStates[2][kTexCoordIndex] = 0;
  s->textureStageStates[3][kTexCoordIndex] = 3 | (7u << 16);
  gpu::FixedVertexKey key = gpu::BuildFixedVertexKey(*s);
  // Set 1 has one component: 1 | 1 << 12 is 0x1001. The FVF keeps two size bits for each set from
  // bit 16 on, and bits of 0 mean two components, as stages 2 and 3 show.
  EXPECT_EQ(key.texCoords[0], 1u | 1u << 12);
  // Packs set 2, generation mode 3 from the upper half of the index word, transform count 3, the
  // projected flag from 0x100 and three components, which gives 0x3B32.
  EXPECT_EQ(key.texCoords[1], 2u | 3u << 4 | 3u << 8 | 1u << 11 | 3u << 12);
  EXPECT_EQ(key.texCoords[2], 2u << 12);
  EXPECT_EQ(key.texCoords[3], 3u | 7u << 4 | 2u << 12);

  // A vertex shader declaration: the declared type of register 9 + set.
  auto vs = std::make_shared<gpu::VertexShader>();
  vs->registers[9].type = 0x22;   // two floats
  vs->registers[10].type = 0x16;  // packed normal: three
  vs->registers[11].type = 0x52;  // 0x50 and up: three
  vs->registers[12].type = 0x42;  // four floats
  s->vertexShaderHandle = 0x2001;
  s->vertexShader = vs;
  // Also clears the generation modes left on stages 1 and 3. With the transform reset below, only
  // the set and its component count remain in each word.
  for (uint32_t set = 0; set < 4; ++set) s->textureStageStates[set][kTexCoordIndex] = set;
  s->textureStageStates[1][kTransform] = 0;
  key = gpu::BuildFixedVertexKey(*s);
  const uint32_t counts[4] = {2, 3, 3, 4};
  for (uint32_t set = 0; set < 4; ++set) EXPECT_EQ(key.texCoords[set], set | counts[set] << 12) << set;
  vs->registers[9].type = 0;  // unused register: stored as 2
  EXPECT_EQ(gpu::BuildFixedVertexKey(*s).texCoords[0], 2u << 12);

  // A shader handle whose record is gone is read as an FVF code: the size
  // bits of set 0 in 0x00030001 are 3, one component.
  s->vertexShader.reset();
  // The record has to be gone as well: while it is present, the count comes from its registers and
  // not from the handle's bits.
  s->vertexShaderHandle = 0x00030001;
  EXPECT_EQ(gpu::BuildFixedVertexKey(*s).texCoords[0], 1u << 12);
}

}  // namespace
