/*
 * Exercises the pair of hooks behind Lua error handling: slot 24, the protected call, and slot 48,
 * the longjmp entry. The protected call builds a frame on the guest stack, makes the record inside
 * it the state's current one, runs a guest function and puts the caller's registers and record
 * back. The longjmp entry throws a LuaLongJmpException naming a target record; the protected call
 * that owns this record turns it into a status, while one that does not restores itself and lets
 * it pass. A test sets its guest functions and binds them before it makes the call.
 */
#include "title/LuaGuards.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::TitleFixture;

constexpr uint32_t kState = 0x2C0000;
constexpr uint32_t kOuterRecord = 0x2C0400;  // the record current before the call
constexpr uint32_t kFunction = 0x200000;
constexpr uint32_t kInnerFunction = 0x200100;
constexpr uint32_t kUserdata = 0x2C0800;
constexpr uint32_t kFill = 0xCDCDCDCD;

// Callee-saved registers as the caller left them.
constexpr uint32_t kEbx = 0x11, kEbp = 0x22, kEsi = 0x33, kEdi = 0x44;

class LuaGuards : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    ASSERT_TRUE(kernel::WriteU32(kState + title::kLuaStateRecord, kOuterRecord));
    // Stack words below the call, so unwritten frame words can be seen.
    const uint32_t esp = h.Context().esp;
    for (uint32_t a = esp - 0x400; a < esp; a += 4) ASSERT_TRUE(kernel::WriteU32(a, kFill));
  }

  // Calls the protected-call entry with the caller's callee-saved registers
  // set; the entry is E = the esp at which it sees its return address.
  fixtures::HookResult ProtectedCall(uint32_t function) {
    X86Context& ctx = h.Context();
    ctx.ebx = kEbx;
    ctx.ebp = kEbp;
    ctx.esi = kEsi;
    ctx.edi = kEdi;
    entry_ = ctx.esp - 16;  // three arguments and the return address
    return h.CallSlot(24, {kState, function, kUserdata});
  }
  uint32_t Entry() const { return entry_; }
  // The record starts 76 bytes below the entry. Its first word links to the previous record, the
  // jump buffer starts at +4, and the status word at +68 is therefore E-8.
  uint32_t Record() const { return entry_ - 76; }

  // Raises a Lua error from inside a protected function: the longjmp entry
  // with the jump buffer of `record` and `value`.
  static void Raise(X86Context& ctx, uint32_t record, uint32_t value) {
    // The entry runs on the context of the guest function that raises, so the throw unwinds
    // through that function's host frame. Reaching the next line means no exception was thrown.
    fixtures::CallOn(ctx, guest::HookTableEntries()[48], {record + 4, value});
    ADD_FAILURE() << "the longjmp entry returned";
  }
  // Spoils the callee-saved registers, so that a later match with the caller's values proves they
  // were restored and not merely left alone.
  static void Clobber(X86Context& ctx) {
    ctx.ebx = ctx.ebp = ctx.esi = ctx.edi = 0xBAD;
  }
  // Holds after a protected call has ended by a return or by a caught error, but not after a
  // foreign exception has passed through it.
  void ExpectRestored(const fixtures::HookResult& result) {
    const X86Context& ctx = h.Context();
    EXPECT_EQ(result.popped, 4u);  // esp = E + 4: the caller removes the arguments
    EXPECT_EQ(ctx.ebx, kEbx);
    EXPECT_EQ(ctx.ebp, kEbp);
    EXPECT_EQ(ctx.esi, kEsi);
    EXPECT_EQ(ctx.edi, kEdi);
    EXPECT_EQ(kernel::ReadU32(kState + title::kLuaStateRecord), kOuterRecord);
  }

 private:
  uint32_t entry_ = 0;
};

TEST_F(LuaGuards, BuildsTheTitlesFrameAndReturnsTheRecordStatus) {
  std::vector<uint32_t> snapshot;
  X86Context seen{};
  uint32_t currentRecord = 0;
  h.SetGuestFunction(kFunction, [&](X86Context& ctx, uint8_t*) {
    // The copy is taken before Clobber, so it shows the registers as the protected call handed
    // them over.
    seen = ctx;
    currentRecord = kernel::ReadU32(kState + title::kLuaStateRecord);
    // Copies the 23 words from E-92 up to E-4, lowest address first.
    for (uint32_t a = ctx.esp; a < ctx.esp + 92; a += 4) snapshot.push_back(kernel::ReadU32(a));
    Clobber(ctx);
    ctx.esp += 4;  // cdecl return
  });
  h.BindGuestFunctions();
  h.Context().eax = 0x55;
  const auto result = ProtectedCall(kFunction);
  const uint32_t e = Entry();

  ASSERT_EQ(snapshot.size(), 23u);
  // Finds the word at E minus `below`: 92 gives index 0, the return address, and 4 gives index 22,
  // the saved ebp.
  auto word = [&](uint32_t below) { return snapshot[(92 - below) / 4]; };
  EXPECT_EQ(seen.esp, e - 92);
  EXPECT_EQ(seen.ebp, e - 4);
  EXPECT_EQ(currentRecord, e - 76);
  // From the bottom up: the return address at E-92, the state and userdata arguments, esi, then
  // the record from E-76 with the link and the saved registers. The words expected to hold kFill
  // are those the hook must leave unwritten.
  const struct {
    uint32_t below, value;
  } frame[] = {
      {4, kEbp},          {76, kOuterRecord}, {72, e - 4}, {68, kEbx},    {64, kEdi},      {60, kEsi},
      {56, e - 80},       {52, 0xE7A28},      {40, 0x56433230},           {8, 0},          {80, kEsi},
      {84, kUserdata},    {88, kState},       {92, 0xE7A3A},
      {48, kFill},        {44, kFill},        {36, kFill}, {32, kFill},   {28, kFill},     {24, kFill},
      {20, kFill},        {16, kFill},        {12, kFill},
  };
  for (const auto& f : frame) EXPECT_EQ(word(f.below), f.value) << "E-" << f.below;
  EXPECT_EQ(result.eax, 0u);
  ExpectRestored(result);
}

TEST_F(LuaGuards, ANormalReturnYieldsTheStatusWordTheTitleWrote) {
  h.SetGuestFunction(kFunction, [&](X86Context& ctx, uint8_t*) {
    // Offset 68 is the status word, which the hook sets to 0 before the call. Getting 7 back shows
    // that it is read again after the function returns.
    kernel::WriteU32(kernel::ReadU32(kState + title::kLuaStateRecord) + 68, 7);
    ctx.esp += 4;
  });
  h.BindGuestFunctions();
  const auto result = ProtectedCall(kFunction);
  EXPECT_EQ(result.eax, 7u);
  ExpectRestored(result);
}

TEST_F(LuaGuards, AnErrorRaisedBelowReturnsItsStatus) {
  struct Case {
    uint32_t recordStatus;
    uint32_t value;
    int32_t status;
  };
  // A nonzero status already in the record wins, so 5 with value 2 gives 5. Otherwise the value is
  // used, with 0 turned into 1 as C's longjmp does, so that an error cannot look like a normal
  // return.
  const Case cases[] = {{0, 0, 1}, {0, 3, 3}, {5, 2, 5}, {0, 0xFFFFFFFF, -1}};
  const Case* current = nullptr;
  // The function captures `current` by reference, so one binding serves all the cases; the loop
  // must set it before each call.
  h.SetGuestFunction(kFunction, [&](X86Context& ctx, uint8_t*) {
    const uint32_t record = kernel::ReadU32(kState + title::kLuaStateRecord);
    kernel::WriteU32(record + 68, current->recordStatus);
    Clobber(ctx);
    // With esp moved down, the restored stack pointer has to come from the protected call's own
    // frame and not from where the error was raised.
    ctx.esp -= 64;  // deeper frames of the title
    Raise(ctx, record, current->value);
  });
  h.BindGuestFunctions();
  for (const Case& c : cases) {
    current = &c;
    const auto result = ProtectedCall(kFunction);
    EXPECT_EQ(static_cast<int32_t>(result.eax), c.status) << c.value;
    ExpectRestored(result);
    char line[128];
    // The log keeps the raw value beside the resulting status: the third case prints status=5
    // val=2.
    std::snprintf(line, sizeof line, "2|Lua longjmp intercepted: target_lj=0x%08X status=%d val=%d", Record(),
                  c.status, static_cast<int32_t>(c.value));
    EXPECT_TRUE(h.log.Has(line)) << h.log.Dump();
    std::snprintf(line, sizeof line, "2|Lua protected call caught error (%d)", c.status);
    EXPECT_TRUE(h.log.Has(line)) << h.log.Dump();
  }
}

TEST_F(LuaGuards, TheCaughtErrorIsLoggedWithTheStringOnTheLuaStack) {
  constexpr uint32_t kStack = 0x2C1000;
  constexpr uint32_t kString = 0x2C2000;
  const char text[] = "attempt to call a nil value";
  // The text starts 16 bytes into the string object. A stack slot is 8 bytes, the value first and
  // then its type, where 4 is Lua's string type. The word at state + 8 points just past the top
  // slot, so the hook has to look 8 bytes below it.
  ASSERT_TRUE(kernel::WriteGuest(kString + 16, text, sizeof text));
  ASSERT_TRUE(kernel::WriteU32(kStack, kString));
  ASSERT_TRUE(kernel::WriteU32(kStack + 4, 4));
  ASSERT_TRUE(kernel::WriteU32(kState + 8, kStack + 8));
  h.SetGuestFunction(kFunction, [&](X86Context& ctx, uint8_t*) {
    Raise(ctx, kernel::ReadU32(kState + title::kLuaStateRecord), 2);
  });
  h.BindGuestFunctions();
  EXPECT_EQ(ProtectedCall(kFunction).eax, 2u);
  EXPECT_TRUE(h.log.Has("2|Lua protected call caught error (2): attempt to call a nil value")) << h.log.Dump();

  // A value that is not a string gives the short line.
  ASSERT_TRUE(kernel::WriteU32(kStack + 4, 3));
  EXPECT_EQ(ProtectedCall(kFunction).eax, 2u);
  // Looks at the last line because the long line from the first call is still in the log.
  EXPECT_EQ(h.log.Lines().back(), "2|Lua protected call caught error (2)");
}

TEST_F(LuaGuards, AThrowAimedAtTheOuterCallPassesTheInnerOneWhichRestoresItselfFirst) {
  uint32_t outerRecord = 0, innerEntry = 0, recordSeenPassing = 0, espSeenPassing = 0;
  X86Context passing{};
  bool innerReturned = false;
  h.SetGuestFunction(kInnerFunction, [&](X86Context& ctx, uint8_t*) {
    // A protected function starts with esp at E-92, so adding 92 gives back the entry of the inner
    // call.
    innerEntry = ctx.esp + 92;
    EXPECT_EQ(kernel::ReadU32(kState + title::kLuaStateRecord), innerEntry - 76);
    EXPECT_EQ(kernel::ReadU32(innerEntry - 76), outerRecord);  // the chain
    Clobber(ctx);
    Raise(ctx, outerRecord, 9);
  });
  h.SetGuestFunction(kFunction, [&](X86Context& ctx, uint8_t*) {
    outerRecord = kernel::ReadU32(kState + title::kLuaStateRecord);
    // These values differ from those of the outer caller and from 0xBAD, so the checks can tell
    // which call's registers were restored.
    ctx.ebx = 0x1B;
    ctx.esi = 0x1E;
    ctx.edi = 0x1D;
    try {
      fixtures::CallOn(ctx, guest::HookTableEntries()[24], {kState, kInnerFunction, 0});
      innerReturned = true;
    } catch (const title::LuaLongJmpException&) {
      // What the inner call left on its way through.
      recordSeenPassing = kernel::ReadU32(kState + title::kLuaStateRecord);
      espSeenPassing = ctx.esp;
      passing = ctx;
      // The exception has to travel on to the outer protected call, which owns the target record
      // and turns it into status 9.
      throw;
    }
  });
  h.BindGuestFunctions();
  const auto result = ProtectedCall(kFunction);
  EXPECT_FALSE(innerReturned);
  EXPECT_EQ(static_cast<int32_t>(result.eax), 9);
  EXPECT_EQ(recordSeenPassing, outerRecord);
  // A call that is merely passed leaves esp at its entry, with the return address still on the
  // stack; one that finishes leaves it 4 bytes higher.
  EXPECT_EQ(espSeenPassing, innerEntry);
  EXPECT_EQ(passing.ebx, 0x1Bu);
  EXPECT_EQ(passing.esi, 0x1Eu);
  EXPECT_EQ(passing.edi, 0x1Du);
  EXPECT_EQ(passing.ebp, Entry() - 4);  // the outer frame's pointer
  ExpectRestored(result);
}

TEST_F(LuaGuards, AThrowAtTheInnerRecordEndsOnlyTheInnerCall) {
  uint32_t innerStatus = 0;
  h.SetGuestFunction(kInnerFunction, [&](X86Context& ctx, uint8_t*) {
    // The current record here belongs to the inner call, so the error stops there with status 4.
    Raise(ctx, kernel::ReadU32(kState + title::kLuaStateRecord), 4);
  });
  h.SetGuestFunction(kFunction, [&](X86Context& ctx, uint8_t*) {
    const uint32_t outer = kernel::ReadU32(kState + title::kLuaStateRecord);
    innerStatus = fixtures::CallOn(ctx, guest::HookTableEntries()[24], {kState, kInnerFunction, 0}).eax;
    EXPECT_EQ(kernel::ReadU32(kState + title::kLuaStateRecord), outer);
    // The outer function goes on running and returns normally, so the outer status is 0 although
    // an error was caught inside.
    ctx.esp += 4;
  });
  h.BindGuestFunctions();
  const auto result = ProtectedCall(kFunction);
  EXPECT_EQ(innerStatus, 4u);
  EXPECT_EQ(result.eax, 0u);
  ExpectRestored(result);
}

TEST_F(LuaGuards, OtherExceptionsPassThroughWithTheFrameLeftAsBuilt) {
  h.SetGuestFunction(kFunction, [&](X86Context&, uint8_t*) { throw std::runtime_error("not Lua"); });
  h.BindGuestFunctions();
  EXPECT_THROW(ProtectedCall(kFunction), std::runtime_error);
  // The state still points at the record of the abandoned call: the restoring seen in the other
  // tests is tied to the Lua exception.
  EXPECT_EQ(kernel::ReadU32(kState + title::kLuaStateRecord), Record());
}

TEST_F(LuaGuards, TheLongjmpEntryThrowsForTheRecordOfItsBuffer) {
  constexpr uint32_t kBuffer = 0x2C3004;
  // Buffer + 64 is the record's status word at +68. It must be 0 here, or it would take the place
  // of the value 6.
  ASSERT_TRUE(kernel::WriteU32(kBuffer + 64, 0));
  try {
    h.CallSlot(48, {kBuffer, 6});
    ADD_FAILURE() << "returned";
  } catch (const title::LuaLongJmpException& e) {
    EXPECT_EQ(e.target, kBuffer - 4);
    EXPECT_EQ(e.status, 6);
  }
}

}  // namespace
