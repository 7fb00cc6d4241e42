#include "kernel/GuestHooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <string>

#include "kernel/Dispatch.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/NoCoreFile.h"
#include "tests/kernel/GuestFixture.h"

namespace {

using namespace kernel;

std::string g_ran;
// The check routine's answer for address 0x1234. SetUp makes it 1, so registration succeeds unless
// a test clears it.
uint32_t g_checkAnswer = 0;

// Stand-ins for the title's functions behind the hooks: each pops its return
// address and one argument and marks eax.
void TitleRegister(X86Context& ctx, uint8_t*) { g_ran = "register"; ctx.eax = 0x70; ctx.esp += 8; }
void TitleRaise(X86Context& ctx, uint8_t*) { g_ran = "raise"; ctx.eax = 0x71; ctx.esp += 8; }
void TitleUnregister(X86Context& ctx, uint8_t*) { g_ran = "unregister"; ctx.eax = 0x72; ctx.esp += 8; }
// Takes its argument from esp + 4, just above the return address. Only 0x1234 earns the configured
// answer, so a registration succeeds only if the hook passed its own argument on unchanged.
void CheckRoutine(X86Context& ctx, uint8_t*) {
  g_ran = "check";
  ctx.eax = ReadU32(ctx.esp + 4) == 0x1234 ? g_checkAnswer : 0;
  ctx.esp += 8;
}

// Listed in the function table under the hooked addresses. A hook that went through the table
// would leave "side map" in g_ran and fail the comparison.
void Unexpected(X86Context& ctx, uint8_t*) { g_ran = "side map"; ctx.esp += 8; }

// The module's function table lists only the check routine among the
// pseudo-addresses: the title functions are reached through their imports.
const guest::TranslatedFunction kFunctions[] = {
    {guest::kRegistrationCheckRoutine, 0, CheckRoutine},
    {0, 0, nullptr},
};
// A table that also lists the hooked pseudo-addresses; the hooks must still
// take the imports.
const guest::TranslatedFunction kFunctionsWithPseudoRecords[] = {
    {guest::kRegisterTitleFunction, 0, Unexpected},
    {guest::kRaiseFieldTitleFunction, 0, Unexpected},
    {guest::kUnregisterTitleFunction, 0, Unexpected},
    {guest::kRegistrationCheckRoutine, 0, CheckRoutine},
    {0, 0, nullptr},
};
const uint32_t kNoResumes[] = {0};

class GuestHooks : public kestrel_test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    ASSERT_TRUE(guest::InitDispatch(kFunctions, kNoResumes, 0x11000, 0x12000));
    for (size_t i = 0; i < guest::kGuestImportCount; ++i) saved[i] = guest::GuestImport(i);
    guest::RestoreGuestImport(guest::kRegisterTitleImport, TitleRegister);
    guest::RestoreGuestImport(guest::kRaiseFieldTitleImport, TitleRaise);
    guest::RestoreGuestImport(guest::kUnregisterTitleImport, TitleUnregister);
    ctx = MakeContext();
    g_ran.clear();
    g_checkAnswer = 1;
  }
  void TearDown() override {
    guest::ClearGuestImports();
    for (size_t i = 0; i < guest::kGuestImportCount; ++i) guest::RestoreGuestImport(i, saved[i]);
  }
  // Calls a hook with one stack argument; returns the esp change.
  uint32_t CallHook(guest::HostFunction hook, uint32_t argument) {
    // With esp at 0xFFF00 the two pushes leave 0xFFEF8. A hook that pops the return address and
    // its argument ends at 0xFFF00, a change of 8; popping the return address alone would give 4.
    // Putting esp back afterwards keeps one wrong hook from shifting the next call.
    uint32_t esp = ctx.esp;
    Push(ctx, argument);
    Push(ctx, 0x11ABC);
    hook(ctx, GuestMemoryBase);
    uint32_t delta = ctx.esp - (esp - 8);
    ctx.esp = esp;
    return delta;
  }
  X86Context ctx;
  guest::HostFunction saved[guest::kGuestImportCount] = {};
};

TEST_F(GuestHooks, TitleFunctionsAreTheImportsOfTheirPseudoAddresses) {
  EXPECT_STREQ(guest::GuestImportName(guest::kRegisterTitleImport), "__imp__sub_FFFF0000");
  EXPECT_STREQ(guest::GuestImportName(guest::kRaiseFieldTitleImport), "__imp__sub_FFFF0001");
  EXPECT_STREQ(guest::GuestImportName(guest::kUnregisterTitleImport), "__imp__sub_FFFF0002");
  // Records at the same pseudo-addresses in the function table are not used.
  ASSERT_TRUE(guest::InitDispatch(kFunctionsWithPseudoRecords, kNoResumes, 0x11000, 0x12000));
  // Arguments that send each hook on to the title: 0 for the first two, and for the last an
  // address that was never registered.
  const struct {
    guest::HostFunction hook;
    uint32_t argument;
    const char* ran;
    uint32_t eax;
  } cases[] = {
      {guest::RegisterGuestAddress, 0, "register", 0x70},
      {guest::RaiseFieldThenCall, 0, "raise", 0x71},
      {guest::UnregisterGuestAddress, 0x4321, "unregister", 0x72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ran);
    g_ran.clear();
    ctx.eax = 0;
    EXPECT_EQ(CallHook(c.hook, c.argument), 8u);
    EXPECT_EQ(g_ran, c.ran);
    EXPECT_EQ(ctx.eax, c.eax);
  }
}

TEST_F(GuestHooks, RegisteredAddressIsKeptUntilUnregistered) {
  // The check routine accepts 0x1234, so the title's register function must not run: g_ran stays
  // "check" and eax goes from 0x99 to 0.
  ctx.eax = 0x99;
  EXPECT_EQ(CallHook(guest::RegisterGuestAddress, 0x1234), 8u);
  EXPECT_EQ(g_ran, "check");
  EXPECT_EQ(ctx.eax, 0u);
  EXPECT_TRUE(guest::IsGuestAddressRegistered(0x1234));

  ctx.eax = 0x55;
  EXPECT_EQ(CallHook(guest::UnregisterGuestAddress, 0x1234), 8u);
  EXPECT_EQ(ctx.eax, 0x55u);  // completed by the host, eax untouched
  EXPECT_FALSE(guest::IsGuestAddressRegistered(0x1234));
  g_ran.clear();
  EXPECT_EQ(CallHook(guest::UnregisterGuestAddress, 0x1234), 8u);
  EXPECT_EQ(g_ran, "unregister");  // the second one reaches the title
  EXPECT_EQ(ctx.eax, 0x72u);
}

// Two ways to reach the title: a zero argument, and an address the check routine turns down. In
// the second case the title's eax of 0x70 is what the caller sees, and the address is not kept.
TEST_F(GuestHooks, RegistrationFallsBackToTitleFunction) {
  EXPECT_EQ(CallHook(guest::RegisterGuestAddress, 0), 8u);
  EXPECT_EQ(g_ran, "register");
  g_checkAnswer = 0;
  EXPECT_EQ(CallHook(guest::RegisterGuestAddress, 0x1234), 8u);
  EXPECT_EQ(g_ran, "register");
  EXPECT_EQ(ctx.eax, 0x70u);
  EXPECT_FALSE(guest::IsGuestAddressRegistered(0x1234));
}

TEST_F(GuestHooks, RaiseFieldCases) {
  // Lowest page of the committed guest stack. The calls push near 0xFFF00, far above it, so they
  // don't disturb the record.
  const uint32_t record = 0x000F0000;
  struct Case {
    const char* name;
    uint32_t pointer, source, current, expected;
  };
  // The source word is a fraction of 2^32 scaled to 1000: 0x80000000 gives 500, and 0xFFFFFFFF
  // gives 999.99..., cut to 999. The field only goes up, so 600 survives a result of 500 while 998
  // becomes 999.
  const Case cases[] = {
      {"null pointer", 0, 0, 0, 0},
      {"half of the range gives 500", record, 0x80000000, 0, 500},
      {"larger value kept", record, 0x80000000, 600, 600},
      {"top of the range gives 999", record, 0xFFFFFFFF, 998, 999},
      {"unreadable record", 0x00300000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteU32(record + 308, c.source);
    WriteU32(record + 316, c.current);
    g_ran.clear();
    EXPECT_EQ(CallHook(guest::RaiseFieldThenCall, c.pointer), 8u);
    EXPECT_EQ(g_ran, "raise");
    // With a null or uncommitted pointer there is no field to compare; those rows check that the
    // title is still called and the stack still balances.
    if (c.pointer == record) {
      EXPECT_EQ(ReadU32(record + 316), c.expected);
    }
  }
}

TEST_F(GuestHooks, MissingTitleFunctionTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A record in the function table does not stand in for a missing import.
  ASSERT_TRUE(guest::InitDispatch(kFunctionsWithPseudoRecords, kNoResumes, 0x11000, 0x12000));
  // The table still holds a function at this pseudo-address, so the trap proves the hook looks at
  // the import alone.
  guest::RestoreGuestImport(guest::kRaiseFieldTitleImport, nullptr);
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        CallHook(guest::RaiseFieldThenCall, 0);
      },
      ::testing::KilledBySignal(SIGTRAP), "guest trap at FFFF0001: title function behind a runtime hook is not bound");
}

TEST_F(GuestHooks, MissingCheckRoutineTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Just the closing record, so the lookup of the check routine finds nothing. The trap text must
  // name that routine's address, FFFF0003.
  const guest::TranslatedFunction none[] = {{0, 0, nullptr}};
  ASSERT_TRUE(guest::InitDispatch(none, kNoResumes, 0x11000, 0x12000));
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        CallHook(guest::RegisterGuestAddress, 0x1234);
      },
      ::testing::KilledBySignal(SIGTRAP), "FFFF0003");
}

struct UnaryCase {
  const char* name;
  guest::HostFunction hook;
  double input;
  double (*reference)(double);
};

// The std functions are overloaded; these wrappers fix the double version so that it fits the
// table's pointer type.
double RefAcos(double v) { return std::acos(v); }
double RefAsin(double v) { return std::asin(v); }
double RefAtan(double v) { return std::atan(v); }
double RefCos(double v) { return std::cos(v); }
double RefLog(double v) { return std::log(v); }
double RefLog10(double v) { return std::log10(v); }
double RefSin(double v) { return std::sin(v); }
double RefSqrt(double v) { return std::sqrt(v); }
double RefTan(double v) { return std::tan(v); }

TEST_F(GuestHooks, UnaryX87RoutinesReplaceTopInPlace) {
  // Besides ordinary values the rows cover negative zero, NaN results, the infinity from log of
  // zero, and 1e300, which is far beyond the 2^63 limit of the x87 sine instruction.
  const UnaryCase cases[] = {
      {"acos", guest::X87Acos, 0.25, RefAcos},   {"acos copy", guest::X87Acos2, -0.5, RefAcos},
      {"asin", guest::X87Asin, 0.75, RefAsin},   {"asin copy", guest::X87Asin2, -1.0, RefAsin},
      {"atan", guest::X87Atan, 12.5, RefAtan},   {"cos", guest::X87Cos, 3.0, RefCos},
      {"log", guest::X87Log, 10.0, RefLog},      {"log10", guest::X87Log10, 1000.0, RefLog10},
      {"sin", guest::X87Sin, -0.0, RefSin},      {"sin", guest::X87Sin, 1e300, RefSin},
      {"sqrt", guest::X87Sqrt, 2.0, RefSqrt},    {"sqrt of negative", guest::X87Sqrt, -1.0, RefSqrt},
      {"log of zero", guest::X87Log, 0.0, RefLog}, {"tan", guest::X87Tan, 0.5, RefTan},
      {"asin outside", guest::X87Asin, 2.0, RefAsin},
  };
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A top other than 0 makes ST(0) the slot st[5], so a hook that wrote to st[0] would be
    // caught. The other slots hold 100 + i to expose stray writes.
    ctx.x87Top = 5;
    for (int i = 0; i < 8; ++i) ctx.st[i] = 100.0 + i;
    ctx.St(0) = c.input;
    uint32_t esp = ctx.esp;
    Push(ctx, 0x11ABC);
    c.hook(ctx, GuestMemoryBase);
    EXPECT_EQ(ctx.esp, esp);  // the return address is popped
    EXPECT_EQ(ctx.x87Top, 5u);
    double want = c.reference(c.input);
    // NaN never equals itself, so it needs its own check. Negative zero does equal zero, hence the
    // sign comparison in the other branch.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(ctx.st[5]));
    } else {
      EXPECT_EQ(ctx.st[5], want);
      EXPECT_EQ(std::signbit(ctx.st[5]), std::signbit(want));
    }
    for (int i = 0; i < 8; ++i) {
      if (i != 5) {
        EXPECT_EQ(ctx.st[i], 100.0 + i);
      }
    }
  }
}

TEST_F(GuestHooks, PowWritesIntoTheSlotItsCallSitePushed) {
  // Caller pattern: two doubles on the guest stack, an x87 push at the call
  // site, then the hook writes the result into the new ST(0).
  ctx.x87Top = 3;
  for (int i = 0; i < 8; ++i) ctx.st[i] = 100.0 + i;
  uint32_t esp = ctx.esp;
  ctx.esp -= 16;
  // The base is at the lower address and the exponent 8 bytes above. Order matters: 2.5 to the 3
  // is 15.625, while 3 to the 2.5 is about 15.588.
  ASSERT_TRUE(Write(ctx.esp, 2.5));
  ASSERT_TRUE(Write(ctx.esp + 8, 3.0));
  Push(ctx, 0x11ABC);
  // Top goes from 3 to 2; the mask would wrap 0 round to 7.
  ctx.x87Top = (ctx.x87Top - 1) & 7;  // the call site's push
  guest::X87Pow(ctx, GuestMemoryBase);
  EXPECT_EQ(ctx.x87Top, 2u);
  EXPECT_EQ(ctx.St(0), std::pow(2.5, 3.0));
  EXPECT_EQ(ctx.St(1), 103.0);  // the caller's old ST(0) is now ST(1)
  EXPECT_EQ(ctx.esp, esp - 16);  // return address popped, the caller drops the 16 bytes
  for (int i = 0; i < 8; ++i) {
    if (i != 2) {
      EXPECT_EQ(ctx.st[i], 100.0 + i);
    }
  }
}

}  // namespace
