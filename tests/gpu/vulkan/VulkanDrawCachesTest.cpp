// What draws remember: shader and pipeline maps with their hit counters, the
// shader failure policy (a failed compile is never retried, a refused module
// is), the edge-fix keys, the depth copy, and the per-draw dump, whose
// evaluated vertices must be where the shaders put them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/shaders/ShaderHooks.h"
#include "gpu/vulkan/VulkanDraw.h"
#include "tests/fixtures/TempDir.h"
#include "tests/gpu/translate/VertexMicrocode.h"
#include "tests/gpu/vulkan/DrawScene.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

constexpr uint32_t kRed = 0xFFFF0000;

class VulkanDrawCaches : public drawtest::DrawScene {
 protected:
  size_t CountLines(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : log.Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(VulkanDrawCaches, RepeatedDrawsCostLookupsOnly) {
  Vertices(UpperLeft(kRed));
  for (int i = 0; i < 3; ++i) Triangles(3);
  // Blending off: other factor words change nothing that shapes the pipeline.
  Method(0x0344, 0x302);
  Method(0x0348, 0x303);
  Triangles(3);
  EXPECT_EQ(b.drawCounters_.shaderMisses, 2u);
  EXPECT_EQ(b.drawCounters_.shaderHits, 6u);
  EXPECT_EQ(b.drawCounters_.pipelineMisses, 1u);
  EXPECT_EQ(b.drawCounters_.pipelineHits, 3u);
  EXPECT_EQ(b.drawPipelines_.size(), 1u);
  EXPECT_TRUE(Near(At(Pixels(), 2, 2), kRed));
}

TEST_F(VulkanDrawCaches, SmallDrawsWithoutDepthTestGetEdgeFixedShaders) {
  Vertices(Full(kRed));
  struct Case {
    uint32_t count, depthTest;
    size_t keysAfter;
  };
  // 6 vertices without depth test: edge fix; 9 vertices: none; 6 with the
  // depth test: none, sharing the 9-vertex shaders.
  for (const Case& c : {Case{6, 0, 2}, Case{9, 0, 4}, Case{6, 1, 4}}) {
    s.renderStates[143] = c.depthTest;
    Vertices(Full(kRed));
    if (c.count == 9) Vertices({{0, 0, 0, 1, kRed}, {16, 0, 0, 1, kRed}, {0, 16, 0, 1, kRed},
                                {16, 0, 0, 1, kRed}, {16, 16, 0, 1, kRed}, {0, 16, 0, 1, kRed},
                                {0, 0, 0, 1, kRed}, {1, 0, 0, 1, kRed}, {0, 1, 0, 1, kRed}});
    Triangles(c.count);
    EXPECT_EQ(b.shaderKeys_.size(), c.keysAfter) << c.count << " " << c.depthTest;
  }
  EXPECT_EQ(b.drawModules_.size(), 4u);
  EXPECT_EQ(b.drawCounters_.skipped, 0u);
}

struct BrokenPixelText : gpu::ShaderHooks {
  std::string FinalColor() const override { return "this is not a statement\n"; }
};

TEST_F(VulkanDrawCaches, PixelShaderThatDoesNotCompileIsTriedOnceAndItsDrawsSkipped) {
  BrokenPixelText hooks;
  gpu::SetShaderHooks(&hooks);
  Vertices(UpperLeft(kRed));
  Triangles(3);
  const uint64_t runs = gpu::ShaderCompilerRuns();
  Triangles(3);
  Triangles(3);
  gpu::SetShaderHooks(nullptr);
  EXPECT_EQ(gpu::ShaderCompilerRuns(), runs);
  EXPECT_EQ(CountLines("3|vulkan: ps shader compile failed: "), 1u);
  EXPECT_GE(CountLines("this is not a statement"), 1u);  // the whole text is logged
  EXPECT_EQ(CountLines("1|vulkan: draw skipped, no shader: rt 00100000"), 3u);
  EXPECT_EQ(b.drawCounters_.skippedNoShader, 3u);
  EXPECT_EQ(b.failedShaders_.size(), 1u);
  EXPECT_TRUE(Near(At(Pixels(), 2, 2), 0));  // nothing drawn
}

VkResult RefuseOnce(VkDevice device, const VkShaderModuleCreateInfo* info, const VkAllocationCallbacks* allocator,
                    VkShaderModule* module) {
  static int calls = 0;
  if (calls++ == 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return vkCreateShaderModule(device, info, allocator, module);
}

TEST_F(VulkanDrawCaches, RefusedShaderModuleIsCompiledAgainOnItsNextUse) {
  // A cache folder of its own: another test process sharing the default one
  // could write the dropped shader back in between, and the next use would
  // load it instead of compiling.
  fixtures::TempDir folder("draw-caches");
  const std::filesystem::path before = gpu::ShaderCacheDir();
  gpu::SetShaderCacheDir(folder.Path(), "gpu");
  Vertices(UpperLeft(kRed));
  gpu::Vk().CreateShaderModule = RefuseOnce;
  Triangles(3);
  EXPECT_EQ(CountLines("vulkan: vkCreateShaderModule failed -2 for vs shader "), 1u);
  EXPECT_TRUE(log.HasSubstring("; discarding its shader-cache entry (D4)"));
  EXPECT_EQ(b.drawCounters_.skippedNoShader, 1u);
  const uint64_t runs = gpu::ShaderCompilerRuns();
  Triangles(3);
  EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 1);  // the dropped entry compiles afresh
  EXPECT_EQ(b.drawCounters_.skippedNoShader, 1u);
  EXPECT_TRUE(Near(At(Pixels(), 2, 2), kRed));
  gpu::ResetVulkanFunctions();
  gpu::SetShaderCacheDir(before.parent_path(), before.filename().string());
}

// SPIR-V that makes no pipeline must not be read again at the next start:
// the cache files of both shaders go, and the next compile writes them anew.
TEST_F(VulkanDrawCaches, APipelineThatCannotBeMadeDropsTheCacheFilesOfItsShaders) {
  fixtures::TempDir folder("draw-caches");
  const std::filesystem::path before = gpu::ShaderCacheDir();
  gpu::SetShaderCacheDir(folder.Path(), "gpu");
  auto files = [&] {
    size_t n = 0;
    if (std::filesystem::exists(std::filesystem::path(folder.Path()) / "gpu"))
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(folder.Path()) / "gpu"))
        n += e.path().extension() == ".spv";
    return n;
  };
  Vertices(UpperLeft(kRed));
  gpu::Vk().CreateGraphicsPipelines = vktest::RefusePipelines;
  Triangles(3);
  gpu::ResetVulkanFunctions();
  EXPECT_EQ(CountLines("vulkan: pipeline creation failed: VkResult -2 vs "), 1u);
  EXPECT_EQ(b.drawCounters_.skipped, 1u);
  EXPECT_EQ(files(), 0u) << "the vertex and pixel shader files are gone";
  // As at a later start (the back end's draw caches empty), both shaders are
  // compiled again, written again, and the draw is made.
  const uint64_t runs = gpu::ShaderCompilerRuns();
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
  b.DestroyDrawObjects();
  Triangles(3);
  EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 2);
  EXPECT_EQ(files(), 2u);
  EXPECT_TRUE(Near(At(Pixels(), 2, 2), kRed));
  gpu::SetShaderCacheDir(before.parent_path(), before.filename().string());
}

TEST_F(VulkanDrawCaches, ColourAliasesOfTwoDepthBuffersCopyDepthInsteadOfDrawing) {
  const gpu::SurfaceDesc source = Surface(2, 0x00180000, drawtest::kSize, drawtest::kSize);
  b.BeginSegment();
  gpu::Target* dest = b.GetTarget(&s.depthSurface, true);
  ASSERT_NE(dest, nullptr);
  GpuState clear;
  clear.depthSurface = source;
  clear.viewport = {0, 0, drawtest::kSize, drawtest::kSize, 0, 1};
  b.Clear(&clear, 0, nullptr, 1, 0, 0.25f, 0);
  // Render into a colour alias of the destination while sampling one of the source.
  s.renderTarget = Surface(3, drawtest::kDepthData, drawtest::kSize, drawtest::kSize);
  const uint32_t texture = drawtest::kHeaders + 0x300;
  const uint32_t words[5] = {0x40001, 0x00180000, 0, 2u << 4 | 0x06u << 8 | 1u << 16 | 4u << 20 | 4u << 24, 0};
  ASSERT_TRUE(kernel::WriteGuest(texture, words, sizeof words));
  s.textures[0] = texture;
  Vertices(UpperLeft(kRed));
  Triangles(3);
  EXPECT_EQ(b.drawCounters_.depthCopies, 1u);
  EXPECT_EQ(b.FindTarget(s.renderTarget, false).target, nullptr);  // no title geometry drawn
  const std::vector<float> depth = DepthValues(dest);
  ASSERT_EQ(depth.size(), size_t{drawtest::kSize} * drawtest::kSize);
  EXPECT_NEAR(depth[0], 0.25f, 1e-3);
  EXPECT_NEAR(depth[depth.size() - 1], 0.25f, 1e-3);
}

TEST_F(VulkanDrawCaches, LogFrameDumpsTheDrawAndItsFirstFourVertices) {
  b.logFrame_ = 0;
  std::vector<drawtest::ScreenVertex> v;
  for (int i = 0; i < 10; ++i) v.push_back({float(i), float(i % 3) * 4, 0.5f, 1, 0xFF204080});
  Vertices(v);
  Triangles(10);
  std::string dump;
  for (const std::string& l : log.Lines())
    if (l.rfind("4|vk-draw:", 0) == 0) dump += l.substr(2) + "\n";
  const std::string golden =
      "vk-draw: present 0 rt 00100000 prim 5 count 10 | 10 vertices, 0 indices, draw count 10, topology 2 strip 0\n"
      "vk-draw:  vertex shader 00000044: fixed function (FVF), pretransformed 1, quad 0, registers 0009, decode 0 | pixel shader 00000000: fixed function\n"
      "vk-draw:  viewport (0,0 16x16 z 0.000..1.000) scissors 0 | screen space offset (0.00000,0.00000) zscale 16777215 | multisample antialias 0 mask 00000000 mode 0 rendertarget mode 0\n"
      "vk-draw:  target guest 16x16 host 16x16 (render scale 1.000) | guest extent 16x16 dx 0.0 supersample 1x1 | surf (16.0, 16.0, 5.96e-08)\n"
      "vk-draw:  register 0: format 2, buffer 0 offset 0 stride 20\n"
      "vk-draw:  register 3: format 87, buffer 0 offset 16 stride 20\n"
      "vk-draw:  vertex 0: v0 (0.0000, 0.0000, 0.5000, 1.0000) v3 (0.1255, 0.2510, 0.5020, 1.0000)\n"
      "vk-draw:  vertex 0: oPos (0.0000, 0.0000, 8388607.0000, 1.0000) -> clip (-1.00000, 1.00000, 0.50000) -> host pixel (0.00, 0.00) = guest pixel (0.000, 0.000) | oD0 (0.1255, 0.2510, 0.5020, 1.0000) | oT0 (0.0000, 0.0000, 0.0000, 1.0000) -> uv (0.00000, 0.00000)\n"
      "vk-draw:  vertex 1: v0 (1.0000, 4.0000, 0.5000, 1.0000) v3 (0.1255, 0.2510, 0.5020, 1.0000)\n"
      "vk-draw:  vertex 1: oPos (1.0000, 4.0000, 8388607.0000, 1.0000) -> clip (-0.87500, 0.50000, 0.50000) -> host pixel (1.00, 4.00) = guest pixel (1.000, 4.000) | oD0 (0.1255, 0.2510, 0.5020, 1.0000) | oT0 (0.0000, 0.0000, 0.0000, 1.0000) -> uv (0.00000, 0.00000)\n"
      "vk-draw:  vertex 2: v0 (2.0000, 8.0000, 0.5000, 1.0000) v3 (0.1255, 0.2510, 0.5020, 1.0000)\n"
      "vk-draw:  vertex 2: oPos (2.0000, 8.0000, 8388607.0000, 1.0000) -> clip (-0.75000, 0.00000, 0.50000) -> host pixel (2.00, 8.00) = guest pixel (2.000, 8.000) | oD0 (0.1255, 0.2510, 0.5020, 1.0000) | oT0 (0.0000, 0.0000, 0.0000, 1.0000) -> uv (0.00000, 0.00000)\n"
      "vk-draw:  vertex 3: v0 (3.0000, 0.0000, 0.5000, 1.0000) v3 (0.1255, 0.2510, 0.5020, 1.0000)\n"
      "vk-draw:  vertex 3: oPos (3.0000, 0.0000, 8388607.0000, 1.0000) -> clip (-0.62500, 1.00000, 0.50000) -> host pixel (3.00, 0.00) = guest pixel (3.000, 0.000) | oD0 (0.1255, 0.2510, 0.5020, 1.0000) | oT0 (0.0000, 0.0000, 0.0000, 1.0000) -> uv (0.00000, 0.00000)\n";
  EXPECT_EQ(dump, golden);
  EXPECT_EQ(CountLines("4|vk-audit: pipeline vs "), 1u);
  EXPECT_TRUE(log.HasSubstring(" cull 0 ccw 0 mask F blend 0 src 0 dst 0 op 0 depth 0/0/0"));
  // Another present is not dumped.
  b.logFrame_ = 5;
  const size_t before = CountLines("vk-draw:");
  Triangles(10);
  EXPECT_EQ(CountLines("vk-draw:"), before);
}

// One evaluated vertex of the per-draw dump.
struct DumpedVertex {
  float clip[3], host[2], d0[4];
};

std::vector<DumpedVertex> DumpedVertices(const std::vector<std::string>& lines, size_t from) {
  std::vector<DumpedVertex> out;
  for (size_t i = from; i < lines.size(); ++i) {
    DumpedVertex v;
    unsigned n;
    float pos[4], guest[2];
    if (std::sscanf(lines[i].c_str(),
                    "4|vk-draw:  vertex %u: oPos (%f, %f, %f, %f) -> clip (%f, %f, %f) -> host pixel (%f, %f) = "
                    "guest pixel (%f, %f) | oD0 (%f, %f, %f, %f)",
                    &n, &pos[0], &pos[1], &pos[2], &pos[3], &v.clip[0], &v.clip[1], &v.clip[2], &v.host[0],
                    &v.host[1], &guest[0], &guest[1], &v.d0[0], &v.d0[1], &v.d0[2], &v.d0[3]) == 16)
      out.push_back(v);
  }
  return out;
}

uint32_t Argb(const float c[4]) {
  auto byte = [](float v) { return uint32_t(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f)); };
  return byte(c[3]) << 24 | byte(c[0]) << 16 | byte(c[1]) << 8 | byte(c[2]);
}

// Each case draws one triangle with the dump on; the dump's vertices must
// name the pixels the draw covered, with the colour and depth found there.
TEST_F(VulkanDrawCaches, DumpedVerticesAreWhereTheShadersPutThem) {
  using namespace vptest;
  // Programs: oPos = v0 + c (read through operand source 3, a constant like
  // source 0) and oD0 = v3 + a constant beyond the block (nothing backs it).
  auto add = [](uint32_t input, uint32_t constant, uint32_t source, uint32_t output) {
    Instruction in;  // output = v[input] + c[constant]
    in.mac = 3;
    in.input = input;
    in.constant = constant;
    in.a = In();
    in.c = Const();
    in.c.source = source;
    in.outMask = 0xF;
    in.outReg = output;
    return in;
  };
  const Instruction moved = add(0, 98, 3, kOPos), tinted = add(3, 99, 3, kOD0), beyond = add(3, 200, 0, kOD0);
  const float shift[4] = {8, 8, 0, 0}, green[4] = {0, 0.5f, 0, 0}, last[4] = {0.5f, 0, 0, 0};
  std::memcpy(s.vertexConstants[98], shift, 16);
  std::memcpy(s.vertexConstants[99], green, 16);
  std::memcpy(s.vertexConstants[191], last, 16);
  struct Case {
    const char* name;
    std::vector<Instruction> program;  // empty: pre-transformed vertices
    float z;                           // of the vertices as the title gives them
    float depthScale;
  };
  const Case cases[] = {
      {"pre-transformed", {}, 0.375f, 16777215.0f},
      {"pre-transformed, 16-bit depth scale", {}, 0.375f, 65535.0f},
      {"constants through source 3", {moved, tinted}, 0.625f * 16777215.0f, 16777215.0f},
      {"a constant beyond the block", {moved, beyond}, 0.25f * 16777215.0f, 16777215.0f},
  };
  b.logFrame_ = 0;
  s.renderStates[143] = 1;
  Method(0x035C, 1);
  Method(0x0354, drawtest::kAlways);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.DropTargets();
    s.depthScale = c.depthScale;
    if (c.program.empty()) {
      s.vertexShader.reset();
      s.vertexShaderHandle = drawtest::kFvfXyzrhwDiffuse;
    } else {
      UseProgram(Assemble(c.program));
    }
    Vertices({{0, 0, c.z, 1, 0xFF204080}, {8, 0, c.z, 1, 0xFF204080}, {0, 8, c.z, 1, 0xFF204080}});
    const size_t before = log.Lines().size();
    Triangles(3);
    const std::vector<DumpedVertex> v = DumpedVertices(log.Lines(), before);
    ASSERT_EQ(v.size(), 3u) << log.Dump();
    const float area = std::fabs((v[1].host[0] - v[0].host[0]) * (v[2].host[1] - v[0].host[1]) -
                                 (v[2].host[0] - v[0].host[0]) * (v[1].host[1] - v[0].host[1])) / 2.0f;
    EXPECT_GT(area, 8.0f);
    const uint32_t x = uint32_t((v[0].host[0] + v[1].host[0] + v[2].host[0]) / 3.0f);
    const uint32_t y = uint32_t((v[0].host[1] + v[1].host[1] + v[2].host[1]) / 3.0f);
    ASSERT_LT(x, drawtest::kSize);
    ASSERT_LT(y, drawtest::kSize);
    const auto pixels = Pixels();
    EXPECT_TRUE(Near(At(pixels, x, y), Argb(v[0].d0))) << std::hex << At(pixels, x, y) << " dumped " << Argb(v[0].d0);
    gpu::Target* depth = b.FindTarget(s.depthSurface, true).target;
    ASSERT_NE(depth, nullptr);
    const std::vector<float> values = DepthValues(depth);
    ASSERT_EQ(values.size(), size_t{drawtest::kSize} * drawtest::kSize);
    EXPECT_NEAR(values[y * drawtest::kSize + x], v[0].clip[2], 1e-5) << x << "," << y;
    EXPECT_EQ(b.drawCounters_.skipped, 0u);
  }
}

}  // namespace
