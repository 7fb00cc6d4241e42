#pragma once
// Shared pieces of the translator tests: one shader lab per test process (the
// Vulkan device is made once), compiling through the runtime's compiler, and
// float comparisons that treat equal infinities and two NaNs as equal.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "gpu/shaders/ShaderCompiler.h"
#include "tests/gpu/lab/ShaderLab.h"

namespace translate {

// The process's lab; null (with the reason in error) when Vulkan is missing.
inline lab::ShaderLab* Lab(std::string& error) {
  static std::string createError;
  static std::unique_ptr<lab::ShaderLab> lab = lab::ShaderLab::Create(createError);
  error = createError;
  return lab.get();
}

inline bool Compile(const std::string& hlsl, bool pixel, std::vector<uint32_t>& words, std::string& error) {
  return gpu::CompileHlsl(hlsl, "main", pixel, words, &error);
}

// |got - want| within abs + rel * |want|; NaN matches NaN, an infinity only
// the same infinity.
inline bool Near(float got, float want, float abs, float rel) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= abs + rel * std::fabs(want);
}

inline std::string Show(const std::array<float, 4>& v) {
  char text[128];
  std::snprintf(text, sizeof text, "(%.9g, %.9g, %.9g, %.9g)", v[0], v[1], v[2], v[3]);
  return text;
}

// Two triangles covering x0..x1 by y0..y1 in surface pixels, each vertex the
// position followed by `extra` (the other attributes, float4 each).
inline std::vector<float> Rectangle(float x0, float y0, float x1, float y1, const std::vector<float>& extra = {}) {
  std::vector<float> out;
  const float corners[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (const auto& c : corners) {
    out.insert(out.end(), {c[0], c[1], 0, 1});
    out.insert(out.end(), extra.begin(), extra.end());
  }
  return out;
}

// The body of a pixel shader (after the shared declarations) that writes the
// interpolated outputs to the columns of an 8 x 1 float target: tc0-tc3, d0,
// d1, b0 and the fog amount.
inline const char* DumpPixelShaderBody() {
  return "float4 main(VOut i) : SV_Target {\n"
         "    int column = (int)i.pos.x;\n"
         "    if (column == 0) return i.tc0;\n"
         "    if (column == 1) return i.tc1;\n"
         "    if (column == 2) return i.tc2;\n"
         "    if (column == 3) return i.tc3;\n"
         "    if (column == 4) return i.d0;\n"
         "    if (column == 5) return i.d1;\n"
         "    if (column == 6) return i.b0;\n"
         "    return float4(i.fogamt, 0, 0, 0);\n"
         "}\n";
}

}  // namespace translate
