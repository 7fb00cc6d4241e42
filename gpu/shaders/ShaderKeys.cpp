/*
 * Condenses device state into fixed-layout keys that select a shader. Differences that do not
 * matter are removed on the way: texture modes are fitted to the bound texture, stages past the
 * end of the cascade stay zero, and so do the light fields while lighting is off. A pixel key is
 * filled for either the combiners or the fixed stages, never both. The builders zero the whole key
 * first, because the pixel key is hashed byte by byte and an unset field or padding would make
 * equal states differ.
 */
#include "gpu/shaders/ShaderKeys.h"

#include <algorithm>
#include <cstring>

#include "gpu/GpuState.h"
#include "gpu/Hash.h"

namespace gpu {

namespace {

// Render states, texture stage states and method words the keys read.
constexpr uint32_t kRsLighting = 102, kRsSpecular = 103, kRsLocalViewer = 104, kRsColourVertex = 105;
constexpr uint32_t kRsSpecularSource = 110, kRsDiffuseSource = 111, kRsAmbientSource = 112,
                   kRsEmissiveSource = 113;
constexpr uint32_t kRsTextureModes = 136, kRsTwoSidedLighting = 141, kRsNormalizeNormals = 142;
constexpr uint32_t kTssAlphaKill = 11, kTssColourOp = 12, kTssColourArg0 = 13, kTssColourArg1 = 14,
                   kTssColourArg2 = 15, kTssAlphaOp = 16, kTssAlphaArg0 = 17, kTssAlphaArg1 = 18,
                   kTssAlphaArg2 = 19, kTssResultArg = 20, kTssTransformFlags = 21, kTssTexCoordIndex = 28;
constexpr uint32_t kMethodShadeMode = 0x037C;
constexpr uint32_t kShadeFlat = 0x1D00;
constexpr uint32_t kAlphaKillOn = 4;
constexpr uint32_t kProjectedBit = 0x100;

constexpr uint64_t kPixelKeySeed = 0x14650FB0739D0383ull;
constexpr uint64_t kPixelKeyMix = 0x9E3779B97F4A7C15ull;

// The array holds one entry per 32-bit method, so 0x037C is entry 223.
uint32_t Method(const GpuState& s, uint32_t method) { return s.methods[(method & 0x1FFC) / 4]; }

// Only the low four bits name the source; an argument with higher bits set, such as 0x12, still
// counts.
bool ReadsTexture(uint32_t argument) { return (argument & 0xF) == 2; }

// Whether an operation of a stage without texture would read the missing
// texture. Alpha operations 2 and 18 to 21 take only their first argument.
bool ReadsMissingTexture(uint32_t op, uint32_t a1, uint32_t a2, uint32_t a0, bool alpha) {
  if (op < 2) return false;
  if (op == 3) return ReadsTexture(a2);
  if (op == 14 || op == 16) return true;  // blends by the stage texture's alpha
  if (op == 2 || (alpha && op >= 18 && op <= 21)) return ReadsTexture(a1);
  if (ReadsTexture(a1) || ReadsTexture(a2)) return true;
  return (op == 23 || op == 24) && ReadsTexture(a0);
}

// For modes 1 to 3 the bound texture decides, not the request: mode 1 with a cube texture becomes
// 3, and mode 3 with a plain 2D texture becomes 1.
uint32_t TextureMode(uint32_t m, const StageTexture& stage) {
  if (stage.kind == 0) return (m == 4 || m == 5 || m == 10 || m == 17) ? m : 0;  // modes that fetch nothing
  if (m == 1 || m == 2 || m == 3) {
    if (stage.kind == 3) return 3;
    if (stage.kind == 2) return 2;
    return stage.depthKind != 0 ? 2 : 1;  // a depth texture is fetched with the compare coordinate
  }
  if (m == 13 || m == 14) return stage.kind == 3 ? 14 : 13;
  return m;
}

bool VertexProgramBound(const GpuState& s) {
  return (s.vertexShaderHandle & 1) && s.vertexShader && !s.vertexShader->program.empty();
}

// Components of coordinate set `set` in the vertex data, 0 when unknown.
uint32_t CoordinateComponents(const GpuState& s, uint32_t set) {
  // A shader object's declaration gives the sizes even when its program is empty, a case
  // VertexProgramBound rejects; otherwise the handle is read as a vertex format code.
  if ((s.vertexShaderHandle & 1) && s.vertexShader) {
    const uint32_t t = s.vertexShader->registers[9 + set].type;
    // The high digit is the component count for the other types, 0x22 giving 2; these have three
    // components but do not follow that pattern.
    if (t == 0x16 || t >= 0x50) return 3;
    return std::min<uint32_t>(t >> 4, 4);
  }
  static constexpr uint32_t kFvfSizes[4] = {2, 3, 4, 1};
  return kFvfSizes[(s.vertexShaderHandle >> (16 + 2 * set)) & 3];
}

}  // namespace

void BuildPixelShaderKey(PixelShaderKey& key, const GpuState& state, const StageTextureInfo& stages) {
  std::memset(&key, 0, sizeof(key));
  key.stageInfo = stages;
  for (uint32_t i = 0; i < 4; ++i)
    if (state.textureStageStates[i][kTssAlphaKill] == kAlphaKillOn) key.alphaKillMask |= 1u << i;
  key.flatShading = Method(state, kMethodShadeMode) == kShadeFlat ? 1 : 0;
  key.twoSidedLighting = state.renderStates[kRsTwoSidedLighting] != 0 ? 1 : 0;

  if (const PixelShader* ps = state.pixelShader.get()) {
    const uint32_t* d = ps->definition;
    key.programmable = 1;
    key.combinerCount = d[53];
    std::memcpy(key.rgbInputs, d + 34, sizeof(key.rgbInputs));
    std::memcpy(key.rgbOutputs, d + 45, sizeof(key.rgbOutputs));
    std::memcpy(key.alphaInputs, d + 0, sizeof(key.alphaInputs));
    std::memcpy(key.alphaOutputs, d + 26, sizeof(key.alphaOutputs));
    key.finalInputsAbcd = d[8];
    key.finalInputsEfg = d[9];
    key.dotMapping = d[55];
    key.inputTexture = d[56];
    key.compareMode = d[42];
    // The modes come from the render state, not the definition, and go back into the same five-bit
    // places once adjusted.
    const uint32_t modes = state.renderStates[kRsTextureModes];
    for (uint32_t i = 0; i < 4; ++i)
      key.textureModes |= TextureMode((modes >> (5 * i)) & 31, stages.stages[i]) << (5 * i);
    return;
  }

  const bool program = VertexProgramBound(state);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t* t = state.textureStageStates[i];
    uint32_t* w = key.fixedStages[i];
    // Argument 0 comes after 1 and 2, so each group of four lines up with the parameters of
    // ReadsMissingTexture.
    const uint32_t order[9] = {kTssColourOp, kTssColourArg1, kTssColourArg2, kTssColourArg0, kTssAlphaOp,
                               kTssAlphaArg1, kTssAlphaArg2, kTssAlphaArg0, kTssResultArg};
    for (int k = 0; k < 9; ++k) w[k] = t[order[k]];
    if (stages.stages[i].kind == 0) {
      // Nothing to sample: an operation that would read the texture selects
      // the current colour instead.
      if (ReadsMissingTexture(w[0], w[1], w[2], w[3], false)) w[0] = 2, w[1] = 1;
      // Alpha is judged apart from colour, so one of the two may be replaced while the other keeps
      // its operation.
      if (ReadsMissingTexture(w[4], w[5], w[6], w[7], true)) w[4] = 2, w[5] = 1;
    }
    if (program || (t[kTssTransformFlags] & kProjectedBit)) key.projectedMask |= 1u << i;
    // Tested after the words are stored, so the ending stage's own words remain in the key and
    // only later stages stay zero.
    if (w[0] <= 1) break;  // the cascade ends at the first disabled stage
  }
}

FixedVertexKey BuildFixedVertexKey(const GpuState& state) {
  FixedVertexKey key;
  std::memset(&key, 0, sizeof(key));
  const uint32_t* rs = state.renderStates;
  if (rs[kRsLighting] != 0) {
    key.lighting = 1u | (rs[kRsSpecular] ? 2u : 0u) | (rs[kRsLocalViewer] ? 4u : 0u) |
                   (rs[kRsNormalizeNormals] ? 8u : 0u);
    // Two bits per source from bit 8: diffuse 1 and specular 2 with lighting alone give 0x901.
    // With vertex colours off the sources stay zero, whatever their states hold.
    if (rs[kRsColourVertex] != 0)
      key.lighting |= (rs[kRsDiffuseSource] & 3) << 8 | (rs[kRsSpecularSource] & 3) << 10 |
                      (rs[kRsAmbientSource] & 3) << 12 | (rs[kRsEmissiveSource] & 3) << 14;
    for (uint32_t i = 0; i < 8; ++i)
      if (state.lightEnableMask & (1u << i)) key.lights |= (state.lights[i].type & 3) << (2 * i);
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t c = state.textureStageStates[i][kTssTexCoordIndex];
    const uint32_t f = state.textureStageStates[i][kTssTransformFlags];
    uint32_t n = CoordinateComponents(state, c & 3);
    if (n == 0) n = 2;
    // Set in bits 0-1, the field from c's bit 16 in 4-6, the transform count in 8-10, projection
    // in 11, components from 12. For c = 0x10001, f = 0x103 and n = 3 the result is 0x3B11.
    key.texCoords[i] = (c & 3) | ((c >> 16) & 7) << 4 | (f & 7) << 8 | (f & kProjectedBit) << 3 | n << 12;
  }
  return key;
}

// Covers every byte of the struct, padding included, so a key must start from the zero fill in
// BuildPixelShaderKey; changing the struct's layout changes the resulting values.
uint64_t PixelShaderModuleKey(const PixelShaderKey& key) {
  return HashBytes(&key, sizeof(key), kPixelKeySeed) ^ kPixelKeyMix;
}

}  // namespace gpu
