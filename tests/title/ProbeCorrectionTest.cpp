/*
 * Checks the hook that gives a player walking downhill a downward velocity. The fixture builds the
 * chain of guest records the hook reads and puts fakes in place of the movement routine and the
 * probe routine. A test sets velocity and ground normal, enters the hook through CallFrom, then
 * reads the velocity back from the movement record and looks at the recorded calls.
 */
#include "title/ProbeCorrection.h"

#include <gtest/gtest.h>

#include "kernel/GuestMemory.h"
#include "tests/title/TitleFixture.h"

namespace {

using title::ReadF32;
using title::WriteF32;
using titletest::TitleFixture;

// The offsets used stay inside the gaps between these addresses: the record's normal ends at
// 0x2C417C, well short of kPlayer, so no write lands in another object.
constexpr uint32_t kRecord = 0x2C0000;
constexpr uint32_t kPlayer = 0x2D0000;
constexpr uint32_t kMovement = 0x2D1000;
constexpr uint32_t kBody = 0x2D2000;
constexpr uint32_t kFrame = 0x2D3000;
constexpr uint32_t kHolder = 0x2D4000;
constexpr uint32_t kWorld = 0x2D5000;

// A copy of one probe call, taken while it runs, because the points it is given lie in a temporary
// stack frame.
struct Probe {
  uint32_t esp = 0;
  uint32_t ecx = 0;
  uint32_t returnAddress = 0;
  uint32_t args[4] = {};
  float startY = 0.0f;
  float endY = 0.0f;
};

class ProbeCorrection : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    movements_ = &FakeRoutine(0xF41D0, 0);
    h.SetImport(titletest::ImportSlot(0xF4A00), [this](X86Context& ctx, uint8_t*) {
      Probe p;
      p.esp = ctx.esp;
      p.ecx = ctx.ecx;
      p.returnAddress = kernel::ReadU32(ctx.esp);
      // The arguments start at esp + 4, just above the return address.
      for (uint32_t i = 0; i < 4; ++i) p.args[i] = kernel::ReadU32(ctx.esp + 4 + 4 * i);
      p.startY = ReadF32(p.args[0] + 4);
      p.endY = ReadF32(p.args[1] + 4);
      probes_.push_back(p);
      kernel::WriteU32(p.args[2], hit_ ? 1 : 0);
      // The normal is written on a miss too, as zeros unless a test sets it, so the downhill case
      // passes only if the record's own normal is used.
      for (uint32_t i = 0; i < 3; ++i) WriteF32(p.args[2] + 192 + 4 * i, hitNormal_[i]);
      fixtures::ReturnFromGuestRoutine(ctx, 0, 4);
    });
    // The pointers lead from the main record to the player, its movement record, body and frame,
    // whose position starts at +0x30.
    ASSERT_TRUE(kernel::WriteU32(title::kMainRecordPointer, kRecord));
    ASSERT_TRUE(kernel::WriteU32(kRecord + 0x32C4, kPlayer));
    ASSERT_TRUE(kernel::WriteU8(kRecord + 0x18, 1));
    ASSERT_TRUE(kernel::WriteU32(kPlayer, kMovement));
    ASSERT_TRUE(kernel::WriteU32(kMovement + 0x30, kBody));
    ASSERT_TRUE(kernel::WriteU32(kBody + 0x1C, kFrame));
    ASSERT_TRUE(WriteF32(kFrame + 0x30, 1.0f));
    ASSERT_TRUE(WriteF32(kFrame + 0x34, 2.0f));
    ASSERT_TRUE(WriteF32(kFrame + 0x38, 3.0f));
    // This limit lies between the 0.8 and 0.6 used below as walkable and too steep normal heights.
    ASSERT_TRUE(WriteF32(kMovement + 0xA4, 0.7f));
    ASSERT_TRUE(kernel::WriteU32(title::kCollisionHolder, kHolder));
    ASSERT_TRUE(kernel::WriteU32(kHolder + 0x6C, kWorld));
  }
  void SetVelocity(float x, float y, float z) {
    WriteF32(kMovement + 0x10, x);
    WriteF32(kMovement + 0x14, y);
    WriteF32(kMovement + 0x18, z);
  }
  void SetNormal(float x, float y, float z) {
    WriteF32(kRecord + 0x4170, x);
    WriteF32(kRecord + 0x4174, y);
    WriteF32(kRecord + 0x4178, z);
  }
  // The title's call from `returnAddress` with ecx `object`.
  void CallFrom(uint32_t returnAddress, uint32_t object) {
    X86Context& ctx = h.Context();
    const uint32_t esp = ctx.esp;
    ctx.esp -= 4;
    ASSERT_TRUE(kernel::WriteU32(ctx.esp, returnAddress));
    ctx.ecx = object;
    // The hook is picked by its position in the table, so a change in table order must be followed
    // here.
    guest::HookTableEntries()[26](ctx, GuestMemoryBase);
    EXPECT_EQ(ctx.esp, esp);  // the movement routine's own ret
    ctx.esp = esp;
  }

  std::vector<titletest::RoutineCall>* movements_ = nullptr;
  std::vector<Probe> probes_;
  bool hit_ = false;
  float hitNormal_[3] = {};
};

// The expected speed keeps the velocity along the slope: -(1 * 0.6) / 0.8 = -0.75. Uphill the same
// sum gives +0.75, which must not be written.
TEST_F(ProbeCorrection, OnlyADownhillPlayerOnWalkableGroundGetsAVerticalVelocity) {
  struct Case {
    const char* what;
    uint32_t returnAddress;
    uint32_t object;
    uint8_t onGround;
    float velocity[3];
    float normal[3];
    float vy;
    bool corrected;  // the movement record's +0x5C set
  };
  // Each row after the first changes one input of the downhill case.
  const Case cases[] = {
      {"downhill", title::kProbeCallSite, kPlayer, 1, {1, 0, 0}, {0.6f, 0.8f, 0}, -0.75f, true},
      {"standing", title::kProbeCallSite, kPlayer, 1, {0, 0, 0}, {0.6f, 0.8f, 0}, 0.0f, true},
      {"uphill", title::kProbeCallSite, kPlayer, 1, {-1, 0, 0}, {0.6f, 0.8f, 0}, 0.0f, true},
      {"jumping", title::kProbeCallSite, kPlayer, 1, {1, 2, 0}, {0.6f, 0.8f, 0}, 2.0f, true},
      {"too steep", title::kProbeCallSite, kPlayer, 1, {1, 0, 0}, {0.8f, 0.6f, 0}, 0.0f, true},
      {"flat", title::kProbeCallSite, kPlayer, 1, {1, 0, 0}, {0, 1, 0}, 0.0f, true},
      {"in the air", title::kProbeCallSite, kPlayer, 0, {1, 0, 0}, {0.6f, 0.8f, 0}, 0.0f, false},
      {"other object", title::kProbeCallSite, kPlayer + 4, 1, {1, 0, 0}, {0.6f, 0.8f, 0}, 0.0f, false},
      {"other caller", 0x7D0F0, kPlayer, 1, {1, 0, 0}, {0.6f, 0.8f, 0}, 0.0f, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(kernel::WriteU8(kRecord + 0x18, c.onGround));
    // Cleared for each case, or the 0.15 left by an earlier one would hide a missing write.
    ASSERT_TRUE(WriteF32(kMovement + 0x5C, 0.0f));
    SetVelocity(c.velocity[0], c.velocity[1], c.velocity[2]);
    SetNormal(c.normal[0], c.normal[1], c.normal[2]);
    const size_t before = movements_->size();
    CallFrom(c.returnAddress, c.object);
    EXPECT_EQ(movements_->size(), before + 1) << c.what;  // the routine always runs
    EXPECT_FLOAT_EQ(ReadF32(kMovement + 0x14), c.vy) << c.what;
    EXPECT_FLOAT_EQ(ReadF32(kMovement + 0x5C), c.corrected ? 0.15f : 0.0f) << c.what;
  }
}

TEST_F(ProbeCorrection, TheProbeFrameLiesBelowTheStackAndItsHitCanReplaceTheNormal) {
  SetVelocity(1, 0, 0);
  SetNormal(0, 1, 0);  // the record says flat
  hit_ = true;
  hitNormal_[0] = 0.6f;
  hitNormal_[1] = 0.8f;
  CallFrom(title::kProbeCallSite, kPlayer);
  ASSERT_EQ(probes_.size(), 1u);
  const Probe& p = probes_[0];
  // The result record at d - 0x1E0 is esp + 0x14, directly above the return address and four
  // arguments.
  const uint32_t d = p.esp + 0x1F4;
  EXPECT_EQ(d % 16, 0u);
  EXPECT_LE(d, h.Context().esp);
  EXPECT_EQ(p.ecx, kWorld);
  EXPECT_EQ(p.returnAddress, title::kProbeReturn);
  EXPECT_EQ(p.args[0], d - 0x40);
  EXPECT_EQ(p.args[1], d - 0x30);
  EXPECT_EQ(p.args[2], d - 0x1E0);
  EXPECT_EQ(p.args[3], 0u);
  // With the frame's height at 2.0, the probe runs from 0.1 above it to 0.5 below.
  EXPECT_FLOAT_EQ(p.startY, 2.1f);
  EXPECT_FLOAT_EQ(p.endY, 1.5f);
  EXPECT_FLOAT_EQ(ReadF32(kMovement + 0x14), -0.75f);

  // A hit normal that is not walkable is ignored; no frame means no probe.
  SetVelocity(1, 0, 0);
  hitNormal_[0] = 0.8f;
  hitNormal_[1] = 0.6f;
  CallFrom(title::kProbeCallSite, kPlayer);
  EXPECT_EQ(probes_.size(), 2u);
  EXPECT_FLOAT_EQ(ReadF32(kMovement + 0x14), 0.0f);
  // This pointer is not null, but adding the position's 0x30 wraps to address 0 in 32 bits.
  ASSERT_TRUE(kernel::WriteU32(kBody + 0x1C, 0xFFFFFFD0));
  CallFrom(title::kProbeCallSite, kPlayer);
  EXPECT_EQ(probes_.size(), 2u);
}

}  // namespace
