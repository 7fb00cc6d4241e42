// The keyboard-and-mouse report of port 0: gameplay through the bindings,
// menus through the fixed layout, one report per press, focus and pad
// hand-over.
#include <string>
#include <vector>

#include "tests/input/DesktopTestSupport.h"

namespace {

using inputtest::DesktopTest;
using input::PadState;

// Reading has an effect: a tap or a menu confirm shows in one report and is gone from the next.
// Call this once for each report a test expects, and don't add reads for debugging.
PadState Report() { return input::KeyboardMousePadState(); }

// The defaults describe a connected but idle pad, so an empty {} expects no input at all. The
// analog pairs hold an index and its value.
struct Expect {
  uint16_t buttons = 0;
  int16_t lx = 0, ly = 0;
  std::vector<std::pair<size_t, uint8_t>> analog;  // others 0
};

// Every field is compared, so a case also fails on input it did not list. The right stick must
// stay at 0, as mouse look is delivered through TakeMouseDelta instead.
void ExpectReport(const PadState& r, const Expect& e, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(r.connected, 1);
  EXPECT_EQ(r.buttons, e.buttons);
  EXPECT_EQ(r.thumbLX, e.lx);
  EXPECT_EQ(r.thumbLY, e.ly);
  EXPECT_EQ(r.thumbRX, 0);
  EXPECT_EQ(r.thumbRY, 0);
  // Unlisted entries stay 0. The indices from the case are used unchecked and must be below 8.
  uint8_t want[8] = {};
  for (const auto& [i, v] : e.analog) want[i] = v;
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.analog[i], want[i]) << "analog " << i;
}

struct HeldCase {
  const char* name;
  std::vector<int> keys;     // held scancodes
  std::vector<int> buttons;  // held mouse buttons
  Expect expect;
};

TEST_F(DesktopTest, GameplayMapsHeldKeysThroughTheBindings) {
  using namespace input;
  // Opposite keys cancel before the stick is scaled, so W+S+D gives the full 32767 to the right. A
  // true diagonal is shortened to the same length: 32767 / 1.41421 rounds to 23170 on each axis.
  const std::vector<HeldCase> cases = {
      {"W forward", {26}, {}, {0, 0, 32767, {}}},
      {"S backward", {22}, {}, {0, 0, -32767, {}}},
      {"A left", {4}, {}, {0, -32767, 0, {}}},
      {"D right", {7}, {}, {0, 32767, 0, {}}},
      {"W+D diagonal", {26, 7}, {}, {0, 23170, 23170, {}}},
      {"S+A diagonal", {22, 4}, {}, {0, -23170, -23170, {}}},
      {"W+S cancel, D full", {26, 22, 7}, {}, {0, 32767, 0, {}}},
      {"Space jump", {44}, {}, {0, 0, 0, {{kAnalogA, 255}}}},
      {"F grab", {9}, {}, {0, 0, 0, {{kAnalogB, 255}}}},
      {"R reload", {21}, {}, {0, 0, 0, {{kAnalogX, 255}}}},
      {"E action", {8}, {}, {0, 0, 0, {{kAnalogX, 255}}}},
      {"Shift evade", {225}, {}, {0, 0, 0, {{kAnalogY, 255}}}},
      {"Q heal", {20}, {}, {0, 0, 0, {{kAnalogWhite, 255}}}},
      {"Ctrl crouch", {224}, {}, {0, 0, 0, {{kAnalogLeftTrigger, 255}}}},
      {"left button fire", {}, {1}, {0, 0, 0, {{kAnalogRightTrigger, 255}}}},
      {"Escape start", {41}, {}, {kPadStart, 0, 0, {}}},
      {"unbound key", {5}, {}, {0, 0, 0, {}}},
      {"right button unbound", {}, {3}, {0, 0, 0, {}}},
  };
  for (const HeldCase& c : cases) {
    // Nothing releases the keys of the previous case, so the state is cleared, and focus and the
    // camera poll are set up again.
    input::ResetDesktopInputForTesting();
    Focus(true);
    EnterGameplay();
    for (int k : c.keys) Key(k, true);
    for (int b : c.buttons) Button(b, true);
    ExpectReport(Report(), c.expect, c.name);
    // Held, not only pressed: the second report is the same.
    ExpectReport(Report(), c.expect, std::string(c.name) + " (still held)");
  }
}

TEST_F(DesktopTest, MenusUseTheFixedLayout) {
  using namespace input;
  // The arrows and W, A, S, D both drive the direction pad here, and the left stick stays centred.
  // Bindings made for gameplay, such as crouch on Ctrl, must not leak through.
  const std::vector<HeldCase> cases = {
      {"Up", {82}, {}, {kPadDpadUp, 0, 0, {}}},
      {"W", {26}, {}, {kPadDpadUp, 0, 0, {}}},
      {"Down", {81}, {}, {kPadDpadDown, 0, 0, {}}},
      {"S", {22}, {}, {kPadDpadDown, 0, 0, {}}},
      {"Left", {80}, {}, {kPadDpadLeft, 0, 0, {}}},
      {"A", {4}, {}, {kPadDpadLeft, 0, 0, {}}},
      {"Right", {79}, {}, {kPadDpadRight, 0, 0, {}}},
      {"D", {7}, {}, {kPadDpadRight, 0, 0, {}}},
      {"R", {21}, {}, {0, 0, 0, {{kAnalogX, 255}}}},
      {"E", {8}, {}, {0, 0, 0, {{kAnalogX, 255}}}},
      {"Ctrl crouch binding has no effect", {224}, {}, {0, 0, 0, {}}},
  };
  for (const HeldCase& c : cases) {
    input::ResetDesktopInputForTesting();
    Focus(true);
    // Unlike the gameplay cases, no camera poll is marked after the reset, which selects the menu
    // layout.
    EnterMenus();
    for (int k : c.keys) Key(k, true);
    ExpectReport(Report(), c.expect, c.name);
    ExpectReport(Report(), c.expect, std::string(c.name) + " (still held)");
  }
}

TEST_F(DesktopTest, MenuConfirmAndBackActOnThePressOnly) {
  using namespace input;
  EnterMenus();
  for (int key : {40, 44}) {  // Return, Space
    Key(key, true);
    ExpectReport(Report(), {0, 0, 0, {{kAnalogA, 255}}}, "confirm pressed");
    ExpectReport(Report(), {}, "confirm held");
    // The release makes the next key a fresh press; confirm and back react to the press, not to
    // the held state.
    Key(key, false);
  }
  for (int key : {41, 42}) {  // Escape, Backspace
    Key(key, true);
    ExpectReport(Report(), {0, 0, 0, {{kAnalogB, 255}}}, "back pressed");
    ExpectReport(Report(), {}, "back held");
    Key(key, false);
  }
  Key(229, true);  // right Shift
  Report();
  EXPECT_TRUE(input::IsShiftHeld());
  Key(229, false);
  Report();
  EXPECT_FALSE(input::IsShiftHeld());
}

TEST_F(DesktopTest, APressBetweenTwoReadsIsOnOnceThenOff) {
  using namespace input;
  EnterGameplay();
  // Both events arrive before any read, so the key is already up. The press is remembered for one
  // report, otherwise a quick tap would be lost.
  Tap(44);  // Space, pressed and released before the read
  ExpectReport(Report(), {0, 0, 0, {{kAnalogA, 255}}}, "first read");
  ExpectReport(Report(), {}, "second read");
  // A mouse click in the same way.
  Button(1, true);
  Button(1, false);
  ExpectReport(Report(), {0, 0, 0, {{kAnalogRightTrigger, 255}}}, "click");
  ExpectReport(Report(), {}, "after click");
}

TEST_F(DesktopTest, RepeatsAltReturnAndHugeScancodesRecordNothing) {
  EnterMenus();
  // With Alt held, Return must not reach the menu as a confirm, so it is not even stored as down.
  Key(40, true, KMOD_LALT);
  EXPECT_EQ(input::DesktopInputSnapshot().keyDown[40], 0);
  ExpectReport(Report(), {}, "Alt+Return");
  Key(82, true, 0, true);  // a repeat without a first press
  ExpectReport(Report(), {}, "repeat");
  // Key state covers scancodes 0 to 511, so a larger one has to be dropped before it is used as an
  // index.
  Key(600, true);
  ExpectReport(Report(), {}, "scancode past 511");
}

TEST_F(DesktopTest, UnfocusedReportIsConnectedAndIdle) {
  using namespace input;
  EnterGameplay();
  Key(44, true);
  flags_ = 0;  // the window lost focus without an event reaching us yet
  // The update reads the window flags, which is how the lost focus is noticed without an event.
  // Unlike a focus-loss event, this leaves the held keys in place.
  Update();
  ExpectReport(Report(), {}, "unfocused");
  // Keys are not recorded while unfocused.
  Key(9, true);
  EXPECT_EQ(input::DesktopInputSnapshot().keyDown[9], 0);
  // The report waited: with focus back the held key shows again.
  flags_ = SDL_WINDOW_INPUT_FOCUS;
  input::MarkMouseLookPoll();
  Update();
  // Only Space shows: it was held before focus went, while key 9, pressed without focus, would
  // have added B.
  ExpectReport(Report(), {0, 0, 0, {{kAnalogA, 255}}}, "focused again");
}

TEST_F(DesktopTest, FocusLossClearsKeysAndOtherWindowsAreIgnored) {
  EnterGameplay();
  Key(26, true);
  // Each window has its own id, and a focus loss counts only when it names the game window.
  Focus(false, kGameWindowId + 1);  // the splash, once the game window is known
  EXPECT_TRUE(input::DesktopInputSnapshot().focused);
  EXPECT_EQ(input::DesktopInputSnapshot().keyDown[26], 1);
  // The key is cleared at once because its release may go to another window, which would leave it
  // stuck down.
  Focus(false);
  EXPECT_FALSE(input::DesktopInputSnapshot().focused);
  EXPECT_EQ(input::DesktopInputSnapshot().keyDown[26], 0);
}

TEST_F(DesktopTest, PadTakeoverSuspendsTheReportUntilTheNextKey) {
  using namespace input;
  EnterGameplay();
  Key(26, true);
  EXPECT_TRUE(input::IsKeyboardMouseLastUsed());
  // The takeover also forgets the held W, although it was not released: the last report shows D
  // alone at 32767, where W+D would give 23170 on both axes.
  input::MarkPadUsed();
  EXPECT_FALSE(input::IsKeyboardMouseLastUsed());
  ExpectReport(Report(), {}, "suspended");
  EXPECT_FALSE(input::IsMouseLookActive());
  Key(7, true);
  EXPECT_TRUE(input::IsKeyboardMouseLastUsed());
  ExpectReport(Report(), {0, 32767, 0, {}}, "a key gives the port back");
}

}  // namespace
