// Bindings and their capture, the mouse-wheel queue, the relative mouse and
// the mouse-camera delta.
#include <cmath>
#include <string>
#include <vector>

#include "app/services/TitleProfile.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/input/DesktopTestSupport.h"

namespace {

using inputtest::DesktopTest;

// The accepted codes run from -5 to 511 without 0: negative codes are mouse buttons and positive
// ones are scancodes. The table probes both sides of the reserved keys, such as 7 and 9 around 8,
// 39 and 43 around 40 to 42, and 87 and 89 around 88, so a shifted or widened exclusion shows up.
TEST(DesktopBindings, BindableCodes) {
  struct Case {
    int32_t code;
    bool bindable;
  };
  const std::vector<Case> cases = {
      {-257, false}, {-256, false}, {-6, false}, {-5, true}, {-1, true},  {0, false},  {1, true},
      {7, true},     {8, false},    {9, true},   {39, true}, {40, false}, {41, false}, {42, false},
      {43, true},    {78, true},    {79, false}, {82, false}, {83, true}, {87, true},  {88, false},
      {89, true},    {100, true},   {135, true}, {152, true}, {511, true}, {512, false}, {1024, false}};
  for (const Case& c : cases) EXPECT_EQ(input::IsBindableCode(c.code), c.bindable) << c.code;
}

// The result is 0 when the code is stored, 1 when the code or the action index is unacceptable,
// and 2 when another action holds the code. Giving an action the code it already has counts as
// stored: {0, 26, 0} binds forward to its default W again.
TEST_F(DesktopTest, SetBindingResults) {
  struct Case {
    uint32_t index;
    int32_t code;
    int result;
  };
  const std::vector<Case> cases = {
      {0, 8, 1},   {0, 40, 1},  {0, 41, 1},  {0, 42, 1}, {0, 79, 1}, {0, 82, 1},  {0, 88, 1},
      {0, 0, 1},   {0, 512, 1}, {0, -6, 1},  {12, 5, 1},  // not bindable, or no such action
      {0, 22, 2},  {5, -1, 2},  {3, 224, 2},                // held by another action
      {0, 26, 0},  {0, 5, 0},   {4, -3, 0},  {11, 511, 0}};
  for (const Case& c : cases) {
    // Conflicts depend on the current table, so each case starts from the defaults; a code stored
    // by an earlier case could otherwise turn a later 0 into a 2.
    input::ResetBindings();
    input::BindingTable before = input::GetBindings();
    EXPECT_EQ(input::SetBinding(c.index, c.code), c.result) << c.index << " " << c.code;
    input::BindingTable after = input::GetBindings();
    // The expected table changes on success alone, so the comparison below also proves that a
    // refusal leaves all the bindings as they were. The condition also keeps index 12, one past
    // the last action, from being written here.
    if (c.result == 0) before[c.index] = c.code;
    EXPECT_EQ(after, before) << c.index << " " << c.code;
  }
}

TEST_F(DesktopTest, SetBindingsTakesOnlyAValidSet) {
  input::BindingTable custom = {17, 22, 4, 7, -3, 44, 21, 224, 225, 9, 20, 43};  // forward on N, fire on the right button
  input::SetBindings(custom.data());
  EXPECT_EQ(input::GetBindings(), custom);

  // Slots 0 and 5 now both hold 17. One clash rejects the whole set, and the table falls back to
  // the defaults rather than keeping the custom set that was active.
  input::BindingTable duplicate = custom;
  duplicate[5] = duplicate[0];
  input::SetBindings(duplicate.data());
  EXPECT_EQ(input::GetBindings(), input::DefaultBindings);

  // The custom set goes in again first. With the defaults still in place from the previous check,
  // a rejected call that did nothing would look the same as one that restores them.
  input::SetBindings(custom.data());
  input::BindingTable reserved = custom;
  reserved[2] = 41;  // Escape
  input::SetBindings(reserved.data());
  EXPECT_EQ(input::GetBindings(), input::DefaultBindings);
}

TEST_F(DesktopTest, BindingNames) {
  EXPECT_EQ(input::BindingName(input::kFire), "Mouse Left");
  EXPECT_EQ(input::BindingName(input::kMoveForward), "W");
  EXPECT_EQ(input::BindingName(input::kCrouch), "Left Ctrl");
  EXPECT_EQ(input::BindingName(input::kJump), "Space");
  // Names are looked up through the current table, so the rebinding must succeed before the next
  // line can expect the new name.
  ASSERT_EQ(input::SetBinding(input::kJump, -5), 0);
  EXPECT_EQ(input::BindingName(input::kJump), "Mouse X2");
  // There are twelve actions, 0 to 11, so 12 is the first index past the end and yields an empty
  // name.
  EXPECT_EQ(input::BindingName(12), "");
  EXPECT_STREQ(input::BindingLabel(input::kGrab), "Grab / Hostage / Melee");
  EXPECT_STREQ(input::BindingSettingsKey(input::kWeaponInventory), "weapon_inventory");
}

// Every code a binding can hold has a name a player can read: SDL's, or
// "Key" and the number for the keys SDL leaves unnamed (the "<>" key beside
// left Shift, the Japanese and Korean keys). Codes that are no key have none.
TEST_F(DesktopTest, KeyCodeNames) {
  struct Case {
    int32_t code;
    const char* name;
  };
  const std::vector<Case> cases = {
      {SDL_SCANCODE_A, "A"}, {SDL_SCANCODE_SPACE, "Space"}, {SDL_SCANCODE_LCTRL, "Left Ctrl"},
      {100, "Key 100"},      {135, "Key 135"},              {143, "Key 143"},
      {144, "Key 144"},      {152, "Key 152"},              {1, "Key 1"},
      {511, "Key 511"},      {-1, "Mouse Left"},            {-5, "Mouse X2"},
      {0, ""},               {512, ""},                     {100000, ""},
      {-6, ""},              {-256, ""}};
  for (const Case& c : cases) EXPECT_EQ(input::KeyCodeName(c.code), c.name) << c.code;
  std::vector<int32_t> unnamed;  // bindable codes shown with no name
  // The sweep covers the whole bindable range, from the lowest mouse code -5 to 511, the last
  // value below SDL_NUM_SCANCODES. Failing codes are collected so that one failure message lists
  // them all.
  for (int32_t code = -5; code < SDL_NUM_SCANCODES; ++code)
    if (input::IsBindableCode(code) && input::KeyCodeName(code).empty()) unnamed.push_back(code);
  EXPECT_EQ(unnamed, std::vector<int32_t>{});
  ASSERT_EQ(input::SetBinding(input::kJump, SDL_SCANCODE_NONUSBACKSLASH), 0);
  EXPECT_EQ(input::BindingName(input::kJump), "Key 100");
}

TEST_F(DesktopTest, CaptureTakesTheFirstCodeAndEscapeOrFocusLossCancel) {
  input::BeginBindingCapture();
  // Zero means that nothing has been captured yet; it can't be mistaken for a key because 0 is not
  // a bindable code.
  EXPECT_EQ(input::TakeCapturedCode(), 0);
  Key(17, true);
  Key(18, true);  // a second key does not replace the first
  EXPECT_EQ(input::DesktopInputSnapshot().keyDown[17], 0) << "a captured key is not recorded";
  EXPECT_EQ(input::TakeCapturedCode(), 17);
  // Taking the code clears it but does not end the capture: the keys and buttons below are
  // captured without another begin call.
  EXPECT_EQ(input::TakeCapturedCode(), 0);

  Key(19, true);
  Key(41, true);  // Escape wins even over a code captured before
  EXPECT_EQ(input::TakeCapturedCode(), input::kCaptureCancelled);

  // Mouse button b is captured as -b, so button 3 gives -3. The code is taken after each press
  // because the first one captured would otherwise block the next.
  for (int b = 1; b <= 5; ++b) {
    Button(b, true);
    EXPECT_EQ(input::TakeCapturedCode(), -b);
    Button(b, false);
  }
  // Code 20 is captured but not yet taken when focus goes, and the cancellation replaces it, as
  // Escape did above.
  Key(20, true);
  Focus(false);
  EXPECT_EQ(input::TakeCapturedCode(), input::kCaptureCancelled);
  input::EndBindingCapture();
  // Focus has to come back before the key is sent, since keys are not recorded in an unfocused
  // window and the last check expects this one to be.
  Focus(true);
  Key(20, true);
  EXPECT_EQ(input::TakeCapturedCode(), 0) << "no capture after the end";
  EXPECT_EQ(input::DesktopInputSnapshot().keyDown[20], 1);
}

class DesktopWheel : public DesktopTest {
 protected:
  // Leaves the wheel armed for each test: queue enabled, camera polling and the inventory key
  // down. A failed assertion here is fatal, so the test body does not run on an unarmed queue.
  void SetUp() override {
    DesktopTest::SetUp();
    input::SetWheelQueueEnabled(true);
    EnterGameplay();
    Key(43, true);  // Tab: Weapon Inventory held
    ASSERT_TRUE(input::DesktopInputSnapshot().wheelArmed);
  }
  // Release and hold the Weapon Inventory key again: no remainder.
  void Rearm() {
    // Releasing the key disarms the wheel, which also drops any steps still queued; the press then
    // arms it afresh.
    Key(43, false);
    Key(43, true);
  }
  // Peeking leaves the step in place, so each one is popped by its id before the next peek. A
  // direction of 0 marks the empty queue and ends the loop.
  std::vector<input::WheelStep> Drain() {
    std::vector<input::WheelStep> steps;
    for (input::WheelStep s = input::PeekWheelStep(); s.direction != 0; s = input::PeekWheelStep()) {
      steps.push_back(s);
      input::PopWheelStep(s.id);
    }
    return steps;
  }
};

TEST_F(DesktopWheel, StepsCarryFractionsAndTheQueueHoldsSixtyFour) {
  Wheel(200);  // clamped to 64 steps
  std::vector<input::WheelStep> steps = Drain();
  ASSERT_EQ(steps.size(), 64u);
  // Positive wheel movement, away from the user, gives direction -1; movement towards the user
  // gives 1.
  EXPECT_EQ(steps.front().direction, -1);
  EXPECT_EQ(steps.front().id, 1u);
  EXPECT_EQ(steps.back().id, 64u);

  // A fraction below one step queues nothing but is carried over: 0.4 + 0.7 = 1.1 gives one step
  // and leaves 0.1.
  Wheel(0.4f);
  EXPECT_EQ(input::WheelQueueSize(), 0u);
  Wheel(0.7f);
  steps = Drain();
  ASSERT_EQ(steps.size(), 1u);
  // Ids keep counting after the queue has been drained, so this step follows 64 instead of
  // starting again at 1.
  EXPECT_EQ(steps[0].id, 65u);
  EXPECT_NEAR(input::DesktopInputSnapshot().wheelRemainder, 0.1f, 1e-5);

  Rearm();
  Wheel(-2.0f);  // towards the user
  Wheel(1.0f, true);  // flipped: also towards
  steps = Drain();
  // Two steps come from -2 and one from the flipped +1, whose sign is reversed before it is
  // counted.
  ASSERT_EQ(steps.size(), 3u);
  for (const auto& s : steps) EXPECT_EQ(s.direction, 1);

  // Values that are not finite must queue nothing, as they have no meaningful number of steps.
  Wheel(NAN);
  Wheel(INFINITY);
  EXPECT_EQ(input::WheelQueueSize(), 0u);

  // A full queue drops further steps.
  Rearm();
  Wheel(64);
  Wheel(3);
  EXPECT_EQ(input::WheelQueueSize(), 64u);
  // Pop removes only the step it names.
  const input::WheelStep oldest = input::PeekWheelStep();
  // This id belongs to the second step in the queue, so the pop must not take the front one.
  input::PopWheelStep(oldest.id + 1);
  EXPECT_EQ(input::PeekWheelStep().id, oldest.id);
}

TEST_F(DesktopWheel, NothingQueuesUnlessArmedAndEnabled) {
  Key(43, false);
  Wheel(3);
  EXPECT_EQ(input::WheelQueueSize(), 0u) << "Weapon Inventory released";
  // Arms the wheel again so that the disabled queue is the sole reason for the next empty result.
  Key(43, true);
  input::SetWheelQueueEnabled(false);
  Wheel(3);
  EXPECT_EQ(input::WheelQueueSize(), 0u) << "queue disabled";
  EXPECT_EQ(input::PeekWheelStep().direction, 0);
}

// Every case starts armed with two queued steps and must end with neither, so no stale step can be
// delivered after the wheel is armed again.
TEST_F(DesktopWheel, EachDisarmEmptiesTheQueue) {
  struct Case {
    const char* name;
    void (*disarm)();
  };
  const std::vector<Case> cases = {
      {"focus loss", [] { Focus(false); }},
      {"bindings change", [] { input::ResetBindings(); }},
      {"pad takes over", [] { input::MarkPadUsed(); }},
      {"queue disabled", [] { input::SetWheelQueueEnabled(false); }},
      {"inventory released", [] { Key(43, false); }},
      {"inventory rebound", [] { input::SetBinding(input::kWeaponInventory, 5); }},
      {"escape", [] {
         // Escape must read as gameplay's Start even with the inventory held, and not as the B
         // button that it gives in menus.
         Key(41, true);
         const input::PadState r = input::KeyboardMousePadState();
         EXPECT_EQ(r.buttons, input::kPadStart);
         EXPECT_EQ(r.analog[input::kAnalogB], 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave focus lost, the queue off, the pad in use or the inventory key rebound, so
    // the state is rebuilt before each one.
    input::ResetDesktopInputForTesting();
    Focus(true);
    input::SetWheelQueueEnabled(true);
    EnterGameplay();
    Key(43, true);
    Wheel(2);
    ASSERT_EQ(input::WheelQueueSize(), 2u);
    EXPECT_EQ(input::KeyboardMousePadState().analog[input::kAnalogBlack], 255) << "armed shows as black";
    c.disarm();
    EXPECT_EQ(input::WheelQueueSize(), 0u);
    EXPECT_FALSE(input::DesktopInputSnapshot().wheelArmed);
  }
}

TEST_F(DesktopTest, MotionCountsOnlyInRelativeModeWhileTheCameraPolls) {
  Motion(10, -5);
  EXPECT_EQ(input::DesktopInputSnapshot().motionX, 0.0f) << "no relative mode yet";
  EnterGameplay();
  Motion(10, -5);
  Motion(3, 1);
  // The outputs start at values the call can't leave by accident, so the checks prove that both
  // were written.
  float dx = -1, dy = -1;
  EXPECT_TRUE(input::TakeMouseDelta(&dx, &dy));
  EXPECT_EQ(dx, 13.0f);
  EXPECT_EQ(dy, -4.0f);
  // The first take summed the two motions, 10 + 3 and -5 + 1, and cleared them. A second take
  // still succeeds but reports no movement.
  EXPECT_TRUE(input::TakeMouseDelta(&dx, &dy));
  EXPECT_EQ(dx, 0.0f);

  // The pad took over: no delta, and the motion waits.
  Motion(2, 0);
  input::MarkPadUsed();
  Motion(1, 1);
  EXPECT_FALSE(input::DesktopInputSnapshot().lookSuspended) << "motion ends the suspension";
  input::MarkPadUsed();  // suspended again; pad used last stays
  // Even when the call returns false it must zero both outputs, so they are set to 5 beforehand.
  dx = dy = 5;
  EXPECT_FALSE(input::TakeMouseDelta(&dx, &dy));
  EXPECT_EQ(dx, 0.0f);
  EXPECT_EQ(dy, 0.0f);
  float axis = 0.5f;
  // While the pad has the look, its stick value passes through unchanged; once mouse motion ends
  // the suspension, the same call zeroes it.
  EXPECT_FALSE(input::SuppressLookAxis(&axis));
  EXPECT_EQ(axis, 0.5f);

  // Three pixels end the suspension but leave the pad as last used; four do not.
  Motion(2, 1);
  EXPECT_FALSE(input::IsKeyboardMouseLastUsed());
  EXPECT_TRUE(input::SuppressLookAxis(&axis));
  EXPECT_EQ(axis, 0.0f);
  // Motion that SDL synthesises from touch carries this mouse id and must not take the port from
  // the pad, however large it is.
  Motion(1, 0, SDL_TOUCH_MOUSEID);
  Motion(0, 9, SDL_TOUCH_MOUSEID);
  EXPECT_FALSE(input::IsKeyboardMouseLastUsed()) << "touch";
  // The signs are dropped, so this counts as 2 + 2 = 4 pixels; a signed sum would be 0.
  Motion(-2, 2);
  EXPECT_TRUE(input::IsKeyboardMouseLastUsed());
}

TEST_F(DesktopTest, SensitivityIsClampedToTenAndFourHundredPercent) {
  // The sensitivity is a global shared with other tests, so it is kept here and put back at the
  // end.
  const uint32_t saved = input::MouseSensitivity;
  struct Case {
    uint32_t percent;
    float scale;
  };
  // The scale is the clamped percentage times 0.00000625: 11 gives 0.00006875, while 0 is raised
  // to 10 and 1000 lowered to 400. The largest unsigned value must land on the upper limit, not
  // wrap to a negative number and land on the lower.
  for (const Case& c : std::vector<Case>{{0, 0.0000625f}, {10, 0.0000625f}, {11, 0.00006875f}, {100, 0.000625f},
                                         {400, 0.0025f}, {1000, 0.0025f}, {0xFFFFFFFF, 0.0025f}}) {
    input::SetMouseSensitivity(c.percent);
    EXPECT_FLOAT_EQ(input::MouseSensitivityScale(), c.scale) << c.percent;
  }
  input::SetMouseSensitivity(saved);
}

TEST_F(DesktopTest, RelativeModeFollowsTheCameraPollWindowAndRetriesRefusals) {
  testlog::Capture log;
  EnterGameplay();
  EXPECT_TRUE(input::DesktopInputSnapshot().relativeMode);
  EXPECT_TRUE(log.Has("4|desktop input: relative mouse captured"));
  EXPECT_TRUE(input::IsMouseLookWanted());

  // The camera counts as polling for less than 110 ms after its last poll. 109 ms is still inside,
  // and the extra millisecond below reaches the limit exactly.
  Advance(109'000'000);
  Update();
  EXPECT_TRUE(input::DesktopInputSnapshot().relativeMode) << "109 ms after the poll";
  refuseRelative_ = true;
  Advance(1'000'000);
  Update();
  EXPECT_FALSE(input::DesktopInputSnapshot().cameraPolled) << "110 ms after the poll";
  EXPECT_TRUE(input::DesktopInputSnapshot().relativeMode) << "the switch was refused";
  Update();
  // The true comes from entering gameplay and the two falses from the refused attempts. The update
  // at 109 ms adds no entry, because the mode already matched what was wanted.
  EXPECT_EQ(relativeCalls_, (std::vector<bool>{true, false, false})) << "tried again on the next pass";
  refuseRelative_ = false;
  Update();
  EXPECT_FALSE(input::DesktopInputSnapshot().relativeMode);
  EXPECT_TRUE(log.Has("4|desktop input: relative mouse released"));
  EXPECT_FALSE(input::IsMouseLookWanted());

  // The wheel keeps relative mode on in menus while its queue is enabled.
  input::SetWheelQueueEnabled(true);
  EnterGameplay();
  Key(43, true);
  // This moves 200 ms past the last poll, which would release the mouse if the wheel were not
  // armed.
  EnterMenus();
  EXPECT_TRUE(input::DesktopInputSnapshot().relativeMode);
}

// The per-poll delta line would flood the visible log while the mouse moves.
TEST_F(DesktopTest, ThePollsDeltaLineStaysOutOfTheVisibleLog) {
  testlog::Capture log;
  EnterGameplay();
  Motion(6, 2);
  // The poll follows the motion so that it has a delta of 6 and 2 to log.
  input::MarkMouseLookPoll();
  EXPECT_TRUE(log.Has("1|desktop input: relative delta 6.00 2.00"));
  EXPECT_FALSE(log.HasSubstring("4|desktop input: relative delta"));
}

}  // namespace
