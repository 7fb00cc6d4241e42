/*
 * Checks hooks that let a title routine run only when its object in ecx is present, and otherwise
 * answer in its place with the same stack clean-up. One test walks the guard table, the other
 * covers slot 132, which needs an argument too.
 */
#include "title/NullGuards.h"

#include <gtest/gtest.h>

#include "kernel/GuestMemory.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::TitleFixture;

class NullGuards : public TitleFixture {};

TEST_F(NullGuards, AMethodRunsOnlyWithAnObjectAndANullOneIsAnsweredForIt) {
  for (size_t i = 0; i < 10; ++i) {
    const title::NullThisGuard& guard = title::kNullThisGuards[i];
    const size_t slot = title::kFirstNullThisSlot + i;
    // The popped bytes include the 4 of the return address, so 12 means two arguments.
    const uint32_t arguments = guard.popped / 4 - 1;
    auto& calls = FakeRoutine(guard.routine, arguments);
    const std::vector<uint32_t> args(arguments, 0x77);
    h.Context().eax = 0x55;
    auto result = h.Call(guest::HookTableEntries()[slot], args, {0x2C0000, 0});
    ASSERT_EQ(calls.size(), 1u) << slot;
    EXPECT_EQ(calls[0].ecx, 0x2C0000u) << slot;
    EXPECT_EQ(result.popped, guard.popped) << slot;

    h.Context().eax = 0x55;
    result = h.Call(guest::HookTableEntries()[slot], args, {0, 0});
    EXPECT_EQ(calls.size(), 1u) << slot;
    EXPECT_EQ(result.popped, guard.popped) << slot;
    // A guard either clears eax or leaves the caller's 0x55.
    EXPECT_EQ(result.eax, guard.clearsEax ? 0u : 0x55u) << slot;
  }
}

TEST_F(NullGuards, GuardedCallAnswersForEachMissingPart) {
  auto& calls = FakeRoutine(0x26375E, 1);
  struct Case {
    uint32_t ecx;
    uint32_t argument;
    uint32_t eax;
    size_t calls;
  };
  // The last column is the running total of calls: the first row alone reaches the routine.
  const Case cases[] = {
      {0x2C0000, 0x2C1000, 0, 1}, {0x2C0000, 0, 1, 1}, {0, 0x2C1000, 0xFFFFFFFF, 1}, {0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    h.Context().eax = 0x55;
    const auto result = h.CallSlot(132, {c.argument}, {c.ecx, 0});
    EXPECT_EQ(result.popped, 8u);
    EXPECT_EQ(calls.size(), c.calls);
    if (c.ecx != 0 && c.argument != 0) {
      EXPECT_EQ(calls.back().arg0, c.argument);
    } else {
      EXPECT_EQ(result.eax, c.eax) << c.ecx << " " << c.argument;
    }
  }
}

}  // namespace
