/*
 * Checks how a guest module is loaded, bound and run, and how the host's hook table is laid out
 * and guarded. The loading tests pass prebuilt .so variants to LoadGuestModule, then inspect the
 * state it shares with the rest of the process: captured log, kept binding and import table. Two
 * of them go on to run translated code, which takes a fixed order: a kept load, guest space
 * reserved, pages committed and filled, InitDispatch with the kept binding's tables, then
 * CallGuest. The hook tests compare the live table with literal slot ranges and names, and the
 * death tests run trapping calls in a child process.
 */
#include "app/loading/GuestModule.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "platform/DynamicModule.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/NoCoreFile.h"

namespace {

std::string Module(const char* variant) { return std::string(KIT_DIR) + "/modules/" + variant + ".so"; }

// The function table is compared by pointer, not by content, so an equal table at another address
// counts as a changed binding.
bool SameBinding(const GuestBinding& a, const GuestBinding& b) {
  return a.functions == b.functions && a.resumes == b.resumes && a.low == b.low && a.high == b.high &&
         a.entry == b.entry;
}

TEST(GuestModule, EveryRefusalVariantIsRefusedWithItsLines) {
  struct Case {
    const char* variant;
    std::vector<std::string> before;  // level-3 lines before the "incompatible" line
  };
  // Only the "missing" variant logs a line of its own ahead of the common one; for the others the
  // "incompatible" line must be the sole error.
  const std::vector<Case> cases = {
      {"bind_false", {}},      {"null_functions", {}},  {"null_resumes", {}},
      {"low_eq_high", {}},     {"entry_eq_high", {}},   {"missing", {"3|Missing guest function sub_0026B87A"}},
      {"probe_absent", {}},    {"probe_return", {}},    {"probe_swallow", {}},
      {"probe_wrong_esp", {}}, {"probe_other", {}},     {"no_unwind_tables", {}},
  };
  for (const Case& c : cases) {
    // A refusal has to look the same whether the caller wanted a trial or a kept load, so both
    // modes share one set of expectations.
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(c.variant) + (keep ? " kept" : " trial"));
      // Held by value, so that a change to the kept binding during the load shows up as a
      // difference afterwards.
      const GuestBinding before = guest::KeptBinding();
      std::vector<guest::HostFunction> importsBefore;
      for (size_t i = 0; i < guest::kGuestImportCount; ++i) importsBefore.push_back(guest::GuestImport(i));
      testlog::Capture log;
      EXPECT_FALSE(app::LoadGuestModule(Module(c.variant), keep));
      std::vector<std::string> expected = c.before;
      expected.push_back("3|guest: incompatible dispatch, hooks or unwind ABI in " + Module(c.variant));
      std::vector<std::string> errors;
      // Captured lines read "level|text". Other levels are ignored, while the level-3 lines must
      // match in number and order as well as in wording.
      for (const std::string& l : log.Lines())
        if (l.rfind("3|", 0) == 0) errors.push_back(l);
      EXPECT_EQ(errors, expected);
      EXPECT_TRUE(SameBinding(guest::KeptBinding(), before));
      // A refused module leaves no import pointing into it.
      for (size_t i = 0; i < guest::kGuestImportCount; ++i) EXPECT_EQ(guest::GuestImport(i), importsBefore[i]) << i;
    }
  }
}

TEST(GuestModule, MissingFileIsRefusedWithTheLoaderText) {
  testlog::Capture log;
  EXPECT_FALSE(app::LoadGuestModule("/nonexistent/guest-x.so", true));
  // The match stops at the opening parenthesis because the text after it comes from the platform's
  // loader and can vary between systems.
  EXPECT_TRUE(log.HasSubstring("3|guest: cannot load /nonexistent/guest-x.so (")) << log.Dump();
}

TEST(GuestModule, ResolveStopsAtTheFirstMissingImport) {
  guest::ClearGuestImports();  // start from an empty table whatever ran before
  std::string error;
  // Loaded straight through the platform layer, so the test holds the handle and can look at the
  // import table right after ResolveGuestImports fails.
  void* module = platform::LoadModule(Module("missing"), error);
  ASSERT_NE(module, nullptr) << error;
  testlog::Capture log;
  EXPECT_FALSE(guest::ResolveGuestImports(module));
  EXPECT_TRUE(log.Has("3|Missing guest function sub_0026B87A"));
  // A failed resolve does not roll back: slots 0 to 68 stay filled, and slot 69, the missing
  // function's, stays null. Clearing the table is left to the caller.
  for (size_t i = 0; i < 69; ++i) EXPECT_NE(guest::GuestImport(i), nullptr) << i;
  EXPECT_EQ(guest::GuestImport(69), nullptr);
  // Must come before the unload, since the 69 filled slots point into the module and would dangle
  // once it is gone.
  guest::ClearGuestImports();
  platform::UnloadModule(module);
}

TEST(GuestModule, TrialLeavesNothingAndKeptLoadBinds) {
  const GuestBinding before = guest::KeptBinding();
  {
    // The inner scope ends this capture before the next one starts, so the silence of a successful
    // trial is judged apart from the kept load's level-4 line.
    testlog::Capture log;
    EXPECT_TRUE(app::LoadGuestModule(Module("ok"), false));
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    EXPECT_TRUE(SameBinding(guest::KeptBinding(), before));
  }
  testlog::Capture log;
  ASSERT_TRUE(app::LoadGuestModule(Module("ok"), true));
  EXPECT_TRUE(log.Has("4|guest: loaded " + Module("ok") + " (ELF x86-64, unwind verified)")) << log.Dump();
  const GuestBinding& b = guest::KeptBinding();
  EXPECT_EQ(b.low, 0x11000u);
  EXPECT_EQ(b.high, 0x12000u);
  EXPECT_EQ(b.entry, 0x11000u);
  std::set<uint32_t> addresses;
  // The function table carries no count; an entry with a null function ends it.
  for (const guest::TranslatedFunction* f = b.functions; f->function; ++f) addresses.insert(f->address);
  EXPECT_EQ(addresses, (std::set<uint32_t>{0x11000, 0x11040, 0x11080, 0x11090}));
  // The resume list ends with a zero address. Its one entry, 0x11090, is also among the function
  // table's addresses.
  EXPECT_EQ(b.resumes[0], 0x11090u);
  EXPECT_EQ(b.resumes[1], 0u);

  // All 70 imports resolve; a thunk reaches its export with the caller's
  // register file and memory base.
  for (size_t i = 0; i < guest::kGuestImportCount; ++i) EXPECT_NE(guest::GuestImport(i), nullptr) << i;
  X86Context ctx;
  ctx.ebx = 0x1234;
  ctx.esp = 0x5000;
  // An invented base whose upper half is not zero. The export hands back the low 32 bits in edx,
  // so 0x7f0000004000 must appear there as 0x00004000, which shows that the pointer came through
  // the thunk.
  uint8_t* mem = reinterpret_cast<uint8_t*>(uintptr_t(0x7f00'0000'4000));
  guest::sub_00011FA6(ctx, mem);
  EXPECT_EQ(ctx.eax, 0x00011FA6u);
  EXPECT_EQ(ctx.edx, 0x00004000u);
  EXPECT_EQ(ctx.ebx, 0x1234u);
  EXPECT_EQ(ctx.esp, 0x5000u);
  guest::sub_0026B87A(ctx, mem);
  EXPECT_EQ(ctx.eax, 0x0026B87Au);
  guest::sub_FFFF0016(ctx, mem);
  EXPECT_EQ(ctx.eax, 0xFFFF0016u);

  // The module's translated code runs against guest memory and the host's
  // dispatch: 0x11080 calls 0x11040 through a register, which reads the TLS
  // template word and adds 0x10; the caller stores the result.
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  // This page holds both data words the call touches: the template word at 0x12200 and the stored
  // result at 0x12408. The next commit provides the stack, 0xF0000 to 0xFFFFF, with esp starting
  // inside it at 0xFF000.
  ASSERT_TRUE(kernel::CommitGuestPages(0x12000, 0x1000));
  ASSERT_TRUE(kernel::CommitGuestPages(0xF0000, 0x10000));
  ASSERT_TRUE(kernel::WriteU32(0x12200, 0x41424344));
  ASSERT_TRUE(guest::InitDispatch(b.functions, b.resumes, b.low, b.high));
  X86Context run;
  run.esp = 0xFF000;
  // 0x41424344 + 0x10 = 0x41424354. The same value is expected as the return value and in guest
  // memory, and esp must end where it started.
  EXPECT_EQ(guest::CallGuest(run, 0x11080, nullptr, 0), 0x41424354u);
  EXPECT_EQ(kernel::ReadU32(0x12408), 0x41424354u);
  EXPECT_EQ(run.esp, 0xFF000u);
}

// The entry's kernel call, recorded instead of ending the process.
uint32_t g_firmwareArgument = 0xFFFFFFFF;
void RecordReturnToFirmware(X86Context& ctx, uint8_t*) {
  // On entry esp points at the return address, so the first stack argument is at esp + 4. It is
  // read before FinishExport, which completes the call on this same context.
  g_firmwareArgument = kernel::ReadU32(ctx.esp + 4);
  guest::FinishExport(ctx, 0, guest::CallConvention::Stdcall, 1);
}

TEST(GuestModule, TheTestTitleRunsItsEntryAgainstTheKernel) {
  ASSERT_TRUE(app::LoadGuestModule(Module("ok"), true));
  const GuestBinding& b = guest::KeptBinding();
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  ASSERT_TRUE(kernel::CommitGuestPages(0x10000, 0x5000));
  ASSERT_TRUE(kernel::CommitGuestPages(0xF0000, 0x10000));
  // Input for the directly called function: 0x100 + 0x10 gives the 0x110 expected at 0x12404.
  ASSERT_TRUE(kernel::WriteU32(0x12200, 0x100));
  // The thunk table as boot leaves it: entry 10 is the kernel's ordinal 49.
  const uint32_t ordinals[] = {190, 202, 219, 236, 187, 207, 210, 211, 218, 67, 49};
  // Entries are 4 bytes apart, so entry 10 sits at 0x12000 + 40 = 0x12028 and receives the thunk
  // address for ordinal 49, the export registered next.
  for (uint32_t i = 0; i < 11; ++i) ASSERT_TRUE(kernel::WriteU32(0x12000 + 4 * i, guest::KernelThunkAddress(ordinals[i])));
  guest::RegisterKernelExport(49, "HalReturnToFirmware", &RecordReturnToFirmware, guest::CallConvention::Stdcall, 1);
  ASSERT_TRUE(guest::InitDispatch(b.functions, b.resumes, b.low, b.high));
  X86Context ctx;
  ctx.esp = 0xFF000;
  guest::CallGuest(ctx, b.entry, nullptr, 0);
  EXPECT_EQ(kernel::ReadU32(0x12400), 0x4B455354u);  // the entry's marker
  EXPECT_EQ(kernel::ReadU32(0x12404), 0x110u);       // the directly called function's result
  // The variable starts as 0xFFFFFFFF, so a zero here proves that the handler ran and read a zero
  // argument.
  EXPECT_EQ(g_firmwareArgument, 0u);                 // the kernel call and its argument
  EXPECT_EQ(ctx.esp, 0xFF000u);
}

TEST(HookTable, CensusOf314SlotsInOrder) {
  const HostInterface* host = guest::GetHostInterface();
  EXPECT_EQ(host, guest::GetHostInterface());
  EXPECT_EQ(host->hookCount, 314u);
  // The interface exposes the live table itself rather than a copy.
  EXPECT_EQ(host->hooks, guest::HookTableEntries());
  EXPECT_EQ(host->callIndirect, &guest::CallIndirect);
  EXPECT_EQ(host->trap, &guest::Trap);
  EXPECT_NE(host->sampleClock, nullptr);

  using O = guest::HookOwner;
  // Owners by slot range, and one named slot per run, as the module's configuration numbers them.
  struct Range {
    size_t first, last;
    O owner;
  };
  const std::vector<Range> ranges = {
      {0, 0, O::Title},        {1, 2, O::Input},        {3, 45, O::Title},        {46, 47, O::Runtime},
      {48, 48, O::Title},      {49, 51, O::Runtime},    {52, 97, O::Direct3D},    {98, 98, O::Title},
      {99, 120, O::Direct3D},  {121, 121, O::Title},    {122, 131, O::Direct3D},  {132, 138, O::Title},
      {139, 141, O::Audio},    {142, 148, O::Title},    {149, 164, O::Audio},     {165, 166, O::Title},
      {167, 177, O::Audio},    {178, 182, O::Title},    {183, 197, O::Audio},     {198, 207, O::Title},
      {208, 212, O::Input},    {213, 215, O::Runtime},  {216, 221, O::Audio},     {222, 243, O::Direct3D},
      {244, 267, O::Audio},    {268, 292, O::Network},  {293, 299, O::Runtime},   {300, 311, O::Network},
      {312, 312, O::Direct3D}, {313, 313, O::Audio},
  };
  size_t covered = 0;
  std::map<O, size_t> counts;
  for (const Range& r : ranges) {
    // Each range must start where the previous one ended, which rules out gaps and overlaps: {3,
    // 45} leaves covered at 46, and the next range starts at 46. A mismatch aborts the test, since
    // later ranges would be misaligned too.
    ASSERT_EQ(r.first, covered);
    for (size_t s = r.first; s <= r.last; ++s) {
      EXPECT_EQ(guest::HookSlotInfo(s).owner, r.owner) << s;
      ++counts[r.owner];
    }
    covered = r.last + 1;
  }
  EXPECT_EQ(covered, guest::kHookCount);
  // The six totals add up to the full table: 101 + 78 + 76 + 37 + 15 + 7 = 314.
  EXPECT_EQ(counts[O::Direct3D], 101u);
  EXPECT_EQ(counts[O::Title], 78u);
  EXPECT_EQ(counts[O::Audio], 76u);
  EXPECT_EQ(counts[O::Network], 37u);
  EXPECT_EQ(counts[O::Runtime], 15u);
  EXPECT_EQ(counts[O::Input], 7u);
  const std::vector<std::pair<size_t, std::string>> names = {
      {0, "title::NwfsxIdleHook"},     {1, "xapi::XLaunchNewImage"},      {46, "guest::X87Acos2"},
      {52, "d3d::SetRenderState136"},  {131, "d3d::LockSurface"},         {139, "dsound::NoOp139"},
      {207, "title::NullThisGuard272FD3"}, {208, "xapi::XInitDevices"},   {213, "guest::RegisterGuestAddress"},
      {222, "d3d::BeginPush"},         {268, "xnet::WSACancelOverlappedIO"}, {299, "guest::X87Tan"},
      {311, "xnet::socket"},           {312, "d3d::Reset"},               {313, "dsound::IDirectSoundBuffer_PlayEx"},
  };
  for (const auto& [slot, name] : names) EXPECT_EQ(guest::HookSlotInfo(slot).name, name) << slot;
  // These 78 slots are all the Title slots in the ranges above, so the placeholders expected below
  // are just the Direct3D and Input slots, 108 in total. A change that gives one of those a real
  // hook has to update the expectation at the end of the loop.
  const std::set<size_t> kBuiltTitleSlots = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 48, 98, 121, 132, 133, 134, 135, 136, 137, 138, 142, 143, 144, 145, 146, 147, 148, 165, 166, 178, 179, 180, 181, 182, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207};
  std::set<std::string> unique;
  for (size_t s = 0; s < guest::kHookCount; ++s) {
    // Placeholders are callable functions too, so no slot may be null.
    EXPECT_NE(host->hooks[s], nullptr) << s;
    unique.insert(guest::HookSlotInfo(s).name);
    // The runtime's own hooks and those of the sound and network layers (linked
    // whole with the product) are real, and so are the title layer's built
    // ones; every other slot traps until its subsystem lands.
    const O owner = guest::HookSlotInfo(s).owner;
    const bool titleBuilt = owner == O::Title && kBuiltTitleSlots.count(s) != 0;
    EXPECT_EQ(guest::IsPlaceholderHook(s),
              owner != O::Runtime && owner != O::Audio && owner != O::Network && !titleBuilt)
        << s;
  }
  // Names must be unique because InstallHook checks a hook's name against its slot; a shared name
  // would let a hook into the wrong one.
  EXPECT_EQ(unique.size(), guest::kHookCount);
}

void SomeHook(X86Context& ctx, uint8_t*) { ctx.eax = 7; }

TEST(HookTable, InstallChecksTheSlotName) {
  testlog::Capture log;
  // Slot 268's own name is xnet::WSACancelOverlappedIO, so offering xnet::socket there must fail
  // and leave the entry as it was; slot 311 is where that name belongs.
  const guest::HostFunction before268 = guest::HookTableEntries()[268];
  const guest::HostFunction before311 = guest::HookTableEntries()[311];
  EXPECT_FALSE(guest::InstallHook(268, "xnet::socket", &SomeHook));
  EXPECT_TRUE(log.Has("3|guest: hook xnet::socket does not belong in slot 268"));
  EXPECT_EQ(guest::HookTableEntries()[268], before268);
  EXPECT_TRUE(guest::InstallHook(311, "xnet::socket", &SomeHook));
  EXPECT_EQ(guest::HookTableEntries()[311], &SomeHook);
  EXPECT_FALSE(guest::IsPlaceholderHook(311));
  // The table outlives this test, so the original hook is put back for whatever runs later in the
  // same process.
  EXPECT_TRUE(guest::InstallHook(311, "xnet::socket", before311));
}

TEST(HookTableDeathTest, PlaceholderLogsAndTraps) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking, so
  // threads left by earlier tests cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child needs a readable stack: the committed page covers 0xF0000 to 0xF0FFF, and esp points
  // at a word inside it. Both the signal and the logged slot number and name must match.
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        kernel::ReserveGuestSpace();
        kernel::CommitGuestPages(0xF0000, 0x1000);
        kernel::WriteU32(0xF0800, 0x11234);
        X86Context ctx;
        ctx.esp = 0xF0800;
        guest::HookTableEntries()[52](ctx, GuestMemoryBase);
      },
      ::testing::KilledBySignal(SIGTRAP), "hook slot 52 \\(d3d::SetRenderState136\\) has no implementation");
}

TEST(HookTableDeathTest, ThunkBeforeBindingTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The imports are cleared in the child, so the parent's table keeps its contents. The null
  // memory base does no harm, as the thunk is expected to trap before any guest function could use
  // it.
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        guest::ClearGuestImports();
        X86Context ctx;
        guest::sub_00011C14(ctx, nullptr);
      },
      ::testing::KilledBySignal(SIGTRAP), "guest function __imp__sub_00011C14 called before binding");
}

}  // namespace
