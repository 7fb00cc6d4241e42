// Textured draws through the whole road on lavapipe: a full-surface quad
// whose pixels must show the texels of swizzled, DXT1, palette, cube and
// volume textures, sampled nearest by the fixed-function stage 0, and a
// later stage sampling the draw's own Targets after an earlier stage's upload.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/gpu/vulkan/DrawScene.h"

namespace {

constexpr uint32_t kTextureData = 0x00200000;  // physical RAM
constexpr uint32_t kPaletteData = 0x00210000;
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF;

struct TexturedVertex {
  float x, y, z, rhw;
  uint32_t argb;
  float u, v, w;
};

class VulkanDrawTextured : public drawtest::DrawScene {
 protected:
  void SetUp() override {
    DrawScene::SetUp();
    // One coordinate set of three floats.
    s.vertexShaderHandle = drawtest::kFvfXyzrhwDiffuse | 0x100 | 1u << 16;
    uint32_t* t = s.textureStageStates[0];
    t[12] = 2;  // colour: select argument 1
    t[14] = 2;  // the texture
    t[16] = 2;  // alpha: select argument 1
    t[18] = 2;
  }
  uint32_t Texture(uint32_t slot, uint32_t code, uint32_t log2w, uint32_t log2h, bool cube = false,
                   uint32_t log2d = 0) {
    const uint32_t header = drawtest::kHeaders + 0x400 + slot * 32;
    const uint32_t format = (cube ? 4u : 0u) | (log2d ? 3u : 2u) << 4 | code << 8 | 1u << 16 | log2w << 20 |
                            log2h << 24 | log2d << 28;
    const uint32_t data = slot == 1 ? kPaletteData : kTextureData;
    const uint32_t words[5] = {0x40001, data, 0, format, 0};
    EXPECT_TRUE(kernel::WriteGuest(header, words, sizeof words));
    return header;
  }
  void Put(uint32_t physical, const void* bytes, size_t size) {
    ASSERT_TRUE(kernel::WriteGuest(kernel::PhysicalToVirtual(physical), bytes, size));
  }
  // The full surface, texture coordinates from (0, 0) to (1, 1) with w = `w`;
  // a cube direction when `direction` is given.
  void Quad(float w = 0.0f, const float* direction = nullptr) {
    auto at = [&](float x, float y) {
      TexturedVertex v{x, y, 0, 1, 0xFFFFFFFF, x / 16.0f, y / 16.0f, w};
      if (direction) {
        v.u = direction[0];
        v.v = direction[1];
        v.w = direction[2];
      }
      return v;
    };
    const TexturedVertex quad[6] = {at(0, 0), at(16, 0), at(0, 16), at(16, 0), at(16, 16), at(0, 16)};
    ASSERT_TRUE(kernel::WriteGuest(kernel::PhysicalToVirtual(drawtest::kVertexData), quad, sizeof quad));
    s.streams[0].stride = sizeof(TexturedVertex);
  }
  // The colours of the four quarters (upper-left, upper-right, lower-left, lower-right).
  std::vector<uint32_t> Quarters() {
    Triangles(6);
    const auto p = Pixels();
    return {At(p, 4, 4), At(p, 12, 4), At(p, 4, 12), At(p, 12, 12)};
  }
  void ExpectQuarters(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(Near(got[i], want[i])) << i << ": " << std::hex << got[i];
    EXPECT_EQ(b.drawCounters_.skipped, 0u) << log.Dump();
  }
};

TEST_F(VulkanDrawTextured, SwizzledTextureShowsItsTexels) {
  // 2 x 2 swizzled: texel (x, y) at index x | y << 1.
  const uint32_t texels[4] = {kRed, kGreen, kBlue, kWhite};
  Put(kTextureData, texels, sizeof texels);
  s.textures[0] = Texture(0, 0x06, 1, 1);
  Quad();
  ExpectQuarters(Quarters(), {kRed, kGreen, kBlue, kWhite});
}

TEST_F(VulkanDrawTextured, Dxt1BlockDecodesToItsTwoColours) {
  // One 4 x 4 block: red above, blue below (4-colour mode, red > blue).
  const uint16_t colours[2] = {0xF800, 0x001F};
  const uint32_t indices = 0x55550000;
  uint8_t block[8];
  std::memcpy(block, colours, 4);
  std::memcpy(block + 4, &indices, 4);
  Put(kTextureData, block, sizeof block);
  s.textures[0] = Texture(0, 0x0C, 2, 2);
  Quad();
  ExpectQuarters(Quarters(), {kRed, kRed, kBlue, kBlue});
}

TEST_F(VulkanDrawTextured, PaletteTextureLooksItsColoursUp) {
  const uint8_t indices[4] = {3, 2, 1, 0};
  Put(kTextureData, indices, sizeof indices);
  std::vector<uint32_t> palette(256, 0);
  palette[0] = kWhite;
  palette[1] = kBlue;
  palette[2] = kGreen;
  palette[3] = kRed;
  Put(kPaletteData, palette.data(), 1024);
  s.textures[0] = Texture(0, 0x0B, 1, 1);
  s.palettes[0] = Texture(1, 0, 0, 0);  // a header whose Data names the palette
  Quad();
  ExpectQuarters(Quarters(), {kRed, kGreen, kBlue, kWhite});
}

TEST_F(VulkanDrawTextured, CubeFaceFollowsTheDirection) {
  // 1 x 1 faces, 128 bytes apart: +X red, -X green, +Y blue, -Y white, +Z and -Z grey.
  std::vector<uint32_t> faces(6 * 32, 0);
  const uint32_t colours[6] = {kRed, kGreen, kBlue, kWhite, 0xFF808080, 0xFF404040};
  for (uint32_t f = 0; f < 6; ++f) faces[f * 32] = colours[f];
  Put(kTextureData, faces.data(), faces.size() * 4);
  s.textures[0] = Texture(0, 0x06, 0, 0, true);
  struct Case {
    float direction[3];
    uint32_t expected;
  };
  for (const Case& c : {Case{{1, 0, 0}, kRed}, Case{{-1, 0, 0}, kGreen}, Case{{0, 0, 1}, 0xFF808080}}) {
    b.DropTargets();
    Quad(0.0f, c.direction);
    const std::vector<uint32_t> q = Quarters();
    ExpectQuarters(q, {c.expected, c.expected, c.expected, c.expected});
  }
}

TEST_F(VulkanDrawTextured, VolumeSliceFollowsTheThirdCoordinate) {
  // 1 x 1 x 2: slice 0 red, slice 1 blue.
  const uint32_t slices[2] = {kRed, kBlue};
  Put(kTextureData, slices, sizeof slices);
  s.textures[0] = Texture(0, 0x06, 0, 0, false, 1);
  struct Case {
    float w;
    uint32_t expected;
  };
  for (const Case& c : {Case{0.25f, kRed}, Case{0.75f, kBlue}}) {
    b.DropTargets();
    Quad(c.w);
    ExpectQuarters(Quarters(), {c.expected, c.expected, c.expected, c.expected});
  }
}

// A draw whose stage 0 samples a Target the title rewrote by hand (so it is
// uploaded first, which ends the render pass) and whose stage 1 samples the
// draw's own colour Target, then its own depth Target: the colour Target is
// read through a copy of what it held, the depth Target not at all, and no
// image is read while it is drawn into.
TEST_F(VulkanDrawTextured, LaterStageKnowsTheDrawsTargetsAfterAnEarlierStageUpload) {
  constexpr uint32_t kStaleData = 0x00180000;
  const gpu::SurfaceDesc stale = Surface(2, kStaleData, drawtest::kSize, drawtest::kSize);
  gpu::Target* staleTarget = b.GetTarget(&stale, false);
  ASSERT_NE(staleTarget, nullptr);
  // The draw's own colour Target holds red from the title's hand.
  ASSERT_NE(b.GetTarget(&s.renderTarget, false), nullptr);
  const std::vector<uint32_t> red(16 * 16, kRed);
  Put(drawtest::kColourData, red.data(), red.size() * 4);
  gpu::BumpTextureGeneration(s.renderTarget.header);
  // The draw's own depth buffer, as a texture header of a depth format.
  const uint32_t depthTexture = drawtest::kHeaders + 0x600;
  const uint32_t depthWords[5] = {0x40001, drawtest::kDepthData, 0, 0x2E00, (16 - 1) | (16 - 1) << 12};  // pitch 64
  ASSERT_TRUE(kernel::WriteGuest(depthTexture, depthWords, sizeof depthWords));
  for (uint32_t k : {12u, 14u, 16u, 18u}) s.textureStageStates[1][k] = s.textureStageStates[0][k];
  s.renderStates[143] = 1;
  Method(0x0354, drawtest::kAlways);
  struct Case {
    const char* name;
    uint32_t stage1;
    uint32_t colour;  // of the drawn pixels; 0: not checked
  };
  const Case cases[] = {{"own colour", s.renderTarget.header, kRed}, {"own depth", depthTexture, 0}};
  uint32_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> written(16 * 16, kBlue - ++round);
    Put(kStaleData, written.data(), written.size() * 4);
    gpu::BumpTextureGeneration(stale.header);
    s.textures[0] = stale.header;
    s.textures[1] = c.stage1;
    Quad();
    const std::vector<uint32_t> q = Quarters();
    if (c.colour) ExpectQuarters(q, {c.colour, c.colour, c.colour, c.colour});
    std::vector<uint8_t> uploaded;
    ASSERT_TRUE(b.ReadImageToHost(staleTarget->image, uploaded));
    uint32_t texel = 0;
    ASSERT_GE(uploaded.size(), 4u);
    std::memcpy(&texel, uploaded.data(), 4);
    EXPECT_TRUE(Near(texel, written[0])) << std::hex << texel;
  }
  EXPECT_TRUE(log.Has("1|vulkan: stage 1 samples the depth buffer it draws with, reads nothing")) << log.Dump();
  EXPECT_EQ(b.drawCounters_.skipped, 0u);
}

}  // namespace
