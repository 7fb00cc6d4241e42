// The render-scale edge fix on lavapipe: a console surface of 4 x 2 pixels
// drawn into a host target of 8 x 4 (twice the size). A quad that ends half a
// console pixel short of the surface's right and bottom edges is moved onto
// them by the vertex shader's snap, so it covers the last host column and row;
// with the edge fix the texture coordinates are un-stretched, so every pixel
// reads the coordinate the unmoved quad would have given it.
#include <gtest/gtest.h>

#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/VertexProgram.h"
#include "tests/gpu/translate/LabHarness.h"
#include "tests/gpu/translate/VertexMicrocode.h"

namespace {

using namespace vptest;

// Returns the pixel shader's coordinates as written, with the prologue line
// that the edge fix rewrites.
std::string CoordinatePixelShader() {
  return gpu::AppendVertexOutputDecl() +
         "float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {\n"
         "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n"
         "    return float4(tc0.xy, 1, 1);\n"
         "}\n";
}

TEST(EdgeFixLab, SnappedQuadCoversTheLastHostColumnWithoutStretching) {
  std::string error;
  lab::ShaderLab* lab = translate::Lab(error);
  ASSERT_TRUE(lab) << error;
  Instruction position;
  position.mac = 1;
  position.a = In();
  position.input = 0;
  position.outMask = 0xF;
  position.outReg = kOPos;
  Instruction coordinates = position;
  coordinates.input = 1;
  coordinates.outReg = kOT0;
  const std::vector<uint32_t> tokens = Assemble({coordinates, position});
  for (bool fixed : {false, true}) {
    std::string vs = gpu::GenerateVertexProgramHlsl(tokens, 0x3, 0);
    std::string ps = CoordinatePixelShader();
    if (fixed) {
      vs = gpu::AppendEdgeFix(vs);
      ps = gpu::AppendEdgeFix(ps);
      ASSERT_NE(ps.find("unstretch(i.tc0, i.e)"), std::string::npos);
    }
    lab::LabDraw draw;
    ASSERT_TRUE(translate::Compile(vs, false, draw.vertexSpirv, error)) << error << vs;
    ASSERT_TRUE(translate::Compile(ps, true, draw.pixelSpirv, error)) << error << ps;
    draw.attributeCount = 2;
    draw.width = 8;
    draw.height = 4;
    draw.clear[2] = -1;
    lab::PutFloat4(draw.drawConstants, 0, 4, 2, 1, 0);  // the console surface
    // Corners in console pixels, coordinates 0..1 over the unmoved quad.
    const float corners[6][2] = {{0, 0}, {3.5f, 0}, {0, 1.5f}, {3.5f, 0}, {3.5f, 1.5f}, {0, 1.5f}};
    for (const auto& c : corners)
      draw.vertices.insert(draw.vertices.end(), {c[0], c[1], 0, 1, c[0] / 3.5f, c[1] / 1.5f, 0, 1});
    lab::LabImage image;
    ASSERT_TRUE(lab->Run(draw, image, error)) << error;
    for (uint32_t y = 0; y < 4; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        const auto got = image.Float4At(x, y);
        ASSERT_EQ(got[2], 1.0f) << "host pixel " << x << "," << y << " is covered";
        // Host pixel centres in console pixels.
        const float cx = (x + 0.5f) / 2, cy = (y + 0.5f) / 2;
        const float stretchedX = cx / 4, stretchedY = cy / 2;
        const float wantX = fixed ? cx / 3.5f : stretchedX, wantY = fixed ? cy / 1.5f : stretchedY;
        EXPECT_NEAR(got[0], wantX, 1e-4f) << "pixel " << x << "," << y << (fixed ? " fixed" : " snapped only");
        EXPECT_NEAR(got[1], wantY, 1e-4f) << "pixel " << x << "," << y << (fixed ? " fixed" : " snapped only");
      }
    }
  }
  const auto messages = lab->ValidationMessages();
  EXPECT_TRUE(messages.empty()) << messages.front();
}

}  // namespace
