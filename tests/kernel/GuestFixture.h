#pragma once
// Shared fixture: the process's guest space, reset to a fresh state for each
// test, with a committed guest stack for calls.
#include <gtest/gtest.h>

#include "kernel/GuestMemory.h"
#include "kernel/X86Context.h"

namespace kestrel_test {

class GuestSpaceTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kStackTop = 0x00100000;  // user page range, below any region
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    kernel::ResetGuestMemoryForTests();
  }
  // A committed guest stack of 64 KB below kStackTop and a context using it.
  X86Context MakeContext() {
    EXPECT_TRUE(kernel::CommitGuestPages(kStackTop - 0x10000, 0x10000));
    X86Context ctx;
    ctx.esp = kStackTop - 0x100;
    return ctx;
  }
  void Push(X86Context& ctx, uint32_t value) {
    ctx.esp -= 4;
    ASSERT_TRUE(kernel::WriteU32(ctx.esp, value));
  }
};

}  // namespace kestrel_test
