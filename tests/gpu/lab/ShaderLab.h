#pragma once
// The shader lab: runs one vertex/pixel shader pair offscreen on lavapipe and
// returns the pixels, so that shader translators can be checked against CPU
// references. The descriptor set is the back end's: uniform buffers at 0
// (VC, 3,072 bytes) and 1 (DC, 2,144 bytes), combined image samplers at 2-5
// (textures 0-3) and samplers at 6-9 (samplers 0-3), all visible to both
// stages, and the viewport flips Y as the back end's does. The validation
// layer is on; every warning or error it reports is kept and fails the tests
// that check ValidationMessages(). Performance hints (a vertex output the
// pixel shader does not read, as generated pairs always have) are kept apart.
//
// One lab owns one Vulkan instance and device; Run may be called many times,
// from one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lab {

enum class TargetFormat { Rgba32Float, Bgra8Unorm };

struct LabTexture {
  enum class Kind { None, Colour2D, Depth2D, Cube, Volume };
  Kind kind = Kind::None;
  uint32_t width = 0, height = 0;
  uint32_t depth = 1;  // Volume: number of slices
  // Colour kinds: texels of 4 bytes in memory order B, G, R, A, rows of
  // width texels; a cube holds its six faces (+x, -x, +y, -y, +z, -z) and a
  // volume its slices one after the other. Depth2D: width * height floats in
  // 0..1 (D32_SFLOAT). Stages without a texture get a black 1 x 1 2D one.
  std::vector<uint8_t> data;
};

struct LabSampler {
  bool linear = false;  // nearest when false
  bool clamp = false;   // repeat when false
  bool compare = false; // depth compare, less-or-equal
};

struct LabDraw {
  std::vector<uint32_t> vertexSpirv, pixelSpirv;
  // Interleaved vertices, attributeCount float4 values each (locations 0..).
  std::vector<float> vertices;
  uint32_t attributeCount = 1;
  std::array<uint8_t, 3072> vertexConstants{};  // VC
  std::array<uint8_t, 2144> drawConstants{};    // DC
  LabTexture textures[4];
  LabSampler samplers[4];
  uint32_t width = 4, height = 4;
  TargetFormat format = TargetFormat::Rgba32Float;
  float clear[4] = {0, 0, 0, 0};
  // Draw a point list instead of a triangle list (the vertex shader must
  // write the point size).
  bool points = false;
  // A second draw over the first with a depth buffer: the first writes depth
  // (test always passes), the second, with its own vertex shader and
  // vertices (same layout and pixel shader), tests EQUAL without writing.
  // Empty: one draw, no depth buffer.
  std::vector<uint32_t> equalVertexSpirv;
  std::vector<float> equalVertices;
};

struct LabImage {
  uint32_t width = 0, height = 0;
  TargetFormat format = TargetFormat::Rgba32Float;
  std::vector<uint8_t> bytes;  // tightly packed rows
  // Float targets: the pixel's R, G, B, A.
  std::array<float, 4> Float4At(uint32_t x, uint32_t y) const;
  // Byte targets: the pixel's R, G, B, A bytes (stored B, G, R, A).
  std::array<uint8_t, 4> Rgba8At(uint32_t x, uint32_t y) const;
};

class ShaderLab {
 public:
  // Brings Vulkan up on lavapipe with the validation layer; null with error
  // set when that fails.
  static std::unique_ptr<ShaderLab> Create(std::string& error);
  ~ShaderLab();
  ShaderLab(const ShaderLab&) = delete;
  ShaderLab& operator=(const ShaderLab&) = delete;

  // Draws the vertices as a triangle list into a target cleared to
  // draw.clear. False with error set when a Vulkan object cannot be made.
  bool Run(const LabDraw& draw, LabImage& image, std::string& error);

  // Warnings and errors of the validation layer since the lab was created.
  std::vector<std::string> ValidationMessages() const;
  // Performance hints of the validation layer since the lab was created.
  std::vector<std::string> PerformanceMessages() const;
  // The device's name (for test output).
  std::string DeviceName() const;

  struct Impl;

 private:
  explicit ShaderLab(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes float4 register `reg` of a constant block.
template <size_t N>
void PutFloat4(std::array<uint8_t, N>& block, uint32_t reg, float x, float y, float z, float w) {
  float v[4] = {x, y, z, w};
  for (int i = 0; i < 4; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v[i]);
    for (int b = 0; b < 4; ++b) block.at(reg * 16 + i * 4 + b) = p[b];
  }
}

}  // namespace lab
