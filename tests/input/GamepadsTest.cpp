// The four controller ports with SDL virtual gamepads: hot-plug to the lowest
// free port, the pad report, port 0's arbitration with the keyboard and
// mouse, rumble, and the profile's pad and rumble filters.
#include <memory>
#include <string>
#include <vector>

#include "app/services/TitleProfile.h"
#include "input/Desktop.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/input/VirtualPad.h"

namespace {

using inputtest::PortOf;
using inputtest::VirtualPad;

// Fixture for the port tests. Port assignment, desktop input state and the title profile are all
// global, so they are put back to a known state on both sides of a test. The virtual pads belong
// to the fixture and stay plugged in until TearDown, unless a test detaches one itself.
class Gamepads : public ::testing::Test {
 protected:
  void SetUp() override {
    inputtest::StartGamepads();
    inputtest::FreeAllPorts();
    input::ResetDesktopInputForTesting();
  }
  // The test profile goes first, so its filters are out of the way before the pads are destroyed.
  // The ports are freed after that, once no virtual pad is left to claim one.
  void TearDown() override {
    app::SetTitleProfileForTesting(nullptr);
    pads_.clear();
    inputtest::FreeAllPorts();
    input::ResetDesktopInputForTesting();
  }
  // Each pad sits behind its own unique_ptr, so the returned reference stays valid when a later
  // Attach makes the vector grow. It ends when TearDown clears the vector.
  VirtualPad& Attach(const char* name = "Kestrel Test Pad") {
    pads_.push_back(std::make_unique<VirtualPad>(name));
    return *pads_.back();
  }
  std::vector<std::unique_ptr<VirtualPad>> pads_;
};

TEST_F(Gamepads, WithoutControllersPortZeroIsTheKeyboard) {
  const input::PadState zero = input::GetPadState(0);
  EXPECT_EQ(zero.connected, 1);
  EXPECT_EQ(zero, input::KeyboardMousePadState());
  // Ports 1 to 3 exist but are empty, while 4 and 200 lie past the last port. Both kinds must give
  // a default report with connected left unset, not an error.
  for (uint32_t port : {1u, 2u, 3u, 4u, 200u}) {
    EXPECT_EQ(input::GetPadState(port), input::PadState{}) << port;
    EXPECT_FALSE(input::IsPortConnected(port)) << port;
  }
  EXPECT_TRUE(input::IsPortConnected(0));
}

TEST_F(Gamepads, HotPlugTakesTheLowestFreePortAndAFifthIsIgnored) {
  testlog::Capture log;
  VirtualPad& a = Attach("Pad A");
  VirtualPad& b = Attach("Pad B");
  VirtualPad& c = Attach("Pad C");
  EXPECT_EQ(PortOf(a.id()), 0);
  EXPECT_EQ(PortOf(b.id()), 1);
  EXPECT_EQ(PortOf(c.id()), 2);
  EXPECT_TRUE(log.Has("1|input: controller 1 plugged in: Pad A")) << log.Dump();
  EXPECT_TRUE(log.Has("1|input: controller 2 plugged in: Pad B"));

  b.Detach();
  // The unplug is noticed only while events are pumped, so this waits up to 50 rounds of 2 ms and
  // leaves the verdict to the expectation below.
  for (int i = 0; i < 50 && input::IsPortConnected(1); ++i) {
    inputtest::PumpEvents();
    SDL_Delay(2);
  }
  EXPECT_FALSE(input::IsPortConnected(1));
  EXPECT_TRUE(log.Has("1|input: controller 2 unplugged"));
  EXPECT_EQ(PortOf(c.id()), 2) << "open pads keep their ports";

  // Ports 0 and 2 are still held by A and C. D therefore fills the gap at 1 before E gets 3, which
  // shows that the lowest free port is chosen and not the one after the last used.
  VirtualPad& d = Attach("Pad D");
  EXPECT_EQ(PortOf(d.id()), 1);
  VirtualPad& e = Attach("Pad E");
  EXPECT_EQ(PortOf(e.id()), 3);
  VirtualPad& f = Attach("Pad F");
  EXPECT_EQ(PortOf(f.id()), -1) << "a fifth pad";
  EXPECT_FALSE(log.HasSubstring("Pad F"));
  for (uint32_t p = 0; p < 4; ++p) EXPECT_TRUE(input::IsPortConnected(p));
}

TEST_F(Gamepads, ThePadReportHasTheConsoleLayout) {
  // This pad only occupies port 0, so that the next one lands on port 1.
  Attach();
  VirtualPad& pad = Attach();  // port 1: no keyboard arbitration
  ASSERT_EQ(PortOf(pad.id()), 1);
  input::PadState rest = input::GetPadState(1);
  EXPECT_EQ(rest.connected, 1);
  EXPECT_EQ(rest.buttons, 0);
  EXPECT_EQ(rest.thumbLX, 0);
  EXPECT_EQ(rest.thumbLY, -1) << "the complement of a centred axis";
  EXPECT_EQ(rest.thumbRY, -1);

  // A button shows up either as a bit in buttons or as one analog entry. A row with bit 0 and
  // analog -1, such as Guide, must leave the report untouched.
  struct ButtonCase {
    int sdl;
    uint16_t bit;
    int analog;  // -1: none
  };
  const std::vector<ButtonCase> buttons = {
      {SDL_CONTROLLER_BUTTON_DPAD_UP, input::kPadDpadUp, -1},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, input::kPadDpadDown, -1},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, input::kPadDpadLeft, -1},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, input::kPadDpadRight, -1},
      {SDL_CONTROLLER_BUTTON_START, input::kPadStart, -1},
      {SDL_CONTROLLER_BUTTON_BACK, input::kPadBack, -1},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, input::kPadLeftThumb, -1},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, input::kPadRightThumb, -1},
      {SDL_CONTROLLER_BUTTON_A, 0, input::kAnalogA},
      {SDL_CONTROLLER_BUTTON_B, 0, input::kAnalogB},
      {SDL_CONTROLLER_BUTTON_X, 0, input::kAnalogX},
      {SDL_CONTROLLER_BUTTON_Y, 0, input::kAnalogY},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0, input::kAnalogBlack},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0, input::kAnalogWhite},
      {SDL_CONTROLLER_BUTTON_GUIDE, 0, -1},
  };
  for (const ButtonCase& c : buttons) {
    pad.SetButton(c.sdl, true);
    input::PadState r = input::GetPadState(1);
    EXPECT_EQ(r.buttons, c.bit) << c.sdl;
    // A pressed analog button reads fully down at 255, and the other entries must stay 0, so a
    // button wired to two places would fail here.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.analog[i], i == c.analog ? 255 : 0) << c.sdl << " analog " << i;
    pad.SetButton(c.sdl, false);
  }

  struct AxisCase {
    int axis;
    int16_t value;
    int16_t lx, ly, rx, ry;
  };
  // X values pass through unchanged, while Y values are bitwise complemented: 1000 becomes -1001,
  // and -32768 becomes 32767, where a plain negation would not fit in 16 bits. This is also why an
  // untouched Y axis is expected at -1 in the rows that move another axis.
  const std::vector<AxisCase> axes = {
      {SDL_CONTROLLER_AXIS_LEFTX, 1000, 1000, -1, 0, -1},
      {SDL_CONTROLLER_AXIS_LEFTX, -32768, -32768, -1, 0, -1},
      {SDL_CONTROLLER_AXIS_LEFTY, -32768, 0, 32767, 0, -1},  // pushed up
      {SDL_CONTROLLER_AXIS_LEFTY, 32767, 0, -32768, 0, -1},
      {SDL_CONTROLLER_AXIS_RIGHTX, 500, 0, -1, 500, -1},
      {SDL_CONTROLLER_AXIS_RIGHTY, 1000, 0, -1, 0, -1001},
  };
  for (const AxisCase& c : axes) {
    pad.SetAxis(c.axis, c.value);
    input::PadState r = input::GetPadState(1);
    EXPECT_EQ(r.thumbLX, c.lx) << c.axis << " " << c.value;
    EXPECT_EQ(r.thumbLY, c.ly) << c.axis << " " << c.value;
    EXPECT_EQ(r.thumbRX, c.rx) << c.axis << " " << c.value;
    EXPECT_EQ(r.thumbRY, c.ry) << c.axis << " " << c.value;
    // Centred again, because the next row expects the axes it does not move to be at rest.
    pad.SetAxis(c.axis, 0);
  }

  // Triggers: 0 below 1, else shifted right by 7.
  for (const auto& [raw, analog] : std::vector<std::pair<int, int>>{{0, 0}, {127, 0}, {128, 1}, {3200, 25}, {32767, 255}}) {
    // 127 is the largest raw value that still reads 0. 3200 / 128 gives 25, and the full 32767
    // gives 255, so the result fits the byte.
    pad.SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, raw);
    pad.SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, raw);
    input::PadState r = input::GetPadState(1);
    EXPECT_EQ(r.analog[input::kAnalogLeftTrigger], analog) << raw;
    EXPECT_EQ(r.analog[input::kAnalogRightTrigger], analog) << raw;
  }
}

TEST_F(Gamepads, PortZeroGoesToThePadOnlyPastTheActivityThresholds) {
  VirtualPad& pad = Attach();
  ASSERT_EQ(PortOf(pad.id()), 0);
  struct Case {
    const char* name;
    void (*set)(VirtualPad&, bool past);
  };
  // With past false a case sets the last value that must not count, with past true one that must.
  // A trigger counts from 3200 on, but a stick has to exceed 7500 in either direction. The -32768
  // case matters because its magnitude does not fit in 16 signed bits.
  const std::vector<Case> cases = {
      {"left trigger 3199/3200", [](VirtualPad& p, bool past) { p.SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, past ? 3200 : 3199); }},
      {"right trigger 3199/3200", [](VirtualPad& p, bool past) { p.SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, past ? 3200 : 3199); }},
      {"left x 7500/7501", [](VirtualPad& p, bool past) { p.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, past ? 7501 : 7500); }},
      {"left y -7500/-7501", [](VirtualPad& p, bool past) { p.SetAxis(SDL_CONTROLLER_AXIS_LEFTY, past ? -7501 : -7500); }},
      {"right x -32768", [](VirtualPad& p, bool past) { p.SetAxis(SDL_CONTROLLER_AXIS_RIGHTX, past ? -32768 : -7500); }},
      {"right y 7500/7501", [](VirtualPad& p, bool past) { p.SetAxis(SDL_CONTROLLER_AXIS_RIGHTY, past ? 7501 : 7500); }},
      {"button A", [](VirtualPad& p, bool past) { p.SetButton(SDL_CONTROLLER_BUTTON_A, past); }},
      {"button back", [](VirtualPad& p, bool past) { p.SetButton(SDL_CONTROLLER_BUTTON_BACK, past); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before ended with the pad as the last used device, so the desktop state is reset to
    // make the keyboard the starting owner again.
    input::ResetDesktopInputForTesting();
    c.set(pad, false);
    // The report itself is not needed. Reading port 0 is what weighs the pad against the keyboard
    // and updates the flag checked next.
    input::GetPadState(0);
    EXPECT_TRUE(input::IsKeyboardMouseLastUsed()) << "at the threshold";
    c.set(pad, true);
    input::GetPadState(0);
    EXPECT_FALSE(input::IsKeyboardMouseLastUsed()) << "past the threshold";
    // Back to rest for the next case.
    pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTY, 0);
    pad.SetAxis(SDL_CONTROLLER_AXIS_RIGHTX, 0);
    pad.SetAxis(SDL_CONTROLLER_AXIS_RIGHTY, 0);
    pad.SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    pad.SetTrigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
    pad.SetButton(SDL_CONTROLLER_BUTTON_A, false);
    pad.SetButton(SDL_CONTROLLER_BUTTON_BACK, false);
  }
}

TEST_F(Gamepads, APadButtonTakesPortZeroAndAKeyGivesItBack) {
  VirtualPad& pad = Attach();
  ASSERT_EQ(PortOf(pad.id()), 0);
  // Hand-made events go straight to the desktop handler, so no real window is needed. Focus is
  // announced before any key is sent.
  SDL_Event focus{};
  focus.type = SDL_WINDOWEVENT;
  focus.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
  input::HandleDesktopEvent(focus);

  pad.SetButton(SDL_CONTROLLER_BUTTON_X, true);
  input::PadState r = input::GetPadState(0);
  EXPECT_EQ(r.analog[input::kAnalogX], 255) << "the pad's report while the keyboard is idle";
  EXPECT_FALSE(input::IsKeyboardMouseLastUsed());

  // A key press ends the suspension: the keyboard report replaces the pad's.
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.state = SDL_PRESSED;
  key.key.keysym.scancode = SDL_SCANCODE_UP;
  input::HandleDesktopEvent(key);
  // The pad is let go before the read, so no pad activity competes with the key. Up has had no
  // release event and still counts as held.
  pad.SetButton(SDL_CONTROLLER_BUTTON_X, false);
  r = input::GetPadState(0);
  EXPECT_TRUE(input::IsKeyboardMouseLastUsed());
  EXPECT_EQ(r.buttons, input::kPadDpadUp);
  EXPECT_EQ(r.analog[input::kAnalogX], 0);
}

TEST_F(Gamepads, RumbleReachesThePadThroughTheFilter) {
  VirtualPad& pad = Attach();
  ASSERT_EQ(PortOf(pad.id()), 0);
  input::SetRumble(0, 1000, 2000);
  EXPECT_EQ(pad.rumbles.load(), 1);
  EXPECT_EQ(pad.rumbleLow.load(), 1000);
  EXPECT_EQ(pad.rumbleHigh.load(), 2000);
  input::SetRumble(2, 5, 6);  // no pad there
  // Port 9 does not exist at all. The count staying at 1 shows that neither request strayed to the
  // pad on port 0.
  input::SetRumble(9, 5, 6);
  EXPECT_EQ(pad.rumbles.load(), 1);

  // Static, because the profile is installed by address and has to outlive this function body
  // until TearDown removes it. Starting from a copy of the current profile keeps its other
  // settings.
  static app::TitleProfile profile = app::Profile();
  profile.rumble_filter = [](int port, uint16_t* low, uint16_t* high) {
    if (port == 0) std::swap(*low, *high);
  };
  app::SetTitleProfileForTesting(&profile);
  // The filter swaps the two motors for port 0, so low 7 and high 9 must arrive as low 9 and high
  // 7.
  input::SetRumble(0, 7, 9);
  EXPECT_EQ(pad.rumbleLow.load(), 9);
  EXPECT_EQ(pad.rumbleHigh.load(), 7);
}

TEST_F(Gamepads, EveryReportPassesThroughThePadFilter) {
  // Static, so that the filter can use it without a capture. It is cleared because its contents
  // would survive into a repeated run.
  static std::vector<int> seen;
  seen.clear();
  static app::TitleProfile profile = app::Profile();
  profile.pad_filter = [](int port, input::PadState* pad) {
    seen.push_back(port);
    pad->analog[input::kAnalogBlack] = 77;
  };
  app::SetTitleProfileForTesting(&profile);
  // The filter also runs for an empty port and for one out of range, so a pad filter has to cope
  // with port numbers above 3.
  for (uint32_t port : {0u, 1u, 7u}) EXPECT_EQ(input::GetPadState(port).analog[input::kAnalogBlack], 77) << port;
  // The exact list shows one filter call per read, in the order of the reads.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 7}));
}

}  // namespace
