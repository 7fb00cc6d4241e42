#pragma once
// The records of one draw on the Vulkan back end: the two constant blocks
// every generated shader reads, the pipeline state record and the pure
// functions that fill them. The constant layouts are a binary contract with
// the shader generators' cbuffer declarations (checked against compiled
// SPIR-V by the tests); never reorder a member.
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#include "gpu/GpuState.h"
#include "gpu/TextureFormats.h"
#include "gpu/VertexAssembly.h"
#include "gpu/shaders/ShaderKeys.h"

namespace gpu {

struct StageBindings;  // per-draw texture stages, filled by the texture step

// cbuffer VC : register(b0): the 192 vertex constant registers as the title set them.
struct VertexConstants {
  float c[192][4];
};
static_assert(sizeof(VertexConstants) == 3072);

// cbuffer DC : register(b1). Matrices hold column k in their k-th float4, so
// the shaders' mul(v, M) computes the row vector v times M.
struct DrawConstants {
  float surf[4], fogp[4], fogcolor[4], misc[4];
  float pc[18][4];
  float tfactor[4];
  float texsize[4][4], bumpmat[4][4], bumplum[4][4];
  float wvp[16];
  float ext[4];
  float spread[4][4];
  float wv[16], wvn[16], tm[4][16];
  float mat[5][4];
  float amb[4];
  float lt[56][4];
  float uvrect[4][4];
};
static_assert(sizeof(DrawConstants) == 2144);
static_assert(offsetof(DrawConstants, pc) == 4 * 16 && offsetof(DrawConstants, tfactor) == 22 * 16);
static_assert(offsetof(DrawConstants, wvp) == 35 * 16 && offsetof(DrawConstants, ext) == 39 * 16);
static_assert(offsetof(DrawConstants, spread) == 40 * 16 && offsetof(DrawConstants, tm) == 52 * 16);
static_assert(offsetof(DrawConstants, mat) == 68 * 16 && offsetof(DrawConstants, lt) == 74 * 16);
static_assert(offsetof(DrawConstants, uvrect) == 130 * 16);

// The guest area a draw maps onto its Target: the surface extent, widened by
// twice the Target's horizontal offset when the Target is widened.
struct DrawExtent {
  uint32_t width = 0, height = 0;
  float offset = 0.0f;
};

// What shaped the draw's vertex shader.
struct DrawShaderFlags {
  bool programmable = false;
  bool edgeFix = false;
  bool fixedTransform = false;  // fixed function with untransformed vertices
  FixedVertexKey fixedKey{};
};

// One stage as the constants and the log read it; an empty stage is zero.
struct DrawStage {
  bool hasTexture = false;  // the header decoded
  bool hasView = false;
  bool isTarget = false;
  uint8_t dimension = 0, linear = 0, depthKind = 0, flags = 0;
  uint32_t width = 0, height = 0, levels = 0;
  float spreadFactor = 0.0f;
  TextureInfo header;  // the decoded header (with hasTexture)
};
// The stage views of a draw's bindings; null bindings give four empty stages.
void ReadDrawStages(const StageBindings* bindings, DrawStage out[4]);

// The 192-byte pipeline state record; every byte enters the hash.
struct PipelineRecord {
  uint64_t vertexShader, pixelShader;
  uint32_t attributeMask, primitiveClass, strip, hasColour, hasDepth;
  uint32_t attributes[16];  // format | binding << 8 | offset << 16, fed registers only
  uint32_t blendEnable, sourceFactor, destinationFactor, blendEquation, colourWriteMask;
  uint32_t depthTest, depthWrite, depthFunction;
  uint32_t stencilTest, stencilFunction, stencilCompareMask, stencilWriteMask;
  uint32_t stencilFail, stencilDepthFail, stencilPass;
  uint32_t cull, clockwiseCull, fillMode;
  int32_t depthBiasConstant;
  float depthBiasSlope;
  uint32_t colourFormat, stencilReference, zero;
};
static_assert(sizeof(PipelineRecord) == 192);
static_assert(offsetof(PipelineRecord, attributes) == 36 && offsetof(PipelineRecord, blendEnable) == 100);
static_assert(offsetof(PipelineRecord, depthBiasConstant) == 172 && offsetof(PipelineRecord, stencilReference) == 184);

// The record of a draw. depthScaleX is host width / guest width of the depth
// Target (used only with one bound).
PipelineRecord BuildPipelineRecord(const GpuState& state, const VertexAssembly& assembly, bool hasColour,
                                   bool hasDepth, float depthScaleX, uint64_t vertexShader, uint64_t pixelShader);
// The pipeline map key: the record's hash with the strides of the vertex
// bindings folded in, since a pipeline bakes its binding strides.
uint64_t PipelineKey(const PipelineRecord& record, const VertexAssembly& assembly);
// The rasterizer's constant depth bias for the record's constant, which
// counts 24-bit depth steps: Vulkan scales the factor by one step of the
// depth attachment's own format, so a 16-bit buffer takes 256 of ours per step.
float DepthBiasConstantFactor(int32_t constant, VkFormat depthFormat);

// Translation of the title's enumerants.
VkCompareOp CompareOpFor(uint32_t function);
VkStencilOp StencilOpFor(uint32_t operation);
VkBlendFactor BlendFactorFor(uint32_t factor, bool alpha);
VkBlendOp BlendOpFor(uint32_t equation);
VkFormat AttributeFormatFor(uint32_t dxgiFormat);

// 4 x 4 row-major product: out = a * b (out may alias neither).
void MultiplyMatrix4(const float a[16], const float b[16], float out[16]);
// Min and max of the first two floats of `reg` over the draw's vertices; false
// when they cannot be had safely or the box is empty.
bool AttributeBounds(const VertexAssembly& assembly, uint32_t reg, float min[2], float max[2]);
// The uvrect rows of a single quad (zero rows: no clamping rectangle).
void ComputeUvRects(const GpuState* state, uint32_t primitive, uint32_t count, const VertexAssembly* assembly,
                    const DrawShaderFlags& flags, const StageBindings* stages, DrawConstants* out);
// Every row but uvrect, from the state; `colourBound` says a colour Target is bound.
void FillDrawConstants(bool colourBound, const GpuState& state, const DrawShaderFlags& flags, const DrawStage stages[4],
                       const DrawExtent& extent, DrawConstants& out);

// The scissor of a draw on a host Target of w x h pixels whose guest extent is
// `extentWidth` wide with horizontal offset `offset`: the title's viewport,
// narrowed by its first scissor rectangle, scaled and clamped to the Target.
VkRect2D DrawScissor(const GpuState& state, uint32_t extentWidth, float offset, uint32_t w, uint32_t h);

// The vertex program interpreter of the per-draw log. Registers of one vertex.
struct ProgramMachine {
  float r[13][4] = {};
  float v[16][4] = {};
  float out[16][4] = {};  // output registers by their hardware number
  int a0 = 0;
  const float (*c)[4] = nullptr;  // 192 constant registers
  uint16_t fed = 0;               // input registers that hold data
  bool readConstant[192] = {};
};
// Source operand 0..2 of the instruction (four words) after swizzle and negation.
void FetchProgramOperand(const uint32_t words[4], uint32_t operand, ProgramMachine& m, float out[4]);
// Runs the program (four words per instruction) until its end flag.
void RunVertexProgram(const uint32_t* tokens, size_t count, ProgramMachine& m);

}  // namespace gpu
