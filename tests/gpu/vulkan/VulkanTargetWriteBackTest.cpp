// What the back end writes into guest memory from a Target on lavapipe: a
// lock's read-back, and the write-back before a new render scale drops every
// Target. Neither may write over bytes the title wrote since the Target last
// matched guest memory (a registered lock, or plain stores the content hash
// sees), nor a Target unused for more than 8 frames, nor past the surface's
// own bytes, nor linear rows into a swizzled surface, nor past the top of
// guest memory; and each write follows the surface as its header describes
// it now: another surface made at the address gets nothing of the picture or
// the copies of the one before. Checked by guest words and bytes around the
// surface and by the pixels of the Target made at the new scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services/Settings.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/PresentRig.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

using Picture = std::function<uint32_t(uint32_t, uint32_t)>;
using vktest::present::WrongHostPixels;

constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu, kGreen = 0xFF00FF00u, kWhite = 0xFFFFFFFFu;
constexpr uint32_t kFill = 0xCDCDCDCDu;  // guest memory before anything is drawn
constexpr uint32_t kHeaders = 0x00410100;  // beside the rig's front header, one 32-byte slot per surface

// Where pixel (x, y) of a surface lies in guest memory, as a byte offset.
using Placement = std::function<uint64_t(uint32_t, uint32_t)>;

Placement LinearRows(uint32_t w) {
  const uint32_t pitch = (w * 4 + 63) & ~63u;
  return [pitch](uint32_t x, uint32_t y) { return uint64_t{y} * pitch + x * 4; };
}

Placement SwizzledTexels(uint32_t w, uint32_t h) {
  const gpu::SwizzleMasks m = gpu::MakeSwizzleMasks(w, h, 1);
  return [m](uint32_t x, uint32_t y) { return gpu::SwizzledIndex(m, x, y, 0) * 4; };
}

class TargetWriteBack : public vktest::present::PresentTest {
 protected:
  TargetWriteBack() : PresentTest("write back") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend());
    ASSERT_EQ(b.renderScale_, 1.0f);
  }
  void TearDown() override {
    StopBackend();
  }
  // Twice (or back to once) the window's rows: the present drops every
  // Target at its end.
  void SetRenderScale(uint32_t scale) {
    app::GetSettings().width = scale * vktest::present::kOutW;
    app::GetSettings().height = scale * vktest::present::kOutH;
    b.Present(&front);
    ASSERT_TRUE(b.targets_.empty());
    ASSERT_EQ(b.renderScale_, float(scale));
  }
  // A surface of its own for each use: a header slot and 2 MiB of memory
  // (filled with kFill, the surface and what follows it) described as w x h
  // linear rows, or as a swizzled texture of 2^log2w x 2^log2h texels, of
  // format `code`. Given the physical `data` of an earlier surface, the new
  // header describes that memory instead (the title made another surface
  // there), filled afresh.
  GpuState& Linear(uint32_t w, uint32_t h, uint32_t code = 0x12, uint32_t data = 0) {
    const uint32_t pitch = LinearPitch(w, code);
    return Describe({0x40001, data ? data : NextData(), 0, code << 8, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24},
                    w, h);
  }
  GpuState& Swizzled(uint32_t log2w, uint32_t log2h, uint32_t code = 0x06, uint32_t data = 0) {
    const uint32_t format = code << 8 | 0x20u | 1u << 16 | log2w << 20 | log2h << 24;
    return Describe({0x40001, data ? data : NextData(), 0, format, 0}, 1u << log2w, 1u << log2h);
  }
  static uint32_t LinearPitch(uint32_t w, uint32_t code) {
    return (w * gpu::GetTextureFormatInfo(code).bits / 8 + 63) & ~63u;
  }
  static uint32_t Address(const GpuState& s) { return kernel::PhysicalToVirtual(s.renderTarget.Data); }
  void ClearRect(GpuState& s, uint32_t l, uint32_t t, uint32_t r, uint32_t btm, uint32_t colour) {
    const int32_t rect[4] = {int32_t(l), int32_t(t), int32_t(r), int32_t(btm)};
    b.Clear(&s, 1, rect, 0xF0, colour, 0.0f, 0);
  }
  // Guest words of the w x h surface, placed by `at`, that differ from `want`.
  static uint32_t WrongGuestWords(uint32_t address, uint32_t w, uint32_t h, const Placement& at, const Picture& want) {
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (kernel::ReadU32(static_cast<uint32_t>(address + at(x, y))) != want(x, y)) ++wrong;
    return wrong;
  }

  // The header `words` (Common, Data, Lock, Format, Size) in a slot of its
  // own for a w x h surface; `fill` puts kFill in its 2 MiB of memory.
  GpuState& Describe(const std::vector<uint32_t>& words, uint32_t w, uint32_t h, bool fill = true) {
    const uint32_t header = kHeaders + slot_++ * 32;
    EXPECT_TRUE(kernel::WriteGuest(header, words.data(), 20));
    if (fill) {
      EXPECT_TRUE(kernel::FillGuest(kernel::PhysicalToVirtual(words[1]), 0xCD, 0x200000));
    }
    GpuState& s = *states_.emplace_back(std::make_unique<GpuState>());
    s.renderTarget = gpu::MakeSurfaceDesc(header);
    s.viewport = {0, 0, w, h, 0.0f, 1.0f};
    return s;
  }

  // How a picture reaches guest memory: a lock's read-back (given the lock's
  // byte count), the copy a no-overwrite lock recorded, finished and taken by
  // the next such lock, or the write-back before a new render scale (which
  // stays doubled until SetRenderScale(1)).
  enum class Via { kLock, kNoOverwriteLock, kNewScale };
  static const char* Name(Via via) {
    return via == Via::kLock ? "by a lock" : via == Via::kNoOverwriteLock ? "by a no-overwrite lock" : "before a new scale";
  }
  void WriteBackVia(Via via, uint32_t address, uint32_t lockBytes) {
    if (via == Via::kLock) {
      b.ReadBack(address, lockBytes);
    } else if (via == Via::kNoOverwriteLock) {
      b.RecordLate(address);
      ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
      b.TryAsyncReadBack(address, lockBytes);
    } else {
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(2));
    }
  }
  // Bytes of [address, address + n) that no longer hold kFill.
  static uint32_t ChangedBytes(uint32_t address, uint32_t n) {
    uint32_t changed = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (kernel::ReadU8(address + i) != 0xCD) ++changed;
    return changed;
  }
  // Log lines saying that the picture of `address` stays out of its memory.
  uint32_t LinesSayingNotWritten(uint32_t address) const {
    char address8[9];
    std::snprintf(address8, sizeof address8, "%08X", address);
    uint32_t said = 0;
    for (const std::string& line : log.Lines())
      said += line.find(address8) != std::string::npos && line.find("not written to guest memory") != std::string::npos;
    return said;
  }

 private:
  uint32_t NextData() {
    const uint32_t data = data_;
    data_ += 0x200000;
    return data;
  }
  std::vector<std::unique_ptr<GpuState>> states_;
  uint32_t slot_ = 0;
  uint32_t data_ = 0x00800000;  // physical
};

// The GPU cleared the surface red; then the title wrote some of its words.
// Written by plain stores (a pointer it kept) the content hash sees them;
// written through a lock into a large surface, between the bytes the hash
// samples, the lock's generation alone tells. Either way the new render
// scale keeps the title's words, and the Target made at it shows them. The
// same red picture copied to guest memory by a no-overwrite lock's read-back
// is the back end's own write: the GPU's later blue corner is written back.
TEST_F(TargetWriteBack, WhatTheTitleWroteSinceTheGpuDrewSurvivesANewRenderScale) {
  enum class Write { kPlainStores, kLockBetweenHashSamples, kOwnNoOverwriteReadBack };
  struct Case {
    const char* name;
    uint32_t w, h;
    Write write;
  };
  const Case cases[] = {
      {"plain stores over the whole surface", 8, 8, Write::kPlainStores},
      {"a lock's 8x8 block the sampled hash misses", 640, 480, Write::kLockBetweenHashSamples},
      {"the back end's own no-overwrite read-back", 8, 8, Write::kOwnNoOverwriteReadBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuState& s = Linear(c.w, c.h);
    const uint32_t address = Address(s);
    const Placement at = LinearRows(c.w);
    ClearRect(s, 0, 0, c.w, c.h, kRed);
    Picture want;
    uint32_t titleWords = 0;
    if (c.write == Write::kPlainStores) {
      for (uint32_t y = 0; y < c.h; ++y)
        for (uint32_t x = 0; x < c.w; ++x) ASSERT_TRUE(kernel::WriteU32(uint32_t(address + at(x, y)), kGreen));
      want = [](uint32_t, uint32_t) { return kGreen; };
      titleWords = c.w * c.h;
    } else if (c.write == Write::kLockBetweenHashSamples) {
      const uint64_t hash = gpu::HashGuestRange(address, (c.w * 4 + 63) / 64 * 64 * c.h);
      const auto inBlock = [](uint32_t x, uint32_t y) { return x >= 320 && x < 328 && y >= 200 && y < 208; };
      for (uint32_t y = 200; y < 208; ++y)
        for (uint32_t x = 320; x < 328; ++x) ASSERT_TRUE(kernel::WriteU32(uint32_t(address + at(x, y)), kGreen));
      ASSERT_EQ(gpu::HashGuestRange(address, (c.w * 4 + 63) / 64 * 64 * c.h), hash);  // unseen by the hash
      gpu::BumpTextureGeneration(s.renderTarget.header);
      // Only the block is the title's; the rest of guest memory is as it was.
      want = [inBlock](uint32_t x, uint32_t y) { return inBlock(x, y) ? kGreen : kFill; };
      titleWords = 64;
    } else {
      b.RecordLate(address);
      ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
      ASSERT_TRUE(b.TryAsyncReadBack(address, 0));
      ASSERT_EQ(WrongGuestWords(address, c.w, c.h, at, [](uint32_t, uint32_t) { return kRed; }), 0u);
      ClearRect(s, 0, 0, 2, 2, kBlue);
      want = [](uint32_t x, uint32_t y) { return x < 2 && y < 2 ? kBlue : kRed; };
    }
    ASSERT_NO_FATAL_FAILURE(SetRenderScale(2));
    uint32_t titleWordsKept = 0;
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x)
        if (want(x, y) == kGreen && kernel::ReadU32(uint32_t(address + at(x, y))) == kGreen) ++titleWordsKept;
    EXPECT_EQ(titleWordsKept, titleWords);
    EXPECT_EQ(WrongGuestWords(address, c.w, c.h, at, want), 0u);
    ASSERT_TRUE(b.BindTargets(&s));  // a draw's bind makes the Target again, at the new scale
    ASSERT_NE(b.passColour_, nullptr);
    ASSERT_EQ(b.passColour_->hostWidth, 2 * c.w);
    EXPECT_EQ(WrongHostPixels(b, *b.passColour_, 2, want), 0u);
    ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
  }
}

// The read-back's age rule holds for the write-back too: a Target last used
// 8 presents ago goes back to guest memory, one unused for 9 or 20 does not,
// and the title's words written since (between the hash's samples, without
// a lock) stay with the rest of guest memory as it was.
TEST_F(TargetWriteBack, ATargetUnusedForMoreThanEightFramesIsNotWrittenBack) {
  for (const uint32_t presents : {8u, 9u, 20u}) {
    SCOPED_TRACE(std::to_string(presents) + " presents unused");
    GpuState& s = Linear(640, 480);
    const uint32_t address = Address(s);
    ClearRect(s, 0, 0, 640, 480, kRed);
    for (uint32_t i = 1; i < presents; ++i) b.Present(&front);  // the scale change below is the last
    const bool tooOld = presents > 8;
    const auto inBlock = [](uint32_t x, uint32_t y) { return x >= 320 && x < 328 && y >= 200 && y < 208; };
    if (tooOld) {
      for (uint32_t y = 200; y < 208; ++y)
        for (uint32_t x = 320; x < 328; ++x) ASSERT_TRUE(kernel::WriteU32(address + y * 2560 + x * 4, kGreen));
    }
    ASSERT_NO_FATAL_FAILURE(SetRenderScale(2));
    const Picture want = [&](uint32_t x, uint32_t y) { return !tooOld ? kRed : inBlock(x, y) ? kGreen : kFill; };
    EXPECT_EQ(WrongGuestWords(address, 640, 480, LinearRows(640), want), 0u);
    ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
  }
}

// A swizzled surface holds w x h texels in its own order, w x h x 4 bytes.
// Its picture (four quadrants) goes back in that order, by a lock's
// read-back, a no-overwrite lock's copy or before a new render scale, never
// as 64-byte-pitch rows, and nothing past its end changes; the Target made
// at the new scale shows the picture the right way round.
TEST_F(TargetWriteBack, ASwizzledSurfaceIsWrittenInItsOwnOrderAndNoFurther) {
  enum class Path { kLock, kNoOverwriteLock, kNewScale };
  struct Case {
    uint32_t log2;
    Path path;
    const char* name;
  };
  const Case cases[] = {{2, Path::kLock, "4x4 by a lock"},
                        {2, Path::kNoOverwriteLock, "4x4 by a no-overwrite lock"},
                        {2, Path::kNewScale, "4x4 before a new scale"},
                        {4, Path::kLock, "16x16 by a lock"},
                        {4, Path::kNoOverwriteLock, "16x16 by a no-overwrite lock"},
                        {4, Path::kNewScale, "16x16 before a new scale"}};
  for (const Case& c : cases) {
    const uint32_t side = 1u << c.log2;
    SCOPED_TRACE(c.name);
    GpuState& s = Swizzled(c.log2, c.log2);
    const uint32_t address = Address(s);
    const uint32_t half = side / 2;
    ClearRect(s, 0, 0, half, half, kRed);
    ClearRect(s, half, 0, side, half, kGreen);
    ClearRect(s, 0, half, half, side, kBlue);
    ClearRect(s, half, half, side, side, kWhite);
    const Picture quadrants = [half](uint32_t x, uint32_t y) {
      return y < half ? (x < half ? kRed : kGreen) : (x < half ? kBlue : kWhite);
    };
    // A swizzled surface's lock gives no byte count.
    if (c.path == Path::kLock) {
      b.ReadBack(address, 0);
    } else if (c.path == Path::kNoOverwriteLock) {
      b.RecordLate(address);
      ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
      ASSERT_TRUE(b.TryAsyncReadBack(address, 0));
    } else {
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(2));
    }
    EXPECT_EQ(WrongGuestWords(address, side, side, SwizzledTexels(side, side), quadrants), 0u);
    uint32_t overwrittenPastTheEnd = 0;
    for (uint32_t o = side * side * 4; o < side * side * 4 + 1024; o += 4)
      if (kernel::ReadU32(address + o) != kFill) ++overwrittenPastTheEnd;
    EXPECT_EQ(overwrittenPastTheEnd, 0u);
    if (c.path == Path::kNewScale) {
      ASSERT_TRUE(b.BindTargets(&s));
      ASSERT_NE(b.passColour_, nullptr);
      EXPECT_EQ(WrongHostPixels(b, *b.passColour_, 2, quadrants), 0u);
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
    }
  }
}

// A 16-bit surface cannot take 32-bit pixels: neither a lock nor a new
// render scale writes any of its memory (nor past it), the Target keeps the
// picture as drawn, and the log says so once for the surface.
TEST_F(TargetWriteBack, ASurfaceOf16BitTexelsIsLeftAloneAndSaidSoOnce) {
  for (const bool byLock : {true, false}) {
    SCOPED_TRACE(byLock ? "by a lock" : "before a new scale");
    GpuState& s = Swizzled(2, 2, 0x05);  // R5G6B5: 32 bytes
    const uint32_t address = Address(s);
    ClearRect(s, 0, 0, 4, 4, kRed);
    if (byLock) {
      b.ReadBack(address, 0);
      b.ReadBack(address, 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(2));
    }
    uint32_t changed = 0;
    for (uint32_t o = 0; o < 1024; o += 4)
      if (kernel::ReadU32(address + o) != kFill) ++changed;
    EXPECT_EQ(changed, 0u);
    if (byLock) {
      gpu::Target* t = b.GetTarget(&s.renderTarget, false);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->drawn, 1);  // the picture is only on the GPU still
    }
    char address8[9];
    std::snprintf(address8, sizeof address8, "%08X", address);
    uint32_t said = 0;
    for (const std::string& line : log.Lines())
      said += line.find(address8) != std::string::npos && line.find("not written to guest memory") != std::string::npos;
    EXPECT_EQ(said, 1u) << log.Dump();
    if (!byLock) {
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
    }
  }
}

// --- Writes bounded by the surface the title describes now ---------------------

// A colour surface as its header describes it: 2^log2w x 2^log2h texels of
// format `code`, in rows (a linear code) or swizzled.
struct Shape {
  bool swizzled;
  uint32_t log2w, log2h;
  uint32_t code;
  uint32_t W() const { return 1u << log2w; }
  uint32_t H() const { return 1u << log2h; }
  bool Is32Bit() const { return gpu::GetTextureFormatInfo(code).bits == 32; }
};

class SurfaceBounds : public TargetWriteBack {
 protected:
  GpuState& Make(const Shape& shape, uint32_t data = 0) {
    return shape.swizzled ? Swizzled(shape.log2w, shape.log2h, shape.code, data)
                          : Linear(shape.W(), shape.H(), shape.code, data);
  }
  // What a lock of the surface passes on: rows x pitch, nothing for a
  // swizzled surface (its header has no size word).
  static uint32_t LockBytes(const Shape& shape) {
    return shape.swizzled ? 0 : shape.H() * LinearPitch(shape.W(), shape.code);
  }
  static uint32_t OwnBytes(const Shape& shape) {
    return shape.swizzled ? shape.W() * shape.H() * gpu::GetTextureFormatInfo(shape.code).bits / 8
                          : LockBytes(shape);
  }
  static Placement PlacementOf(const Shape& shape) {
    return shape.swizzled ? SwizzledTexels(shape.W(), shape.H()) : LinearRows(shape.W());
  }
  static Picture Quadrants(const Shape& shape) {
    const uint32_t hw = shape.W() / 2, hh = shape.H() / 2;
    return [hw, hh](uint32_t x, uint32_t y) { return y < hh ? (x < hw ? kRed : kGreen) : (x < hw ? kBlue : kWhite); };
  }
  void PaintQuadrants(GpuState& s, const Shape& shape) {
    const uint32_t w = shape.W(), h = shape.H();
    ClearRect(s, 0, 0, w / 2, h / 2, kRed);
    ClearRect(s, w / 2, 0, w, h / 2, kGreen);
    ClearRect(s, 0, h / 2, w / 2, h, kBlue);
    ClearRect(s, w / 2, h / 2, w, h, kWhite);
  }
  // The surface holds its quadrants in its own order when it takes 32-bit
  // texels and is untouched when it does not; past its bytes nothing changed.
  void ExpectWrittenAsItsHeaderSays(uint32_t address, const Shape& shape) {
    const uint32_t own = OwnBytes(shape);
    if (shape.Is32Bit()) {
      EXPECT_EQ(WrongGuestWords(address, shape.W(), shape.H(), PlacementOf(shape), Quadrants(shape)), 0u)
          << "of " << shape.W() * shape.H() << " words";
    } else {
      EXPECT_EQ(ChangedBytes(address, own), 0u) << "of its " << own << " bytes";
    }
    EXPECT_EQ(ChangedBytes(address + own, 0x4000), 0u) << "past its " << own << " bytes";
  }
};

// A surface whose bytes would run past the top of the 32-bit guest space
// (64x1024 rows of 256 bytes at 0xFFFF0000, its last 768 rows beyond 2^32)
// gets no write by any path: not its first rows, and nothing at the bottom
// of the space, where wrapped rows would land. The log says so once.
TEST_F(SurfaceBounds, ASurfaceRunningPastTheTopOfGuestMemoryGetsNoWriteAndOneLine) {
  constexpr uint32_t kTop = 0xFFFF0000u, kBottom = 0x00010000u, kSpan = 0x10000;
  ASSERT_TRUE(kernel::CommitGuestPages(kTop, kSpan));
  ASSERT_TRUE(kernel::CommitGuestPages(kBottom, kSpan));
  struct Decommit {
    ~Decommit() {
      kernel::DecommitGuestPages(kTop, kSpan);
      kernel::DecommitGuestPages(kBottom, kSpan);
    }
  } decommit;
  GpuState& s = Describe({0x40001, kTop, 0, 0x1200, 63u | 1023u << 12 | 3u << 24}, 64, 1024, false);
  ASSERT_EQ(Address(s), kTop);
  for (const Via via : {Via::kNewScale, Via::kLock, Via::kNoOverwriteLock}) {
    SCOPED_TRACE(Name(via));
    ASSERT_TRUE(kernel::FillGuest(kTop, 0xCD, kSpan));
    ASSERT_TRUE(kernel::FillGuest(kBottom, 0xCD, kSpan));
    ClearRect(s, 0, 0, 64, 1024, kRed);
    ASSERT_NO_FATAL_FAILURE(WriteBackVia(via, kTop, 1024 * 256));
    EXPECT_EQ(ChangedBytes(kTop, kSpan), 0u) << "of the surface's first 256 rows";
    EXPECT_EQ(ChangedBytes(kBottom, kSpan), 0u) << "at " << kBottom;
    if (via == Via::kNewScale) {
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
    }
  }
  EXPECT_EQ(LinesSayingNotWritten(kTop), 1u) << log.Dump();
}

// The title made another surface of the same size at a surface's address,
// in another layout or texel size, and drew it. Every write follows the new
// header: a 16-bit surface gets nothing (not 32-bit texels over twice its
// bytes), a 32-bit one gets its picture in its own order (rows or swizzled
// texels), and nothing past its bytes changes, whichever path writes.
TEST_F(SurfaceBounds, AnotherSurfaceOfTheSameSizeAtTheAddressIsWrittenAsItsHeaderSays) {
  struct Case {
    const char* name;
    Shape first, then;
  };
  const Case cases[] = {
      {"swizzled 16x16 32-bit, then swizzled 16x16 R5G6B5", {true, 4, 4, 0x06}, {true, 4, 4, 0x05}},
      {"linear 64x64 32-bit, then linear 64x64 R5G6B5", {false, 6, 6, 0x12}, {false, 6, 6, 0x11}},
      {"swizzled 16x16 R5G6B5, then linear 16x16 32-bit", {true, 4, 4, 0x05}, {false, 4, 4, 0x12}},
      {"linear 16x16 32-bit, then swizzled 16x16 32-bit", {false, 4, 4, 0x12}, {true, 4, 4, 0x06}},
  };
  for (const Case& c : cases)
    for (const Via via : {Via::kLock, Via::kNoOverwriteLock, Via::kNewScale}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(via));
      GpuState& first = Make(c.first);
      ClearRect(first, 0, 0, c.first.W(), c.first.H(), kRed);
      GpuState& then = Make(c.then, first.renderTarget.Data);
      PaintQuadrants(then, c.then);
      const uint32_t address = Address(then);
      ASSERT_NO_FATAL_FAILURE(WriteBackVia(via, address, LockBytes(c.then)));
      ExpectWrittenAsItsHeaderSays(address, c.then);
      if (via == Via::kNewScale) {
        ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
      }
    }
}

// Another format code of the same texel size (X8R8G8B8 for A8R8G8B8) lays
// the memory out alike: the header is taken as it stands, the Target and the
// picture the GPU drew through the first header stay, and every path writes
// that picture.
TEST_F(SurfaceBounds, AHeaderOfTheSameLayoutKeepsTheTargetAndItsPicture) {
  struct Case {
    const char* name;
    Shape first, then;
  };
  const Case cases[] = {
      {"swizzled 16x16 A8R8G8B8, then X8R8G8B8", {true, 4, 4, 0x06}, {true, 4, 4, 0x07}},
      {"linear 16x16 A8R8G8B8, then X8R8G8B8", {false, 4, 4, 0x12}, {false, 4, 4, 0x1E}},
  };
  for (const Case& c : cases)
    for (const Via via : {Via::kLock, Via::kNoOverwriteLock, Via::kNewScale}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(via));
      GpuState& first = Make(c.first);
      PaintQuadrants(first, c.first);
      const uint64_t created = b.targetsCreated_;
      GpuState& then = Make(c.then, first.renderTarget.Data);
      ASSERT_NE(b.GetTarget(&then.renderTarget, false), nullptr);
      EXPECT_EQ(b.targetsCreated_, created);
      const uint32_t address = Address(then);
      ASSERT_NO_FATAL_FAILURE(WriteBackVia(via, address, LockBytes(c.then)));
      ExpectWrittenAsItsHeaderSays(address, c.then);
      if (via == Via::kNewScale) {
        ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
      }
    }
}

// A no-overwrite lock's copy belongs to the surface it was taken from (32-bit
// 16x16 swizzled here). When the title makes another surface at that address
// (a smaller 16-bit one, or one of the same size in rows), drawn now or after
// a new render scale dropped the Targets, the old copy never lands in it: the
// next no-overwrite lock finds no finished copy of the new surface and reads
// that back now, as its header says.
TEST_F(SurfaceBounds, AnOldNoOverwriteCopyNeverLandsInANewSurfaceAtItsAddress) {
  struct Case {
    const char* name;
    Shape then;
    bool newScaleBetween;
  };
  const Case cases[] = {
      {"16-bit 8x8 swizzled", {true, 3, 3, 0x05}, false},
      {"32-bit 16x16 linear", {false, 4, 4, 0x12}, false},
      {"16-bit 8x8 swizzled after a new scale", {true, 3, 3, 0x05}, true},
      {"32-bit 16x16 linear after a new scale", {false, 4, 4, 0x12}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuState& first = Swizzled(4, 4);
    const uint32_t address = Address(first);
    ClearRect(first, 0, 0, 16, 16, kRed);
    b.RecordLate(address);
    ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    if (c.newScaleBetween) {
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(2));
    }
    GpuState& then = Make(c.then, first.renderTarget.Data);
    PaintQuadrants(then, c.then);
    b.ReadBackNoOverwrite(address, LockBytes(c.then));
    ExpectWrittenAsItsHeaderSays(address, c.then);
    if (c.newScaleBetween) {
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
    }
  }
}

// The title made another surface at a drawn surface's address (32-bit 16x16
// swizzled, with a finished no-overwrite copy) and locks it before the GPU
// used it. The header the lock came through, not the one the Target was
// made from, says what the memory holds now: in another layout, neither
// kind of lock writes the old picture or its copy into it, and nor does the
// write-back before a new scale after it. A second header of the same layout
// (X8R8G8B8) is the same surface: it gets the picture.
TEST_F(SurfaceBounds, ALockWritesTheSurfaceAsTheHeaderItCameThroughDescribesIt) {
  struct Case {
    const char* name;
    Shape then;
  };
  const Case cases[] = {
      {"16-bit 16x16 swizzled", {true, 4, 4, 0x05}},
      {"16-bit 8x8 swizzled", {true, 3, 3, 0x05}},
      {"32-bit 16x16 linear", {false, 4, 4, 0x12}},
      {"32-bit 16x16 swizzled X8R8G8B8", {true, 4, 4, 0x07}},
  };
  const Shape firstShape{true, 4, 4, 0x06};
  for (const Case& c : cases)
    for (const Via via : {Via::kLock, Via::kNoOverwriteLock}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(via));
      GpuState& first = Make(firstShape);
      const uint32_t address = Address(first);
      PaintQuadrants(first, firstShape);
      b.RecordLate(address);
      ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
      GpuState& then = Make(c.then, first.renderTarget.Data);
      const uint32_t header = then.renderTarget.header;
      if (via == Via::kLock) b.ReadBack(address, LockBytes(c.then), header);
      else b.ReadBackNoOverwrite(address, LockBytes(c.then), header);
      const bool sameSurface = c.then.swizzled && c.then.log2w == 4 && c.then.Is32Bit();
      const auto expect = [&] {
        if (sameSurface) {
          ExpectWrittenAsItsHeaderSays(address, c.then);
        } else {
          EXPECT_EQ(ChangedBytes(address, OwnBytes(c.then) + 0x4000), 0u) << "from its first byte";
        }
      };
      expect();
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(2));
      SCOPED_TRACE("and after a new scale");
      expect();
      ASSERT_NO_FATAL_FAILURE(SetRenderScale(1));
    }
}

// A depth buffer may share its address with a colour surface, each with a
// Target of its own. A lock through the depth buffer's header gets nothing
// of the colour picture or its copy, and the colour Target stays: a lock
// through the colour header still writes its picture.
TEST_F(SurfaceBounds, ALockOfADepthBufferAtAColourSurfacesAddressGetsNoColourPicture) {
  const Shape colour{true, 4, 4, 0x06}, depth{true, 4, 4, 0x2A};  // D24S8
  for (const Via via : {Via::kLock, Via::kNoOverwriteLock}) {
    SCOPED_TRACE(Name(via));
    GpuState& first = Make(colour);
    const uint32_t address = Address(first);
    PaintQuadrants(first, colour);
    b.RecordLate(address);
    ASSERT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    const uint32_t colourHeader = first.renderTarget.header;
    const uint32_t depthHeader = Make(depth, first.renderTarget.Data).renderTarget.header;
    if (via == Via::kLock) b.ReadBack(address, 0, depthHeader);
    else b.ReadBackNoOverwrite(address, 0, depthHeader);
    EXPECT_EQ(ChangedBytes(address, OwnBytes(depth) + 0x4000), 0u) << "from its first byte";
    b.ReadBack(address, 0, colourHeader);
    ExpectWrittenAsItsHeaderSays(address, colour);
  }
}

}  // namespace
