#pragma once
// A small scene for draw tests on lavapipe: a 16 x 16 colour surface and
// a depth surface in guest memory, one vertex buffer whose vertices the test
// writes, and a GpuState wired to them. Pixels are read back from the host
// Targets the draws render into.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace drawtest {

constexpr uint32_t kHeaders = 0x00400000;     // user-space headers
constexpr uint32_t kColourData = 0x00100000;  // physical RAM
constexpr uint32_t kDepthData = 0x00140000;
constexpr uint32_t kVertexData = 0x00300000;
constexpr uint32_t kSize = 16;

constexpr uint32_t kFvfXyzrhwDiffuse = 0x044;
constexpr uint32_t kLess = 0x201, kEqual = 0x202, kGreater = 0x204, kAlways = 0x207;

// A screen-space vertex with its diffuse colour (ARGB), padded to `stride`.
struct ScreenVertex {
  float x, y, z, rhw;
  uint32_t argb;
};

class DrawScene : public vktest::HeadlessBackendTest {
 protected:
  DrawScene() : HeadlessBackendTest(kHeaders, 0x10000) {}
  void SetUp() override {
    HeadlessBackendTest::SetUp();
    s.renderTarget = Surface(0, kColourData, kSize, kSize);
    s.depthSurface = Surface(1, kDepthData, kSize, kSize);
    s.viewport = {0, 0, kSize, kSize, 0.0f, 1.0f};
    s.vertexShaderHandle = kFvfXyzrhwDiffuse;
    const uint32_t vb[2] = {0x00000001, kVertexData};  // vertex-buffer header: Common, Data
    ASSERT_TRUE(kernel::WriteGuest(kHeaders + 0x200, vb, sizeof vb));
    s.streams[0] = {kHeaders + 0x200, 20};
    Method(0x0358, 0x01010101);  // colour writes on
  }
  void Method(uint32_t method, uint32_t value) { s.methods[(method & 0x1FFC) / 4] = value; }
  gpu::SurfaceDesc Surface(uint32_t slot, uint32_t data, uint32_t w, uint32_t h) {
    const uint32_t header = kHeaders + slot * 32;
    const uint32_t pitch = (w * 4 + 63) & ~63u;
    const uint32_t words[5] = {0x40001, data, 0, 0x1200, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24};
    EXPECT_TRUE(kernel::WriteGuest(header, words, sizeof words));
    return gpu::MakeSurfaceDesc(header);
  }
  // Writes the vertices at the vertex buffer with the stream's stride.
  void Vertices(const std::vector<ScreenVertex>& v, uint32_t stride = 20, uint32_t at = 0) {
    std::vector<uint8_t> bytes(v.size() * stride, 0);
    for (size_t i = 0; i < v.size(); ++i) std::memcpy(bytes.data() + i * stride, &v[i], sizeof(ScreenVertex));
    ASSERT_TRUE(kernel::WriteGuest(kernel::PhysicalToVirtual(kVertexData) + at, bytes.data(), bytes.size()));
    s.streams[0].stride = stride;
  }
  // A triangle filling the upper-left half of the surface (clockwise on screen).
  static std::vector<ScreenVertex> UpperLeft(uint32_t argb, float z = 0.0f) {
    return {{0, 0, z, 1, argb}, {16, 0, z, 1, argb}, {0, 16, z, 1, argb}};
  }
  static std::vector<ScreenVertex> Full(uint32_t argb, float z = 0.0f) {
    return {{0, 0, z, 1, argb}, {16, 0, z, 1, argb}, {0, 16, z, 1, argb},
            {16, 0, z, 1, argb}, {16, 16, z, 1, argb}, {0, 16, z, 1, argb}};
  }
  // Draws with a vertex program reading a float4 position (register 0) and
  // the colour (register 3) of the screen vertices.
  void UseProgram(std::vector<uint32_t> tokens) {
    auto shader = std::make_shared<gpu::VertexShader>();
    shader->handle = 0x1001;
    shader->program = std::move(tokens);
    shader->programType = 1;
    shader->registers[0] = {0, 0, 0x42};   // float4 position
    shader->registers[3] = {0, 16, 0x40};  // colour
    shader->strides[0] = 20;
    s.vertexShader = shader;
    s.vertexShaderHandle = 0x1001;
  }
  void Triangles(uint32_t count, uint32_t start = 0) { b.Draw(&s, 5, start, count, nullptr); }
  gpu::Target* ColourTarget() { return b.FindTarget(s.renderTarget, false).target; }
  // BGRA bytes of the colour Target after all recorded work ran.
  std::vector<uint8_t> Pixels() {
    EXPECT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    std::vector<uint8_t> out;
    gpu::Target* t = ColourTarget();
    EXPECT_NE(t, nullptr);
    if (t) {
      EXPECT_TRUE(b.ReadImageToHost(t->image, out));
    }
    return out;
  }
  // The depth aspect of a depth Target as values 0..1, after all recorded work ran.
  std::vector<float> DepthValues(gpu::Target* t) {
    const VkFormat f = VkFormat(t->image.format);
    const uint32_t bytes = f == VK_FORMAT_D16_UNORM ? 2 : 4;
    const uint64_t size = uint64_t{t->hostWidth} * t->hostHeight * bytes;
    std::vector<float> out;
    const std::vector<uint8_t> bytesRead = vktest::ReadSubresource(b, t->image, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0,
                                                                   {t->hostWidth, t->hostHeight, 1}, size);
    if (bytesRead.empty()) return out;
    const uint8_t* map = bytesRead.data();
    out.resize(uint64_t{t->hostWidth} * t->hostHeight);
    for (size_t i = 0; i < out.size(); ++i) {
      uint32_t v = 0;
      std::memcpy(&v, map + i * bytes, bytes);
      if (bytes == 2) out[i] = float(v) / 65535.0f;
      else if (f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D32_SFLOAT_S8_UINT) std::memcpy(&out[i], &v, 4);
      else out[i] = float(v & 0xFFFFFF) / 16777215.0f;
    }
    return out;
  }
  // Pixel (x, y) as 0xAARRGGBB.
  static uint32_t At(const std::vector<uint8_t>& p, uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * kSize + x) * 4;
    if (i + 3 >= p.size()) return 0xDEADBEEF;
    return uint32_t(p[i + 3]) << 24 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 1]) << 8 | p[i];
  }
  // Channels within +-2 of the expected colour.
  static bool Near(uint32_t got, uint32_t want) {
    for (int shift = 0; shift < 32; shift += 8)
      if (std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > 2) return false;
    return true;
  }
  GpuState s;
};

}  // namespace drawtest
