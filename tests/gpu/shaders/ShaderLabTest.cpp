// A reference shader pair compiled through the runtime's compiler and run in
// the shader lab on lavapipe: texels of stages 0 and 3, a column-major matrix
// in the draw constants, a vertex constant and pc[17] come out as written,
// with no validation message.
#include <gtest/gtest.h>

#include <memory>

#include "gpu/shaders/ShaderCompiler.h"
#include "tests/gpu/lab/ReferenceShaders.h"
#include "tests/gpu/lab/ShaderLab.h"

namespace {

// Two triangles covering a w x h target, each vertex a position in surface
// pixels and a texture coordinate.
std::vector<float> Rectangle(float w, float h, float u, float v) {
  std::vector<float> out;
  const float corners[6][2] = {{0, 0}, {w, 0}, {0, h}, {w, 0}, {w, h}, {0, h}};
  for (const auto& c : corners) out.insert(out.end(), {c[0], c[1], 0, 1, u, v, 0, 1});
  return out;
}

lab::LabTexture Texture2x2(const uint8_t bgra[4][4]) {
  lab::LabTexture t;
  t.kind = lab::LabTexture::Kind::Colour2D;
  t.width = t.height = 2;
  for (int i = 0; i < 4; ++i) t.data.insert(t.data.end(), bgra[i], bgra[i] + 4);
  return t;
}

class ShaderLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    lab_ = lab::ShaderLab::Create(error);
    ASSERT_TRUE(lab_) << error;
    ASSERT_TRUE(gpu::CompileHlsl(lab::ReferenceVertexShader(), "main", false, draw_.vertexSpirv, &error)) << error;
    ASSERT_TRUE(gpu::CompileHlsl(lab::ReferencePixelShader(), "main", true, draw_.pixelSpirv, &error)) << error;
    draw_.attributeCount = 2;
    draw_.width = 5;
    draw_.height = 1;
    draw_.vertices = Rectangle(5, 1, 0.75f, 0.25f);  // the centre of texel (1, 0)
    lab::PutFloat4(draw_.drawConstants, 0, 5, 1, 1, 0);  // surf
    // Texel (1, 0) of each texture is the one fetched; the others differ.
    const uint8_t stage0[4][4] = {{1, 2, 3, 4}, {0x10, 0x20, 0x30, 0xFF}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    const uint8_t stage3[4][4] = {{13, 14, 15, 16}, {0xC0, 0x80, 0x40, 0x11}, {17, 18, 19, 20}, {21, 22, 23, 24}};
    draw_.textures[0] = Texture2x2(stage0);
    draw_.textures[3] = Texture2x2(stage3);
  }
  void TearDown() override {
    if (lab_) {
      EXPECT_TRUE(lab_->ValidationMessages().empty()) << lab_->ValidationMessages().front();
    }
  }
  std::unique_ptr<lab::ShaderLab> lab_;
  lab::LabDraw draw_;
};

TEST_F(ShaderLabTest, ReferencePairRendersTexelsMatrixAndConstants) {
  // M[row][column]; the DC stores column k as its k-th float4.
  const float m[4][4] = {{1, 0, 0, 10}, {0, 2, 0, 20}, {0, 0, 3, 30}, {5, 6, 7, 1}};
  for (int k = 0; k < 4; ++k) lab::PutFloat4(draw_.drawConstants, 35 + k, m[0][k], m[1][k], m[2][k], m[3][k]);
  lab::PutFloat4(draw_.drawConstants, 21, 0.125f, 0.25f, 0.5f, 0.75f);  // pc[17]
  lab::PutFloat4(draw_.drawConstants, 20, 9, 9, 9, 9);                  // pc[16], not read
  lab::PutFloat4(draw_.vertexConstants, 96 + 5, 0.5f, -1.5f, 2.5f, 4);  // the title's register 5

  lab::LabImage image;
  std::string error;
  ASSERT_TRUE(lab_->Run(draw_, image, error)) << error;

  auto near = [](std::array<float, 4> got, std::array<float, 4> want) {
    for (int c = 0; c < 4; ++c)
      if (std::abs(got[c] - want[c]) > 1e-6f) return false;
    return true;
  };
  auto show = [](std::array<float, 4> v) {
    return std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + " " + std::to_string(v[3]);
  };
  // Texel (1, 0) of stage 0: B 0x10, G 0x20, R 0x30, A 0xFF.
  const std::array<float, 4> texel0{0x30 / 255.f, 0x20 / 255.f, 0x10 / 255.f, 1.f};
  EXPECT_TRUE(near(image.Float4At(0, 0), texel0)) << show(image.Float4At(0, 0));
  // (1, 2, 3, 4) . M, row vector times matrix.
  std::array<float, 4> product{};
  const float v[4] = {1, 2, 3, 4};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) product[c] += v[r] * m[r][c];
  EXPECT_TRUE(near(image.Float4At(1, 0), product)) << show(image.Float4At(1, 0));
  EXPECT_TRUE(near(image.Float4At(2, 0), {0.5f, -1.5f, 2.5f, 4})) << show(image.Float4At(2, 0));
  EXPECT_TRUE(near(image.Float4At(3, 0), {0.125f, 0.25f, 0.5f, 0.75f})) << show(image.Float4At(3, 0));
  const std::array<float, 4> texel3{0x40 / 255.f, 0x80 / 255.f, 0xC0 / 255.f, 0x11 / 255.f};
  EXPECT_TRUE(near(image.Float4At(4, 0), texel3)) << show(image.Float4At(4, 0));
}

TEST_F(ShaderLabTest, ByteTargetsReadBackInRgbaOrder) {
  draw_.format = lab::TargetFormat::Bgra8Unorm;
  draw_.clear[0] = 1;  // red where nothing is drawn
  draw_.height = 2;
  draw_.vertices = Rectangle(5, 1, 0.75f, 0.25f);  // the first row only
  lab::PutFloat4(draw_.drawConstants, 0, 5, 2, 1, 0);
  lab::LabImage image;
  std::string error;
  ASSERT_TRUE(lab_->Run(draw_, image, error)) << error;
  EXPECT_EQ(image.Rgba8At(0, 0), (std::array<uint8_t, 4>{0x30, 0x20, 0x10, 0xFF}));
  EXPECT_EQ(image.Rgba8At(4, 0), (std::array<uint8_t, 4>{0x40, 0x80, 0xC0, 0x11}));
  EXPECT_EQ(image.Rgba8At(2, 1), (std::array<uint8_t, 4>{0xFF, 0, 0, 0})) << "clear colour below the rectangle";
}

TEST_F(ShaderLabTest, RefusesABadDrawWithoutCrashing) {
  draw_.vertices.pop_back();  // not a whole vertex
  lab::LabImage image;
  std::string error;
  EXPECT_FALSE(lab_->Run(draw_, image, error));
  EXPECT_FALSE(error.empty());
  draw_.vertices = Rectangle(5, 1, 0.75f, 0.25f);
  EXPECT_TRUE(lab_->Run(draw_, image, error)) << "the lab stays usable: " << error;
}

TEST_F(ShaderLabTest, VolumeAndCubeTexturesOnStagesTwoAndThree) {
  // Column 0 samples slice 1 of the volume, 1 and 2 the cube's -x and +z faces.
  const std::string ps = lab::SharedDeclarations() +
                         "Texture3D tex2 : register(t2);\n"
                         "SamplerState smp2 : register(s2);\n"
                         "TextureCube tex3 : register(t3);\n"
                         "SamplerState smp3 : register(s3);\n"
                         "float4 main(VOut i) : SV_Target {\n"
                         "    int column = (int)i.pos.x;\n"
                         "    if (column == 0) return tex2.Sample(smp2, float3(0.5, 0.5, 0.75));\n"
                         "    if (column == 1) return tex3.Sample(smp3, float3(-1, 0, 0));\n"
                         "    return tex3.Sample(smp3, float3(0, 0, 1));\n"
                         "}\n";
  std::string error;
  ASSERT_TRUE(gpu::CompileHlsl(ps, "main", true, draw_.pixelSpirv, &error)) << error;
  draw_.width = 3;
  draw_.vertices = Rectangle(3, 1, 0, 0);
  lab::PutFloat4(draw_.drawConstants, 0, 3, 1, 1, 0);
  draw_.textures[0] = draw_.textures[3] = lab::LabTexture{};
  draw_.textures[2].kind = lab::LabTexture::Kind::Volume;
  draw_.textures[2].width = draw_.textures[2].height = 1;
  draw_.textures[2].depth = 2;
  draw_.textures[2].data = {1, 1, 1, 1, 0x20, 0x40, 0x60, 0x80};
  draw_.textures[3].kind = lab::LabTexture::Kind::Cube;
  draw_.textures[3].width = draw_.textures[3].height = 1;
  for (uint8_t face = 0; face < 6; ++face) draw_.textures[3].data.insert(draw_.textures[3].data.end(), {face, 0, 0, 0xFF});
  draw_.format = lab::TargetFormat::Bgra8Unorm;
  lab::LabImage image;
  ASSERT_TRUE(lab_->Run(draw_, image, error)) << error;
  EXPECT_EQ(image.Rgba8At(0, 0), (std::array<uint8_t, 4>{0x60, 0x40, 0x20, 0x80}));
  EXPECT_EQ(image.Rgba8At(1, 0), (std::array<uint8_t, 4>{0, 0, 1, 0xFF})) << "face -x";
  EXPECT_EQ(image.Rgba8At(2, 0), (std::array<uint8_t, 4>{0, 0, 4, 0xFF})) << "face +z";
}

}  // namespace
