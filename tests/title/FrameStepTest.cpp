/*
 * Checks how the title's fixed 1/30 s step is scaled to the real frame time, first through the
 * plain maths functions and then through hook table slots running on guest memory. A test writes
 * the last frame time, may request a step through slot 4, and lets slot 6 move the current step
 * and publish the scaled result at kEffectiveStep; slot 5 drops the request. Other slots read that
 * published step and pass it to faked title routines, which record their arguments. The frame time
 * must be in place before slot 4 or 6 runs, and the hooks keep state between calls that is reset
 * before each fixture test.
 */
#include "title/FrameStep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "kernel/GuestMemory.h"
#include "tests/title/TitleFixture.h"

namespace {

using title::ReadF32;
using title::WriteF32;
using titletest::RoutineCall;
using titletest::TitleFixture;

constexpr float kThirtieth = 1.0f / 30.0f;

class FrameStep : public TitleFixture {
 protected:
  // The current step and the ramp outlive a single call, so a spread left running by one test
  // would become the starting point of the next.
  void SetUp() override {
    TitleFixture::SetUp();
    title::ResetFrameStepState();
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  void SetFrameSeconds(float seconds) { ASSERT_TRUE(WriteF32(title::kLastFrameSeconds, seconds)); }
  // The step travels as its raw float bits in a 32-bit argument. A spread of 0 applies it at once,
  // while 1 moves to it over three console frames.
  fixtures::HookResult Begin(float step, uint32_t spread) {
    return h.CallSlot(4, {Bits(step), spread});
  }
  fixtures::HookResult Advance() { return h.CallSlot(6, {}); }
};

// The factor is the frame time held to 0.0001 to 0.05 s, times 30: 0.1 s counts as 0.05 and gives
// 1.5, and zero or less gives 0.003. NaN and infinity are treated as no measurement and give 1, so
// infinity does not end up at the upper limit.
TEST(FrameStepMath, RealTimeFactorClampsTheFrameTime) {
  struct Case {
    float seconds;
    float factor;
  };
  const Case cases[] = {
      {kThirtieth, 1.0f}, {1.0f / 60.0f, 0.5f}, {0.1f, 1.5f}, {0.05f, 1.5f},
      {0.0f, 0.003f},     {-1.0f, 0.003f},      {std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {std::numeric_limits<float>::infinity(), 1.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(title::RealTimeFactor(c.seconds), c.factor, 1e-6f) << c.seconds;
}

// An argument within 0.0002 of 1/30 is taken for the console step: 0.0334 is about 0.00007 away
// and is replaced, 0.0336 is about 0.00027 away and passes. The replacement is capped at 1/30, and
// an effective step of zero leaves the console step in place.
TEST(FrameStepMath, StepArgumentsNearTheConsoleStepAreReplaced) {
  struct Case {
    float argument;
    float effective;
    float expected;
  };
  const Case cases[] = {
      {kThirtieth, 1.0f / 60.0f, 1.0f / 60.0f},  // 60 fps: half the step
      {0.0334f, 1.0f / 60.0f, 1.0f / 60.0f},     // within 0.0002
      {0.05f, 1.0f / 60.0f, 0.05f},              // another value passes
      {kThirtieth, 0.05f, kThirtieth},           // never above 1/30
      {kThirtieth, 0.0f, kThirtieth},            // no effective step yet
      {0.0336f, 1.0f / 60.0f, 0.0336f},          // just outside
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(title::ReplaceStepArgument(c.argument, c.effective), c.expected) << c.argument;
}

TEST(FrameStepMath, RampCurveJoinsItsTwoBranches) {
  const float join = 44.49296f;
  const float below = title::RampCurveValue(join);
  // nextafter gives the next float above the join, so the two calls fall on different branches
  // with practically the same input, and a jump between the branches would show.
  const float above = title::RampCurveValue(std::nextafter(join, 100.0f));
  EXPECT_NEAR(below, 9.973304f, 3e-5f);
  EXPECT_NEAR(above, below, 3e-5f);
  // Two units per 1/30 s beyond the join.
  EXPECT_NEAR(title::RampCurveValue(join + 3.0f) - title::RampCurveValue(join + 2.0f), 2.0f, 1e-4f);
  EXPECT_NEAR(title::RampCurveValue(0.0f), 0.0f, 1e-7f);
  // The low-branch values all fit (1.2^t - 1) * 0.003 - 0.0006 * t. At t = 10 the last term is the
  // 0.006 written here, and at the join it is about 0.0267, which gives 10.0 - 0.0267 = 9.9733.
  EXPECT_NEAR(title::RampCurveValue(10.0f), (std::pow(1.2f, 10.0f) - 1.0f) * 0.003f - 0.006f, 1e-6f);
}

TEST_F(FrameStep, AtThirtyFramesPerSecondTheConsoleStepIsKept) {
  SetFrameSeconds(kThirtieth);
  // No step has been requested, so the advance publishes 1/30 times the real-time factor, which is
  // 1 here.
  const auto result = Advance();
  EXPECT_EQ(result.popped, 4u);
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), kThirtieth);
  Begin(kThirtieth, 0);
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), kThirtieth);
  Advance();
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), kThirtieth);
}

TEST_F(FrameStep, LongFramesCountAsFiftyMilliseconds) {
  SetFrameSeconds(0.1f);
  Advance();
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), 0.05f);
  // A broken frame time does not turn the step into NaN.
  SetFrameSeconds(std::numeric_limits<float>::quiet_NaN());
  Advance();
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), kThirtieth);
}

TEST_F(FrameStep, ImmediateStepScalesWithTheFrameTime) {
  SetFrameSeconds(1.0f / 60.0f);
  const auto result = Begin(0.02f, 0);
  EXPECT_EQ(result.popped, 4u);  // the title's caller removes the arguments
  EXPECT_FLOAT_EQ(ReadF32(title::kRequestedStep), 0.02f);
  EXPECT_EQ(kernel::ReadU8(title::kStepActive), 1u);
  // Without a spread, slot 4 publishes the scaled step itself, 0.02 * 0.5 = 0.01, so the frame
  // that makes the request already uses it.
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), 0.01f);
  EXPECT_FLOAT_EQ(ReadF32(title::kStepIncrement), 0.0f);
  Advance();
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), 0.01f);
  const auto state = title::CurrentFrameStepState();
  EXPECT_TRUE(state.active);
  // The state keeps the unscaled step. Were the scaled one kept, each advance would halve it
  // again.
  EXPECT_FLOAT_EQ(state.current, 0.02f);
}

TEST_F(FrameStep, SpreadChangeMovesInThreeStepsAndLandsExactly) {
  SetFrameSeconds(kThirtieth);
  const float target = 1.0f / 60.0f;
  // The increment is negative, -1/180, so the current step runs 0.0333, 0.0278, 0.0222, 0.0167.
  const float increment = (target - kThirtieth) / 3.0f;
  Begin(target, 1);
  EXPECT_FLOAT_EQ(ReadF32(title::kStepIncrement), increment);
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), 0.0f);  // left for the advance
  float expected = kThirtieth;
  for (int frame = 0; frame < 3; ++frame) {
    Advance();
    expected += increment;
    EXPECT_NEAR(ReadF32(title::kEffectiveStep), expected, 1e-7f) << frame;
  }
  // Three increments land on the target up to float rounding; the frame that
  // reaches or passes it sets it exactly and ends the spread.
  if (ReadF32(title::kStepIncrement) != 0.0f) Advance();
  // Exact comparison is right here because the target is assigned at the end and not reached by
  // adding.
  EXPECT_EQ(ReadF32(title::kEffectiveStep), target);
  EXPECT_EQ(ReadF32(title::kStepIncrement), 0.0f);
  EXPECT_EQ(title::CurrentFrameStepState().current, target);
  Advance();
  EXPECT_EQ(ReadF32(title::kEffectiveStep), target);
}

TEST_F(FrameStep, SpreadAtSixtyFramesPerSecondMovesHalfAsFastPerFrame) {
  SetFrameSeconds(1.0f / 60.0f);
  const float target = 1.0f / 60.0f;
  const float increment = (target - kThirtieth) / 3.0f;
  Begin(target, 1);
  float expected = kThirtieth;
  for (int frame = 0; frame < 6; ++frame) {
    Advance();
    // The factor 0.5 applies twice: to the movement per frame, so six frames replace three, and to
    // the published value. After the first frame the current step is about 0.03056 and the
    // published one 0.01528.
    expected += increment * 0.5f;
    EXPECT_NEAR(ReadF32(title::kEffectiveStep), 0.5f * expected, 1e-7f) << frame;
  }
  if (ReadF32(title::kStepIncrement) != 0.0f) Advance();  // float rounding, as above
  EXPECT_EQ(ReadF32(title::kStepIncrement), 0.0f);
  EXPECT_EQ(ReadF32(title::kEffectiveStep), 0.5f * target);
}

TEST_F(FrameStep, SpreadContinuesFromARunningSpread) {
  SetFrameSeconds(kThirtieth);
  Begin(1.0f / 60.0f, 1);
  Advance();
  const float midway = title::CurrentFrameStepState().current;
  Begin(0.05f, 1);
  // After one advance the current step is 1/30 - 1/180 = 0.02778, so the new increment is about
  // 0.0074. Starting again from 1/30 would give 0.0056 and a visible jump.
  EXPECT_FLOAT_EQ(ReadF32(title::kStepIncrement), (0.05f - midway) / 3.0f);
  // Without a running spread it starts again from the console step.
  h.CallSlot(5, {});
  Begin(0.05f, 1);
  EXPECT_FLOAT_EQ(ReadF32(title::kStepIncrement), (0.05f - kThirtieth) / 3.0f);
}

TEST_F(FrameStep, ResetClearsTheRequestAndAdvanceReturnsToRealTime) {
  SetFrameSeconds(0.02f);
  Begin(1.0f / 60.0f, 1);
  const auto result = h.CallSlot(5, {});
  EXPECT_EQ(result.popped, 4u);
  EXPECT_EQ(kernel::ReadU8(title::kStepActive), 0u);
  EXPECT_EQ(ReadF32(title::kStepIncrement), 0.0f);
  EXPECT_FALSE(title::CurrentFrameStepState().active);
  Advance();
  // With the request gone, the step is the frame time itself: 1/30 * (0.02 * 30) = 0.02.
  EXPECT_FLOAT_EQ(ReadF32(title::kEffectiveStep), 0.02f);
  EXPECT_FLOAT_EQ(title::CurrentFrameStepState().current, kThirtieth);
}

TEST_F(FrameStep, StepArgumentHooksReplaceThenRunTheirRoutine) {
  struct Case {
    size_t slot;
    uint32_t routine;
  };
  for (const Case& c : {Case{7, 0x32950}, Case{25, 0xEF7D0}}) {
    auto& calls = FakeRoutine(c.routine, 1);
    ASSERT_TRUE(WriteF32(title::kEffectiveStep, 1.0f / 60.0f));
    auto result = h.CallSlot(c.slot, {Bits(0.0334f)});
    ASSERT_EQ(calls.size(), 1u) << c.slot;
    // The routine sees the title's own return address, so the hook changes the argument in place
    // and passes control on. The routine then returns straight to the title and removes the
    // argument itself.
    EXPECT_EQ(calls[0].returnAddress, fixtures::kReturnAddress);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(calls[0].arg0), 1.0f / 60.0f);
    EXPECT_EQ(result.popped, 8u);  // the routine's own ret 4
    h.CallSlot(c.slot, {Bits(0.05f)});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].arg0, Bits(0.05f));
  }
}

TEST_F(FrameStep, IntegrateCallerBuildsTheTitlesCallFrame) {
  auto& calls = FakeRoutine(0x1245F0, 1);
  // No object: nothing runs.
  auto result = h.CallSlot(9, {});
  // A zero pointer at kIntegrateObject means there is no object to integrate. The hook then just
  // returns, removing its own return address.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(result.popped, 4u);

  ASSERT_TRUE(kernel::WriteU32(title::kIntegrateObject, 0x2C0000));
  // This hook passes the effective step itself, held to 0.0001 to 1/30, so the routine gets
  // neither a zero step nor one above the console's.
  for (const auto& [effective, expected] : {std::pair{0.01f, 0.01f}, std::pair{0.05f, kThirtieth},
                                           std::pair{0.0f, 0.0001f}}) {
    ASSERT_TRUE(WriteF32(title::kEffectiveStep, effective));
    const uint32_t esp = h.Context().esp;
    result = h.CallSlot(9, {});
    ASSERT_FALSE(calls.empty());
    const RoutineCall& call = calls.back();
    EXPECT_EQ(call.ecx, 0x2C0000u);
    EXPECT_EQ(call.returnAddress, 0x44EF0u);
    // The 4 is the hook's own return address; the 8 is the argument and return address the hook
    // pushes for the routine.
    EXPECT_EQ(call.esp, esp - 4 - 8);  // below the hook's own return address
    EXPECT_FLOAT_EQ(std::bit_cast<float>(call.arg0), expected);
    EXPECT_EQ(result.popped, 4u);
  }
}

TEST_F(FrameStep, RampCurveFollowsRealTime) {
  auto& curve = FakeRoutine(0x8F770, 2);
  auto& start = FakeRoutine(0x8F550, 0);
  const uint32_t object = 0x2C0000;
  h.CallSlot(18, {});
  EXPECT_EQ(start.size(), 1u);
  EXPECT_TRUE(title::CurrentFrameStepState().rampActive);

  ASSERT_TRUE(WriteF32(object + 480, 2.0f));
  ASSERT_TRUE(WriteF32(object + 484, 0.001f));
  SetFrameSeconds(1.0f / 60.0f);
  // Twenty frames at 60 fps are ten console frames.
  for (int i = 0; i < 20; ++i) h.CallSlot(20, {0, 0}, {object, 0});
  EXPECT_EQ(curve.size(), 20u);
  EXPECT_EQ(curve.back().ecx, object);
  const float e = title::RampCurveValue(10.0f);
  // With e about 0.00958, the scale at +480 and the offset at +484 give 0.01915 - 0.001 = 0.01815,
  // which is then halved to about 0.0091. The max keeps early frames, where the offset is larger,
  // from going negative.
  EXPECT_NEAR(ReadF32(title::kRampOutput), std::max(0.0f, e * 2.0f - 0.001f) / 2.0f, 1e-5f);
  // The title adds 0.01 per call; the hook takes back half of it at 60 fps.
  EXPECT_NEAR(ReadF32(object + 524), 20 * -0.005f, 1e-5f);

  // A stop flag on the object ends the ramp but the routine still runs.
  ASSERT_TRUE(kernel::WriteU32(object + 532, 1));
  h.CallSlot(20, {0, 0}, {object, 0});
  EXPECT_FALSE(title::CurrentFrameStepState().rampActive);
  EXPECT_EQ(curve.size(), 21u);

  // No object: eax 0 and the routine's two arguments popped, no call.
  h.Context().eax = 5;
  // eax starts at 5 to prove that the hook sets the zero. As the routine does not run, the hook
  // must itself remove the two arguments, which with the return address make 12 bytes.
  const auto result = h.CallSlot(20, {0, 0}, {0, 0});
  EXPECT_EQ(result.eax, 0u);
  EXPECT_EQ(result.popped, 12u);
  EXPECT_EQ(curve.size(), 21u);
}

TEST_F(FrameStep, IntegrateHookReplacesTheStepForItsRoutine) {
  auto& calls = FakeRoutine(0x1245F0, 1);
  ASSERT_TRUE(WriteF32(title::kEffectiveStep, 0.0125f));
  const auto result = h.CallSlot(32, {Bits(kThirtieth)}, {0x2C0000, 0});
  ASSERT_EQ(calls.size(), 1u);
  // The object in ecx must reach the routine untouched; only the stack argument is replaced.
  EXPECT_EQ(calls[0].ecx, 0x2C0000u);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(calls[0].arg0), 0.0125f);
  EXPECT_EQ(result.popped, 8u);
  h.CallSlot(32, {Bits(0.05f)}, {0x2C0000, 0});
  EXPECT_EQ(calls[1].arg0, Bits(0.05f));
}

// The hook has to read the float before the title's routine overwrites it and put it back
// afterwards. It does so when the value was negative, the return address is 0x6A78C, the state is
// 2 and the flag is 0; each case after the first breaks one of these and ends with the routine's
// 0.75.
TEST_F(FrameStep, PreserveNegativeFloatKeepsTheValueOnlyForItsCallSite) {
  constexpr uint32_t kRecord = 0x2C0000;
  constexpr uint32_t kBlock = kRecord + 0x31E0;
  // The title's routine overwrites the float with a positive value.
  h.SetImport(titletest::ImportSlot(0x11DD30), fixtures::GuestFunction([](X86Context& ctx, uint8_t*) {
    WriteF32(kBlock + 4, 0.75f);
    fixtures::ReturnFromGuestRoutine(ctx, 0, 2);
  }));
  struct Case {
    const char* what;
    uint32_t returnAddress;
    uint32_t state;
    uint8_t flag;
    float before;
    float after;
  };
  const Case cases[] = {
      {"kept", 0x6A78C, 2, 0, -0.5f, -0.5f},        {"positive", 0x6A78C, 2, 0, 0.5f, 0.75f},
      {"other caller", 0x6A790, 2, 0, -0.5f, 0.75f}, {"other state", 0x6A78C, 1, 0, -0.5f, 0.75f},
      {"flag set", 0x6A78C, 2, 1, -0.5f, 0.75f},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(kernel::WriteU32(0x32DCFC, kRecord));
    ASSERT_TRUE(kernel::WriteU32(kRecord + 0x32A0, c.state));
    ASSERT_TRUE(kernel::WriteU8(kRecord + 0x18, c.flag));
    ASSERT_TRUE(WriteF32(kBlock + 4, c.before));
    X86Context& ctx = h.Context();
    const uint32_t esp = ctx.esp;
    // The frame is built by hand because the hook looks at the return address, which has to differ
    // between cases: 4 bytes for it and 8 for the two arguments.
    ctx.esp -= 12;
    ASSERT_TRUE(kernel::WriteU32(ctx.esp, c.returnAddress));
    ASSERT_TRUE(kernel::WriteU32(ctx.esp + 4, kBlock));
    ASSERT_TRUE(kernel::WriteU32(ctx.esp + 8, kBlock));
    guest::HookTableEntries()[29](ctx, GuestMemoryBase);
    EXPECT_EQ(ctx.esp, esp) << c.what;
    // Restored even after a failed check, so that one wrong case does not shift the stack of the
    // next.
    ctx.esp = esp;
    EXPECT_FLOAT_EQ(ReadF32(kBlock + 4), c.after) << c.what;
  }
}

}  // namespace
