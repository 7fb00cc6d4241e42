/*
 * Drives the kernel's exception exports against a hand-built chain of handler records in guest
 * memory. The chain head sits at the address in fsBase, each record holds a link and a handler
 * address, and the dispatch table maps those addresses to host functions. The handlers log what
 * they were passed in g_calls and answer with the value set for them in g_results, so a test
 * arranges answers, calls an export and then compares the log, the guest stack and the chain. The
 * death tests cover the paths that end in a trap.
 */
#include "kernel/Exception.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "tests/fixtures/NoCoreFile.h"
#include "tests/kernel/RtlExportHarness.h"

namespace {

using kestrel_test::ExportTest;
using kestrel_test::kFakeReturnAddress;

// One logged handler call: the four stack arguments, plus the flags word read from the exception
// record at that moment, since an unwind changes it.
struct HandlerCall { uint32_t handler, record, frame, context, dispatcher, flags; };
std::vector<HandlerCall> g_calls;
// The answer each handler puts in eax: 1 passes the exception on to the next record, 0 ends the
// dispatch.
std::map<uint32_t, uint32_t> g_results;

constexpr uint32_t kHandlerA = 0x11000, kHandlerB = 0x11010, kHandlerC = 0x11020, kCatcher = 0x11030;

// A handler that leaves the dispatch the way a translated catch block does.
void Catcher(X86Context& ctx, uint8_t*) {
  // Logged before the throw, because nothing after it runs; the guest stack is left unpopped for
  // whoever catches the resume.
  g_calls.push_back({kCatcher, kernel::ReadU32(ctx.esp + 4), kernel::ReadU32(ctx.esp + 8), 0, 0, 0});
  throw X86Resume{0x11100, 0x000FF000};
}

// One instantiation per guest address, so a log entry identifies the handler that ran.
template <uint32_t Address>
void Handler(X86Context& ctx, uint8_t*) {
  // At entry esp points at the return address, so the arguments start at esp + 4.
  const uint32_t record = kernel::ReadU32(ctx.esp + 4);
  g_calls.push_back({Address, record, kernel::ReadU32(ctx.esp + 8), kernel::ReadU32(ctx.esp + 12),
                     kernel::ReadU32(ctx.esp + 16), kernel::ReadU32(record + 4)});
  ctx.eax = g_results[Address];
  // Pops the return address and four arguments, 4 + 16 bytes.
  ctx.esp += 20;
}

class ExceptionTest : public ExportTest {
 protected:
  static constexpr uint32_t kKpcr = kArea + 0x3000;
  static constexpr uint32_t kFrame1 = kArea + 0x100, kFrame2 = kArea + 0x200, kFrame3 = kArea + 0x300;
  static constexpr uint32_t kRecord = kArea + 0x400;

  void SetUp() override {
    ExportTest::SetUp();
    static const guest::TranslatedFunction functions[] = {
        {kHandlerA, 0, &Handler<kHandlerA>}, {kHandlerB, 0, &Handler<kHandlerB>},
        {kHandlerC, 0, &Handler<kHandlerC>}, {kCatcher, 0, &Catcher}, {0, 0, nullptr}};
    ASSERT_TRUE(guest::InitDispatch(functions, nullptr, 0x10000, 0x20000));
    // The log and the answers are globals that outlive a test, so each test starts by resetting
    // them. By default every handler declines.
    g_calls.clear();
    g_results = {{kHandlerA, 1}, {kHandlerB, 1}, {kHandlerC, 1}};
    ctx.fsBase = kKpcr;
    // Builds the chain frame 1, frame 2, frame 3, ended by 0xFFFFFFFF, with its head in the first
    // word at kKpcr.
    Link(kFrame1, kFrame2, kHandlerA);
    Link(kFrame2, kFrame3, kHandlerB);
    Link(kFrame3, 0xFFFFFFFF, kHandlerC);
    kernel::WriteU32(kKpcr, kFrame1);
    // In order: code, flags, nested record, address, parameter count, then the parameters
    // themselves. Put copies these words as they are.
    const uint32_t record[8] = {0xC0000005, 0, 0, 0x00401000, 2, 1, 0xDEAD, 0};
    Put(kRecord, record, sizeof record);
  }
  void Link(uint32_t frame, uint32_t next, uint32_t handler) {
    kernel::WriteU32(frame, next);
    kernel::WriteU32(frame + 4, handler);
  }
  std::vector<uint32_t> Order() {
    std::vector<uint32_t> order;
    for (const auto& c : g_calls) order.push_back(c.handler);
    return order;
  }
  // The esp the export sees at entry, for the scratch-area addresses.
  uint32_t EntryEsp(unsigned args) { return ctx.esp - 4 * args - 4; }
};

TEST_F(ExceptionTest, DispatchReachesHandlersInOrderUntilOneContinues) {
  g_results[kHandlerB] = 0;
  // The export rounds its entry esp down to 16 and works below that. Filling the space with 0xCC
  // first means the zeros checked later must have been written by the call.
  const uint32_t base = EntryEsp(1) & ~15u;
  ASSERT_TRUE(kernel::FillGuest(base - 2048, 0xCC, 2048));
  const uint32_t saved = ctx.esp;
  const auto r = Call(302, {kRecord});
  EXPECT_EQ(r.eax, 0u);
  // One argument and the return address, 4 + 4 bytes.
  EXPECT_EQ(r.popped, 8u);
  EXPECT_EQ(ctx.esp, saved);
  EXPECT_EQ(Order(), (std::vector<uint32_t>{kHandlerA, kHandlerB}));
  EXPECT_EQ(g_calls[0].record, kRecord);
  EXPECT_EQ(g_calls[0].frame, kFrame1);
  EXPECT_EQ(g_calls[1].frame, kFrame2);
  EXPECT_EQ(g_calls[1].context, base - 1024);
  EXPECT_EQ(g_calls[1].dispatcher, base - 8);
  // The context area was zeroed and the chain is only read.
  std::string area = Bytes(base - 1024, 1024);
  EXPECT_EQ(area, std::string(1024, '\0'));
  EXPECT_EQ(kernel::ReadU32(kKpcr), kFrame1);
  // ExRaiseException is the same.
  g_calls.clear();
  g_results[kHandlerA] = 0;
  EXPECT_EQ(Call(26, {kRecord}).popped, 8u);
  EXPECT_EQ(Order(), (std::vector<uint32_t>{kHandlerA}));
}

TEST_F(ExceptionTest, UnwindCallsAndUnlinksUpToTheTarget) {
  // Frame 1 is already the head, so there is nothing to unwind and no handler runs; the fourth
  // argument comes back in eax.
  auto r = Call(312, {kFrame1, 0x401234, kRecord, 77});
  EXPECT_EQ(r.eax, 77u);
  EXPECT_EQ(r.popped, 20u);
  EXPECT_TRUE(g_calls.empty());

  // Frames 1 and 2 lie before the target, so their handlers run and the head moves to frame 3,
  // whose own handler is not called. The record gains flag 2.
  r = Call(312, {kFrame3, 0x401234, kRecord, 5});
  EXPECT_EQ(r.eax, 5u);
  EXPECT_EQ(Order(), (std::vector<uint32_t>{kHandlerA, kHandlerB}));
  EXPECT_EQ(g_calls[0].flags, 2u);
  EXPECT_EQ(kernel::ReadU32(kKpcr), kFrame3);
  EXPECT_EQ(kernel::ReadU32(kRecord + 4), 2u);

  g_calls.clear();
  Link(kFrame2, kFrame3, kHandlerB);
  kernel::WriteU32(kKpcr, kFrame2);
  const uint32_t base = EntryEsp(4) & ~15u;
  // Without a target every remaining handler runs and the chain ends up empty. Without a record
  // the export builds one at base - 96, with flags 6 (2 for unwinding, 4 for an exit unwind); the
  // context lies 1024 bytes below it and the dispatcher word 8 bytes below it.
  r = Call(312, {0, 0, 0, 9});  // exit unwind with the area's own record
  EXPECT_EQ(r.eax, 9u);
  EXPECT_EQ(Order(), (std::vector<uint32_t>{kHandlerB, kHandlerC}));
  EXPECT_EQ(g_calls[0].record, base - 96);
  EXPECT_EQ(g_calls[0].flags, 6u);
  EXPECT_EQ(g_calls[0].context, base - 1120);
  EXPECT_EQ(g_calls[0].dispatcher, base - 104);
  EXPECT_EQ(kernel::ReadU32(base - 96), 0xC0000027u);
  EXPECT_EQ(kernel::ReadU32(kKpcr), 0xFFFFFFFFu);

  kernel::WriteU32(kKpcr, kFrame1);
  Link(kFrame2, kFrame3, kHandlerB);
  kernel::WriteU32(kRecord + 4, 1);
  g_calls.clear();
  Call(312, {0, 0, kRecord, 0});
  EXPECT_EQ(Order(), (std::vector<uint32_t>{kHandlerA, kHandlerB, kHandlerC}));
  EXPECT_EQ(kernel::ReadU32(kRecord + 4), 7u);  // flags gain 6
  EXPECT_EQ(kernel::ReadU32(kKpcr), 0xFFFFFFFFu);
}

TEST_F(ExceptionTest, ThrownObjectText) {
  const uint32_t object = kArea + 0x800, text = kArea + 0x900;
  // The count is at offset 16, the first parameter at 20 and the object pointer at 24. The
  // object's first word points to UTF-16 text, and a character outside ASCII comes out as a
  // question mark.
  const uint32_t record[8] = {kernel::kCppExceptionCode, 1, 0, 0x401000, 3, 0x19930520, object, 0};
  Put(kRecord, record, sizeof record);
  kernel::WriteU32(object, text);
  PutWide(text, u"bad \u00e9vent");
  EXPECT_EQ(kernel::ThrownObjectText(kRecord), "bad ?vent");
  kernel::WriteU32(kRecord + 16, 1);  // too few parameters
  EXPECT_EQ(kernel::ThrownObjectText(kRecord), "");
  kernel::WriteU32(kRecord + 16, 3);
  kernel::WriteU32(kRecord + 24, 0x00600000);  // object not committed
  EXPECT_EQ(kernel::ThrownObjectText(kRecord), "");
  kernel::WriteU32(kRecord + 24, object);
  kernel::WriteU32(kRecord, 0xC0000005);
  EXPECT_EQ(kernel::ThrownObjectText(kRecord), "");
}

TEST_F(ExceptionTest, CppThrowIsLoggedAtDebugLevelWithALimit) {
  const uint32_t object = kArea + 0x800, text = kArea + 0x900;
  const uint32_t record[8] = {kernel::kCppExceptionCode, 1, 0, 0x401000, 3, 0x19930520, object, 0};
  Put(kRecord, record, sizeof record);
  kernel::WriteU32(object, text);
  PutWide(text, u"file missing");
  g_results[kHandlerA] = 0;
  std::mutex mutex;
  int seen = 0;
  app::SetLogCapture([&](int level, const std::string& message) {
    std::lock_guard lock(mutex);
    if (level == 1 && message == "c++ throw: file missing") ++seen;
  });
  // Handler A ends each dispatch, so 70 calls log 70 handler runs, while the message stops after
  // 64. The limit applies to logging and must not affect dispatch.
  for (int i = 0; i < 70; ++i) Call(302, {kRecord});
  // The capture refers to the local mutex and counter, so it has to be removed before they go out
  // of scope.
  app::SetLogCapture(nullptr);
  EXPECT_EQ(seen, 64);
  EXPECT_EQ(g_calls.size(), 70u);
}

TEST_F(ExceptionTest, HandlerLeavingThroughResumePropagatesToTheCaller) {
  Link(kFrame2, kFrame3, kCatcher);
  try {
    Call(302, {kRecord});
    ADD_FAILURE() << "the resume did not reach the caller";
  } catch (const X86Resume& resume) {
    EXPECT_EQ(resume.target, 0x11100u);
    EXPECT_EQ(resume.esp, 0x000FF000u);
  }
  EXPECT_EQ(Order(), (std::vector<uint32_t>{kHandlerA, kCatcher}));
  // Nothing was left behind: a later dispatch works normally.
  g_calls.clear();
  g_results[kHandlerA] = 0;
  // The throw skipped the stack restoring that Call does on a normal return, so esp is put back by
  // hand.
  ctx.esp = kStackTop - 0x100;
  EXPECT_EQ(Call(302, {kRecord}).popped, 8u);
  EXPECT_EQ(Order(), (std::vector<uint32_t>{kHandlerA}));
}

class ExceptionDeathTest : public ExceptionTest {
 protected:
  void SetUp() override {
    // This style runs the test again in a fresh process up to the death statement, which avoids
    // forking with other threads alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ExceptionTest::SetUp();
  }
};

TEST_F(ExceptionDeathTest, UnhandledExceptionLogsAndTraps) {
  const uint32_t object = kArea + 0x800, text = kArea + 0x900;
  // Five parameters are given, and the pattern below asks for the first four. The object prints as
  // 00200800, which is kArea + 0x800.
  const uint32_t record[10] = {kernel::kCppExceptionCode, 1, 0, 0x00401000, 5, 0x19930520, object, 0x33, 0x44, 0x55};
  Put(kRecord, record, sizeof record);
  kernel::WriteU32(object, text);
  PutWide(text, u"out of range");
  // Every handler declines, then the chain ends.
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        Call(302, {kRecord});
      },
      testing::KilledBySignal(SIGTRAP),
      "RtlRaiseException code E06D7363 flags 1 address 00401000 params 5, not handled.*"
      "  param 0 = 19930520.*  param 1 = 00200800.*  param 2 = 00000033.*  param 3 = 00000044.*"
      "  thrown: out of range.*guest trap at 00012340: guest raised an exception");
  // With an empty chain no handler is asked, and the outcome must be the same trap.
  kernel::WriteU32(kKpcr, 0xFFFFFFFF);
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        Call(302, {kRecord});
      },
      testing::KilledBySignal(SIGTRAP), "not handled.*guest raised an exception");
}

TEST_F(ExceptionDeathTest, CorruptChainTrapsWithAReason) {
  // Frame 2 itself is readable; just its link is bad, so the walk must check each record before
  // reading it.
  Link(kFrame2, 0x00700000, kHandlerB);  // next record on an uncommitted page
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        Call(302, {kRecord});
      },
      testing::KilledBySignal(SIGTRAP),
      "exception chain record 00700000 is not readable.*guest trap at 00012340: corrupt exception chain");
}

}  // namespace
