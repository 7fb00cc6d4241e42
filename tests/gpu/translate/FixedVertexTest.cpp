// The fixed-function vertex path: its text on the edges that matter, and
// lighting and texture-coordinate configurations run on lavapipe against the
// CPU evaluator. The scene keeps every non-position result equal on all
// vertices (the world-view matrix maps every vertex to one eye-space point),
// so each pixel of the 8 x 1 target shows exactly one vertex's results.
#include <gtest/gtest.h>

#include "gpu/shaders/FixedVertex.h"
#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/VertexProgram.h"
#include "tests/gpu/translate/FixedVertexModel.h"
#include "tests/gpu/translate/LabHarness.h"

namespace {

using fvtest::Vec4;

// A plain substring search: each expectation built on it pins exact generator text, spaces and
// line ends included, so a change of layout in the generator fails here even when the shader's
// meaning stays the same.
bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(FixedVertexText, LightsMaterialsAndTexgen) {
  gpu::FixedVertexKey key{};
  // Mask 0x0005 feeds registers 0 and 2. The key asks for diffuse from register 3, so md has to
  // fall back to mat[0].
  key.lighting = 1 | (1u << 8);  // diffuse from the vertex colour, which is not fed
  // The key gives every light two bits. Each light takes seven registers of lt in the order of
  // fvtest::Light, so light 5 starts at 35: position is 38, direction 39, attenuation 40 and cone
  // 41.
  key.lights = 2u << 10;          // light 5, spot
  std::string text = gpu::GenerateFixedVertexHlsl(0x0005, 0, 0, key);
  EXPECT_TRUE(Has(text, "    float4 md = mat[0], ms = mat[2], ma = mat[1], me = mat[3];\n"));
  EXPECT_TRUE(Has(text, "        float3 d = lt[38].xyz - vp;\n"));
  EXPECT_TRUE(Has(text, "1 / max(lt[40].x + lt[40].y * dist + lt[40].z * dist * dist, 1e-6);\n"));
  EXPECT_TRUE(Has(text, "pow(saturate((rho - lt[41].y) / (lt[41].x - lt[41].y)), lt[39].w);\n"));
  // Equal first and last positions rule out a second light block; the light 5 lines expected above
  // show that one is there.
  EXPECT_EQ(text.find("    {\n        float3 l;"), text.rfind("    {\n        float3 l;")) << "one light block";
  EXPECT_FALSE(Has(text, "ls +=")) << "specular off";
  EXPECT_TRUE(Has(text, "    oD1 = float4(0,0,0,0);\n"));
  EXPECT_TRUE(Has(text, "    float4 ip = float4(i.v0.xyz, 1);\n"));
  // Without register 0 in the mask the position reads the constant (0,0,0,1), so the text never
  // names an input that was not declared.
  EXPECT_TRUE(Has(gpu::GenerateFixedVertexHlsl(0x0004, 0, 0, key), "    float4 ip = float4(float4(0,0,0,1).xyz, 1);\n"));

  // Lighting with pre-transformed vertices: the unlit colours, no light block.
  text = gpu::GenerateFixedVertexHlsl(0x0019, 1, 0, key);
  EXPECT_FALSE(Has(text, "float3 l;"));
  EXPECT_TRUE(Has(text, "    oD0 = i.v3;\n    oD1 = i.v4;\n"));
  // An x within 0.001 of half a pixel short of the right edge snaps to the edge: on a surface 8
  // wide, 7.5 becomes 8.
  EXPECT_TRUE(Has(text, "    if (abs(p.x - (surf.x - 0.5)) < 1e-3) p.x = surf.x;\n"));

  gpu::FixedVertexKey tex{};
  // Bits from 4 choose the generated source (3 is reflection), bits from 8 the transform count,
  // and bit 11 projection. With count 3 the divisor is the third component, so tc[2] must be
  // copied into w.
  tex.texCoords[1] = (3u << 4) | (3u << 8) | (1u << 11);
  // Here the bits from 12 say that two input components are read. The third is filled with 1,
  // which lets the third matrix row act as the translation of a two-dimensional transform.
  tex.texCoords[2] = (2u << 8) | (2u << 12);
  text = gpu::GenerateFixedVertexHlsl(0x0201, 0, 0, tex);
  EXPECT_TRUE(Has(text, "    {\n        float4 tc = mul(float4(reflect(normalize(vp), vn), 1), tm[1]);\n"
                        "        oT1 = float4(tc.xy, tc.z, tc[2]);\n    }\n"));
  EXPECT_TRUE(Has(text, "        float4 tc = mul(float4(i.v9.xy, 1, 0), tm[2]);\n"
                        "        oT2 = float4(tc.xy, 0, 1);\n"));
  EXPECT_TRUE(Has(text, "    oT0 = i.v9;\n"));
  EXPECT_TRUE(Has(text, "    o.pos = cp;\n"));
  EXPECT_TRUE(Has(text, "    o.fogamt = fogfactor(abs(cp.z));\n"));
}

TEST(FixedVertexText, CompilesWithEveryOptionAndTheEdgeFix) {
  // The fields step with different periods, so 24 variants mix switches, colour sources, light
  // types and coordinate words without running the full product. Each variant is compiled for both
  // transformed and pre-transformed positions.
  for (uint32_t variant = 0; variant < 24; ++variant) {
    gpu::FixedVertexKey key{};
    key.lighting = (variant & 15) | ((variant % 3) << 8) | (((variant + 1) % 3) << 10) | ((variant % 2) << 12) |
                   (((variant / 2) % 3) << 14);
    // Unshifted, 0xE4E4 gives lights 0 to 3 the types off, point, spot and directional, and lights
    // 4 to 7 the same again. The shift moves these types to other lights and splits the pairs at
    // odd steps.
    key.lights = 0xE4E4u >> (variant % 8);
    for (uint32_t t = 0; t < 4; ++t)
      key.texCoords[t] = ((variant + t) & 3) | (((variant + t) % 8) << 4) | (((variant * 3 + t) % 5) << 8) |
                         (((variant + t) & 1) << 11) | ((1 + (variant + t) % 4) << 12);
    // Shifting by 0, 1 or 2 drops different registers from the input set but leaves bit 0 set, so
    // the position is fed in every variant.
    const uint16_t mask = static_cast<uint16_t>(0x1E3F >> (variant % 3));
    for (uint8_t pre : {0, 1}) {
      std::string hlsl = gpu::GenerateFixedVertexHlsl(mask, pre, variant % 2 ? 0 : 0x2001, key, variant % 5 == 0);
      if (variant % 4 == 1) hlsl = gpu::AppendEdgeFix(hlsl);
      std::vector<uint32_t> words;
      std::string error;
      EXPECT_TRUE(translate::Compile(hlsl, false, words, error)) << "variant " << variant << "\n" << error << hlsl;
      if (variant % 4 == 1) {
        // Text that the edge fix left untouched would still compile, so the inserted line is
        // looked for as well. It differs by path: pre-transformed vertices already hold screen
        // positions in p.
        EXPECT_TRUE(Has(hlsl, pre ? "    o.e.zw = p.xy;\n" : "    o.e = float4(sp, ")) << hlsl;
      }
    }
  }
}

// Runs one configuration at a time on the device and on the CPU evaluator and compares the
// results. The pixel shader that dumps the vertex outputs is compiled again for each test, while
// the lab is shared by the whole process.
class FixedVertexLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    lab_ = translate::Lab(error);
    ASSERT_TRUE(lab_) << error;
    ASSERT_TRUE(translate::Compile(gpu::AppendVertexOutputDecl() + translate::DumpPixelShaderBody(), true, pixel_,
                                   error))
        << error;
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when lab_ may still be null.
    if (lab_) {
      const auto messages = lab_->ValidationMessages();
      // The streamed part is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(messages.empty()) << messages.front();
    }
  }
  // Inputs and scene are taken by value because both are altered below. The position in inputs[0]
  // and the first three rows of wv are overwritten, so a caller chooses the eye-space point
  // through row 3 of wv.
  void Check(const std::string& name, const gpu::FixedVertexKey& key, uint16_t mask, std::array<Vec4, 16> inputs,
             fvtest::Scene scene) {
    mask |= 1;
    // Every vertex sits at one eye-space point: rows x, y, z of wv are 0.
    const Vec4 eye = {scene.wv[3][0], scene.wv[3][1], scene.wv[3][2], 1};
    // With row vectors and w = 1 the product is row 3 alone: in the base scene (-1, 1, 0.5, 1) and
    // (1, -1, 0.5, 1) both become (0.5, -0.25, 2, 1).
    scene.wv = {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, eye}};
    // One position serves the evaluator for all six vertices: they differ in x and y, but share
    // the depth 0.5 that fog uses, and the position itself is not compared.
    inputs[0] = {0, 0, 0.5f, 1};
    const std::string hlsl = gpu::GenerateFixedVertexHlsl(mask, 0, 0, key);
    lab::LabDraw draw;
    std::string error;
    ASSERT_TRUE(translate::Compile(hlsl, false, draw.vertexSpirv, error)) << name << "\n" << error << hlsl;
    draw.pixelSpirv = pixel_;
    std::vector<float> extra;
    uint32_t count = 1;
    // Fed registers are packed in ascending order with no gaps, and count starts at 1 for the
    // position. Registers 2, 9 and 10 therefore give four attributes, or 16 floats per vertex.
    for (uint32_t r = 1; r < 16; ++r) {
      if (!(mask & (1u << r))) continue;
      extra.insert(extra.end(), inputs[r].begin(), inputs[r].end());
      ++count;
    }
    draw.attributeCount = count;
    // wvp is the identity: positions are clip coordinates covering the target.
    draw.vertices.clear();
    const float corners[6][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, 1}, {1, -1}, {-1, -1}};
    for (const auto& c : corners) {
      draw.vertices.insert(draw.vertices.end(), {c[0], c[1], 0.5f, 1});
      draw.vertices.insert(draw.vertices.end(), extra.begin(), extra.end());
    }
    draw.width = 8;
    draw.height = 1;
    fvtest::PackScene(scene, draw.drawConstants);
    lab::LabImage image;
    ASSERT_TRUE(lab_->Run(draw, image, error)) << error;
    const fvtest::Outputs want = fvtest::Evaluate(key, mask, inputs, scene);
    // The order must match the columns of DumpPixelShaderBody. Column 6 shows b0, which is
    // expected to equal the front colour d0.
    const std::array<Vec4, 8> columns = {want.tc[0], want.tc[1], want.tc[2], want.tc[3],
                                         want.d0,    want.d1,    want.d0,    Vec4{want.fog, 0, 0, 0}};
    for (uint32_t x = 0; x < 8; ++x) {
      const auto got = image.Float4At(x, 0);
      bool ok = true;
      // The allowed error grows with the expected value: for 0.5 it is 0.00002 + 0.0002 * 0.5 =
      // 0.00012. All four components are checked before the column is reported.
      for (int k = 0; k < 4; ++k) ok &= translate::Near(got[k], columns[x][k], 2e-5f, 2e-4f);
      EXPECT_TRUE(ok) << name << ": column " << x << " got " << translate::Show(got) << " want "
                      << translate::Show(columns[x]) << "\n" << hlsl;
    }
  }
  // Owned by the static pointer inside translate::Lab, so the fixture must not delete it.
  lab::ShaderLab* lab_ = nullptr;
  std::vector<uint32_t> pixel_;
};

// Holds data for a directional light at 0, a point light at 3 and a spot light at 6. Whether a
// light is on, and as which type, comes from the key, so one scene serves every configuration.
fvtest::Scene BaseScene() {
  fvtest::Scene s;
  s.wv[3] = {0.5f, -0.25f, 2.0f, 1};  // the eye-space point of every vertex
  // This matrix changes the length of normals, which makes the normalize switch visible: the base
  // normal becomes (0.13, 0.47, -0.93), about 1.05 long.
  s.wvn = {{{0.8f, 0.1f, 0, 0}, {-0.1f, 0.9f, 0.2f, 0}, {0, -0.2f, 1.1f, 0}, {0, 0, 0, 1}}};
  s.material = {Vec4{0.8f, 0.6f, 0.4f, 0.9f}, Vec4{0.2f, 0.3f, 0.4f, 1}, Vec4{0.5f, 0.5f, 0.7f, 0.8f},
                Vec4{0.05f, 0.02f, 0.0f, 0}, Vec4{12, 0, 0, 0}};
  s.ambient = {0.1f, 0.1f, 0.15f, 0};
  fvtest::Light& dir = s.lights[0];
  dir.diffuse = {0.9f, 0.8f, 0.7f, 1};
  dir.specular = {0.6f, 0.6f, 0.6f, 1};
  dir.ambient = {0.05f, 0.05f, 0.05f, 1};
  dir.direction = {0.3f, -0.2f, 0.9f, 0};
  fvtest::Light& point = s.lights[3];
  point.diffuse = {0.4f, 0.9f, 0.3f, 1};
  point.specular = {0.2f, 0.8f, 0.2f, 1};
  point.ambient = {0.1f, 0, 0.1f, 1};
  point.position = {1.5f, 0.5f, 0.5f, 10};
  // The vertex is about 1.95 from this light, so the attenuation is 1 / (0.5 + 0.25 * 1.95 + 0.125
  // * 3.81), about 0.68.
  point.attenuation = {0.5f, 0.25f, 0.125f, 0};
  fvtest::Light& spot = s.lights[6];
  spot.diffuse = {0.7f, 0.2f, 0.9f, 1};
  spot.specular = {0.5f, 0.5f, 0.1f, 1};
  spot.position = {0.5f, -0.25f, 0.0f, 5};        // 2 units in front of the vertex
  spot.direction = {0.1f, -0.05f, 1.0f, 2.0f};    // nearly at it, falloff 2
  spot.attenuation = {1, 0, 0, 0};
  // The cosine 0.9938 lies between the two limits: (0.9938 - 0.99) / 0.0099 is about 0.385, and
  // the falloff of 2 squares it to about 0.148.
  spot.cone = {0.9999f, 0.99f, 0, 0};
  // Mode 3 is linear, so the depth 0.5 gives (0.9 - 0.5) / 0.8 = 0.5, well away from both clamped
  // ends.
  s.fog = {0.1f, 0.9f, 0.3f, 3};
  return s;
}

std::array<Vec4, 16> BaseInputs() {
  std::array<Vec4, 16> in{};
  in[2] = {0.2f, 0.3f, -0.9f, 0};   // normal, facing the eye
  in[3] = {0.9f, 0.2f, 0.1f, 0.5f}; // diffuse colour
  in[4] = {0.1f, 0.7f, 0.2f, 0.25f};// specular colour
  in[5] = {0.4f, 0, 0, 0};          // fog
  in[9] = {0.25f, 0.75f, 0.5f, 2};
  in[10] = {-0.5f, 0.125f, 0.375f, 1};
  return in;
}

TEST_F(FixedVertexLab, LightingAndTexgenConfigurations) {
  const uint16_t colours = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 9) | (1u << 10);
  struct Config {
    const char* name;
    uint32_t lighting, lights;
    uint16_t mask;
  };
  // Lighting bits: 1 turns lighting on, 2 specular, 4 the local viewer, 8 normalizing; two-bit
  // colour sources start at bit 8. Light types are 1 point, 2 spot and 3 directional, so 2u << 12
  // makes light 6 a spot.
  const Config configs[] = {
      {"unlit colours", 0, 0, colours},
      {"unlit without colours", 0, 0, 0x0004},
      {"directional diffuse", 1, 3u, colours},
      {"directional with specular", 1 | 2, 3u, colours},
      {"point light, local viewer, specular", 1 | 2 | 4, 1u << 6, colours},
      {"spot light in its falloff", 1 | 2, 2u << 12, colours},
      {"three lights, normalized normals", 1 | 2 | 8, 3u | (1u << 6) | (2u << 12), colours},
      {"material from vertex colours", 1 | 2 | (1u << 8) | (2u << 10) | (1u << 12) | (2u << 14), 3u | (1u << 6), colours},
      {"vertex colour sources not fed", 1 | 2 | (1u << 8) | (2u << 10), 3u, 0x0004},
      {"no light, ambient and emissive only", 1, 0, colours},
  };
  for (const Config& c : configs) {
    gpu::FixedVertexKey key{};
    key.lighting = c.lighting;
    key.lights = c.lights;
    Check(c.name, key, c.mask, BaseInputs(), BaseScene());
  }
  // The spot light's cone: full inside, nothing outside.
  // The vertex sits at a cosine of about 0.994 from the spot's axis.
  for (float inner : {0.5f, 0.9999f}) {
    fvtest::Scene scene = BaseScene();
    // The outer limit stays below the inner one, because the falloff divides by their difference.
    // 0.994 is above 0.5 and gives full light; it is below 0.999 and gives none.
    scene.lights[6].cone = {inner, inner < 0.9f ? 0.4f : 0.999f, 0, 0};
    gpu::FixedVertexKey key{};
    key.lighting = 1;
    key.lights = 2u << 12;
    Check(inner < 0.9f ? "spot cone full" : "spot cone outside", key, colours, BaseInputs(), scene);
  }
  // A point light beyond its range adds nothing.
  fvtest::Scene far = BaseScene();
  // The vertex is about 1.95 away, well past a range of 0.5.
  far.lights[3].position[3] = 0.5f;
  gpu::FixedVertexKey key{};
  key.lighting = 1;
  key.lights = 1u << 6;
  Check("point light out of range", key, colours, BaseInputs(), far);
}

TEST_F(FixedVertexLab, TextureCoordinateGenerationAndTransforms) {
  const uint16_t mask = (1u << 2) | (1u << 9) | (1u << 10);
  fvtest::Scene scene = BaseScene();
  // Entries off the diagonal and in the fourth column make a swapped row and column, or a wrong
  // component count, change the result.
  scene.tm[0] = {{{1, 0.5f, 0, 0.25f}, {0, 2, 0.5f, 0}, {0.25f, 0, 1, 0.5f}, {0.1f, 0.2f, 0.3f, 1}}};
  scene.tm[1] = {{{0.5f, 0, 1, 0}, {1, 1, 0, 0.5f}, {0, 0.5f, 0.5f, 1}, {0.3f, 0, 0.2f, 2}}};
  scene.tm[2] = scene.tm[0];
  scene.tm[3] = scene.tm[1];
  struct Config {
    const char* name;
    std::array<uint32_t, 4> texCoords;
  };
  // In the last row stage 0 reads two components of register 9 as (0.25, 0.75, 1, 0). Through
  // tm[0] that gives x = 0.25 + 0.25 = 0.5 and y = 0.125 + 1.5 = 1.625, so (0.5, 1.625, 0, 1) is
  // expected.
  const Config configs[] = {
      {"pass-through sets", {0, 1, 1, 0}},
      {"camera normal, position and reflection", {(1u << 4) | (3u << 8), (2u << 4) | (4u << 8) | (1u << 11),
                                                  (3u << 4) | (3u << 8) | (1u << 11), 1u << 4}},
      {"component counts with transforms", {(2u << 8) | (2u << 12), 1 | (3u << 8) | (3u << 12) | (1u << 11),
                                            (4u << 8) | (1u << 12), 1 | (2u << 8) | (4u << 12) | (1u << 11)}},
  };
  for (const Config& c : configs) {
    gpu::FixedVertexKey key{};
    key.lighting = 8;  // normalized normals feed the generated coordinates
    for (uint32_t t = 0; t < 4; ++t) key.texCoords[t] = c.texCoords[t];
    Check(c.name, key, mask, BaseInputs(), scene);
  }
  // Fog comes from the clip-space depth in every mode.
  for (float mode : {0.0f, 1.0f, 2.0f, 3.0f}) {
    // The mode is a draw constant and not part of the key, so the same shader text has to handle
    // all four values.
    scene.fog[3] = mode;
    Check("fog mode " + std::to_string(static_cast<int>(mode)), gpu::FixedVertexKey{}, mask, BaseInputs(), scene);
  }
}

// Pre-transformed vertices: screen positions with a reciprocal w, colours,
// coordinates and fog straight from the vertex data, lighting ignored.
TEST_F(FixedVertexLab, PreTransformedVerticesPassTheirDataThrough) {
  gpu::FixedVertexKey key{};
  key.lighting = 1 | 2;
  key.lights = 3;
  key.texCoords[0] = (1u << 4) | (2u << 8);  // generation and transform are ignored too
  const uint16_t mask = 1 | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 9);
  const std::string hlsl = gpu::GenerateFixedVertexHlsl(mask, 1, 0, key);
  lab::LabDraw draw;
  std::string error;
  ASSERT_TRUE(translate::Compile(hlsl, false, draw.vertexSpirv, error)) << error << hlsl;
  draw.pixelSpirv = pixel_;
  draw.attributeCount = 5;
  draw.width = 8;
  draw.height = 1;
  // No expected column has -1 in its last component, so a pixel the rectangle failed to cover
  // cannot pass.
  draw.clear[3] = -1;
  // The diffuse colour leaves 0..1 on both sides to show the clamp: 1.5 is expected as 1 and -0.5
  // as 0.
  const Vec4 diffuse{1.5f, 0.25f, -0.5f, 0.75f}, specular{0.125f, 0.5f, 0.875f, 1}, fog{2.5f, 0, 0, 0},
      coords{0.3f, -0.7f, 1.9f, 0.5f};
  // Corners in surface pixels; rhw 0.5 makes w 2.
  const float corners[6][2] = {{0, 0}, {8, 0}, {0, 1}, {8, 0}, {8, 1}, {0, 1}};
  for (const auto& c : corners) {
    draw.vertices.insert(draw.vertices.end(), {c[0], c[1], 0.25f, 0.5f});
    // Attributes follow the position in register order: 3, 4, 5, then 9. This order and
    // attributeCount must agree with the mask.
    for (const Vec4* v : {&diffuse, &specular, &fog, &coords}) draw.vertices.insert(draw.vertices.end(), v->begin(), v->end());
  }
  fvtest::Scene scene = BaseScene();
  // Linear fog from 1 to 5 is applied to the vertex's own fog value 2.5, giving 2.5 / 4 = 0.625;
  // the depth 0.25 would clamp to 1.
  scene.fog = {1, 5, 0, 3};
  fvtest::PackScene(scene, draw.drawConstants);
  lab::LabImage image;
  ASSERT_TRUE(lab_->Run(draw, image, error)) << error;
  // Every stage's coordinate word names set 0.
  const std::array<Vec4, 8> want = {coords, coords, coords, coords,
                                    Vec4{1, 0.25f, 0, 0.75f}, specular, Vec4{1, 0.25f, 0, 0.75f},
                                    Vec4{(5 - 2.5f) / 4, 0, 0, 0}};
  for (uint32_t x = 0; x < 8; ++x) {
    const auto got = image.Float4At(x, 0);
    bool ok = true;
    for (int k = 0; k < 4; ++k) ok &= translate::Near(got[k], want[x][k], 2e-5f, 2e-4f);
    EXPECT_TRUE(ok) << "column " << x << " got " << translate::Show(got) << " want " << translate::Show(want[x]);
  }
}

}  // namespace
