/*
 * Checks that hook slots 10 and 11 log a menu push or pop and then enter the title's own routine
 * with the registers and stack the title supplied. Each test puts a recording fake in place of the
 * routine, then compares the last log line and the recorded call.
 */
#include "title/MenuHooks.h"

#include <gtest/gtest.h>

#include "kernel/GuestMemory.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::TitleFixture;

constexpr uint32_t kController = 0x2C0000;

class MenuHooks : public TitleFixture {};

TEST_F(MenuHooks, PushLogsTheControllerAndItsDescriptorThenRunsTheTitlesRoutine) {
  auto& calls = FakeRoutine(0x49F20, 1);
  ASSERT_TRUE(kernel::WriteU32(kController + 12, 0x332B14));
  struct Case {
    uint32_t manager, controller;
    const char* line;
  };
  // The descriptor is read at controller + 12. It is logged as 0 when the controller is null or,
  // as with 0xFFFFFFF8, when the sum passes the 32-bit range; the routine runs regardless.
  const Case cases[] = {
      {0x32A170, kController, "4|PUSH_MENU: manager=0x0032A170, ctrl=0x002C0000, desc=0x00332B14"},
      {0x32A170, 0, "4|PUSH_MENU: manager=0x0032A170, ctrl=0x00000000, desc=0x00000000"},
      {0, 0xFFFFFFF8, "4|PUSH_MENU: manager=0x00000000, ctrl=0xFFFFFFF8, desc=0x00000000"},  // unreadable
  };
  for (const Case& c : cases) {
    const size_t before = calls.size();
    const auto result = h.CallSlot(10, {c.controller}, {c.manager, 0});
    EXPECT_EQ(h.log.Lines().back(), c.line);
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().ecx, c.manager);
    EXPECT_EQ(calls.back().arg0, c.controller);
    EXPECT_EQ(calls.back().returnAddress, fixtures::kReturnAddress);  // entered as the title called it
    EXPECT_EQ(result.popped, 8u);
  }
}

TEST_F(MenuHooks, PopLogsTheStackDepthThenRunsTheTitlesRoutine) {
  auto& calls = FakeRoutine(0x49FC0, 0);
  // The depth lies at manager + 12, which is 0x32A17C for 0x32A170.
  ASSERT_TRUE(kernel::WriteU32(0x32A17C, 3));
  h.CallSlot(11, {}, {0x32A170, 0});
  EXPECT_EQ(h.log.Lines().back(), "4|POP_MENU: manager=0x0032A170, depth=3");
  h.CallSlot(11, {}, {0, 0});
  EXPECT_EQ(h.log.Lines().back(), "4|POP_MENU: manager=0x00000000, depth=0");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ecx, 0x32A170u);
  EXPECT_EQ(calls[1].ecx, 0u);
}

}  // namespace
