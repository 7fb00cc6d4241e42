// Two properties of generated vertex shaders that only a real pipeline shows:
// a second pass that recomputes the same position with a different program
// passes a depth test of EQUAL on every pixel (the position arithmetic is
// bit-exact across programs), and point draws carry a point size, so a point
// list draws its points with the validation layer silent.
#include <gtest/gtest.h>

#include "gpu/shaders/FixedVertex.h"
#include "gpu/shaders/VertexProgram.h"
#include "tests/gpu/translate/LabHarness.h"
#include "tests/gpu/translate/VertexMicrocode.h"

namespace {

using namespace vptest;

const char* kFirstCoordinatePixelShader =
    "float4 main(VOut i) : SV_Target {\n"
    "    return i.tc0;\n"
    "}\n";

Instruction Mov(Operand a, uint32_t dest, uint32_t mask = 0xF) {
  Instruction in;
  in.mac = 1;
  in.a = a;
  in.dest = dest;
  in.macMask = mask;
  return in;
}

// oPos = v0 * c[0] + c[1] through temporary t, as the first instruction
// after any number of unrelated ones.
std::vector<Instruction> PositionThrough(uint32_t t) {
  Instruction mad;
  mad.mac = 4;
  mad.input = 0;
  mad.a = In();
  mad.b = Const();
  mad.constant = 96;
  mad.c = Temp(t);
  mad.dest = t;
  mad.macMask = 0xF;
  Instruction offset = Mov(Const(), t);
  offset.constant = 97;
  Instruction out = Mov(Temp(t), 0, 0);
  out.outReg = kOPos;
  out.outMask = 0xF;
  return {offset, mad, out};
}

Instruction WriteCoordinate(uint32_t constant) {
  Instruction in = Mov(Const(), 0, 0);
  in.constant = constant;
  in.outReg = kOT0;
  in.outMask = 0xF;
  return in;
}

TEST(DepthAndPointsLab, SecondPassWithAnotherProgramPassesDepthEqual) {
  std::string error;
  lab::ShaderLab* lab = translate::Lab(error);
  ASSERT_TRUE(lab) << error;
  // First pass: position, then colour 1. Second: unrelated work first (a
  // reciprocal, a dot product, another temporary), then the same position
  // through another register, then colour 2.
  std::vector<Instruction> first = PositionThrough(0);
  first.push_back(WriteCoordinate(100));
  std::vector<Instruction> second;
  Instruction rcp;
  rcp.ilu = 2;
  rcp.c = Const();
  rcp.constant = 98;
  rcp.dest = 4;
  rcp.iluMask = 0xF;
  second.push_back(rcp);
  Instruction dp;
  dp.mac = 7;
  dp.input = 0;
  dp.a = In();
  dp.b = Temp(4);
  dp.dest = 6;
  dp.macMask = 0xF;
  second.push_back(dp);
  for (const Instruction& in : PositionThrough(7)) second.push_back(in);
  second.push_back(WriteCoordinate(101));

  lab::LabDraw draw;
  ASSERT_TRUE(translate::Compile(gpu::GenerateVertexProgramHlsl(Assemble(first), 0x1, 0), false, draw.vertexSpirv,
                                 error))
      << error;
  ASSERT_TRUE(translate::Compile(gpu::GenerateVertexProgramHlsl(Assemble(second), 0x1, 0), false,
                                 draw.equalVertexSpirv, error))
      << error;
  ASSERT_TRUE(translate::Compile(gpu::AppendVertexOutputDecl() + kFirstCoordinatePixelShader, true, draw.pixelSpirv,
                                 error))
      << error;
  draw.width = 16;
  draw.height = 16;
  lab::PutFloat4(draw.drawConstants, 0, 16, 16, 1, 0);
  // Scale and offset chosen so the products are not exact in binary.
  lab::PutFloat4(draw.vertexConstants, 96, 1.0f, 1.0f, 0.3716f, 1.0f);
  lab::PutFloat4(draw.vertexConstants, 97, 0.0f, 0.0f, 0.1137f, 0.0f);
  lab::PutFloat4(draw.vertexConstants, 98, 0.77f, 0.0f, 0.0f, 0.0f);
  lab::PutFloat4(draw.vertexConstants, 100, 1, 0, 0, 1);
  lab::PutFloat4(draw.vertexConstants, 101, 0, 1, 0, 1);
  // A slanted triangle pair: depth changes from pixel to pixel.
  const float corners[6][3] = {{0, 0, 0.05f}, {16, 0, 0.93f}, {0, 16, 0.61f},
                               {16, 0, 0.93f}, {16, 16, 0.17f}, {0, 16, 0.61f}};
  for (const auto& c : corners) draw.vertices.insert(draw.vertices.end(), {c[0], c[1], c[2], 1});
  draw.equalVertices = draw.vertices;
  lab::LabImage image;
  ASSERT_TRUE(lab->Run(draw, image, error)) << error;
  int passed = 0;
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) passed += image.Float4At(x, y)[1] == 1.0f;
  EXPECT_EQ(passed, 16 * 16) << "pixels whose second pass failed the EQUAL test keep the first colour";

  // The check has teeth: a second pass whose position differs in the last
  // bits of z fails where the depth differs.
  draw.equalVertices.clear();
  for (const auto& c : corners) draw.equalVertices.insert(draw.equalVertices.end(), {c[0], c[1], c[2] * 1.0001f, 1});
  ASSERT_TRUE(lab->Run(draw, image, error)) << error;
  passed = 0;
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) passed += image.Float4At(x, y)[1] == 1.0f;
  EXPECT_LT(passed, 16 * 16);
  const auto messages = lab->ValidationMessages();
  EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST(DepthAndPointsLab, PointDrawsCarryAPointSize) {
  std::string error;
  lab::ShaderLab* lab = translate::Lab(error);
  ASSERT_TRUE(lab) << error;
  Instruction position = Mov(In(), 0, 0);
  position.outReg = kOPos;
  position.outMask = 0xF;
  std::vector<uint32_t> pixel;
  ASSERT_TRUE(translate::Compile(gpu::AppendVertexOutputDecl() + kFirstCoordinatePixelShader, true, pixel, error));
  const std::string programs[2] = {gpu::GenerateVertexProgramHlsl(Assemble({WriteCoordinate(100), position}), 0x1, 0,
                                                                  true),
                                   gpu::GenerateFixedVertexHlsl(0x1, 1, 0, gpu::FixedVertexKey{}, true)};
  for (const std::string& vs : programs) {
    lab::LabDraw draw;
    ASSERT_TRUE(translate::Compile(vs, false, draw.vertexSpirv, error)) << error << vs;
    draw.pixelSpirv = pixel;
    draw.points = true;
    draw.width = draw.height = 8;
    draw.clear[3] = -1;
    lab::PutFloat4(draw.drawConstants, 0, 8, 8, 1, 0);
    lab::PutFloat4(draw.vertexConstants, 100, 1, 0, 0, 1);
    // Two points at pixel centres (the fixed path reads a pre-transformed w).
    draw.vertices = {2.5f, 3.5f, 0, 1, 6.5f, 1.5f, 0, 1};
    lab::LabImage image;
    ASSERT_TRUE(lab->Run(draw, image, error)) << error;
    int drawn = 0;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) drawn += image.Float4At(x, y)[3] != -1.0f;
    EXPECT_EQ(drawn, 2);
    EXPECT_NE(image.Float4At(2, 3)[3], -1.0f);
    EXPECT_NE(image.Float4At(6, 1)[3], -1.0f);
  }
  const auto messages = lab->ValidationMessages();
  EXPECT_TRUE(messages.empty()) << messages.front();
}

}  // namespace
