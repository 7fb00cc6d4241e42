// The hook harness itself: calls through slots with registers, host functions
// at guest addresses reached by guest calls, import slots without a module,
// the guest-identity thread, the back-end seam and the log sink.
#include "tests/fixtures/HookHarness.h"

#include <set>
#include <thread>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "kernel/HookTable.h"
#include "tests/gpu/support/RecordingBackend.h"

namespace {

using fixtures::HookHarness;

// A guest call by address has to reach a host lambda, with its arguments in order and the stack
// pointer unchanged afterwards.
TEST(HookHarness, TheTitleImageIsCommittedAndGuestCallsReachHostFunctions) {
  HookHarness harness;
  EXPECT_TRUE(kernel::IsGuestRangeCommitted(HookHarness::kTitleImageLow,
                                            HookHarness::kTitleImageHigh - HookHarness::kTitleImageLow));
  std::vector<uint32_t> seen;
  harness.SetGuestFunction(0x0024E4F0, [&](X86Context& ctx, uint8_t*) {
    seen.push_back(HookHarness::StackArg(ctx, 0));
    seen.push_back(HookHarness::StackArg(ctx, 1));
    // Writes 0x55 to eax and pops two arguments along with the return address. The two argument
    // words and the return address make 12 bytes, so a wrong count here would leave esp off and
    // fail the last check.
    HookHarness::StdcallReturn(ctx, 0x55, 2);
  });
  harness.BindGuestFunctions();
  EXPECT_EQ(guest::KeptBinding().low, HookHarness::kCodeLow);
  X86Context& ctx = harness.Context();
  const uint32_t esp = ctx.esp;
  const uint32_t args[2] = {7, 9};
  EXPECT_EQ(guest::CallGuest(ctx, 0x0024E4F0, args, 2), 0x55u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{7, 9}));
  EXPECT_EQ(ctx.esp, esp);
}

TEST(HookHarness, ImportSlotsCallTheTestsFunctionsAndAreRestored) {
  // Read before the harness exists, because its constructor or SetImport may change the slot. The
  // comparison after the inner scope then shows that destroying the harness put the old function
  // back.
  const guest::HostFunction previous = guest::GuestImport(66);
  {
    HookHarness harness;
    int calls = 0;
    harness.SetImport(66, [&](X86Context& ctx, uint8_t*) {
      ++calls;
      ctx.eax = 3;
    });
    // A zeroed context is enough: the replacement only counts and sets eax, so it never touches
    // the guest stack that esp 0 would point to.
    X86Context ctx{};
    guest::sub_FFFF001C(ctx, GuestMemoryBase);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ctx.eax, 3u);
  }
  EXPECT_EQ(guest::GuestImport(66), previous);
}

TEST(HookHarness, CallsReportEaxAndPopsWithRegisters) {
  HookHarness harness;
  ASSERT_TRUE(d3d::InstallHooks());
  // The state is shared through d3d::State(), so it is reset first. A 0x1234 found afterwards can
  // then only come from this call.
  gpu::ResetGpuState(d3d::State());
  // Slot 53 gets no stack arguments, just two register values. It therefore pops only the 4-byte
  // return address, and the value 0x1234 lands in the method array at 0x1D6C / 4 = 1883.
  const fixtures::HookResult r = harness.CallSlot(53, {}, {0x1D6C, 0x1234});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 4u);
  EXPECT_EQ(d3d::State().methods[0x1D6C / 4], 0x1234u);
  EXPECT_EQ(harness.Context().esp, HookHarness::kStackTop - 0x100) << "esp is put back";
}

TEST(HookHarness, TheGuestThreadHasAKernelIdentity) {
  HookHarness harness;
  kernel::Thread* onThread = nullptr;
  std::thread::id id;
  uint32_t esp = 0;
  // The lambda fills the locals by reference and the checks below read them without a lock, so
  // RunOnGuestThread must not return before the lambda has finished.
  harness.RunOnGuestThread([&](X86Context& ctx) {
    onThread = kernel::CurrentThread();
    id = std::this_thread::get_id();
    esp = ctx.esp;
  });
  ASSERT_TRUE(harness.GuestThread());
  EXPECT_EQ(onThread, harness.GuestThread().get());
  EXPECT_NE(id, std::this_thread::get_id());
  // The stack grows downwards, so the next push would land at esp - 4. Testing esp itself could
  // probe the address just past the stack.
  EXPECT_TRUE(kernel::IsGuestPageCommitted(esp - 4)) << "a committed kernel stack";
  EXPECT_EQ(kernel::CurrentThread(), nullptr);
  ASSERT_TRUE(d3d::InstallHooks());
  // Two arguments of 4 bytes and the return address give 12.
  EXPECT_EQ(harness.CallSlotOnGuestThread(54, {100, 5}).popped, 12u);
}

TEST(HookHarness, TheBackendSeamHandsOverTheTestsBackend) {
  gpu::RecordingBackend* made = nullptr;
  {
    HookHarness harness;
    gpu::RecordingBackend& backend = harness.UseBackend<gpu::RecordingBackend>();
    // Makes Init fail, which shows that the call really reaches this object. The recording still
    // counts the failed attempt as one Init.
    backend.initResult = false;
    made = &backend;
    // Ownership passes from the factory to this unique_ptr and then into SetCurrentBackend. The
    // raw pointer is kept only to show that it is the same object at each step.
    std::unique_ptr<gpu::Backend> handed = d3d::MakeBackendFromFactory();
    EXPECT_EQ(handed.get(), made);
    EXPECT_FALSE(handed->Init(640, 480));
    d3d::SetCurrentBackend(std::move(handed));
    EXPECT_EQ(d3d::CurrentBackend(), made);
    EXPECT_EQ(static_cast<gpu::RecordingBackend*>(d3d::CurrentBackend())->Count(gpu::RecordingBackend::Op::Init), 1u);
  }
  EXPECT_EQ(d3d::CurrentBackend(), nullptr) << "dropped with the harness";
  EXPECT_EQ(d3d::MakeBackendFromFactory(), nullptr);
}

TEST(HookHarness, TheLogSinkSeesEveryLevel) {
  HookHarness harness;
  app::LogPrint(1, "debug %d", 1);
  app::LogPrint(2, "warning %d", 2);
  app::LogPrint(4, "info %d", 4);
  // The sink stores each line as level, bar, text, so a lost level or a changed order fails here.
  EXPECT_TRUE(harness.log.InOrder({"1|debug 1", "2|warning 2", "4|info 4"})) << harness.log.Dump();
}

}  // namespace

namespace {

// The layer installs exactly the hooks it implements; its other slots keep
// the placeholder that stops the title with a clear line.
TEST(D3dHookCensus, InstalledSlotsAreExactlyTheImplementedOnes) {
  // The check works in both directions: a slot installed but not listed fails, and so does a
  // listed slot that still holds its placeholder. Whoever adds or removes a hook must change the
  // set and the total below.
  ASSERT_TRUE(d3d::InstallHooks());
  std::set<size_t> expected = {97,  99,  101, 104, 105, 106, 114, 115, 116, 117, 118, 119, 120,
                               122, 123, 224, 225, 231, 234, 238, 239, 240, 241, 242, 243};
  for (size_t slot = 52; slot <= 88; ++slot) expected.insert(slot);
  // Draws, push buffer, immediate mode and locks.
  expected.insert({90, 91, 102, 103, 107, 108, 109, 110, 124, 125, 126, 127, 128,
                   129, 130, 131, 222, 223, 226, 227, 228, 229, 232, 233, 236});
  // Device, swap, vertical blank and targets.
  expected.insert({89, 92, 93, 94, 95, 96, 100, 111, 112, 113, 230, 235, 237, 312});
  std::set<size_t> installed;
  for (size_t slot = 0; slot < guest::kHookCount; ++slot) {
    // Slots of other owners are skipped, so hooks installed elsewhere cannot disturb the count.
    if (guest::HookSlotInfo(slot).owner != guest::HookOwner::Direct3D) continue;
    if (!guest::IsPlaceholderHook(slot)) installed.insert(slot);
  }
  EXPECT_EQ(installed, expected);
  // The lists hold 25, 25 and 14 slots and the range 52 to 88 adds 37, which makes 101. A number
  // entered twice would vanish in the set, and this total would show it.
  EXPECT_EQ(installed.size(), 101u);
}

}  // namespace
