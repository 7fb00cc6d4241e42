// The shared hook harness itself: the fake guest module, import slots, the
// guest-identity thread, the stack bookkeeping and the log sink.
#include <gtest/gtest.h>

#include "app/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/Thread.h"
#include "tests/fixtures/HookHarness.h"

namespace {

// A stdcall guest routine of two arguments: returns their sum.
void AddTwo(X86Context& ctx, uint8_t*) {
  ctx.eax = kernel::ReadU32(ctx.esp + 4) + kernel::ReadU32(ctx.esp + 8);
  ctx.esp += 12;
}

// A hook that calls the guest routine at 0x12000 with its own two arguments.
void CallsGuest(X86Context& ctx, uint8_t*) {
  const uint32_t args[2] = {kernel::ReadU32(ctx.esp + 4), kernel::ReadU32(ctx.esp + 8)};
  ctx.eax = guest::CallGuest(ctx, 0x12000, args, 2);
  ctx.esp += 12;
}

void ImportStandIn(X86Context& ctx, uint8_t*) { ctx.eax = 0x600D; }

TEST(HookHarness, FakeModuleImportsAndStackBookkeeping) {
  fixtures::GuestHarness guest;
  guest.AddFunction(0x12000, &AddTwo);
  ASSERT_TRUE(guest.Bind());
  X86Context& ctx = guest.Context();
  const uint32_t esp = ctx.esp;
  const fixtures::HookResult r = fixtures::GuestHarness::CallOn(ctx, &CallsGuest, {40, 2});
  EXPECT_EQ(r.eax, 42u);
  EXPECT_EQ(r.popped, 12u);
  EXPECT_EQ(ctx.esp, esp);
  {
    fixtures::GuestHarness scoped;
    scoped.SetImport(3, &ImportStandIn);
    ASSERT_NE(guest::GuestImport(3), nullptr);
    X86Context c;
    guest::GuestImport(3)(c, GuestMemoryBase);
    EXPECT_EQ(c.eax, 0x600Du);
  }
  EXPECT_NE(guest::GuestImport(3), &ImportStandIn);  // put back when the harness went
}

TEST(HookHarness, ScratchMemoryEventsAndGuestThreads) {
  fixtures::GuestHarness guest;
  const uint32_t a = guest.Alloc(10), b = guest.PutString("text");
  EXPECT_EQ(a % 16, 0u);
  EXPECT_GT(b, a);
  EXPECT_EQ(guest.Get(b, 5), (std::vector<uint8_t>{'t', 'e', 'x', 't', 0}));
  X86Context second = guest.MakeThreadContext();
  EXPECT_TRUE(kernel::WriteU32(second.esp, 1));
  const uint32_t event = fixtures::GuestHarness::NewEvent(true, false);
  EXPECT_FALSE(fixtures::GuestHarness::WaitSignalled(event, 10));
  bool hadIdentity = false;
  EXPECT_TRUE(fixtures::GuestHarness::RunOnGuestThread("harness", [&](X86Context&) {
    hadIdentity = kernel::CurrentThread() != nullptr;
    kernel::LookupHandle(event)->SetEvent();
  }, 5000));
  EXPECT_TRUE(hadIdentity);
  EXPECT_TRUE(fixtures::GuestHarness::WaitSignalled(event, 0));
}

TEST(HookHarness, LogSinkSeesEveryLevel) {
  fixtures::LogSink log;
  app::LogPrint(1, "debug %d", 1);
  app::LogPrint(2, "warning");
  app::LogPrint(4, "info");
  EXPECT_TRUE(log.Has(1, "debug 1"));
  EXPECT_TRUE(log.Has(2, "warning"));
  EXPECT_EQ(log.Count(4, "in"), 1u);
  log.Clear();
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
