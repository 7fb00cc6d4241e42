// The display settings menu: preset recognition and stepping, the difference
// test, apply with its 15 s confirmation (on a hand-driven clock), keep and
// revert with what they leave in settings.toml, and the pad filter's routing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fixtures/LogCapture.h"
#include "tests/title/MenuTestSupport.h"

namespace {

using menutest::Filter;
using menutest::MenuSettings;
using menutest::Pad;
using title::GetDisplayMenuState;

// Writes to the shared settings alone; the menu keeps its old values until
// SyncDisplayMenuFromSettings copies them over. Window mode, vsync and render scale stay as they
// were, and a call that leaves out the last two arguments puts aspect back to auto and the cap to
// 60.
void SetDisplay(uint32_t w, uint32_t h, const char* aspect = "auto", uint32_t fps = 60) {
  app::Settings& s = app::GetSettings();
  s.width = w;
  s.height = h;
  s.aspect_ratio = std::string(aspect);
  s.fps_cap = fps;
}

// w, h and aspect are the stored settings. preset is the expected index, with -1 for a custom
// size, and menuWidth is the width the menu should derive from them.
struct SyncCase {
  uint32_t w, h;
  const char* aspect;
  int32_t preset;
  uint32_t menuWidth;
};

// A preset is recognised by its height together with a fitting width, and a fixed aspect then
// recomputes the width: 960x720 at 16:9 becomes 720 * 16 / 9 = 1280, and 1920x1080 at 4:3 becomes
// 1080 * 4 / 3 = 1440. Under auto the stored width stays. A custom size keeps its width even under
// a fixed aspect, as 1280x800 shows, and 800x0 is custom because Auto needs both values to be
// zero.
TEST(DisplayMenu, RecognisesPresetsFromTheSettings) {
  MenuSettings settings("display_menu_test.toml");
  const SyncCase cases[] = {
      {0, 0, "auto", 0, 0},           {1280, 720, "auto", 1, 1280},  {960, 720, "auto", 1, 960},
      {960, 720, "16:9", 1, 1280},    {1920, 1080, "4:3", 2, 1440},  {2560, 1440, "auto", 3, 2560},
      {3840, 2160, "auto", 4, 3840},  {1000, 700, "auto", -1, 1000}, {800, 0, "auto", -1, 800},
      {1024, 768, "auto", -1, 1024},  {1280, 800, "16:9", -1, 1280},
  };
  for (const SyncCase& c : cases) {
    SetDisplay(c.w, c.h, c.aspect);
    title::SyncDisplayMenuFromSettings();
    EXPECT_EQ(GetDisplayMenuState().preset, c.preset) << c.w << "x" << c.h << " " << c.aspect;
    EXPECT_EQ(GetDisplayMenuState().width, c.menuWidth) << c.w << "x" << c.h << " " << c.aspect;
    EXPECT_EQ(GetDisplayMenuState().height, c.h);
  }
}

TEST(DisplayMenu, StepsOptionsWithWrapAndLimits) {
  MenuSettings settings("display_menu_test.toml");
  auto& m = GetDisplayMenuState();
  // A custom size steps right to 720p and left to 2160p.
  SetDisplay(1000, 700);
  title::SyncDisplayMenuFromSettings();
  title::StepDisplayOption(title::kOptionResolution, +1);
  EXPECT_EQ(title::FormatResolutionLabel(m.width, m.height), "1280x720");
  // Stepping has changed the menu but not the settings, so a second sync brings the custom
  // 1000x700 back as the starting point for the step to the left.
  title::SyncDisplayMenuFromSettings();
  title::StepDisplayOption(title::kOptionResolution, -1);
  EXPECT_EQ(title::FormatResolutionLabel(m.width, m.height), "3840x2160");
  title::StepDisplayOption(title::kOptionResolution, +1);
  EXPECT_EQ(title::FormatResolutionLabel(m.width, m.height), "Auto");

  // 4:3 and 1080p give 1440x1080; auto keeps it; 16:9 widens it.
  SetDisplay(1280, 720, "4:3");
  // The sync already narrows 1280x720 to the 4:3 width, 960, so the next step goes from preset 1
  // to preset 2.
  title::SyncDisplayMenuFromSettings();
  title::StepDisplayOption(title::kOptionResolution, +1);
  EXPECT_EQ(title::FormatResolutionLabel(m.width, m.height), "1440x1080");
  title::StepDisplayOption(title::kOptionAspect, -1);
  EXPECT_STREQ(title::AspectChoices[m.aspect], "auto");
  // Auto accepts the 4:3 width of a preset as well as the 16:9 one, so leaving 4:3 gives no reason
  // to recompute 1440.
  EXPECT_EQ(title::FormatResolutionLabel(m.width, m.height), "1440x1080");
  title::StepDisplayOption(title::kOptionAspect, -1);
  EXPECT_STREQ(title::AspectChoices[m.aspect], "16:9");
  EXPECT_EQ(title::FormatResolutionLabel(m.width, m.height), "1920x1080");

  // Unlike the other options, the scale stops at its ends, 50 and 200. Each expected value is from
  // plus ten times delta, held to that range: 195 + 10 = 205 gives 200, and 10 + 10 = 20 gives 50.
  struct ScaleCase {
    uint32_t from;
    int delta;
    uint32_t to;
  };
  for (const ScaleCase& c : {ScaleCase{55, -1, 50}, {195, +1, 200}, {100, +1, 110}, {50, -1, 50}, {200, +1, 200},
                             {300, -1, 200}, {10, +1, 50}}) {
    m.render_scale = c.from;
    title::StepDisplayOption(title::kOptionRenderScale, c.delta);
    EXPECT_EQ(m.render_scale, c.to) << c.from << " " << c.delta;
  }

  // Modes are 0 fullscreen, 1 borderless and 2 windowed, and stepping left from the first wraps to
  // the last.
  m.mode = 0;
  title::StepDisplayOption(title::kOptionWindowMode, -1);
  EXPECT_EQ(m.mode, 2u);
  m.mode = 7;  // an unknown mode read from the file steps into the table
  title::StepDisplayOption(title::kOptionWindowMode, +1);
  EXPECT_EQ(m.mode, 2u);
  m.frame_rate = 3;
  title::StepDisplayOption(title::kOptionFrameRate, +1);
  EXPECT_EQ(m.frame_rate, 0);
  // With two states, either direction flips the value, so the test compares with the value read
  // beforehand.
  const bool vsync = m.vsync;
  title::StepDisplayOption(title::kOptionVsync, -1);
  EXPECT_EQ(m.vsync, !vsync);
  // Ids 10 and 11 are accepted and change nothing; a step clears the failure mark.
  m.mode_unavailable = true;
  const uint32_t w = m.width;
  title::StepDisplayOption(10, +1);
  title::StepDisplayOption(11, -1);
  EXPECT_EQ(m.width, w);
  EXPECT_FALSE(m.mode_unavailable);
}

TEST(DisplayMenu, UnknownFrameCapShowsSixtyAndDiffers) {
  MenuSettings settings("display_menu_test.toml");
  SetDisplay(1920, 1080, "auto", 144);
  title::SyncDisplayMenuFromSettings();
  EXPECT_STREQ(title::FrameRateChoices[GetDisplayMenuState().frame_rate].label, "60 FPS");
  // The menu shows 60 but the stored cap is still 144, so the difference test must compare the
  // real values. Otherwise the player could not apply the 60 shown on screen.
  EXPECT_TRUE(title::DisplayMenuDiffers());
  app::GetSettings().fps_cap = 60;
  EXPECT_FALSE(title::DisplayMenuDiffers());
  // A 16:9 width stored with aspect 4:3 is the 4:3 width for the comparison.
  SetDisplay(1920, 1080, "4:3", 60);
  title::SyncDisplayMenuFromSettings();
  // The menu holds 1440 while the settings still hold 1920. The stored width has to go through the
  // same aspect rule before the comparison, or an untouched menu would count as changed.
  EXPECT_EQ(GetDisplayMenuState().width, 1440u);
  EXPECT_FALSE(title::DisplayMenuDiffers());
}

TEST(DisplayMenu, ExpiredChangeRevertsWithoutWritingTheFile) {
  MenuSettings settings("display_menu_test.toml");
  testlog::Capture log;
  SetDisplay(1280, 720);
  // The file must exist before the change, so that its text and write time can be compared after
  // the revert.
  ASSERT_TRUE(app::SaveSettings());
  const std::string before = MenuSettings::FileText();
  // The write time also catches a rewrite with identical content, which the text comparison would
  // miss.
  const auto mtime = std::filesystem::last_write_time(app::SettingsPath());

  title::SyncDisplayMenuFromSettings();
  title::StepDisplayOption(title::kOptionResolution, +1);  // 1080p
  title::StepDisplayOption(title::kOptionFrameRate, +1);   // 90
  ASSERT_TRUE(title::DisplayMenuDiffers());
  title::ApplyDisplayMenu();
  EXPECT_TRUE(GetDisplayMenuState().confirming);
  // Apply changes the live settings and raises one request to the shell. The revert raises the
  // second, since the old mode has to be applied again too.
  EXPECT_EQ(menutest::g_applyRequests, 1);
  EXPECT_EQ(uint32_t(app::GetSettings().width), 1920u);
  EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 90u);
  EXPECT_TRUE(log.Has("1|graphics_menu: applying settings (mode=Borderless, 1920x1080, fps_cap=90, aspect=auto, "
                      "vsync=1, scale=100%)"));
  EXPECT_EQ(title::ConfirmSecondsLeft(), 15);

  // The overlay is closed: the frame step still reverts at the deadline.
  menutest::Advance(14.9);
  EXPECT_FALSE(title::RevertIfConfirmExpired());
  // The count is rounded down, so it shows 0 while 0.1 s remains. Expiry therefore has to be
  // judged by the deadline and not by this number.
  EXPECT_EQ(title::ConfirmSecondsLeft(), 0);
  menutest::Advance(0.1);
  EXPECT_TRUE(title::RevertIfConfirmExpired());
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  EXPECT_EQ(uint32_t(app::GetSettings().width), 1280u);
  EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 60u);
  EXPECT_EQ(menutest::g_applyRequests, 2);
  EXPECT_TRUE(log.Has("1|graphics_menu: reverting display settings to previous configuration"));
  EXPECT_EQ(MenuSettings::FileText(), before);
  EXPECT_EQ(std::filesystem::last_write_time(app::SettingsPath()), mtime);
  EXPECT_EQ(GetDisplayMenuState().width, 1280u);  // the menu follows the restored settings
}

TEST(DisplayMenu, KeepWritesTheFileOnlyOnceTheModeIsApplied) {
  MenuSettings settings("display_menu_test.toml");
  testlog::Capture log;
  title::SyncDisplayMenuFromSettings();
  title::StepDisplayOption(title::kOptionWindowMode, +1);  // windowed
  // Here 1 means the shell still has the change pending, 2 that it failed and 0 that it is
  // applied. The value must be set before ApplyDisplayMenu raises the request.
  menutest::g_applyResult = 1;                             // the shell has not applied it yet
  title::ApplyDisplayMenu();
  title::ConfirmDisplaySettings();
  // A keep during a pending change is refused: the confirmation stays open and nothing is saved,
  // so a mode that may yet fail does not reach the file.
  EXPECT_TRUE(GetDisplayMenuState().confirming);
  EXPECT_FALSE(MenuSettings::FileExists());

  app::SetDisplayApplyState(0);
  title::ConfirmDisplaySettings();
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  ASSERT_TRUE(MenuSettings::FileExists());
  EXPECT_NE(MenuSettings::FileText().find("windowed"), std::string::npos);
  EXPECT_TRUE(log.Has("1|graphics_menu: new display settings confirmed by user; saving to settings.toml"));
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(app::SettingsPath().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(app::SettingsPath().filename().string() + "."), std::string::npos)
        << e.path();
  // The deadline passing after a keep changes nothing.
  menutest::Advance(20);
  EXPECT_FALSE(title::RevertIfConfirmExpired());
  EXPECT_EQ(uint32_t(app::GetSettings().display_mode), 2u);
}

TEST(DisplayMenu, FailedModeChangeRevertsAtTheNextFrame) {
  MenuSettings settings("display_menu_test.toml");
  // The first frame start does the sync, so the step below begins from the stored borderless mode.
  title::DisplayMenuFrameStart();  // synchronises once
  title::StepDisplayOption(title::kOptionWindowMode, -1);  // fullscreen
  menutest::g_applyResult = 2;
  title::ApplyDisplayMenu();
  EXPECT_EQ(uint32_t(app::GetSettings().display_mode), 0u);
  // The clock has not moved, so this revert comes from the failed result and not from the 15 s
  // deadline. It also sets the failure mark, which the next option step clears.
  title::DisplayMenuFrameStart();
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  EXPECT_TRUE(GetDisplayMenuState().mode_unavailable);
  EXPECT_EQ(uint32_t(app::GetSettings().display_mode), 1u);
  EXPECT_FALSE(MenuSettings::FileExists());
}

TEST(DisplayMenu, TestSwitchAppliesAfterSixtySixSeconds) {
  MenuSettings settings("display_menu_test.toml");
  SetDisplay(0, 0, "4:3");
  ASSERT_EQ(setenv("KESTRELMOOR_TEST_SWITCH_TO", "720p", 1), 0);
  title::DisplayMenuFrameStart();
  // The wait has to be exceeded, not just reached: at exactly 66 s nothing happens, and one
  // millisecond more starts the change.
  menutest::Advance(66);
  title::DisplayMenuFrameStart();
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  menutest::Advance(0.001);
  title::DisplayMenuFrameStart();
  // The environment belongs to the whole process, so the variable is removed before later tests
  // run. The checks since setenv are EXPECTs, which do not leave the test early and skip this
  // line.
  unsetenv("KESTRELMOOR_TEST_SWITCH_TO");
  EXPECT_TRUE(GetDisplayMenuState().confirming);
  // The switch goes through the menu's aspect rule: 720p at 4:3 is 720 * 4 / 3 = 960 wide.
  EXPECT_EQ(uint32_t(app::GetSettings().width), 960u);
  EXPECT_EQ(uint32_t(app::GetSettings().height), 720u);
  EXPECT_TRUE(GetDisplayMenuState().test_switch_done);
}

// ---- Pad filter ----------------------------------------------------------------

TEST(DisplayMenuPad, OtherPortsAndDisconnectedReportsPassUnchanged) {
  // The overlay is open so that the filter would strip these inputs from a connected pad on its
  // own port; passing unchanged then proves that the port or the connected flag decided.
  MenuSettings settings("display_menu_test.toml");
  GetDisplayMenuState().overlay_open = true;
  input::PadState pad = Pad(input::kPadDpadUp | input::kPadLeftThumb, 200, 0);
  pad.thumbLX = 3000;
  for (int port = 1; port < 4; ++port) EXPECT_EQ(Filter(pad, port), pad) << port;
  input::PadState empty = pad;
  empty.connected = 0;
  EXPECT_EQ(Filter(empty), empty);
}

TEST(DisplayMenuPad, StartAndBackToggleTheOverlayWhichHidesThePad) {
  MenuSettings settings("display_menu_test.toml");
  const uint16_t sb = input::kPadStart | input::kPadBack;
  // A neutral report first makes the combination that follows a fresh press. The filter acts on
  // the change from released to pressed, which is why neutral reports separate the presses
  // throughout these tests.
  Filter(Pad());
  input::PadState seen = Filter(Pad(sb));
  EXPECT_TRUE(GetDisplayMenuState().overlay_open);
  EXPECT_EQ(seen.buttons, sb);
  Filter(Pad(sb));  // held: no second toggle
  EXPECT_TRUE(GetDisplayMenuState().overlay_open);

  // Open: the title sees only Start and Back, the pad drives the rows.
  input::PadState moved = Pad(input::kPadDpadDown | input::kPadStart, 0, 0);
  moved.analog[input::kAnalogRightTrigger] = 90;
  moved.thumbRX = 1200;
  seen = Filter(moved);
  EXPECT_EQ(seen.buttons, input::kPadStart);
  EXPECT_EQ(seen.analog[input::kAnalogRightTrigger], 0);
  EXPECT_EQ(seen.thumbRX, 0);
  EXPECT_EQ(GetDisplayMenuState().overlay_row, 1);
  Filter(Pad());
  Filter(Pad(input::kPadDpadRight));  // row 1: window mode, borderless to windowed
  EXPECT_EQ(GetDisplayMenuState().mode, 2u);

  Filter(Pad());
  Filter(Pad(sb));
  EXPECT_FALSE(GetDisplayMenuState().overlay_open);
}

TEST(DisplayMenuPad, ApplyFromTheOverlayThenKeepWithAHiddenLatchedPress) {
  MenuSettings settings("display_menu_test.toml");
  auto& m = GetDisplayMenuState();
  m.overlay_open = true;
  title::SyncDisplayMenuFromSettings();
  m.overlay_row = 5;  // render scale: A jumps to the next preset
  Filter(Pad(0, 255));
  // A jumps between coarse presets, 100 to 125, and wraps from 200 to 50, whereas
  // StepDisplayOption moves by 10 and stops at the ends.
  EXPECT_EQ(m.render_scale, 125u);
  Filter(Pad());
  m.render_scale = 200;
  Filter(Pad(0, 255));
  EXPECT_EQ(m.render_scale, 50u);
  Filter(Pad());
  m.overlay_row = 6;  // apply
  Filter(Pad(0, 255));
  EXPECT_TRUE(m.confirming);
  EXPECT_EQ(uint32_t(app::GetSettings().render_percent), 50u);
  Filter(Pad());

  // Right highlights revert, left keep; A keeps.
  Filter(Pad(input::kPadDpadRight));
  EXPECT_EQ(m.confirm_choice, 1);
  Filter(Pad());
  Filter(Pad(input::kPadDpadLeft));
  EXPECT_EQ(m.confirm_choice, 0);
  Filter(Pad());
  const input::PadState seen = Filter(Pad(input::kPadStart, 255));
  EXPECT_FALSE(m.confirming);
  EXPECT_TRUE(MenuSettings::FileExists());
  EXPECT_EQ(seen.analog[input::kAnalogA], 0);
  EXPECT_EQ(seen.buttons, input::kPadStart);

  // The keeping press stays hidden from the title until it is released.
  m.overlay_open = false;
  EXPECT_EQ(Filter(Pad(0, 255)).analog[input::kAnalogA], 0);
  EXPECT_EQ(Filter(Pad(0, 255)).analog[input::kAnalogA], 0);
  Filter(Pad());
  EXPECT_EQ(Filter(Pad(0, 255)).analog[input::kAnalogA], 255);
}

// The cursor's last position is the close button: A there closes, as B does.
TEST(DisplayMenuPad, AOnTheCloseButtonClosesTheOverlay) {
  MenuSettings settings("display_menu_test.toml");
  auto& m = GetDisplayMenuState();
  m.overlay_open = true;
  title::SyncDisplayMenuFromSettings();
  // Without this released state the A press below might not count as new.
  Filter(Pad());
  m.overlay_row = title::kOverlayCloseRow;
  Filter(Pad(0, 255));
  EXPECT_FALSE(m.overlay_open);
  EXPECT_FALSE(m.confirming);
}

TEST(DisplayMenuPad, BRevertsAndKeepWhilePendingStaysConfirming) {
  MenuSettings settings("display_menu_test.toml");
  auto& m = GetDisplayMenuState();
  title::SyncDisplayMenuFromSettings();
  title::StepDisplayOption(title::kOptionVsync, +1);
  // Set before the apply so that the change is pending when A asks to keep it. B must still work
  // in that state, or the player would be stuck until the deadline.
  menutest::g_applyResult = 1;
  title::ApplyDisplayMenu();
  Filter(Pad(0, 255));  // keep highlighted, but the mode change is pending
  EXPECT_TRUE(m.confirming);
  Filter(Pad());
  Filter(Pad(0, 0, 255));
  EXPECT_FALSE(m.confirming);
  EXPECT_TRUE(bool(app::GetSettings().vsync));
  EXPECT_FALSE(MenuSettings::FileExists());
}

}  // namespace
