#pragma once
// A CPU evaluator of the fixed-function vertex path (transform, lighting with
// point, spot and directional lights, texture coordinate generation and
// transforms, fog), written from the lighting rules rather than from the
// generator, and the draw constants it reads, packed as the DC block holds
// them.
#include <array>
#include <cstdint>

#include "gpu/shaders/ShaderKeys.h"

namespace fvtest {

using Vec4 = std::array<float, 4>;
using Mat4 = std::array<std::array<float, 4>, 4>;  // [row][column]; row vectors multiply from the left

Mat4 Identity();

struct Light {
  Vec4 diffuse{}, specular{}, ambient{};
  Vec4 position{};     // xyz, range in w
  Vec4 direction{};    // xyz, spot falloff in w
  Vec4 attenuation{};  // constant, linear, quadratic
  Vec4 cone{};         // full above x, none at or below y
};

struct Scene {
  Mat4 wvp = Identity(), wv = Identity(), wvn = Identity();
  std::array<Mat4, 4> tm{Identity(), Identity(), Identity(), Identity()};
  std::array<Vec4, 5> material{};
  Vec4 ambient{};
  std::array<Light, 8> lights{};
  Vec4 fog{};  // fogp: start, end, density, mode
  Vec4 surf{8, 1, 1, 0};
};

struct Outputs {
  Vec4 pos{}, d0{}, d1{};
  std::array<Vec4, 4> tc{};
  float fog = 1;
};

// inputs: the attribute registers (only those in mask are fed).
Outputs Evaluate(const gpu::FixedVertexKey& key, uint16_t mask, const std::array<Vec4, 16>& inputs, const Scene& scene);

// Writes the scene into a DC block (register layout of the draw constants).
void PackScene(const Scene& scene, std::array<uint8_t, 2144>& dc);

}  // namespace fvtest
