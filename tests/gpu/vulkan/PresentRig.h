#pragma once
// Shared set-up of the headless present tests: a 64x48 front surface in
// guest memory presented into a 160x90 (16:9) offscreen output on lavapipe,
// and readers for the files the diagnostics write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/services/Settings.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace vktest {

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The little-endian word at byte `at`; the caller checks the size.
inline uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

inline std::vector<std::string> Lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each byte of two packed pixels within `tolerance`.
inline bool Near(uint32_t a, uint32_t b, int tolerance = 2) {
  for (int shift = 0; shift < 32; shift += 8)
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

namespace present {

constexpr uint32_t kHeader = 0x00410000;
constexpr uint32_t kFrontPhysical = 0x00640000;
constexpr uint32_t kOutW = 160, kOutH = 90;  // the offscreen output: 16:9
constexpr uint32_t kFrontW = 64, kFrontH = 48;
constexpr uint32_t kRed = 0xFFC02010u, kGreen = 0xFF20C010u, kBlue = 0xFF1020C0u, kWhite = 0xFFF0F0F0u;

// Quadrants, so a flipped or mirrored picture shows.
inline uint32_t Quadrants(uint32_t x, uint32_t y) {
  const bool right = x >= kFrontW / 2, bottom = y >= kFrontH / 2;
  return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
}

// A back end started at the output's size with its pipeline cache in a
// folder of the test's own, and the front surface described in guest memory.
class PresentTest : public ::testing::Test {
 protected:
  explicit PresentTest(const std::string& tempPrefix) : temp(tempPrefix) {}

  void StartBackend() {
    saved_ = app::GetSettings();
    // A 160x90 configured window: render scale 1 for a 90-row guest, and a
    // widescreen policy without horizontal widening.
    app::GetSettings().width = kOutW;
    app::GetSettings().height = kOutH;
    app::GetSettings().aspect_ratio.set("16:9");
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    ASSERT_TRUE(kernel::CommitGuestPages(kHeader, 0x1000));
    gpu::ResetVulkanFunctions();
    gpu::ResetVulkanValidationMessageCount();
    ASSERT_TRUE(b.Init(kOutW, kOutH));
    b.pipelineCachePath_ = std::filesystem::path(temp.Path()) / "cache" / "pipeline.bin";
    const uint32_t pitch = kFrontW * 4;
    const uint32_t words[5] = {0x40001, kFrontPhysical, 0, 0x1200,
                               (kFrontW - 1) | (kFrontH - 1) << 12 | (pitch / 64 - 1) << 24};
    ASSERT_TRUE(kernel::WriteGuest(kHeader, words, sizeof words));
    front = gpu::MakeSurfaceDesc(kHeader);
  }
  // Ends what StartBackend began, puts the settings back, and checks that the
  // validation layers said nothing.
  void StopBackend() {
    b.Shutdown();
    app::GetSettings() = saved_;
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }
  // Writes the front surface in guest memory as the title's CPU would and
  // marks it written, so the next Present brings it into its Target.
  void WriteFront(const std::function<uint32_t(uint32_t, uint32_t)>& colour) {
    const uint32_t address = kernel::PhysicalToVirtual(kFrontPhysical);
    for (uint32_t y = 0; y < kFrontH; ++y)
      for (uint32_t x = 0; x < kFrontW; ++x)
        ASSERT_TRUE(kernel::WriteU32(address + y * kFrontW * 4 + x * 4, colour(x, y)));
    gpu::BumpTextureGeneration(kHeader);
  }

  app::Settings saved_;
  fixtures::TempDir temp;
  testlog::Capture log;
  gpu::VulkanBackend b;
  gpu::SurfaceDesc front;
};

// Host pixels of a Target at `scale` host pixels per guest pixel that differ
// from `want(x, y)` of the guest pixels a linear filter reads for them. A
// host pixel whose filter reads guest pixels of different colours (at an
// edge between colours when scaled) is left out.
template <typename Want>
inline uint32_t WrongHostPixels(gpu::VulkanBackend& b, gpu::Target& t, uint32_t scale, Want want) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(b.ReadImageToHost(t.image, bytes));
  if (bytes.size() != size_t(t.hostWidth) * t.hostHeight * 4) return ~0u;
  const auto footprint = [scale](uint32_t host, uint32_t guestSize, uint32_t& first, uint32_t& last) {
    const float c = (float(host) + 0.5f) / float(scale) - 0.5f;
    const float lower = std::floor(c);
    first = uint32_t(std::clamp(lower, 0.0f, float(guestSize - 1)));
    last = uint32_t(std::clamp(c > lower ? lower + 1.0f : lower, 0.0f, float(guestSize - 1)));
  };
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < t.hostHeight; ++y)
    for (uint32_t x = 0; x < t.hostWidth; ++x) {
      uint32_t x0, x1, y0, y1;
      footprint(x, t.guestWidth, x0, x1);
      footprint(y, t.guestHeight, y0, y1);
      const uint32_t w = want(x0, y0);
      if (want(x1, y0) != w || want(x0, y1) != w || want(x1, y1) != w) continue;
      uint32_t v;
      std::memcpy(&v, bytes.data() + (size_t(y) * t.hostWidth + x) * 4, 4);
      if (v != w) ++wrong;
    }
  return wrong;
}

}  // namespace present
}  // namespace vktest
