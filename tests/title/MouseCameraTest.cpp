/*
 * Tests how mouse movement turns the title's camera through hook slots 21 and 22, how slot 30
 * silences the right stick meanwhile, and how slot 3 audits time reads. SDL events enter the input
 * layer through Focus and Motion, EnterGameplay switches mouse look on, and a camera hook called
 * through CallFrom then takes the gathered motion and changes angles in guest memory. The hooks
 * tell callers apart by return address, so CallFrom plants a chosen call site on the guest stack.
 * The input layer reads its clock from g_now, which the tests move by hand.
 */
#include "title/MouseCamera.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "app/services/TitleProfile.h"
#include "input/Desktop.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "tests/title/TitleFixture.h"
#include "title/GuestAccess.h"

namespace {

using titletest::RoutineCall;
using titletest::TitleFixture;

constexpr uint32_t kCamera = 0x2C0000;
constexpr uint32_t kPair = 0x2C1000;
constexpr uint32_t kWindowId = 9;
// The limits are -50 and 60 degrees in radians.
constexpr float kPitchMin = -0.8726646f;
constexpr float kPitchMax = 1.0471976f;

int64_t g_now = 0;

// The camera hooks with the input layer's window calls and clock replaced:
// a focused window whose relative-mode switches succeed, and time that moves
// only when a test moves it.
class MouseCamera : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    input::ResetDesktopInputForTesting();
    g_now = 7'000'000'000'000;
    input::DesktopSystemCalls calls;
    calls.windowId = [](SDL_Window*) { return kWindowId; };
    calls.windowFlags = [](SDL_Window*) { return uint32_t{SDL_WINDOW_INPUT_FOCUS}; };
    // SDL reports success with 0.
    calls.setRelativeMouseMode = [](bool) { return 0; };
    calls.nowNs = [] { return g_now; };
    input::SetDesktopSystemCallsForTesting(&calls);
    input::SetMouseSensitivity(100);
    input::InvertMouseY = false;
    title::SetMouseTraceForTesting(false);
    Focus(true);
  }
  // The settings undone here belong to the process and not to the fixture, so they would otherwise
  // carry over into later tests.
  void TearDown() override {
    title::SetMouseTraceForTesting(false);
    title::SetMouseAuditClockForTesting(nullptr);
    input::InvertMouseY = false;
    input::SetDesktopSystemCallsForTesting(nullptr);
    input::ResetDesktopInputForTesting();
  }

  static void Focus(bool gained) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = kWindowId;
    e.window.event = gained ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST;
    input::HandleDesktopEvent(e);
  }
  // The camera polls and the main loop follows: gameplay with relative mode.
  static void EnterGameplay() {
    input::MarkMouseLookPoll();
    // The replaced window calls ignore this pointer, so a made-up non-null address will do.
    input::UpdateRelativeMouse(reinterpret_cast<SDL_Window*>(uintptr_t{0x1000}));
    ASSERT_TRUE(input::IsMouseLookActive());
  }
  static void Motion(int dx, int dy) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    input::HandleDesktopEvent(e);
  }

  // Calls a hook as the title does from call site `site`.
  fixtures::HookResult CallFrom(size_t slot, uint32_t site, std::vector<uint32_t> arguments, uint32_t ecx = 0) {
    X86Context& ctx = h.Context();
    const uint32_t esp = ctx.esp;
    // Pushes the last argument first, so that the first one ends up next to the return address.
    // The test-then-decrement form lets the unsigned index stop at 0 and skips an empty list.
    for (size_t i = arguments.size(); i-- > 0;) {
      ctx.esp -= 4;
      kernel::WriteU32(ctx.esp, arguments[i]);
    }
    ctx.esp -= 4;
    kernel::WriteU32(ctx.esp, site);
    const uint32_t atCall = ctx.esp;
    ctx.ecx = ecx;
    guest::HookTableEntries()[slot](ctx, GuestMemoryBase);
    // The second field is what the hook removed from the stack: 4 bytes for the return address and
    // 4 for each argument the routine pops itself.
    const fixtures::HookResult result{ctx.eax, ctx.esp - atCall};
    // Puts the stack back whatever the hook popped, so one call cannot shift the next.
    ctx.esp = esp;
    return result;
  }
  // Pitch comes first in the pair and yaw 4 bytes after it.
  void Pair(float pitch, float yaw) {
    ASSERT_TRUE(title::WriteF32(kPair, pitch));
    ASSERT_TRUE(title::WriteF32(kPair + 4, yaw));
  }
  bool MouseLinesLogged() const { return h.log.HasSubstring("4|mouse "); }
};

TEST_F(MouseCamera, RightStickReadsAtTheCameraSitesGiveZeroWhileMouseLookIsActive) {
  auto& reads = FakeRoutine(0x11F1F0, 1);
  const uint32_t pollSites[] = {0x91121, 0x9115A, 0x94088, 0x940C1};
  const uint32_t otherSites[] = {0x91193, 0x911CF, 0x940FA, 0x94136};
  struct Case {
    uint32_t site, axis;
    bool lookActive, replaced, polls;
  };
  // Axes 2 and 3 are replaced at eight sites while mouse look is active; axes 0 and 1 still reach
  // the title's routine. Four of the sites also mark a poll, for any axis and even with mouse look
  // inactive. The last site, 0x123456, is foreign to the camera and gets neither.
  std::vector<Case> cases;
  for (bool active : {true, false}) {
    for (uint32_t site : pollSites)
      for (uint32_t axis : {0u, 1u, 2u, 3u}) cases.push_back({site, axis, active, active && axis >= 2, true});
    for (uint32_t site : otherSites)
      for (uint32_t axis : {0u, 1u, 2u, 3u}) cases.push_back({site, axis, active, active && axis >= 2, false});
    cases.push_back({0x123456, 2, active, false, false});
  }
  for (const Case& c : cases) {
    if (c.lookActive) EnterGameplay();
    else Focus(false);
    // Moves time past the poll that EnterGameplay made, so a lastPoll equal to g_now can only come
    // from the hook.
    g_now += 1000;
    const size_t before = reads.size();
    X86Context& ctx = h.Context();
    // A replaced read pushes its result: the top goes from 5 to 4 and register 4 receives 0.0. The
    // 99.0 planted there exposes a push that forgets the value. The fake pushes nothing, so the
    // top stays at 5 when it runs.
    ctx.x87Top = 5;
    ctx.st[4] = 99.0;
    const auto result = CallFrom(30, c.site, {c.axis});
    const bool polled = input::DesktopInputSnapshot().lastPoll == g_now;
    EXPECT_EQ(polled, c.polls) << std::hex << c.site << " axis " << c.axis;
    EXPECT_EQ(reads.size(), before + (c.replaced ? 0 : 1)) << std::hex << c.site << " axis " << c.axis;
    if (c.replaced) {
      EXPECT_EQ(result.eax, c.axis);
      EXPECT_EQ(result.popped, 8u);
      EXPECT_EQ(ctx.x87Top, 4u);
      EXPECT_EQ(ctx.st[4], 0.0);
    } else {
      EXPECT_EQ(ctx.x87Top, 5u);
    }
    // Gives focus back after an inactive case, since mouse look needs it.
    Focus(true);
  }
}

TEST_F(MouseCamera, Update94000TurnsThePairByTheMouseWithItsIntegrationCleared) {
  std::vector<double> seenAt456;
  auto& updates = FakeRoutine(0x94000, 1);
  // Replaces the plain fake with one that also looks at the camera word at +456 and leaves 3.0 in
  // it, while still recording into the same list.
  h.SetImport(titletest::ImportSlot(0x94000), [&](X86Context& ctx, uint8_t*) {
    updates.push_back({ctx.ecx, ctx.esp, kernel::ReadU32(ctx.esp), kernel::ReadU32(ctx.esp + 4)});
    seenAt456.push_back(kernel::ReadF64(kCamera + 456));
    kernel::Write(kCamera + 456, 3.0);
    fixtures::ReturnFromGuestRoutine(ctx, 0, 1);
  });
  EnterGameplay();
  ASSERT_TRUE(kernel::Write(kCamera + 456, 5.0));
  Pair(0.25f, 1.0f);
  Motion(100, 0);
  const auto result = CallFrom(22, 0x1ABC0, {kPair}, kCamera);
  EXPECT_EQ(result.popped, 8u);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].ecx, kCamera);
  EXPECT_EQ(updates[0].arg0, kPair);
  // The hook clears the word twice: the routine sees 0.0 where 5.0 was stored, and the 3.0 it
  // writes is gone afterwards.
  EXPECT_EQ(seenAt456[0], 0.0);
  EXPECT_EQ(kernel::ReadF64(kCamera + 456), 0.0);
  // At sensitivity 100 one count turns the camera by 0.000625, so 100 counts add 0.0625.
  EXPECT_FLOAT_EQ(title::ReadF32(kPair + 4), 1.0f + 0.0625f);
  EXPECT_FLOAT_EQ(title::ReadF32(kPair), 0.25f);
  EXPECT_FALSE(MouseLinesLogged());

  // The motion was taken: a second update without motion changes nothing.
  CallFrom(22, 0x1ABC0, {kPair}, kCamera);
  EXPECT_FLOAT_EQ(title::ReadF32(kPair + 4), 1.0625f);
}

TEST_F(MouseCamera, PitchIsClampedAndInvertedOnRequestYawIsNot) {
  FakeRoutine(0x94000, 1);
  struct Case {
    float pitch;
    int dx, dy;
    bool invert;
    float pitchAfter, yawAfter;
  };
  // In the third case 1.0 + 1000 * 0.000625 is 1.625, which is cut to the upper limit; in the
  // fourth -0.8 - 0.625 is cut to the lower one. Yaw has no limit and is not wrapped, so 100000
  // counts give 62.5.
  const Case cases[] = {
      {0.0f, 0, 100, false, 0.0625f, 0.0f},       {0.0f, 0, 100, true, -0.0625f, 0.0f},
      {1.0f, 0, 1000, false, kPitchMax, 0.0f},    {-0.8f, 0, -1000, false, kPitchMin, 0.0f},
      {-0.8f, 0, 1000, true, kPitchMin, 0.0f},    {0.0f, 100000, 0, false, 0.0f, 62.5f},
      {0.0f, -1600, 0, false, 0.0f, -1.0f},
  };
  for (const Case& c : cases) {
    EnterGameplay();
    input::InvertMouseY = c.invert;
    Pair(c.pitch, 0.0f);
    Motion(c.dx, c.dy);
    CallFrom(22, 0x1ABC0, {kPair}, kCamera);
    EXPECT_FLOAT_EQ(title::ReadF32(kPair), c.pitchAfter) << c.pitch << " " << c.dy << " " << c.invert;
    EXPECT_FLOAT_EQ(title::ReadF32(kPair + 4), c.yawAfter) << c.dx;
  }
}

TEST_F(MouseCamera, Update90DF0TurnsTheCameraAndTheTitlesCopies) {
  auto& updates = FakeRoutine(0x90DF0, 0);
  EnterGameplay();
  ASSERT_TRUE(title::WriteF32(kCamera + 596, 0.5f));
  ASSERT_TRUE(title::WriteF32(kCamera + 600, -2.0f));
  input::SetMouseSensitivity(200);
  Motion(-10, 20);
  const auto result = CallFrom(21, 0x1ABC0, {}, kCamera);
  EXPECT_EQ(result.popped, 4u);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].ecx, kCamera);
  // Sensitivity 200 doubles the turn per count from 0.000625 to 0.00125, so pitch becomes 0.525
  // and yaw -2.0125.
  const float scale = 0.00125f;
  EXPECT_FLOAT_EQ(title::ReadF32(kCamera + 596), 0.5f + 20 * scale);
  EXPECT_FLOAT_EQ(title::ReadF32(kCamera + 600), -2.0f - 10 * scale);
  // The title keeps its own copies of the two angles, and the hook has to write the turned values
  // there as well.
  EXPECT_FLOAT_EQ(title::ReadF32(title::kCameraPitchCopy), 0.5f + 20 * scale);
  EXPECT_FLOAT_EQ(title::ReadF32(title::kCameraYawCopy), -2.0f - 10 * scale);
}

TEST_F(MouseCamera, WithMouseLookInactiveTheUpdatesAreTheTitlesOwn) {
  auto& a = FakeRoutine(0x90DF0, 0);
  auto& b = FakeRoutine(0x94000, 1);
  EnterGameplay();
  // The motion arrives while mouse look is still active and focus is lost afterwards, so the hooks
  // have movement on offer that they must not apply.
  Motion(50, 50);
  Focus(false);
  ASSERT_TRUE(kernel::Write(kCamera + 456, 5.0));
  ASSERT_TRUE(title::WriteF32(kCamera + 596, 0.5f));
  Pair(0.25f, 1.0f);
  const int64_t lastPoll = input::DesktopInputSnapshot().lastPoll;
  // With the clock moved on, a poll marked by either update would change lastPoll.
  g_now += 1000;
  CallFrom(21, 0x1ABC0, {}, kCamera);
  CallFrom(22, 0x1ABC0, {kPair}, kCamera);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
  // The integration word is cleared only as part of a mouse turn; here it has to keep the title's
  // value.
  EXPECT_EQ(kernel::ReadF64(kCamera + 456), 5.0);
  EXPECT_FLOAT_EQ(title::ReadF32(kCamera + 596), 0.5f);
  EXPECT_FLOAT_EQ(title::ReadF32(kPair), 0.25f);
  EXPECT_FLOAT_EQ(title::ReadF32(kPair + 4), 1.0f);
  EXPECT_EQ(input::DesktopInputSnapshot().lastPoll, lastPoll);
}

TEST_F(MouseCamera, TheTraceLogsTurnsAndAuditsTheTimeReadsOncePerSecond) {
  FakeRoutine(0x94000, 1);
  title::SetMouseTraceForTesting(true);
  EnterGameplay();
  Pair(0.0f, 0.0f);
  Motion(100, 0);
  CallFrom(22, 0x1ABC0, {kPair}, kCamera);
  EXPECT_TRUE(h.log.Has("4|mouse camera 94000: dx=100.00 dy=0.00 yaw=0.0625 pitch=0.0000 (dYaw=0.0625 dPitch=0.0000)"))
      << h.log.Dump();

  // The time read pushes its result on the x87 stack and returns.
  static std::atomic<double> nextTime{0};
  h.SetImport(titletest::ImportSlot(0x17890), fixtures::GuestFunction([](X86Context& ctx, uint8_t*) {
                // The x87 stack grows downwards through eight registers, and the mask wraps a top
                // of 0 round to 7.
                ctx.x87Top = (ctx.x87Top - 1) & 7;
                ctx.St(0) = nextTime.load();
                ctx.esp += 4;
              }));
  // Static storage lets the clock lambda read this without a capture.
  static std::atomic<int64_t> clock{1'000'000'000};
  title::SetMouseAuditClockForTesting([] { return clock.load(); });
  // On a fresh guest thread: the audit's records are per thread.
  h.RunOnGuestThread([&](X86Context& ctx) {
    auto timeRead = [&](uint32_t site, double value, int64_t at) {
      nextTime = value;
      clock = at;
      ctx.esp -= 4;
      kernel::WriteU32(ctx.esp, site);
      guest::HookTableEntries()[3](ctx, GuestMemoryBase);
      ctx.x87Top = (ctx.x87Top + 1) & 7;  // the caller pops the result
    };
    // The first read opens a window for its site at 1.0 s. The read at 2.0 s completes the second
    // and still counts, so the line reports 3 updates, wall 1.000000 and 0.5 + 0.25 + 0.125 =
    // 0.875. Site 0x90E06 is kept apart and has a single read, so it logs nothing, and the read at
    // 2.1 s starts a window that does not finish.
    timeRead(0x94047, 0.5, 1'000'000'000);
    timeRead(0x94047, 0.25, 1'400'000'000);
    timeRead(0x90E06, 4.0, 1'500'000'000);
    timeRead(0x12345, 9.0, 1'900'000'000);  // another caller is not audited
    timeRead(0x94047, 0.125, 2'000'000'000);
    timeRead(0x94047, 1.0, 2'100'000'000);  // a new window
  });
  EXPECT_TRUE(h.log.Has("4|mouse audit: camera=00094047 updates=3 wall=1.000000 guest_sum=0.875000")) << h.log.Dump();
  size_t audits = 0;
  // Searching backwards from position 0 matches only at the start of the line, and each match adds
  // 1.
  for (const auto& line : h.log.Lines()) audits += line.rfind("4|mouse audit:", 0) == 0;
  EXPECT_EQ(audits, 1u);
}

TEST_F(MouseCamera, WithoutTheTraceNothingIsLogged) {
  FakeRoutine(0x94000, 1);
  FakeRoutine(0x90DF0, 0);
  FakeRoutine(0x17890, 0);
  EnterGameplay();
  Motion(10, 10);
  CallFrom(22, 0x1ABC0, {kPair}, kCamera);
  Motion(10, 10);
  CallFrom(21, 0x1ABC0, {}, kCamera);
  // This is a site the audit counts when the trace is on, so the silence comes from the trace
  // being off.
  for (int i = 0; i < 3; ++i) CallFrom(3, 0x94047, {});
  EXPECT_FALSE(MouseLinesLogged()) << h.log.Dump();
}

}  // namespace
