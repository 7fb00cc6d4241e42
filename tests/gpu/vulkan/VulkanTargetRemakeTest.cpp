// Targets dropped and made again on lavapipe: a new render scale drops every
// Target, and one address used at two sizes remakes its Target on every
// switch. What the GPU drew must survive the first, and neither may bring
// up guest memory the GPU has since drawn over, nor upload before a clear
// that covers the whole Target. Checked by guest memory, host pixels and the
// upload ring's byte count (the "perf:" lines' upload figure).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/PresentRig.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

using vktest::present::WrongHostPixels;

constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu, kGreen = 0xFF00FF00u, kYellow = 0xFFFFFF00u;

// A linear colour surface header at `header` describing w x h pixels at the
// physical address `data`.
gpu::SurfaceDesc Surface(uint32_t header, uint32_t data, uint32_t w, uint32_t h) {
  const uint32_t pitch = (w * 4 + 63) & ~63u;
  const uint32_t words[5] = {0x40001, data, 0, 0x1200, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24};
  EXPECT_TRUE(kernel::WriteGuest(header, words, sizeof words));
  return gpu::MakeSurfaceDesc(header);
}

// The title's CPU fills the surface's pixels (rows padded to 64 bytes).
void FillByHand(uint32_t address, uint32_t w, uint32_t h, uint32_t colour) {
  const uint32_t pitch = (w * 4 + 63) & ~63u;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) ASSERT_TRUE(kernel::WriteU32(address + y * pitch + x * 4, colour));
}

// Guest pixels of a w x h surface that differ from `want(x, y)`.
template <typename Want>
uint32_t WrongGuestPixels(uint32_t address, uint32_t w, uint32_t h, Want want) {
  const uint32_t pitch = (w * 4 + 63) & ~63u;
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (kernel::ReadU32(address + y * pitch + x * 4) != want(x, y)) ++wrong;
  return wrong;
}

// --- A new render scale --------------------------------------------------------

constexpr uint32_t kHeader = 0x00410100;  // beside the rig's front header, one 32-byte slot per surface
constexpr uint32_t kData = 0x00700000;    // physical
constexpr uint32_t kSide = 8;

class TargetsAcrossAScaleChange : public vktest::present::PresentTest {
 protected:
  TargetsAcrossAScaleChange() : PresentTest("remake") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend());
    ASSERT_EQ(b.renderScale_, 1.0f);
    address = kernel::PhysicalToVirtual(kData);
    state.renderTarget = Surface(kHeader, kData, kSide, kSide);
    state.viewport = {0, 0, kSide, kSide, 0.0f, 1.0f};
  }
  void TearDown() override {
    StopBackend();
  }
  // Twice the window's rows: the present drops every Target at its end.
  void DoubleTheRenderScale() {
    app::GetSettings().width = 2 * vktest::present::kOutW;
    app::GetSettings().height = 2 * vktest::present::kOutH;
    b.Present(&front);
    ASSERT_TRUE(b.targets_.empty());
    ASSERT_EQ(b.renderScale_, 2.0f);
  }
  uint32_t address = 0;
  GpuState state;
};

// Filled blue by hand, cleared red on the GPU: after the new scale guest
// memory holds the red picture, and so does the Target made at the new size.
TEST_F(TargetsAcrossAScaleChange, WhatTheGpuDrewIsWrittenBackAndComesBackAtTheNewScale) {
  FillByHand(address, kSide, kSide, kBlue);
  gpu::BumpTextureGeneration(kHeader);
  b.Clear(&state, 0, nullptr, 0xF0, kRed, 0.0f, 0);
  ASSERT_NO_FATAL_FAILURE(DoubleTheRenderScale());
  EXPECT_EQ(WrongGuestPixels(address, kSide, kSide, [](uint32_t, uint32_t) { return kRed; }), 0u);

  ASSERT_TRUE(b.BindTargets(&state));  // a draw's bind makes the Target again
  gpu::Target* t = b.passColour_;
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->hostWidth, 2 * kSide);
  EXPECT_EQ(WrongHostPixels(b, *t, 2, [](uint32_t, uint32_t) { return kRed; }), 0u);
}

// Drawn, read back, then written by hand (through a lock that registers the
// write, or one that does not): the Target holds nothing newer than guest
// memory, so the drop writes nothing back and the title's bytes stay; the
// Target made at the new size shows them with the read-back picture.
TEST_F(TargetsAcrossAScaleChange, ATargetNotDrawnSinceItsReadBackIsNotWrittenBackAgain) {
  uint32_t header = kHeader;
  uint32_t data = kData;
  for (const bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "write registered" : "write not registered");
    state.renderTarget = Surface(header, data, kSide, kSide);
    address = kernel::PhysicalToVirtual(data);
    b.Clear(&state, 0, nullptr, 0xF0, kRed, 0.0f, 0);
    b.ReadBack(address, 0);
    ASSERT_EQ(WrongGuestPixels(address, kSide, kSide, [](uint32_t, uint32_t) { return kRed; }), 0u);
    // A 2x2 block, so that some host pixels at scale 2 read only its pixels.
    const auto want = [](uint32_t x, uint32_t y) { return x >= 2 && x < 4 && y >= 4 && y < 6 ? kGreen : kRed; };
    for (uint32_t y = 4; y < 6; ++y)
      for (uint32_t x = 2; x < 4; ++x) ASSERT_TRUE(kernel::WriteU32(address + y * 64 + x * 4, kGreen));
    if (registered) gpu::BumpTextureGeneration(header);

    ASSERT_NO_FATAL_FAILURE(DoubleTheRenderScale());
    EXPECT_EQ(WrongGuestPixels(address, kSide, kSide, want), 0u);
    ASSERT_TRUE(b.BindTargets(&state));
    ASSERT_NE(b.passColour_, nullptr);
    EXPECT_EQ(WrongHostPixels(b, *b.passColour_, 2, want), 0u);

    // Back to scale 1 for the next row, on a surface of its own.
    app::GetSettings().width = vktest::present::kOutW;
    app::GetSettings().height = vktest::present::kOutH;
    b.Present(&front);
    ASSERT_EQ(b.renderScale_, 1.0f);
    header += 32;
    data += 0x10000;
  }
}

// --- One address at two sizes ------------------------------------------------------

constexpr uint32_t kHeaders = 0x00400000;

class TargetsAtTwoSizes : public vktest::HeadlessBackendTest {
 protected:
  TargetsAtTwoSizes() : HeadlessBackendTest(kHeaders, 0x1000) {}
  uint64_t UploadBytes() const { return gpu::GetSegmentCounters().uploadBytes.load(); }
  // The colour surface at `data` described as w x h, its whole extent the
  // viewport.
  void Describe(GpuState& s, uint32_t slot, uint32_t data, uint32_t w, uint32_t h) {
    s.renderTarget = Surface(kHeaders + slot * 32, data, w, h);
    s.viewport = {0, 0, w, h, 0.0f, 1.0f};
  }
};

// The title wrote the memory by hand once, long before; since then the GPU
// has owned it. Switching between 16x16 and 8x8 remakes the Target each
// time, and each full clear covers it: nothing goes up.
TEST_F(TargetsAtTwoSizes, ARemadeTargetThatAFullClearCoversIsNotUploaded) {
  const uint32_t data = 0x00500000, address = kernel::PhysicalToVirtual(data);
  GpuState big, small;
  Describe(big, 0, data, 16, 16);
  Describe(small, 1, data, 8, 8);
  FillByHand(address, 16, 16, kBlue);
  gpu::BumpTextureGeneration(big.renderTarget.header);
  const uint64_t before = UploadBytes();
  const uint64_t created = b.targetsCreated_;
  for (int round = 0; round < 2; ++round) {
    b.Clear(&big, 0, nullptr, 0xF0, kRed, 0.0f, 0);
    b.Clear(&small, 0, nullptr, 0xF0, kYellow, 0.0f, 0);
  }
  EXPECT_EQ(b.targetsCreated_ - created, 4u);  // remade on every switch
  EXPECT_EQ(UploadBytes() - before, 0u);
  gpu::Target* t = b.GetTarget(&small.renderTarget, false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WrongHostPixels(b, *t, 1, [](uint32_t, uint32_t) { return kYellow; }), 0u);
}

// After the switch only a corner is cleared. Untouched since the GPU drew,
// guest memory is older than what was drawn and does not go up; written by
// hand since, through a lock or by plain stores (a pointer the title kept),
// it does, and the Target shows those pixels around the corner.
TEST_F(TargetsAtTwoSizes, ARemadeTargetTakesOnlyWhatTheTitleWroteByHandSinceTheGpuDrew) {
  struct Case {
    const char* name;
    bool writtenByHand;
    bool registered;
  };
  const Case cases[] = {{"untouched since drawn", false, false},
                        {"written by hand since, through a lock", true, true},
                        {"written by hand since, by plain stores", true, false}};
  uint32_t slot = 0, data = 0x00600000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t address = kernel::PhysicalToVirtual(data);
    GpuState big, small;
    Describe(big, slot, data, 16, 16);
    Describe(small, slot + 1, data, 8, 8);
    FillByHand(address, 16, 16, kBlue);  // once, before the GPU drew
    gpu::BumpTextureGeneration(big.renderTarget.header);
    b.Clear(&big, 0, nullptr, 0xF0, kRed, 0.0f, 0);
    if (c.writtenByHand) {
      FillByHand(address, 8, 8, kGreen);
      if (c.registered) gpu::BumpTextureGeneration(small.renderTarget.header);
    }
    const uint64_t before = UploadBytes();
    const int32_t corner[4] = {0, 0, 2, 2};
    b.Clear(&small, 1, corner, 0xF0, kYellow, 0.0f, 0);
    const uint64_t uploaded = UploadBytes() - before;
    gpu::Target* t = b.GetTarget(&small.renderTarget, false);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->guestWidth, 8u);
    // Untouched, the rest is the fresh Target's transparent black or what
    // the GPU drew there (red), never the title's older blue.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(b.ReadImageToHost(t->image, bytes));
    ASSERT_EQ(bytes.size(), 8u * 8 * 4);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + (y * 8 + x) * 4, 4);
        const bool ok = x < 2 && y < 2 ? v == kYellow : c.writtenByHand ? v == kGreen : (v == 0u || v == kRed);
        if (!ok) ++wrong;
      }
    EXPECT_EQ(wrong, 0u);
    if (c.writtenByHand) EXPECT_GT(uploaded, 0u);
    else EXPECT_EQ(uploaded, 0u);
    slot += 2;
    data += 0x10000;
  }
}

}  // namespace
