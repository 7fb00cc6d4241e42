// The state side of draws: the pipeline record and its translation tables,
// the draw constants (checked against the offsets a compiled shader really
// uses), the scissor, the clamping rectangles, the log frame switch and the
// vertex program interpreter of the per-draw log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "gpu/shaders/FixedVertex.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/shaders/VertexProgram.h"
#include "gpu/vulkan/VulkanDiagnostics.h"
#include "gpu/vulkan/VulkanDraw.h"
#include "gpu/vulkan/VulkanTypes.h"
#include "tests/gpu/shaders/SpirvReflect.h"
#include "tests/gpu/translate/VertexMicrocode.h"

namespace {

// Builds small guest states and vertex layouts on the CPU, passes them to the functions that
// derive a draw's pipeline record, constants, scissor and UV rectangles, and compares the results
// with values worked out by hand. Guest registers are set through a helper that masks a method
// offset and divides it by 4, so 0x0344 lands in word 209 of the state; it returns a reference, so
// float bits can be copied in as well. One test compiles generated HLSL and reflects the SPIR-V,
// and the interpreter tests encode microcode words and run or fetch from them. No test creates a
// Vulkan device, and none depends on another having run first.
uint32_t& Method(GpuState& s, uint32_t method) { return s.methods[(method & 0x1FFC) / 4]; }

// An assembly of one stream holding position (float4) and colour.
gpu::VertexAssembly Layout(uint32_t stride) {
  // No stream pointer or vertex count is set, so the result serves records and keys but cannot be
  // used to read vertices.
  gpu::VertexAssembly a;
  // Bits 0 and 3 feed registers 0 and 3. The position takes bytes 0 to 15 and the packed colour
  // bytes 16 to 19, so a stride of 20 is tight and 24 leaves a gap.
  a.attributeMask = 1 | 8;
  a.topology = 2;
  a.attributes[0] = {gpu::kFetchR32G32B32A32Float, 0, 0};
  a.attributes[3] = {gpu::kFetchB8G8R8A8Unorm, 0, 16};
  a.bindingCount = 1;
  a.bindings[0].stride = stride;
  return a;
}

// The record is hashed into the pipeline key, so a value left in it while its feature is off would
// split one pipeline into several. The same state is recorded first with the features off, then
// with them on.
TEST(PipelineRecord, LeavesStateThatCannotMatterZero) {
  GpuState s;
  const gpu::VertexAssembly a = Layout(20);
  Method(s, 0x0344) = 0x302;
  Method(s, 0x0348) = 0x303;
  // Depth and stencil state is filled in on purpose: the zeros expected below must come from the
  // false depth argument, not from state that was never set.
  s.renderStates[143] = 1;
  s.renderStates[144] = 1;
  Method(s, 0x0354) = 0x201;
  Method(s, 0x0364) = 0x202;
  const gpu::PipelineRecord off = gpu::BuildPipelineRecord(s, a, true, false, 1.0f, 1, 2);
  EXPECT_EQ(off.sourceFactor, 0u);  // blending off
  EXPECT_EQ(off.destinationFactor, 0u);
  EXPECT_EQ(off.depthTest, 0u);     // no depth Target
  EXPECT_EQ(off.depthFunction, 0u);
  EXPECT_EQ(off.stencilTest, 0u);
  EXPECT_EQ(off.stencilFunction, 0u);
  // The source factor goes from 0x302 to 0x8001 while blending is still off, so the key must not
  // move.
  Method(s, 0x0344) = 0x8001;
  const gpu::PipelineRecord otherFactors = gpu::BuildPipelineRecord(s, a, true, false, 1.0f, 1, 2);
  EXPECT_EQ(gpu::PipelineKey(off, a), gpu::PipelineKey(otherFactors, a));
  // Only the stride differs: another pipeline.
  EXPECT_NE(gpu::PipelineKey(off, a), gpu::PipelineKey(off, Layout(24)));
  // With blending enabled and a depth Target present, the values set earlier reach the record.
  // They are kept as the title's own enumerants; translation to Vulkan is left to the table
  // functions.
  Method(s, 0x0304) = 1;
  const gpu::PipelineRecord on = gpu::BuildPipelineRecord(s, a, true, true, 1.0f, 1, 2);
  EXPECT_EQ(on.sourceFactor, 0x8001u);
  EXPECT_EQ(on.depthTest, 1u);
  EXPECT_EQ(on.depthFunction, 0x201u);
  EXPECT_EQ(on.stencilFunction, 0x202u);
  // An attribute packs into one word with the format in the low bits and the byte offset from bit
  // 16, here 87 + 16 * 65536 = 1048663. Register 1 is not in the attribute mask, so its word stays
  // 0.
  EXPECT_EQ(on.attributes[3], 87u | 0u << 8 | 16u << 16);
  EXPECT_EQ(on.attributes[1], 0u);
}

TEST(PipelineRecord, ColourMaskCullAndDepthBias) {
  GpuState s;
  gpu::VertexAssembly a = Layout(20);
  struct Case {
    uint32_t mask, expected;
  };
  // The guest mask has one byte per channel, with red in bits 16 to 23 and alpha on top. The
  // record squeezes it into Vulkan's order of red 1, green 2, blue 4 and alpha 8, so 0x00010000
  // becomes 1 and all four bytes give 15.
  for (const Case& c : {Case{0x00010000, 1}, Case{0x00000100, 2}, Case{0x00000001, 4}, Case{0x01000000, 8},
                        Case{0x01010101, 15}}) {
    Method(s, 0x0358) = c.mask;
    EXPECT_EQ(gpu::BuildPipelineRecord(s, a, true, false, 1, 0, 0).colourWriteMask, c.expected) << c.mask;
  }
  // One render state decides both whether faces are culled and which winding is.
  s.renderStates[147] = 0x900;
  EXPECT_EQ(gpu::BuildPipelineRecord(s, a, true, false, 1, 0, 0).cull, 1u);
  EXPECT_EQ(gpu::BuildPipelineRecord(s, a, true, false, 1, 0, 0).clockwiseCull, 1u);
  a.topology = 1;  // lines are never culled
  EXPECT_EQ(gpu::BuildPipelineRecord(s, a, true, false, 1, 0, 0).cull, 0u);
  a.topology = 2;
  Method(s, 0x0338) = 1;
  // The registers are 32-bit integers that hold float bits. A plain assignment would convert 2.0f
  // to the integer 2, so the bits are copied.
  const float units = 2.0f, slope = 1.5f;
  std::memcpy(&Method(s, 0x0388), &units, 4);
  std::memcpy(&Method(s, 0x0384), &slope, 4);
  s.depthScale = 65535.0f;
  // The constant bias is rescaled from the title's depth range to 24-bit steps: 2 * 16777215 /
  // 65535 is about 512.008 and rounds to 512. The slope is multiplied by the fifth argument, 1.5 *
  // 2 = 3, while the constant is not, or it would be 1024.
  const gpu::PipelineRecord r = gpu::BuildPipelineRecord(s, a, true, true, 2.0f, 0, 0);
  EXPECT_EQ(r.depthBiasConstant, std::lroundf(2.0f * 16777215.0f / 65535.0f));
  EXPECT_FLOAT_EQ(r.depthBiasSlope, 3.0f);
  // The bias registers are still on here; without a depth Target the constant is dropped like the
  // other depth state.
  EXPECT_EQ(gpu::BuildPipelineRecord(s, a, true, false, 2.0f, 0, 0).depthBiasConstant, 0);
  // The rasterizer takes the constant in steps of the attachment's format.
  EXPECT_FLOAT_EQ(gpu::DepthBiasConstantFactor(-512, VK_FORMAT_D24_UNORM_S8_UINT), -512.0f);
  EXPECT_FLOAT_EQ(gpu::DepthBiasConstantFactor(-512, VK_FORMAT_D32_SFLOAT_S8_UINT), -512.0f);
  // A 16-bit step is taken as exactly 256 of the 24-bit ones, so -512 becomes -2. The ratio 65535
  // / 16777215 would give about -1.99997, which this comparison rejects.
  EXPECT_FLOAT_EQ(gpu::DepthBiasConstantFactor(-512, VK_FORMAT_D16_UNORM), -2.0f);
}

TEST(PipelineTables, TranslateTheTitlesEnumerants) {
  EXPECT_EQ(gpu::CompareOpFor(0x201), VK_COMPARE_OP_LESS);
  EXPECT_EQ(gpu::CompareOpFor(0x207), VK_COMPARE_OP_ALWAYS);
  // 0x208 lies just past the last compare function, 0x207, and falls back to always passing. 0x200
  // is the lower end of the range and must keep its own meaning.
  EXPECT_EQ(gpu::CompareOpFor(0x208), VK_COMPARE_OP_ALWAYS);
  EXPECT_EQ(gpu::CompareOpFor(0x200), VK_COMPARE_OP_NEVER);
  EXPECT_EQ(gpu::StencilOpFor(0x1E01), VK_STENCIL_OP_REPLACE);
  EXPECT_EQ(gpu::StencilOpFor(0x8508), VK_STENCIL_OP_DECREMENT_AND_WRAP);
  // Zero is a real stencil operation here and must not be mistaken for an unset value; keeping the
  // old value is 0x1E00.
  EXPECT_EQ(gpu::StencilOpFor(0), VK_STENCIL_OP_ZERO);
  EXPECT_EQ(gpu::StencilOpFor(0x1E00), VK_STENCIL_OP_KEEP);
  EXPECT_EQ(gpu::BlendFactorFor(0x300, false), VK_BLEND_FACTOR_SRC_COLOR);
  // The second argument selects the alpha half of the blend equation, where a source colour factor
  // turns into source alpha.
  EXPECT_EQ(gpu::BlendFactorFor(0x300, true), VK_BLEND_FACTOR_SRC_ALPHA);
  EXPECT_EQ(gpu::BlendFactorFor(0x8003, true), VK_BLEND_FACTOR_CONSTANT_COLOR);
  EXPECT_EQ(gpu::BlendFactorFor(0x8004, false), VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR);
  EXPECT_EQ(gpu::BlendFactorFor(1, false), VK_BLEND_FACTOR_ONE);
  EXPECT_EQ(gpu::BlendOpFor(0x800B), VK_BLEND_OP_REVERSE_SUBTRACT);
  EXPECT_EQ(gpu::BlendOpFor(0x8006), VK_BLEND_OP_ADD);
  EXPECT_EQ(gpu::AttributeFormatFor(87), VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(gpu::AttributeFormatFor(58), VK_FORMAT_R16_SNORM);
  EXPECT_EQ(gpu::AttributeFormatFor(2), VK_FORMAT_R32G32B32A32_SFLOAT);
}

TEST(DrawScissor, ScalesNarrowsAndClamps) {
  GpuState s;
  // The viewport is x, y, width, height and covers 10 to 110 across and 20 to 70 down. The scissor
  // rectangles below are left, top, right, bottom.
  s.viewport = {10, 20, 100, 50, 0, 1};
  struct Case {
    uint32_t scissors;
    GpuState::ScissorRect rect;
    uint32_t extent;
    float offset;
    uint32_t w, h;
    VkRect2D expected;
  };
  // The scale is host width over guest extent. In the second case the scissor and viewport overlap
  // from 30 to 60 and 25 to 40, hence 30x15. In the third the viewport limits the huge scissor,
  // and 10 to 110 scaled by 0.1 gives 1 to 11. In the last the scissor ends before the viewport
  // starts: the size must stop at 0, since a negative one would wrap in the unsigned extent.
  const Case cases[] = {
      {0, {}, 640, 0.0f, 1280, 960, {{20, 40}, {200, 100}}},                 // scale 2
      {1, {30, 25, 60, 40}, 640, 0.0f, 640, 480, {{30, 25}, {30, 15}}},       // narrowed
      {1, {0, 0, 5000, 5000}, 640, 0.0f, 64, 48, {{1, 2}, {10, 5}}},          // scale 0.1
      {1, {-50, -50, 0, 0}, 640, 0.0f, 640, 480, {{10, 20}, {0, 0}}},         // empty
  };
  for (const Case& c : cases) {
    // A count of 0 means the rectangle is ignored. The first case leaves it all zero, which would
    // otherwise scissor everything away.
    s.scissorCount = c.scissors;
    s.scissorRects[0] = c.rect;
    const VkRect2D r = gpu::DrawScissor(s, c.extent, c.offset, c.w, c.h);
    EXPECT_EQ(r.offset.x, c.expected.offset.x);
    EXPECT_EQ(r.offset.y, c.expected.offset.y);
    EXPECT_EQ(r.extent.width, c.expected.extent.width);
    EXPECT_EQ(r.extent.height, c.expected.extent.height);
  }
  // A widened Target: a viewport from the surface's left edge takes the margin.
  s.scissorCount = 0;
  // The margin is 107 on each side, 107 + 640 + 107 = 854. A viewport that was only shifted by the
  // offset would start at 107 and cut off both side strips.
  s.viewport = {0, 0, 640, 480, 0, 1};
  const VkRect2D wide = gpu::DrawScissor(s, 854, 107.0f, 854, 480);
  EXPECT_EQ(wide.offset.x, 0);
  EXPECT_EQ(wide.extent.width, 854u);
}

// GoogleTest makes a new object for each test, so state changed in one does not reach the next.
// The default stages carry no textures.
class DrawConstantsTest : public ::testing::Test {
 protected:
  // Zeroing first makes rows that FillDrawConstants leaves alone read as 0, which the tests rely
  // on to tell skipped rows from written ones.
  void SetUp() override { std::memset(&dc, 0, sizeof dc); }
  GpuState s;
  gpu::DrawConstants dc;
  gpu::DrawStage stages[4];
  gpu::DrawExtent extent{640, 480, 0.0f};
};

TEST_F(DrawConstantsTest, FixedFunctionRows) {
  gpu::DrawShaderFlags flags;
  flags.fixedTransform = true;
  // Each light has two bits in the key, so light 1 sits in bits 2 and 3 and light 0 in the two
  // below it.
  flags.fixedKey.lights = 3u << 2;  // light 1 directional, light 0 off
  for (int m : {256, 2, 3})
    for (int i = 0; i < 16; ++i) s.transforms[m][i] = (i % 5 == 0) ? 1.0f : 0.0f;
  // Guest matrices are row-major for row vectors, so element 12 is row 3, column 0, the x
  // translation. It turns up at wvp[3] because the block stores the matrix by columns.
  s.transforms[256][12] = 5.0f;  // world moves x by 5
  s.lights[1].diffuse[0] = 0.5f;
  s.lights[1].direction[2] = 1.0f;
  // Each light owns seven rows of lt, so light 1 starts at row 7: diffuse there, direction at row
  // 11 and the cone at row 13. The cone is stored as the cosine of half the angle, so theta 2.0
  // becomes cos(1.0).
  s.lights[1].theta = 2.0f;
  // The ambient colour is ARGB: red 0xFF becomes 1.0 in component 0, and alpha 0x80 becomes 128 /
  // 255 in component 3.
  s.renderStates[115] = 0x80FF0000;
  gpu::FillDrawConstants(true, s, flags, stages, extent, dc);
  // The full viewport folds to the identity, so wvp is World (column-major).
  EXPECT_FLOAT_EQ(dc.wvp[0], 1.0f);
  EXPECT_FLOAT_EQ(dc.wvp[3], 5.0f);  // column 0, row 3
  EXPECT_FLOAT_EQ(dc.wvp[5], 1.0f);
  EXPECT_FLOAT_EQ(dc.wvp[15], 1.0f);
  EXPECT_FLOAT_EQ(dc.wvn[0], 1.0f);
  EXPECT_FLOAT_EQ(dc.wvn[15], 0.0f);
  // The depth scale is left at its default, and the shader is given its reciprocal.
  EXPECT_FLOAT_EQ(dc.surf[2], 1.0f / 16777215.0f);
  EXPECT_FLOAT_EQ(dc.misc[1], 7.0f);  // alpha test off: always
  EXPECT_FLOAT_EQ(dc.amb[0], 1.0f);
  EXPECT_NEAR(dc.amb[3], 128.0f / 255.0f, 1e-6);
  for (int r = 0; r < 7; ++r)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(dc.lt[r][k], 0.0f);  // light 0 is off
  EXPECT_FLOAT_EQ(dc.lt[7][0], 0.5f);
  EXPECT_FLOAT_EQ(dc.lt[11][2], 1.0f);
  EXPECT_FLOAT_EQ(dc.lt[13][0], std::cos(1.0f));
  // A singular World gives a zero normal matrix.
  std::memset(s.transforms[256], 0, sizeof s.transforms[256]);
  // The block still holds the earlier normal matrix, so this call must write the zeros itself. A
  // matrix with no inverse would otherwise risk infinities or NaNs in the normals.
  gpu::FillDrawConstants(true, s, flags, stages, extent, dc);
  for (float v : dc.wvn) EXPECT_EQ(v, 0.0f);
}

TEST_F(DrawConstantsTest, ViewportFoldAndProgrammableRows) {
  gpu::DrawShaderFlags flags;
  flags.fixedTransform = true;
  for (int m : {256, 2, 3})
    for (int i = 0; i < 16; ++i) s.transforms[m][i] = (i % 5 == 0) ? 1.0f : 0.0f;
  // The viewport is half the surface in each direction, so the fold halves x and y and adds 0.5 to
  // both: x = -1 goes to 0 and y = 1 stays at 1.
  s.viewport = {320, 0, 320, 240, 0.0f, 1.0f};  // the upper-right quarter
  gpu::FillDrawConstants(true, s, flags, stages, extent, dc);
  const float corner[4] = {-1.0f, 1.0f, 0.0f, 1.0f};  // upper-left of the clip square
  float out[4];
  // Each output component is the corner dotted with four consecutive floats of wvp, one stored
  // column, which is how a row vector is multiplied by this layout.
  for (int k = 0; k < 4; ++k)
    out[k] = corner[0] * dc.wvp[k * 4] + corner[1] * dc.wvp[k * 4 + 1] + corner[2] * dc.wvp[k * 4 + 2] +
             corner[3] * dc.wvp[k * 4 + 3];
  EXPECT_FLOAT_EQ(out[0], 0.0f);  // lands at the centre top
  EXPECT_FLOAT_EQ(out[1], 1.0f);

  // Clearing the block again is what lets the check on wvp below prove that a programmable draw
  // leaves the fixed-function matrices unwritten. The state itself carries over.
  std::memset(&dc, 0, sizeof dc);
  gpu::DrawShaderFlags program;
  program.programmable = true;
  // The multisample scale applies to the width alone here, 640 * 2 = 1280; the height keeps its
  // default scale and stays 480.
  s.multisampleScale[0] = 2.0f;
  s.renderStates[92] = 1;
  Method(s, 0x0300) = 1;
  // With the alpha test on, the compare function is passed as its distance from 0x200, so 0x204
  // becomes 4. When the test is off, 7 is passed instead.
  Method(s, 0x033C) = 0x204;
  // Only the low byte of the alpha reference counts: 0x1280 gives 0x80, which is 128.
  Method(s, 0x0340) = 0x1280;
  // The packed colour is unpacked to red, green, blue, alpha, so its low byte 0xFF appears as 1.0
  // in component 2 of its row.
  Method(s, 0x0A60 + 4) = 0xFF0000FF;
  gpu::FillDrawConstants(true, s, program, stages, extent, dc);
  EXPECT_FLOAT_EQ(dc.surf[0], 1280.0f);
  EXPECT_FLOAT_EQ(dc.surf[1], 480.0f);
  EXPECT_FLOAT_EQ(dc.fogp[3], 3.0f);
  EXPECT_FLOAT_EQ(dc.misc[0], 128.0f);
  EXPECT_FLOAT_EQ(dc.misc[1], 4.0f);
  EXPECT_FLOAT_EQ(dc.pc[2][2], 1.0f);
  for (float v : dc.wvp) EXPECT_EQ(v, 0.0f);
  // Setting this flag divides the surface width by four, 1280 / 4 = 320.
  s.targetFormatFlag = 1;
  gpu::FillDrawConstants(true, s, program, stages, extent, dc);
  EXPECT_FLOAT_EQ(dc.surf[0], 320.0f);
}

// The DC block as a compiled shader lays it out: the member offsets the
// SPIR-V declares must be the ones the back end writes.
TEST(DrawConstantsLayout, MatchesTheCompiledShader) {
  gpu::FixedVertexKey key{};
  // The mask feeds registers 0, 3 and 9, and the zero key asks for no lights. The block is
  // expected to keep its full layout even for such a simple shader.
  const std::string text = gpu::GenerateFixedVertexHlsl(1 | 8 | (1u << 9), 0, 0, key);
  std::vector<uint32_t> words;
  std::string error;
  ASSERT_TRUE(gpu::CompileHlsl(text, "main", false, words, &error)) << error;
  const spirvtest::Module m = spirvtest::Reflect(words);
  ASSERT_TRUE(m.byBinding.count(1));
  const std::vector<uint32_t>& offsets = m.byBinding.at(1).memberOffsets;
  using DC = gpu::DrawConstants;
  // The comparison covers order and count as well as offsets, so a member added to the HLSL block
  // must be added to the struct and to this list. HLSL and C++ pad arrays differently, and one
  // wrong size would shift every member after it.
  const std::vector<uint32_t> expected = {
      offsetof(DC, surf),   offsetof(DC, fogp),    offsetof(DC, fogcolor), offsetof(DC, misc), offsetof(DC, pc),
      offsetof(DC, tfactor), offsetof(DC, texsize), offsetof(DC, bumpmat), offsetof(DC, bumplum),
      offsetof(DC, wvp),    offsetof(DC, ext),     offsetof(DC, spread),   offsetof(DC, wv),   offsetof(DC, wvn),
      offsetof(DC, tm),     offsetof(DC, mat),     offsetof(DC, amb),      offsetof(DC, lt),   offsetof(DC, uvrect)};
  EXPECT_EQ(offsets, expected);
  // VC, read by a vertex program: one array at 0.
  vptest::Instruction read;
  // The program copies constant 96 to the position. It has to read some constant, or the shader
  // would have no use for the array being reflected.
  read.mac = 1;
  read.constant = 96;
  read.a = vptest::Const();
  read.outMask = 0xF;
  read.outReg = vptest::kOPos;
  const std::string program = gpu::GenerateVertexProgramHlsl(vptest::Assemble({read}), 1, 0);
  ASSERT_TRUE(gpu::CompileHlsl(program, "main", false, words, &error)) << error;
  const spirvtest::Module p = spirvtest::Reflect(words);
  ASSERT_TRUE(p.byBinding.count(0));
  EXPECT_EQ(p.byBinding.at(0).memberOffsets, std::vector<uint32_t>{0});
}

TEST(AttributeBounds, GuardsEveryRead) {
  const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  gpu::VertexAssembly a;
  a.attributeMask = 1u << 9;
  a.attributes[9] = {gpu::kFetchR32G32Float, 0, 0};
  a.bindingCount = 1;
  // The binding points into the local array, 32 bytes with a stride of 8, so the array must
  // outlive the calls.
  a.bindings[0] = {reinterpret_cast<const uint8_t*>(uv), sizeof uv, 8};
  a.vertexCount = 4;
  float lo[2], hi[2];
  ASSERT_TRUE(gpu::AttributeBounds(a, 9, lo, hi));
  EXPECT_EQ(lo[0], 0.0f);
  EXPECT_EQ(hi[1], 1.0f);
  const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
  a.indexData = indices;
  a.indexCount = 6;
  EXPECT_TRUE(gpu::AttributeBounds(a, 9, lo, hi));
  // Index 4 would need bytes 32 to 39 of a 32-byte stream, so the bounds are refused rather than
  // read.
  const uint32_t beyond[3] = {0, 1, 4};
  a.indexData = beyond;
  a.indexCount = 3;
  EXPECT_FALSE(gpu::AttributeBounds(a, 9, lo, hi));  // index past the stream
  // With no indices the vertex count governs. The fourth vertex ends at byte 32, so a stream of 31
  // bytes is one too short.
  a.indexCount = 0;
  a.bindings[0].size = sizeof uv - 1;
  EXPECT_FALSE(gpu::AttributeBounds(a, 9, lo, hi));  // stream too short
  // The full size is restored so that the next refusals can only come from their own cause.
  a.bindings[0].size = sizeof uv;
  EXPECT_FALSE(gpu::AttributeBounds(a, 3, lo, hi));  // register not fed
  a.converted.push_back(0);
  EXPECT_FALSE(gpu::AttributeBounds(a, 9, lo, hi));  // converted on the CPU
}

// All bits set stands for no selected present, because 0 is itself a valid one. Trailing text, a
// sign or a number above 64 bits rejects the whole string, so "12a" does not select present 12.
TEST(LogFrame, OnlyPlainDecimalNumbersSelectAPresent) {
  EXPECT_EQ(gpu::ParseLogFrame("12"), 12u);
  EXPECT_EQ(gpu::ParseLogFrame("0"), 0u);
  EXPECT_EQ(gpu::ParseLogFrame("12a"), ~0ull);
  EXPECT_EQ(gpu::ParseLogFrame("-1"), ~0ull);
  EXPECT_EQ(gpu::ParseLogFrame(""), ~0ull);
  EXPECT_EQ(gpu::ParseLogFrame(nullptr), ~0ull);
  EXPECT_EQ(gpu::ParseLogFrame("99999999999999999999999"), ~0ull);
}

TEST(ProgramInterpreter, RelativeConstantsClampAndZeroTimesInfinityIsZero) {
  using namespace vptest;
  float constants[192][4] = {};
  constants[191][0] = 7.0f;
  constants[100][0] = INFINITY;
  // mov oPos, c[a0.x + 200] (a0 = 0); mul r0, c[100], v0 (v0.x = 0).
  Instruction relative;
  // The index is a0.x + 200 = 200, past the last constant 191, so the 7 stored there is what must
  // arrive.
  relative.mac = 1;
  relative.constant = 200;
  relative.relative = true;
  relative.a = Const();
  relative.outMask = 0xF;
  relative.outReg = kOPos;
  Instruction product;
  product.mac = 2;
  product.constant = 100;
  product.input = 0;
  product.a = Const();
  product.b = In();
  product.macMask = 0xF;
  product.dest = 0;
  const std::vector<uint32_t> program = Assemble({relative, product});
  gpu::ProgramMachine m;
  // The machine keeps a pointer to the constants, and bit 0 of the fed mask marks input 0 as
  // supplied, so its zeros are used instead of the defaults for unfed registers.
  m.c = constants;
  m.fed = 1;
  gpu::RunVertexProgram(program.data(), program.size(), m);
  // Slot 12 of the register file is the position output. The constant is marked as read under its
  // clamped index, 191.
  EXPECT_EQ(m.r[12][0], 7.0f);
  EXPECT_TRUE(m.readConstant[191]);
  // IEEE arithmetic would make infinity times zero a NaN, which would also fail this comparison;
  // the interpreter has to apply the shader rule that zero wins.
  EXPECT_EQ(m.r[0][0], 0.0f);
  // An unfed register 3 reads ones, any other unfed register (0, 0, 0, 1).
  const uint32_t words[4] = {0, 3u << 9 | 0x1B, 2u << 26, 0};
  // In the words above, the input number starts at bit 9 of word 1, 0x1B is the identity swizzle,
  // and source 2 at bit 26 of word 2 selects an input. The machine needs no constants for this.
  float v[4];
  gpu::ProgramMachine empty;
  gpu::FetchProgramOperand(words, 0, empty, v);
  EXPECT_EQ(v[0], 1.0f);
  const uint32_t other[4] = {0, 5u << 9 | 0x1B, 2u << 26, 0};
  gpu::FetchProgramOperand(other, 0, empty, v);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[3], 1.0f);
}

// Operand sources 0 and 3 both name a constant; a plain index past the
// block reads zero, a relative one is clamped into it.
TEST(ProgramInterpreter, ConstantSourcesReadAsTheTranslatedShaderReads) {
  float constants[192][4] = {};
  // Only component 1 of the last constant is nonzero, so a read clamped to 191 gives (0, 4) and
  // can be told from a read past the block, which gives (0, 0).
  constants[191][1] = 4.0f;
  for (int k = 0; k < 4; ++k) constants[40][k] = float(k + 1);
  struct Case {
    uint32_t source, index;
    bool relative;
    float x, y;  // expected components 0 and 1
  };
  const Case cases[] = {{0, 40, false, 1, 2}, {3, 40, false, 1, 2}, {3, 200, false, 0, 0}, {0, 200, true, 0, 4}};
  for (const Case& c : cases) {
    // The constant index starts at bit 13 of word 1, the source at bit 26 of word 2, and bit 1 of
    // word 3 makes the index relative.
    const uint32_t words[4] = {0, c.index << 13 | 0x1B, c.source << 26, c.relative ? 2u : 0u};
    gpu::ProgramMachine m;
    m.c = constants;
    float v[4];
    gpu::FetchProgramOperand(words, 0, m, v);
    EXPECT_EQ(v[0], c.x) << c.source << " " << c.index;
    EXPECT_EQ(v[1], c.y) << c.source << " " << c.index;
    // A plain index of 200 must not mark constant 191 as read, but a relative one must, since it
    // is clamped there. The conditional index also keeps this check inside the array.
    EXPECT_EQ(m.readConstant[c.index < 192 ? c.index : 191], c.index < 192 || c.relative);
  }
}

// Temporaries 0 to 11 are registers of their own and 12 is the position; no
// register 13 to 15 exists, so the translated shader reads zero for them, in
// each of the three operand places.
TEST(ProgramInterpreter, TemporariesPastTwelveReadZeroAsTheTranslatedShaderReads) {
  // Each component gets its own nonzero value, for example 111 to 114 in register 11 and 121 to
  // 124 in register 12. A wrong register or swizzle shows up, and a zero can only come from the
  // rule for missing registers.
  gpu::ProgramMachine m;
  for (int r = 0; r < 13; ++r)
    for (int k = 0; k < 4; ++k) m.r[r][k] = float(10 * r + k + 1);
  // Identity swizzles and "temporary" as the source, per operand place.
  auto encode = [](uint32_t operand, uint32_t temporary, uint32_t words[4]) {
    words[0] = 0;
    words[1] = 0x1B;
    words[2] = 0;
    words[3] = 0;
    // Each operand place has its own bit positions for the same fields: the temporary number, a
    // source of 1 and a swizzle.
    if (operand == 0) words[2] = temporary << 28 | 1u << 26;
    if (operand == 1) words[2] = 0u << 23 | 1u << 21 | 2u << 19 | 3u << 17 | temporary << 13 | 1u << 11;
    if (operand == 2) {
      // The third operand straddles two words: the upper two bits of the temporary end word 2 and
      // the lower two start word 3. Register 13, binary 1101, puts 3 in word 2 and 1 at bit 30 of
      // word 3.
      words[2] = 1u << 6 | 2u << 4 | 3u << 2 | temporary >> 2;
      words[3] = (temporary & 3) << 30 | 1u << 28;
    }
  };
  for (uint32_t operand = 0; operand < 3; ++operand)
    for (uint32_t temporary : {0u, 11u, 12u, 13u, 14u, 15u}) {
      uint32_t words[4];
      encode(operand, temporary, words);
      float v[4];
      gpu::FetchProgramOperand(words, operand, m, v);
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(v[k], temporary <= 12 ? float(10 * temporary + k + 1) : 0.0f)
            << "operand " << operand << " r" << temporary << " component " << k;
    }
}

}  // namespace

namespace {

// A single quad (primitive 8, four vertices, generated indices) whose stage 0
// texture coordinates are the float2 register 9.
struct QuadFixture {
  // The assembly points at this object's own uv and indices, so a test may edit them after
  // construction, but a copied fixture would still point at the original.
  float uv[4][2];
  uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
  gpu::VertexAssembly a;
  gpu::StageBindings stages;
  GpuState s;
  gpu::DrawShaderFlags flags;
  gpu::DrawConstants dc;
  // The corners run around the quad from (u0, v0), and the indices split it along the diagonal
  // from corner 0 to corner 2.
  QuadFixture(float u0, float v0, float u1, float v1) : uv{{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}} {
    a.attributeMask = 1u << 9;
    a.attributes[9] = {gpu::kFetchR32G32Float, 0, 0};
    a.bindingCount = 1;
    a.bindings[0] = {reinterpret_cast<const uint8_t*>(uv), sizeof uv, 8};
    a.vertexCount = 4;
    a.indexData = indices;
    a.indexCount = 6;
    s.textures[0] = 0x1000;
    stages.views[0] = reinterpret_cast<VkImageView>(uintptr_t{1});  // never dereferenced
    stages.stages.stages[0] = {1, 0, 0, 0};
    stages.hasTexture[0] = 1;
    stages.headers[0].width = 256;
    stages.headers[0].height = 256;
    stages.headers[0].levels = 1;
    // The rectangle starts as zeros, so zeros after Compute mean that none was given.
    std::memset(&dc, 0, sizeof dc);
  }
  void Compute(uint32_t primitive = 8) { gpu::ComputeUvRects(&s, primitive, 4, &a, flags, &stages, &dc); }
};

TEST(UvRects, SingleQuadGetsTheTextureAreaItDraws) {
  QuadFixture whole(0, 0, 1, 1);
  whole.Compute();
  // The rectangle holds minimum u, minimum v, maximum u and maximum v, each pulled in by half a
  // texel, so that bilinear filtering at the edge does not blend in texels from outside the area.
  const float h = 0.5f / 256;
  EXPECT_FLOAT_EQ(whole.dc.uvrect[0][0], h);
  EXPECT_FLOAT_EQ(whole.dc.uvrect[0][1], h);
  EXPECT_FLOAT_EQ(whole.dc.uvrect[0][2], 1 - h);
  EXPECT_FLOAT_EQ(whole.dc.uvrect[0][3], 1 - h);
  for (int i = 1; i < 4; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(whole.dc.uvrect[i][k], 0.0f);  // stages without a texture

  QuadFixture narrow(0, 0, 1.0f / 256, 1);  // one texel wide
  narrow.Compute();
  EXPECT_FLOAT_EQ(narrow.dc.uvrect[0][0], h);
  // Pulling in a one-texel area from both sides makes the edges meet at h, so the upper one is
  // kept a tiny step above the lower.
  EXPECT_FLOAT_EQ(narrow.dc.uvrect[0][2], h + 0.0000001f);
  EXPECT_FLOAT_EQ(narrow.dc.uvrect[0][3], 1 - h);
}

TEST(UvRects, NoRectangleWhereTheCoordinatesCannotBeKnown) {
  struct Case {
    const char* name;
    void (*change)(QuadFixture&);
  };
  // Each entry makes one change to a quad that would otherwise get a rectangle, then calls Compute
  // itself, since the first case needs a different primitive.
  const Case cases[] = {
      {"not a quad", [](QuadFixture& q) { q.Compute(5); }},
      {"outside the texture", [](QuadFixture& q) { q.uv[2][0] = 1.5f; q.Compute(); }},
      {"a Target", [](QuadFixture& q) { q.stages.isTarget[0] = 1; q.Compute(); }},
      {"mip levels", [](QuadFixture& q) { q.stages.headers[0].levels = 2; q.Compute(); }},
      {"generated coordinates", [](QuadFixture& q) { q.flags.fixedKey.texCoords[0] = 0x10; q.Compute(); }},
      {"two float2 program inputs",
       [](QuadFixture& q) {
         // With a vertex program, two float2 inputs leave it open which one holds the texture
         // coordinates, so neither is used.
         q.flags.programmable = true;
         q.a.attributeMask |= 1u << 10;
         q.a.attributes[10] = {gpu::kFetchR32G32Float, 0, 0};
         q.Compute();
       }},
      {"index past the stream", [](QuadFixture& q) { q.indices[5] = 9; q.Compute(); }},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one change from causing the next refusal.
    QuadFixture q(0, 0, 1, 1);
    c.change(q);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(q.dc.uvrect[0][k], 0.0f) << c.name;
  }
}

}  // namespace
