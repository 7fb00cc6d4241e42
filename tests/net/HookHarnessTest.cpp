// The guest harness on top of the shared hook harness: the fake guest module,
// import slots, the guest-identity thread, the stack bookkeeping, the log.
#include <gtest/gtest.h>

#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/Thread.h"
#include "tests/fixtures/GuestHarness.h"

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
  static const guest::TranslatedFunction kFunctions[] = {{0x12000, 0, &AddTwo}, {0, 0, nullptr}};
  guest.BindFunctions(kFunctions, 0x10000, 0x2B0000);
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

TEST(HookHarness, LogCaptureSeesEveryLevel) {
  fixtures::GuestHarness guest;
  app::LogPrint(1, "debug %d", 1);
  app::LogPrint(2, "warning");
  app::LogPrint(4, "info");
  EXPECT_TRUE(guest.log.InOrder({"1|debug 1", "2|warning", "4|info"}));
}

}  // namespace
