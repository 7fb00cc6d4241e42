/*
 * Drives two hook-table slots on hand-built guest records and checks the floats they leave behind.
 * Slot 23 takes its object in ecx and advances two particle arrays by the last frame's time. Slot
 * 31 lets the title's routine at 0x124090 change a chain of nodes, then keeps only the share of
 * that change that fits the effective step. The fixture zeroes the data area before each test, so
 * a field that is not written reads as 0.
 */
#include "title/SimulationHooks.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/services/SampleClock.h"
#include "kernel/GuestMemory.h"
#include "tests/title/TitleFixture.h"
#include "title/FrameStep.h"

namespace {

using title::ReadF32;
using title::WriteF32;
using titletest::TitleFixture;

constexpr uint32_t kObject = 0x2C0000;
constexpr uint32_t kFirst = 0x2C1000;
constexpr uint32_t kSecond = 0x2C2000;
constexpr uint32_t kNodes = 0x2D0000;

class ParticleUpdate : public TitleFixture {};

TEST_F(ParticleUpdate, ArraysAdvanceByTheRealFrameTime) {
  struct Case {
    float frameSeconds;
    float s;
  };
  // The second number is the expected scale, the frame time in units of 1/30 s with a ceiling of
  // 1.5: 1/60 s gives 0.5, while 0.1 s would give 3 and is held at 1.5.
  for (const Case& c : {Case{1.0f / 30.0f, 1.0f}, Case{1.0f / 60.0f, 0.5f}, Case{0.1f, 1.5f}}) {
    // Covers the object and both arrays, so no case starts from values the previous one advanced.
    h.Clear(kObject, 0x3000);
    ASSERT_TRUE(WriteF32(title::kLastFrameSeconds, c.frameSeconds));
    ASSERT_TRUE(WriteF32(title::kParticleValueLimit, 10.0f));
    // The object holds the two record counts at +0 and +4 and the matching array pointers at +16
    // and +20.
    ASSERT_TRUE(kernel::WriteU32(kObject, 2));
    ASSERT_TRUE(kernel::WriteU32(kObject + 4, 3));
    ASSERT_TRUE(kernel::WriteU32(kObject + 16, kFirst));
    ASSERT_TRUE(kernel::WriteU32(kObject + 20, kSecond));
    // First array: a live record and a dead one.
    ASSERT_TRUE(WriteF32(kFirst + 12, 1.0f));
    // Records here are 24 bytes apart, value at +12 and rate at +16. The second one has a rate of
    // 0.5 but a value of 0, which marks it dead, so it must stay at 0.
    ASSERT_TRUE(WriteF32(kFirst + 16, 0.5f));
    ASSERT_TRUE(WriteF32(kFirst + 36, 0.0f));
    ASSERT_TRUE(WriteF32(kFirst + 40, 0.5f));
    // Second array: decaying, capped at the limit, dead.
    const float rows[3][5] = {{1.0f, 2.0f, 0.25f, 3.0f, -0.1f},
                              {9.5f, 2.0f, 1.5f, 1.0f, -0.1f},
                              {1.0f, 2.0f, 0.25f, 0.0f, -0.1f}};
    // These records are 32 bytes apart. The five floats from +12 on are value, rate, decay,
    // remaining life and change of life; a life of 0 marks the record dead.
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(WriteF32(kSecond + 32 * k + 12 + 4 * i, rows[k][i]));

    const auto result = h.CallSlot(23, {}, {kObject, 0});
    EXPECT_EQ(result.popped, 4u);
    const float s = c.s;
    EXPECT_FLOAT_EQ(ReadF32(kFirst + 12), 1.0f + 0.5f * s);
    EXPECT_FLOAT_EQ(ReadF32(kFirst + 36), 0.0f);
    EXPECT_FLOAT_EQ(ReadF32(kSecond + 12), 1.0f + 2.0f * s);
    // The decay is raised to the scale: at 0.5 the rate becomes 2 * 0.25^0.5 = 1, at 1.5 it
    // becomes 0.25.
    EXPECT_FLOAT_EQ(ReadF32(kSecond + 16), 2.0f * std::pow(0.25f, s));
    EXPECT_FLOAT_EQ(ReadF32(kSecond + 24), 3.0f - 0.1f * s);
    EXPECT_FLOAT_EQ(ReadF32(kSecond + 32 + 12), std::fmin(10.0f, 9.5f + 2.0f * s));
    EXPECT_FLOAT_EQ(ReadF32(kSecond + 32 + 16), 3.0f);  // a decay of 1.5 multiplies as it is
    EXPECT_FLOAT_EQ(ReadF32(kSecond + 64 + 12), 1.0f);  // dead: untouched
  }
  // No object: only the return address is popped.
  EXPECT_EQ(h.CallSlot(23, {}, {0, 0}).popped, 4u);
}

TEST_F(ParticleUpdate, TheAudioSampleCounterComesFromTheClock) {
  // The clock may move between calls, so the hooked read is bracketed by two direct ones instead
  // of being compared for equality. Another address must still read plain guest memory.
  const uint32_t before = audio::SampleClock();
  const uint32_t read = title::ReadParticleWord(title::kAudioSampleCounter);
  const uint32_t after = audio::SampleClock();
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  ASSERT_TRUE(kernel::WriteU32(kObject, 0x12345678));
  EXPECT_EQ(title::ReadParticleWord(kObject), 0x12345678u);
}

class TrailInterpolate : public TitleFixture {
 protected:
  // A chain of `count` nodes 0 -> 1 -> ... ; the last links to `lastNext`.
  void BuildChain(uint32_t count, uint16_t lastNext) {
    h.Clear(kNodes, 96 * 700);
    ASSERT_TRUE(kernel::WriteU32(kObject + 12, kNodes));
    for (uint32_t n = 0; n < count; ++n) {
      const uint32_t node = kNodes + 96 * n;
      // The link at +62 is a 16-bit node index, not an address, and 0xFFFF ends the chain.
      ASSERT_TRUE(kernel::WriteU16(node + 62, n + 1 == count ? lastNext : static_cast<uint16_t>(n + 1)));
      for (uint32_t off : {16u, 20u, 24u, 32u, 36u, 40u}) ASSERT_TRUE(WriteF32(node + off, 1.0f));
    }
    // The title's routine adds 1.0 to every float of every node it visits.
    visits_ = 0;
    // Changes nodes by index without following links, so nodes past the hook's own limit change
    // too. It returns 7 in eax and pops five arguments.
    h.SetImport(titletest::ImportSlot(0x124090), [this, count](X86Context& ctx, uint8_t*) {
      ++visits_;
      for (uint32_t n = 0; n < count; ++n)
        for (uint32_t off : {16u, 20u, 24u, 32u, 36u, 40u})
          WriteF32(kNodes + 96 * n + off, ReadF32(kNodes + 96 * n + off) + 1.0f);
      fixtures::ReturnFromGuestRoutine(ctx, 7, 5);
    });
  }
  // The first argument is the index of the chain's first node and the fifth is the step, passed as
  // raw float bits; the object goes in ecx.
  fixtures::HookResult Call(uint16_t first, float step) {
    return h.CallSlot(31, {first, 0, 0, 0, Bits(step)}, {kObject, 0});
  }
  int visits_ = 0;
};

TEST_F(TrailInterpolate, AShortFrameAppliesItsShareOfTheChange) {
  BuildChain(4, 0xFFFF);
  // Half of the 1/30 s argument, so half of the added 1.0 is kept: 1.0 becomes 1.5.
  ASSERT_TRUE(WriteF32(title::kEffectiveStep, 1.0f / 60.0f));
  const auto result = Call(0, 1.0f / 30.0f);
  EXPECT_EQ(result.popped, 24u);
  EXPECT_EQ(result.eax, 7u);
  EXPECT_EQ(visits_, 1);
  for (uint32_t n = 0; n < 4; ++n)
    for (uint32_t off : {16u, 20u, 24u, 32u, 36u, 40u}) EXPECT_FLOAT_EQ(ReadF32(kNodes + 96 * n + off), 1.5f);
  // A full 1/30-s frame (or an effective step out of range, which falls back
  // to the argument) keeps the routine's whole change.
  ASSERT_TRUE(WriteF32(title::kEffectiveStep, 0.0f));
  // Starts from the 1.5 left above and keeps the full 1.0, giving 2.5.
  Call(0, 1.0f / 30.0f);
  EXPECT_FLOAT_EQ(ReadF32(kNodes + 16), 2.5f);
}

TEST_F(TrailInterpolate, LoopsAreCopiedOnceAndLongChainsUpTo512) {
  BuildChain(3, 0);  // loops back to the first node
  // A quarter of the argument's step, so each node ends at 1.25. Scaling a node twice on the way
  // round the loop would leave 1.0625.
  ASSERT_TRUE(WriteF32(title::kEffectiveStep, 1.0f / 120.0f));
  Call(0, 1.0f / 30.0f);
  for (uint32_t n = 0; n < 3; ++n) EXPECT_FLOAT_EQ(ReadF32(kNodes + 96 * n + 40), 1.25f) << n;

  BuildChain(600, 0xFFFF);
  Call(0, 1.0f / 30.0f);
  // Index 511 is the 512th node and the last one scaled; later nodes keep the routine's whole
  // change.
  EXPECT_FLOAT_EQ(ReadF32(kNodes + 96 * 511 + 16), 1.25f);
  EXPECT_FLOAT_EQ(ReadF32(kNodes + 96 * 512 + 16), 2.0f);
  EXPECT_FLOAT_EQ(ReadF32(kNodes + 96 * 599 + 16), 2.0f);
}

TEST_F(TrailInterpolate, NoChainOrNoObject) {
  BuildChain(2, 0xFFFF);
  ASSERT_TRUE(WriteF32(title::kEffectiveStep, 1.0f / 60.0f));
  Call(0xFFFF, 1.0f / 30.0f);  // the routine alone
  EXPECT_EQ(visits_, 1);
  EXPECT_FLOAT_EQ(ReadF32(kNodes + 16), 2.0f);
  // A stale eax shows that the hook itself sets the 0. Without an object the routine is not
  // entered, so the visit count stays at 1, yet all five arguments are still popped.
  h.Context().eax = 9;
  const auto result = h.CallSlot(31, {0, 0, 0, 0, 0}, {0, 0});
  EXPECT_EQ(result.eax, 0u);
  EXPECT_EQ(result.popped, 24u);
  EXPECT_EQ(visits_, 1);
}

}  // namespace
