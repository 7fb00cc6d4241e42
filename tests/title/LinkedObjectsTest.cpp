/*
 * Checks hook slots 142 to 148, which take an object address and a value and work on structures in
 * guest memory. The object holds its owner at +12 and its record at +16; a slot first changes the
 * record, then calls a title routine with the owner in ecx. Build lays the structures out afresh
 * before a call, and recording fakes stand in for the title routines, so the tests can compare
 * both the record words and the calls made.
 */
#include "title/LinkedObjects.h"

#include <gtest/gtest.h>

#include <map>

#include "kernel/GuestMemory.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::RoutineCall;
using titletest::TitleFixture;

constexpr uint32_t kObject = 0x2C0000;
constexpr uint32_t kOwner = 0x2C1000;
constexpr uint32_t kRecord = 0x2C2000;

class LinkedObjects : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    // Each pair is a routine and the number of stack arguments it takes.
    for (const auto& [routine, arguments] :
         std::map<uint32_t, uint32_t>{{0x272E57, 0}, {0x272DBF, 0}, {0x27252A, 1}, {0x272659, 1}, {0x2727EB, 1}})
      methods_[routine] = &FakeRoutine(routine, arguments);
    recordRoutine_ = &FakeRoutine(0x26B87A, 1);
  }
  void Build(uint32_t owner, uint32_t record, uint32_t f28, uint32_t f32) {
    // The 0x3000 bytes cover object, owner and record, so word 24 of the record starts at 0 in
    // each case.
    h.Clear(kObject, 0x3000);
    ASSERT_TRUE(kernel::WriteU32(kObject + 12, owner));
    ASSERT_TRUE(kernel::WriteU32(kObject + 16, record));
    // The record words are written even when the object gets no record, so a test can see that
    // they stay untouched.
    ASSERT_TRUE(kernel::WriteU32(kRecord + 28, f28));
    ASSERT_TRUE(kernel::WriteU32(kRecord + 32, f32));
  }
  size_t MethodCalls() const {
    size_t n = 0;
    for (const auto& [routine, calls] : methods_) n += calls->size();
    return n;
  }
  std::map<uint32_t, std::vector<RoutineCall>*> methods_;
  std::vector<RoutineCall>* recordRoutine_ = nullptr;
};

TEST_F(LinkedObjects, EachSetterUpdatesItsRecordThenCallsItsOwnersMethod) {
  struct Case {
    size_t slot;
    uint32_t method;
    bool withValue;
    uint32_t f24, f28, f32;  // the record afterwards, from 28 = 100, 32 = 20, v = 50
  };
  // Slot 143 leaves 30 in word 28, which is 50 - 20. Slot 147 stores 50 in word 32 and leaves 70
  // in word 28, which is 100 + 20 - 50, so the sum of the two words stays 120.
  const Case cases[] = {
      {142, 0x272E57, false, 50, 100, 20}, {143, 0x272DBF, false, 0, 30, 20},  {144, 0x27252A, true, 0, 100, 20},
      {145, 0x272659, true, 0, 100, 20},   {146, 0x2727EB, true, 0, 100, 20},  {147, 0x272DBF, false, 0, 70, 50},
      {148, 0x272DBF, false, 0, 100, 20},
  };
  for (const Case& c : cases) {
    Build(kOwner, kRecord, 100, 20);
    // Counted per case because slots 143, 147 and 148 share the routine 0x272DBF.
    const size_t before = methods_[c.method]->size();
    h.Context().eax = 0x55;
    const auto result = h.CallSlot(c.slot, {kObject, 50});
    EXPECT_EQ(result.eax, 0u) << c.slot;
    // The hook removes the return address and both arguments, 4 + 8 bytes.
    EXPECT_EQ(result.popped, 12u) << c.slot;
    EXPECT_EQ(kernel::ReadU32(kRecord + 24), c.f24) << c.slot;
    EXPECT_EQ(kernel::ReadU32(kRecord + 28), c.f28) << c.slot;
    EXPECT_EQ(kernel::ReadU32(kRecord + 32), c.f32) << c.slot;
    ASSERT_EQ(methods_[c.method]->size(), before + 1) << c.slot;
    const RoutineCall& call = methods_[c.method]->back();
    EXPECT_EQ(call.ecx, kOwner) << c.slot;
    EXPECT_EQ(call.returnAddress, 0u) << c.slot;
    if (c.withValue) {
      EXPECT_EQ(call.arg0, 50u) << c.slot;
    }
  }
  // The seventh runs the title's record routine on the record first.
  ASSERT_EQ(recordRoutine_->size(), 1u);
  EXPECT_EQ(recordRoutine_->back().ecx, kRecord);
  EXPECT_EQ(recordRoutine_->back().arg0, 50u);
}

TEST_F(LinkedObjects, MissingPartsSkipExactlyTheirStep) {
  for (size_t slot = 142; slot <= 148; ++slot) {
    // No object: nothing at all.
    Build(kOwner, kRecord, 100, 20);
    // One baseline serves all three steps below: +0 without an object, +1 without a record, and
    // still +1 without an owner.
    size_t calls = MethodCalls();
    auto result = h.CallSlot(slot, {0, 50});
    EXPECT_EQ(result.popped, 12u);
    EXPECT_EQ(result.eax, 0u);
    EXPECT_EQ(MethodCalls(), calls) << slot;
    // No record: the owner's method still runs.
    Build(kOwner, 0, 100, 20);
    result = h.CallSlot(slot, {kObject, 50});
    EXPECT_EQ(result.popped, 12u);
    EXPECT_EQ(MethodCalls(), calls + 1) << slot;
    EXPECT_EQ(kernel::ReadU32(kRecord + 28), 100u) << slot;
    // No owner: the record is updated, no method runs.
    Build(0, kRecord, 100, 20);
    result = h.CallSlot(slot, {kObject, 50});
    EXPECT_EQ(result.popped, 12u);
    EXPECT_EQ(MethodCalls(), calls + 1) << slot;
  }
  EXPECT_EQ(kernel::ReadU32(kRecord + 32), 20u);  // the seventh's routine left it
}

}  // namespace
