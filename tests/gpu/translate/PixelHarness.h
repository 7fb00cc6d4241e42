#pragma once
// Runs a generated pixel shader in the shader lab with known interpolated
// inputs: a pass-through vertex shader feeds d0, d1, b0, b1, tc0-tc3 and the
// fog amount from vertex attributes that are equal on every vertex, so each
// covered pixel sees exactly these values. Textures are 2 x 2 B8G8R8A8 with
// point sampling, so a coordinate at a texel centre fetches that texel.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/gpu/lab/ShaderLab.h"

namespace pxtest {

using Vec4 = std::array<float, 4>;

struct Inputs {
  Vec4 d0{}, d1{}, b0{}, b1{};
  std::array<Vec4, 4> tc{};
  float fogamt = 1;
  // Texels of each stage's 2 x 2 texture, as R, G, B, A bytes in row order.
  std::array<std::array<std::array<uint8_t, 4>, 4>, 4> texels{};
  // Draw constants by register (see the DC layout): misc 3, pc 4-21, etc.
  Vec4 fogcolor{}, misc{0, 7, 0, 1}, tfactor{};
  std::array<Vec4, 18> pc{};
  std::array<Vec4, 4> texsize{}, bumpmat{}, bumplum{};
  bool backFace = false;  // draw the rectangle facing away
  // Stages with a depth texture: its 2 x 2 depths (0..1, row order), read
  // through a less-or-equal compare sampler.
  std::array<bool, 4> depthStage{};
  std::array<std::array<float, 4>, 4> depths{};
};

// A texel as the shader reads it (R, G, B, A in 0..1).
inline Vec4 TexelValue(const std::array<uint8_t, 4>& t) {
  return {t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f};
}

// The texture coordinate of texel (x, y)'s centre.
inline Vec4 TexelCentre(uint32_t x, uint32_t y) { return {0.25f + 0.5f * x, 0.25f + 0.5f * y, 0, 1}; }

// The vertex shader of the harness (HLSL); its VOut matches the generators'.
std::string PassThroughVertexShader();

// Renders a 2 x 2 target, cleared to clear, with the pixel shader's SPIR-V;
// returns pixel (0, 0) in rgba (a byte target's bytes over 255). False with
// error on a lab failure.
bool RenderPixel(lab::ShaderLab& lab, const std::vector<uint32_t>& pixelSpirv, const Inputs& in, Vec4& out,
                 std::string& error, Vec4 clear = {-7, -7, -7, -7},
                 lab::TargetFormat format = lab::TargetFormat::Rgba32Float);

}  // namespace pxtest
