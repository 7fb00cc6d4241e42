// Draws on lavapipe, checked by the pixels of the host Targets: the
// pre-transformed and vertex-program paths, blending, depth, stencil,
// polygon offset, culling, line fill, the stride in the pipeline key and the
// depth copy.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/vulkan/VulkanDraw.h"
#include "tests/gpu/translate/VertexMicrocode.h"
#include "tests/gpu/vulkan/DrawScene.h"

namespace {

using drawtest::ScreenVertex;

constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kClear = 0x00000000;

class VulkanDraw : public drawtest::DrawScene {};

TEST_F(VulkanDraw, PreTransformedTriangleCoversItsHalfOfTheTarget) {
  Vertices(UpperLeft(kRed));
  Triangles(3);
  const auto p = Pixels();
  EXPECT_TRUE(Near(At(p, 2, 2), kRed)) << std::hex << At(p, 2, 2);
  EXPECT_TRUE(Near(At(p, 12, 1), kRed)) << std::hex << At(p, 12, 1);
  EXPECT_TRUE(Near(At(p, 13, 13), kClear)) << std::hex << At(p, 13, 13);
  EXPECT_EQ(b.drawCounters_.draws, 1u);
  EXPECT_EQ(b.drawCounters_.skipped, 0u);
  EXPECT_TRUE(ColourTarget()->drawn);
}

TEST_F(VulkanDraw, VertexProgramPositionsAndColoursTheTriangle) {
  using namespace vptest;
  // oPos = v0; oD0 = c[96] (the title's c0) * v3.
  Instruction pos;
  pos.mac = 1;
  pos.input = 0;
  pos.a = In();
  pos.outMask = 0xF;
  pos.outReg = kOPos;
  Instruction colour;
  colour.mac = 2;
  colour.input = 3;
  colour.constant = 96;
  colour.a = Const();
  colour.b = In();
  colour.outMask = 0xF;
  colour.outReg = kOD0;
  UseProgram(Assemble({pos, colour}));
  const float c0[4] = {0.0f, 1.0f, 1.0f, 1.0f};  // keeps green and blue
  std::memcpy(s.vertexConstants[96], c0, sizeof c0);
  Vertices({{0, 16, 0, 1, 0xFFFFFFFF}, {16, 16, 0, 1, 0xFFFFFFFF}, {16, 0, 0, 1, 0xFFFFFFFF}});
  Triangles(3);
  const auto p = Pixels();
  EXPECT_TRUE(Near(At(p, 13, 13), 0xFF00FFFF)) << std::hex << At(p, 13, 13);
  EXPECT_TRUE(Near(At(p, 2, 2), kClear)) << std::hex << At(p, 2, 2);
  EXPECT_EQ(b.drawCounters_.skipped, 0u) << log.Dump();
}

TEST_F(VulkanDraw, BlendingMixesSourceOverDestinationAndConstantColour) {
  struct Case {
    uint32_t source, destination, blendColour, second, expected;
  };
  // Source alpha over: half blue over red. Constant colour: the blend colour
  // method word scales the source.
  const Case cases[] = {{0x302, 0x303, 0, 0x800000FF, 0xFF7F0080},
                        {0x8001, 0x8002, 0x80808080, 0xFF0000FF, 0xFF7F0080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    b.DropTargets();
    Method(0x0304, 0);
    Vertices(Full(kRed));
    Triangles(6);
    Method(0x0304, 1);
    Method(0x0344, c.source);
    Method(0x0348, c.destination);
    Method(0x0350, 0x8006);
    Method(0x034C, c.blendColour);
    Vertices(Full(c.second));
    Triangles(6);
    const auto p = Pixels();
    const uint32_t got = At(p, 8, 8) | 0xFF000000;  // destination alpha differs by factor; compare colour
    EXPECT_TRUE(Near(got, c.expected)) << std::hex << At(p, 8, 8);
  }
}

TEST_F(VulkanDraw, DepthTestKeepsTheNearerTriangleByItsFunction) {
  // Screen-space z is the depth itself (0 near, 1 far).
  struct Case {
    uint32_t function;
    uint32_t expected;
  };
  for (const Case& c : {Case{drawtest::kLess, kGreen}, Case{drawtest::kGreater, kRed}}) {
    b.DropTargets();
    s.renderStates[143] = 1;
    Method(0x035C, 1);
    Method(0x0354, drawtest::kAlways);
    Vertices(Full(kGreen, 0.25f));
    Triangles(6);
    Method(0x0354, c.function);
    Vertices(Full(kRed, 0.75f));
    Triangles(6);
    const auto p = Pixels();
    EXPECT_TRUE(Near(At(p, 8, 8), c.expected)) << std::hex << At(p, 8, 8);
  }
  EXPECT_EQ(b.drawCounters_.skipped, 0u);
}

// A decal drawn over its base with the title's polygon offset: the offset
// reaches the depth test in depth-buffer steps, so the decal wins every pixel
// of a sloped plane although its triangles split the quad along the other
// diagonal, and the depth it leaves lies that many steps nearer. Vulkan lets
// a device's step for the bias be up to twice the buffer's own (lavapipe's
// is), so the read-back allows one to two buffer steps per step, the same
// factor for every case.
TEST_F(VulkanDraw, PolygonOffsetPullsACoplanarDecalForwardByItsSteps) {
  auto plane = [](float x, float y) { return 0.5f + x / 64.0f + y / 128.0f; };  // 0.5 .. 0.875
  auto at = [&](float x, float y, uint32_t argb) { return ScreenVertex{x, y, plane(x, y), 1, argb}; };
  struct Case {
    float depthScale, offset;  // the title's depth scale and offset units
    float steps;               // 24-bit steps the decal must lie nearer
  };
  std::vector<float> factors;
  for (const Case& c : {Case{16777215.0f, -4.0f, 4.0f}, Case{65535.0f, -1.0f, 256.0f}}) {
    SCOPED_TRACE(c.depthScale);
    b.DropTargets();
    s.depthScale = c.depthScale;
    s.renderStates[143] = 1;
    Method(0x035C, 1);
    Method(0x0338, 0);
    Method(0x0354, drawtest::kAlways);
    Vertices({at(0, 0, kRed), at(16, 0, kRed), at(0, 16, kRed), at(16, 0, kRed), at(16, 16, kRed),
              at(0, 16, kRed)});
    Triangles(6);
    Method(0x0354, drawtest::kLess);
    Method(0x0338, 1);  // solid fill offset on
    uint32_t units;
    std::memcpy(&units, &c.offset, 4);
    Method(0x0388, units);
    Method(0x0384, 0);  // no slope part
    Vertices({at(0, 0, kGreen), at(16, 0, kGreen), at(16, 16, kGreen), at(0, 0, kGreen), at(16, 16, kGreen),
              at(0, 16, kGreen)});
    Triangles(6);
    const auto p = Pixels();
    uint32_t lost = 0;
    for (uint32_t y = 0; y < drawtest::kSize; ++y)
      for (uint32_t x = 0; x < drawtest::kSize; ++x) lost += !Near(At(p, x, y), kGreen);
    EXPECT_EQ(lost, 0u) << "pixels where the base quad won";
    gpu::Target* depth = b.FindTarget(s.depthSurface, true).target;
    ASSERT_NE(depth, nullptr);
    const std::vector<float> values = DepthValues(depth);
    ASSERT_EQ(values.size(), size_t{drawtest::kSize} * drawtest::kSize);
    float sum = 0.0f;
    uint32_t samples = 0;
    for (uint32_t y = 0; y < drawtest::kSize; y += 5)
      for (uint32_t x = 0; x < drawtest::kSize; x += 5) {
        const float base = plane(x + 0.5f, y + 0.5f);
        const float nearer = (base - values[y * drawtest::kSize + x]) * 16777215.0f;
        EXPECT_GE(nearer, c.steps - 1.5f) << x << "," << y;
        EXPECT_LE(nearer, 2.0f * c.steps + 1.5f) << x << "," << y;
        sum += nearer;
        ++samples;
      }
    factors.push_back(sum / float(samples) / c.steps);
  }
  ASSERT_EQ(factors.size(), 2u);
  EXPECT_NEAR(factors[0], factors[1], 0.4f);  // one device step per step, whatever the title's depth scale
  EXPECT_EQ(b.drawCounters_.skipped, 0u);
}

TEST_F(VulkanDraw, DrawWithoutDepthTargetIgnoresDepthAndStencilStates) {
  s.depthSurface = {};
  s.renderStates[143] = 1;
  s.renderStates[144] = 1;
  Method(0x0354, 0x200);  // never
  Vertices(Full(kBlue));
  Triangles(6);
  const auto p = Pixels();
  EXPECT_TRUE(Near(At(p, 8, 8), kBlue)) << std::hex << At(p, 8, 8);
}

TEST_F(VulkanDraw, StencilReplaceThenEqualLimitsTheSecondDraw) {
  s.renderStates[144] = 1;
  Method(0x0364, drawtest::kAlways);
  Method(0x0368, 1);
  Method(0x036C, 0xFF);
  Method(0x0360, 0xFF);
  Method(0x0378, 0x1E01);  // pass: replace
  Vertices(UpperLeft(kGreen));
  Triangles(3);
  Method(0x0364, drawtest::kEqual);
  Method(0x0378, 0x1E00);  // keep
  Vertices(Full(kRed));
  Triangles(6);
  const auto p = Pixels();
  EXPECT_TRUE(Near(At(p, 2, 2), kRed)) << std::hex << At(p, 2, 2);
  EXPECT_TRUE(Near(At(p, 13, 13), kClear)) << std::hex << At(p, 13, 13);
}

TEST_F(VulkanDraw, CullingRemovesTrianglesOfTheCulledWinding) {
  // Screen-clockwise upper-left triangle and screen-counter-clockwise lower-right one.
  std::vector<ScreenVertex> v = UpperLeft(kRed);
  const std::vector<ScreenVertex> ccw = {{16, 16, 0, 1, kGreen}, {16, 2, 0, 1, kGreen}, {2, 16, 0, 1, kGreen}};
  v.insert(v.end(), ccw.begin(), ccw.end());
  struct Case {
    uint32_t mode, upperLeft, lowerRight;
  };
  for (const Case& c : {Case{0, kRed, kGreen}, Case{0x900, kClear, kGreen}, Case{0x901, kRed, kClear}}) {
    SCOPED_TRACE(c.mode);
    b.DropTargets();
    s.renderStates[147] = c.mode;
    Vertices(v);
    Triangles(6);
    const auto p = Pixels();
    EXPECT_TRUE(Near(At(p, 2, 2), c.upperLeft)) << std::hex << At(p, 2, 2);
    EXPECT_TRUE(Near(At(p, 14, 14), c.lowerRight)) << std::hex << At(p, 14, 14);
  }
}

TEST_F(VulkanDraw, LineFillDrawsEdgesOnly) {
  ASSERT_TRUE(b.caps_.fillModeNonSolid);
  s.renderStates[139] = 0x1B01;
  Vertices({{1.5f, 1.5f, 0, 1, kRed}, {14.5f, 1.5f, 0, 1, kRed}, {1.5f, 14.5f, 0, 1, kRed}});
  Triangles(3);
  const auto p = Pixels();
  EXPECT_TRUE(Near(At(p, 5, 1), kRed)) << std::hex << At(p, 5, 1);
  EXPECT_TRUE(Near(At(p, 4, 4), kClear)) << std::hex << At(p, 4, 4);
}

TEST_F(VulkanDraw, TwoStridesWithOneAttributeLayoutAreBothDrawnRight) {
  Vertices(UpperLeft(kRed), 20);
  Triangles(3);
  // Same registers and offsets, vertices 32 bytes apart.
  Vertices({{16, 16, 0, 1, kGreen}, {16, 2, 0, 1, kGreen}, {2, 16, 0, 1, kGreen}}, 32);
  Triangles(3);
  const auto p = Pixels();
  EXPECT_TRUE(Near(At(p, 2, 2), kRed)) << std::hex << At(p, 2, 2);
  EXPECT_TRUE(Near(At(p, 14, 14), kGreen)) << std::hex << At(p, 14, 14);
  EXPECT_EQ(b.drawCounters_.pipelinesCreated, 2u);
}

TEST_F(VulkanDraw, StreamOutsideGuestMemorySkipsTheDrawWithACappedLine) {
  const uint32_t vb[2] = {0x00000001, 0x03FFFFF0};  // the last bytes of RAM
  ASSERT_TRUE(kernel::WriteGuest(drawtest::kHeaders + 0x200, vb, sizeof vb));
  s.streams[0].stride = 64;
  for (int i = 0; i < 3; ++i) Triangles(3);
  Triangles(0);
  EXPECT_EQ(b.drawCounters_.skipped, 4u);
  EXPECT_TRUE(log.HasSubstring("vulkan: draw skipped, nothing to assemble: rt 00100000 prim 5 count 3"));
  size_t zero = 0;
  for (const std::string& l : log.Lines()) zero += l.find("prim 5 count 0") != std::string::npos;
  EXPECT_EQ(zero, 0u);
}

}  // namespace
