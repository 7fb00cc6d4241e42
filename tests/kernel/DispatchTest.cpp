/*
 * Checks how a computed call to a guest address is resolved: to a translated function, a host
 * callback, an X86Resume exception or a trap that ends the process with SIGTRAP. Small stand-alone
 * guest functions note their name in g_ran and adjust esp as a real return would, so a test can
 * see both what ran and what happened to the stack. The fixture installs the function and resume
 * tables before it builds the register context, and its Call helper pushes a return address first
 * because the trap messages report it. Further tests cover calls from host to guest, register
 * dumps, CPUID, the time stamp counter and call tracing.
 */
#include "kernel/Dispatch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/NoCoreFile.h"
#include "tests/kernel/GuestFixture.h"
#include "tests/kernel/LogCapture.h"

namespace {

using kestrel_test::LogCapture;

// The code range is half open: kLow and kHigh - 1 can be called, kHigh cannot.
constexpr uint32_t kLow = 0x11000, kHigh = 0x12000;
constexpr uint32_t kPlain = 0x11000, kBoth = 0x11100, kResumeTarget = 0x11310, kLast = 0x11FFF;
constexpr uint32_t kCallsOut = 0x11300, kThrower = 0x11400, kCallee = 0x11500, kResumeOnly = 0x11600;
constexpr uint32_t kPseudo = 0xFFFF0003;

// Name of the guest function that ran last; Continuation appends to it, so the text also shows the
// order.
std::string g_ran;

// Pops the return address, as a ret without arguments does.
void Ret(X86Context& ctx) { ctx.esp += 4; }
void Plain(X86Context& ctx, uint8_t*) { g_ran = "plain"; ctx.eax = 1; Ret(ctx); }
void Both(X86Context& ctx, uint8_t*) { g_ran = "both"; Ret(ctx); }
void Last(X86Context& ctx, uint8_t*) { g_ran = "last"; Ret(ctx); }
// Doubles its one argument and pops it together with the return address, hence 8 bytes.
void Pseudo(X86Context& ctx, uint8_t*) { g_ran = "pseudo"; ctx.eax = kernel::ReadU32(ctx.esp + 4) * 2; ctx.esp += 8; }
void Callback(X86Context& ctx, uint8_t*) { g_ran = "callback"; Ret(ctx); }

// Continuation of kCallsOut after its call returns to kResumeTarget.
void Continuation(X86Context& ctx, uint8_t*) {
  g_ran += ",continued";
  ctx.eax = 0x600D;
  Ret(ctx);
}
// Jumps back to a resume address of its caller (a longjmp-like exit).
void Thrower(X86Context& ctx, uint8_t* mem) {
  ctx.esp -= 0x40;  // junk of its own frames
  // kResumeTarget is listed in kResumes, so this throws X86Resume instead of calling Continuation.
  guest::CallIndirect(ctx, mem, kResumeTarget);
}
// Calls kThrower with return address kResumeTarget and continues there when
// the callee resumes it, as translated code does.
void CallsOut(X86Context& ctx, uint8_t* mem) {
  g_ran = "callsout";
  // The stack pointer before the return address is pushed, which is where esp would stand after a
  // normal return from the callee.
  uint32_t resumeEsp = ctx.esp;
  ctx.esp -= 4;
  kernel::WriteU32(ctx.esp, kResumeTarget);
  X86Resume copy{};
  try {
    guest::CallIndirect(ctx, mem, kThrower);
    return;
  } catch (const X86Resume& r) {
    // Copied out so that the continuation runs after the handler has ended, not inside it.
    copy = r;
  }
  // The exception carries the esp of the throw: 4 bytes for the return address and 0x40 of junk
  // below resumeEsp. The next line discards both.
  EXPECT_EQ(copy.esp, resumeEsp - 4 - 0x40);
  copy.esp = resumeEsp;
  guest::ResumeAt(ctx, mem, copy);
}

// Checks its stack, then scrambles every register.
void Callee(X86Context& ctx, uint8_t*) {
  using kernel::ReadU32;
  g_ran = "callee";
  uint32_t sum = 0;
  // Folds the arguments into decimal digits, with ecx as their number: 1, 2, 3 gives 123, so a
  // wrong order or count shows in the result.
  for (uint32_t i = 1; i <= ctx.ecx; ++i) sum = sum * 10 + ReadU32(ctx.esp + 4 * i);
  bool sentinel = ReadU32(ctx.esp) == guest::kReturnSentinel;
  ctx.eax = sentinel ? sum : 0xBAD;
  ctx.ecx = ctx.edx = ctx.ebx = ctx.ebp = ctx.esi = ctx.edi = 0xDEAD;
  // Leaves esp far off on purpose; CallGuest has to restore it without relying on the callee.
  ctx.esp += 0x1234;
}

// The table ends at the entry with a null function. kResumeOnly is left out here but listed in
// kResumes, which gives the case of a resume address without code.
const guest::TranslatedFunction kFunctions[] = {
    {kPlain, 0, Plain},        {kBoth, 0, Both},         {kLast, 0, Last},     {kCallsOut, 0, CallsOut},
    {kThrower, 0, Thrower},    {kResumeTarget, 0, Continuation}, {kCallee, 0, Callee},
    {kPseudo, 0, Pseudo},      {0x00020000, 0, Plain},  // outside the range: ignored
    {0, 0, nullptr},
};
const uint32_t kResumes[] = {kBoth, kResumeTarget, kResumeOnly, 0x00020000, 0};

class Dispatch : public kestrel_test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    ASSERT_TRUE(guest::InitDispatch(kFunctions, kResumes, kLow, kHigh));
    ctx = MakeContext();
    g_ran.clear();
  }
  // Pushes a return address and makes a computed call.
  void Call(uint32_t target) {
    Push(ctx, 0x11ABC);
    guest::CallIndirect(ctx, GuestMemoryBase, target);
  }
  X86Context ctx;
};

// A failed InitDispatch must not disturb the tables that SetUp installed, so the lookups
// afterwards still give the old answers. An empty range and one byte more than kMaxCodeRange are
// both refused.
TEST_F(Dispatch, RefusesEmptyOrHugeCodeRanges) {
  EXPECT_FALSE(guest::InitDispatch(kFunctions, kResumes, 0x12000, 0x12000));
  EXPECT_FALSE(guest::InitDispatch(kFunctions, kResumes, 0x10000, 0x10000 + guest::kMaxCodeRange + 1));
  EXPECT_EQ(guest::CodeLow(), kLow);  // the installed binding stays
  EXPECT_EQ(guest::LookupGuestFunction(kPlain), &Plain);
  EXPECT_EQ(guest::LookupGuestFunction(0x00020000), nullptr);
  EXPECT_EQ(guest::LookupGuestFunction(kHigh), nullptr);
}

// Ran means the target returned normally, Resume that X86Resume was thrown, and Trap that the
// process died by SIGTRAP.
enum class Outcome { Ran, Resume, Trap };
struct DispatchCase {
  const char* name;
  uint32_t target;
  Outcome outcome;
  const char* detail;  // what ran, or the trap's first log line
};

TEST_F(Dispatch, OrderOfComputedCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint32_t callback = guest::HostCallbackAddress(&Callback);
  EXPECT_EQ(guest::HostCallbackAddress(&Callback), callback);
  EXPECT_EQ(callback % 4, 0u);
  EXPECT_GE(callback, guest::kHostCallbackBase);
  // For traps, detail is a regular expression, so its parentheses are escaped. The thunk case lies
  // at offset 0x640 = 4 * 400, one slot past ordinal 399.
  const DispatchCase cases[] = {
      {"low", kLow, Outcome::Ran, "plain"},
      {"high - 1", kHigh - 1, Outcome::Ran, "last"},
      {"resume bit wins over a function", kBoth, Outcome::Resume, ""},
      {"resume address without function", kResumeOnly, Outcome::Resume, ""},
      {"pseudo-address record", kPseudo, Outcome::Ran, "pseudo"},
      {"host callback", callback, Outcome::Ran, "callback"},
      {"low - 1", kLow - 1, Outcome::Trap,
       "indirect call to 00010FFF has no recompiled function \\(return address 00011ABC"},
      {"high", kHigh, Outcome::Trap, "indirect call to 00012000 has no recompiled function"},
      {"thunk past ordinal 399", 0xFE000640, Outcome::Trap, "indirect call to FE000640 has no recompiled function"},
      {"unimplemented export", guest::KernelThunkAddress(7), Outcome::Trap,
       "kernel export 7 \\(DbgLoadImageSymbols\\) is not implemented, return address 00011ABC"},
      {"unknown callback index", guest::kHostCallbackBase + 0x4000, Outcome::Trap,
       "indirect call to FD004000 has no recompiled function"},
      {"unknown pseudo-address", 0xFFFF0009, Outcome::Trap, "indirect call to FFFF0009"},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_ran.clear();
    uint32_t esp = ctx.esp;
    switch (c.outcome) {
      case Outcome::Ran:
        Call(c.target);
        EXPECT_EQ(g_ran, c.detail);
        EXPECT_EQ(ctx.lastCallTarget, c.target);
        // Put back by hand because the callees pop different amounts: Call pushes 4 bytes, but
        // Pseudo pops 8.
        ctx.esp = esp;
        break;
      case Outcome::Resume:
        try {
          Call(c.target);
          ADD_FAILURE() << "no X86Resume";
        } catch (const X86Resume& r) {
          EXPECT_EQ(r.target, c.target);
          // The pushed return address is still on the stack when the exception leaves.
          EXPECT_EQ(r.esp, esp - 4);
        }
        EXPECT_EQ(g_ran, "");
        ctx.esp = esp;
        break;
      case Outcome::Trap:
        // The call runs in a child process, so ctx in this process stays as it was for the next
        // case.
        EXPECT_EXIT(
            {
              fixtures::NoCoreFile();
              Call(c.target);
            },
            ::testing::KilledBySignal(SIGTRAP), c.detail);
        break;
    }
  }
}

TEST_F(Dispatch, UnknownTargetWritesHintAndTrapLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        Call(0x00013579);
      },
      ::testing::KilledBySignal(SIGTRAP),
      "indirect call to 00013579 has no recompiled function \\(return address 00011ABC, esp 000FFEFC\\)\n"
      ".*add 0x13579 to \\[functions\\] in the image's config/\\*\\.toml and rebuild\n"
      ".*error: guest trap at 00011ABC: indirect call to unknown code\n");
}

TEST_F(Dispatch, UnimplementedExportTrapsThroughDirectCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // CallKernelExport pushes nothing itself; the return address in the message is the word on top
  // of the stack.
  Push(ctx, 0x11ABC);
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        guest::CallKernelExport(ctx, GuestMemoryBase, 399);
      },
      ::testing::KilledBySignal(SIGTRAP),
      "kernel export 399 \\(\\?\\) is not implemented, return address 00011ABC\n"
      ".*guest trap at 00011ABC: unimplemented kernel export");
}

TEST_F(Dispatch, TrapWritesRegistersAndBacktraceThenEndsBySigtrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ctx.eax = 1, ctx.ecx = 2, ctx.edx = 3, ctx.ebx = 4, ctx.ebp = 6, ctx.esi = 7, ctx.edi = 8;
  // From esp upwards the words are kPlain, 0x5555 and kLast. The dump shows offsets 000 and 008
  // and skips 0x5555, which is outside the code range.
  Push(ctx, kLast);
  Push(ctx, 0x5555);
  Push(ctx, kPlain);
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        guest::Trap(ctx, 0x11234, "testing");
      },
      ::testing::KilledBySignal(SIGTRAP),
      "error: guest trap at 00011234: testing\n"
      ".*error:   eax 00000001 ecx 00000002 edx 00000003 ebx 00000004 esp 000FFEF4 ebp 00000006 "
      "esi 00000007 edi 00000008\n"
      ".*error:   \\[esp\\+000\\] 00011000\n"
      ".*error:   \\[esp\\+008\\] 00011FFF\n");
}

TEST_F(Dispatch, DumpListsCodeWordsAndStopsAtUncommittedPage) {
  // Three words right below the end of the committed stack.
  ctx.esp = kStackTop;
  Push(ctx, kLast);
  Push(ctx, 0x5555);
  Push(ctx, kPlain);
  LogCapture log;
  // The limit of 64 reaches past the three pushed words, so the dump must stop at the page end.
  // Expected are the register line and two code words.
  guest::DumpRegisters(ctx, 64);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "  [esp+000] 00011000");
  EXPECT_EQ(lines[2].text, "  [esp+008] 00011FFF");

  // An unaligned word straddling into the uncommitted page is not read.
  ctx.esp = kStackTop - 2;
  LogCapture straddle;
  guest::DumpRegisters(ctx, 4);
  EXPECT_EQ(straddle.Lines().size(), 1u);

  ctx.esp = 0x00300000;  // uncommitted
  LogCapture none;
  guest::DumpRegisters(ctx, 64);
  EXPECT_EQ(none.Lines().size(), 1u);
}

TEST_F(Dispatch, CallGuestRestoresRegistersWhateverTheCallee) {
  for (uint32_t count : {0u, 1u, 3u}) {
    SCOPED_TRACE(count);
    const uint32_t args[3] = {1, 2, 3};
    // Distinct values reveal registers that are swapped on restore. ecx also tells Callee how many
    // arguments to read, so the registers must reach it unchanged.
    ctx.eax = 0xA, ctx.ecx = count, ctx.edx = 0xD, ctx.ebx = 0xB, ctx.ebp = 0xE, ctx.esi = 0x51, ctx.edi = 0xD1;
    const X86Context before = ctx;
    uint32_t result = guest::CallGuest(ctx, kCallee, args, count);
    EXPECT_EQ(g_ran, "callee");
    EXPECT_EQ(result, count == 0 ? 0u : count == 1 ? 1u : 123u);
    EXPECT_EQ(ctx.eax, before.eax);
    EXPECT_EQ(ctx.ecx, before.ecx);
    EXPECT_EQ(ctx.edx, before.edx);
    EXPECT_EQ(ctx.ebx, before.ebx);
    EXPECT_EQ(ctx.esp, before.esp);
    EXPECT_EQ(ctx.ebp, before.ebp);
    EXPECT_EQ(ctx.esi, before.esi);
    EXPECT_EQ(ctx.edi, before.edi);
    // The sentinel sits right below the arguments.
    EXPECT_EQ(kernel::ReadU32(before.esp - 4 * (count + 1)), guest::kReturnSentinel);
  }
}

TEST_F(Dispatch, CallGuestReachesPseudoAddressRecords) {
  const uint32_t arg = 21;
  EXPECT_EQ(guest::CallGuest(ctx, kPseudo, &arg, 1), 42u);
  EXPECT_EQ(g_ran, "pseudo");
}

TEST_F(Dispatch, CallGuestOnBadStackTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no room for the sentinel the call traps before Callee runs, and the trap names the
  // callee's address.
  ctx.esp = 0x00300000;
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        guest::CallGuest(ctx, kCallee, nullptr, 0);
      },
      ::testing::KilledBySignal(SIGTRAP), "guest trap at 00011500: guest stack cannot hold");
}

TEST_F(Dispatch, ResumeContinuesAtResumeAddress) {
  uint32_t esp = ctx.esp;
  // CallsOut calls Thrower, catches the resume exception and hands it to ResumeAt, which runs
  // Continuation.
  Call(kCallsOut);
  EXPECT_EQ(g_ran, "callsout,continued");
  EXPECT_EQ(ctx.eax, 0x600Du);
  EXPECT_EQ(ctx.esp, esp);  // the continuation's ret popped the outer return address
}

TEST_F(Dispatch, ResumeWithoutFunctionTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        guest::ResumeAt(ctx, GuestMemoryBase, X86Resume{kResumeOnly, ctx.esp});
      },
      ::testing::KilledBySignal(SIGTRAP), "guest trap at 00011600: resume address without translated function");
}

TEST(DispatchServices, CpuidLeaves) {
  struct Row {
    uint32_t leaf, eax, ebx, ecx, edx;
  };
  const Row rows[] = {{0, 2, 0x756E6547, 0x6C65746E, 0x49656E69},
                      {1, 0x68A, 0, 0, 0x0383F9FF},
                      {2, 0, 0, 0, 0},
                      {0x80000000, 0, 0, 0, 0}};
  for (const Row& r : rows) {
    X86Context ctx;
    ctx.eax = r.leaf;
    // Preset to a nonzero value so that a register the leaf forgets to write fails the comparison
    // with 0.
    ctx.ebx = ctx.ecx = ctx.edx = 0x77;
    guest::Cpuid(ctx);
    EXPECT_EQ(ctx.eax, r.eax) << r.leaf;
    EXPECT_EQ(ctx.ebx, r.ebx) << r.leaf;
    EXPECT_EQ(ctx.ecx, r.ecx) << r.leaf;
    EXPECT_EQ(ctx.edx, r.edx) << r.leaf;
  }
}

TEST(DispatchServices, TimeStampCounterIsMonotonicAtLeastAtConsoleRate) {
  uint64_t a = guest::ReadTimeStampCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t b = guest::ReadTimeStampCounter();
  // 20 ms is a fiftieth of a second, so at 733333333 ticks per second at least 14666666 must pass.
  // The 1 allows for rounding in the two readings.
  EXPECT_GE(b - a, 733333333ull / 50 - 1);  // a sleep lasts at least its time
  for (int i = 0; i < 1000; ++i) {
    uint64_t c = guest::ReadTimeStampCounter();
    // Equal readings are allowed, since two calls may fall within the same tick.
    ASSERT_GE(c, b);
    b = c;
  }
}

TEST(DispatchServices, PrivilegedInstructionReportedOncePerAddress) {
  X86Context ctx;
  LogCapture log;
  // Reports are merged by address: five hits at 0x13370 give one line, and 0x13374 gives its own.
  for (int i = 0; i < 5; ++i) guest::PrivilegedInstruction(ctx, 0x13370, "cli");
  guest::PrivilegedInstruction(ctx, 0x13374, "sti");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].text, "privileged instruction cli at 00013370 ignored");
  EXPECT_EQ(lines[1].text, "privileged instruction sti at 00013374 ignored");
}

TEST_F(Dispatch, TraceCallReturnsReturnAddressThenValue) {
  Push(ctx, 0x44);
  Push(ctx, 0x11ABC);
  LogCapture log;
  // A third argument of 0 marks the entry, and the return address is read from the stack. Passing
  // that address back marks the exit and logs eax.
  EXPECT_EQ(guest::TraceCall(ctx, kPlain, 0), 0x11ABCu);
  ctx.eax = 9;
  EXPECT_EQ(guest::TraceCall(ctx, kPlain, 0x11ABC), 0x11ABCu);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Compared as a prefix, because the words after the first argument are whatever lies higher on
  // the stack.
  EXPECT_EQ(lines[0].text.rfind("trace 00011000 from 00011ABC (00000044, ", 0), 0u);
  EXPECT_EQ(lines[1].text, "trace 00011000 returned 00000009 to 00011ABC");
}

}  // namespace
