#pragma once
// The fixture of the pixel-shader lab tests: generates a key's pixel shader,
// renders one pixel on lavapipe and compares it with the CPU reference, in a
// float target and, on request, in an 8-bit one (within one unit). Zero
// validation messages are expected after every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gpu/shaders/PixelShader.h"
#include "tests/gpu/translate/LabHarness.h"
#include "tests/gpu/translate/PixelModel.h"

namespace translate {

class PixelLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    lab_ = Lab(error);
    ASSERT_TRUE(lab_) << error;
  }
  void TearDown() override {
    if (lab_) {
      const auto messages = lab_->ValidationMessages();
      EXPECT_TRUE(messages.empty()) << messages.front();
    }
  }
  // Renders the key's shader and compares with want (nothing: discarded).
  void ExpectPixel(const gpu::PixelShaderKey& key, const pxtest::Inputs& in, const std::optional<pxtest::Vec4>& want,
                   const std::string& name, float tolerance, bool bytes) {
    const std::string hlsl = gpu::GeneratePixelShaderHlsl(key);
    std::vector<uint32_t> spirv;
    std::string error;
    ASSERT_TRUE(Compile(hlsl, true, spirv, error)) << name << "\n" << error << pxtest::DescribeKey(key);
    pxtest::Vec4 got;
    const pxtest::Vec4 clear{-7, -7, -7, -7};
    ASSERT_TRUE(pxtest::RenderPixel(*lab_, spirv, in, got, error, clear)) << error;
    const pxtest::Vec4 expected = want ? *want : clear;
    bool ok = true;
    for (int c = 0; c < 4; ++c) ok &= Near(got[c], expected[c], tolerance, 0);
    EXPECT_TRUE(ok) << name << ": got " << Show(got) << " want " << (want ? Show(*want) : "discarded") << "\n"
                    << pxtest::DescribeKey(key) << hlsl;
    if (!bytes) return;
    // The same pixel in an 8-bit target: within one unit per channel.
    ASSERT_TRUE(pxtest::RenderPixel(*lab_, spirv, in, got, error, clear, lab::TargetFormat::Bgra8Unorm)) << error;
    for (int c = 0; c < 4; ++c) {
      const float unit = std::round(std::clamp(expected[c], 0.0f, 1.0f) * 255.0f);
      EXPECT_LE(std::fabs(got[c] * 255.0f - unit), 1.0f)
          << name << " (8-bit target), channel " << c << ": got " << Show(got) << "\n"
          << pxtest::DescribeKey(key);
    }
  }
  lab::ShaderLab* lab_ = nullptr;
};

}  // namespace translate
