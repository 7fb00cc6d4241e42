// The port's pages inside the title's menus, on a synthetic menu stack laid
// out at the title's addresses: page controllers with item lists of
// {id, text hash} pairs and page descriptors with item texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures/FileSizeLimit.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/title/MenuTestSupport.h"
#include "tests/title/TitleFixture.h"

namespace {

using menutest::Filter;
using menutest::Pad;

constexpr uint32_t kScratch = 0x3A0000;  // stack array, controllers, lists, texts

class PortPagesTest : public titletest::TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    next_ = kScratch + 0x100;
    kernel::WriteU32(title::kMenuStackArray, kScratch);
    kernel::WriteU32(title::kMenuStackCapacity, 16);
    Filter(Pad());  // a first poll with no page: the previous report is empty
  }

  uint32_t Alloc(uint32_t size) {
    const uint32_t at = next_;
    next_ += (size + 15) & ~15u;
    return at;
  }

  // Pushes a page: the descriptor at `descriptor` gets the texts, the
  // controller an item list with ids 100 + j, the cursor on `cursor`.
  uint32_t PushPage(uint32_t descriptor, const std::vector<std::string>& texts, uint32_t cursor) {
    kernel::WriteU16(descriptor + 4, uint16_t(texts.size()));
    const uint32_t pairs = Alloc(8 * uint32_t(texts.size()));
    for (uint32_t j = 0; j < texts.size(); ++j) {
      const uint32_t text = Alloc(uint32_t(texts[j].size()) + 1);
      kernel::WriteGuest(text, texts[j].c_str(), texts[j].size() + 1);
      kernel::WriteU32(descriptor + 40 + 4 * j, text);
      kernel::WriteU32(pairs + 8 * j, 100 + j);
      kernel::WriteU32(pairs + 8 * j + 4, title::MenuTextHash(texts[j].c_str(), texts[j].size()));
    }
    const uint32_t list = Alloc(64);
    kernel::WriteU32(list + 40, pairs);
    kernel::WriteU32(list + 48, uint32_t(texts.size()));
    const uint32_t controller = Alloc(24);
    kernel::WriteU32(controller + 4, 100 + cursor);
    kernel::WriteU32(controller + 8, list);
    kernel::WriteU32(controller + 12, descriptor);
    const uint32_t count = kernel::ReadU32(title::kMenuStackCount);
    kernel::WriteU32(kScratch + 4 * count, controller);
    kernel::WriteU32(title::kMenuStackCount, count + 1);
    return controller;
  }
  void PopPage() { kernel::WriteU32(title::kMenuStackCount, kernel::ReadU32(title::kMenuStackCount) - 1); }
  void SetCursor(uint32_t controller, uint32_t item) { kernel::WriteU32(controller + 4, 100 + item); }

  // A press and its release; returns what the title saw on the press.
  input::PadState Press(uint16_t buttons, uint8_t a = 0, uint8_t b = 0) {
    const input::PadState seen = Filter(Pad(buttons, a, b));
    Filter(Pad());
    return seen;
  }

  menutest::MenuSettings settings_{"port_pages_test.toml"};
  uint32_t next_ = 0;
};

const std::vector<std::string> kAudioVideo = {"Sound Effect Volume", "Voice-Over Volume", "Music Volume", "Default"};

TEST(MenuTextHash, UpperCasedFnv1) {
  EXPECT_EQ(title::MenuTextHash("", 0), 0x811C9DC5u);
  EXPECT_EQ(title::MenuTextHash("A", 1), 0x050C5D5Eu);
  EXPECT_EQ(title::MenuTextHash("a", 1), 0x050C5D5Eu);
  EXPECT_EQ(title::MenuTextHash("foobar", 6), 0xEA6C4BA2u);  // FNV-1 of "FOOBAR"
  EXPECT_EQ(title::MenuTextHash("foo\0bar", 7), title::MenuTextHash("FOO", 3));
  const std::string longText(600, 'x');
  EXPECT_EQ(title::MenuTextHash(longText.c_str(), 600), title::MenuTextHash(longText.c_str(), 512));
}

TEST_F(PortPagesTest, StackReadingAndSelectedItem) {
  EXPECT_EQ(title::CurrentGuestMenuDescriptor(), 0u);
  EXPECT_EQ(title::FindSelectedMenuItem(), -1);
  const uint32_t c = PushPage(title::kPageAudioVideo, kAudioVideo, 2);
  EXPECT_EQ(title::CurrentGuestMenuDescriptor(), title::kPageAudioVideo);
  EXPECT_EQ(title::FindSelectedMenuItem(), 2);
  SetCursor(c, 99);  // an id the list does not hold
  EXPECT_EQ(title::FindSelectedMenuItem(), -1);
  SetCursor(c, 3);
  kernel::WriteU32(kernel::ReadU32(c + 8) + 48, 16385);  // a list count past the limit
  EXPECT_EQ(title::FindSelectedMenuItem(), -1);
  kernel::WriteU32(title::kMenuStackCount, 65);
  EXPECT_EQ(title::CurrentGuestMenuDescriptor(), 0u);
  kernel::WriteU32(title::kMenuStackCount, 1);
  kernel::WriteU32(title::kMenuStackArray, 0);
  EXPECT_EQ(title::CurrentGuestMenuDescriptor(), 0u);
}

TEST_F(PortPagesTest, AudioVideoMovesOncePerPressAndEntersThePortRows) {
  const uint32_t c = PushPage(title::kPageAudioVideo, kAudioVideo, 0);
  // Holding down reaches the title as one d-pad press.
  EXPECT_EQ(Filter(Pad(input::kPadDpadDown)).buttons & input::kPadDpadDown, input::kPadDpadDown);
  EXPECT_EQ(Filter(Pad(input::kPadDpadDown)).buttons & input::kPadDpadDown, 0);
  EXPECT_EQ(Filter(Pad(input::kPadDpadDown)).buttons & input::kPadDpadDown, 0);
  Filter(Pad());
  SetCursor(c, 3);
  // Down on the title's last item enters the port's rows at Resolution.
  const input::PadState seen = Press(input::kPadDpadDown);
  EXPECT_EQ(seen.buttons & input::kPadDpadDown, 0);
  EXPECT_TRUE(title::PortPages().av_page2);
  EXPECT_EQ(title::PortPages().av_cursor, 4);
  EXPECT_EQ(title::TakeMenuCursorRequest(), 0);
  EXPECT_EQ(title::PortItemColumnText(0, false), "Resolution");
  EXPECT_EQ(title::PortMenuCursor().rows, 7u);
  EXPECT_EQ(title::PortMenuCursor().highlighted, 0);
  std::string text;
  ASSERT_TRUE(title::AudioVideoItemText(4, false, text));
  EXPECT_EQ(text, "Audio/Video (2/2)");
  ASSERT_TRUE(title::AudioVideoItemText(6, false, text));
  EXPECT_EQ(text, "Back to Audio");

  // Right on Resolution steps to 720p; the Apply row reads Ready.
  Press(input::kPadDpadRight);
  EXPECT_EQ(title::PortItemColumnText(0, true), "1280x720");
  EXPECT_EQ(title::PortItemColumnText(6, true), "Ready");
  // Up there returns to the title's last item.
  Press(input::kPadDpadUp);
  EXPECT_FALSE(title::PortPages().av_page2);
  EXPECT_EQ(title::TakeMenuCursorRequest(), 3);
  EXPECT_EQ(title::TakeMenuCursorRequest(), -1);
}

TEST_F(PortPagesTest, AudioVideoApplyShowsTheConfirmationTexts) {
  PushPage(title::kPageAudioVideo, kAudioVideo, 0);
  Press(input::kPadDpadUp);  // up on item 0: port rows at Apply
  EXPECT_EQ(title::PortPages().av_cursor, 10);
  Press(input::kPadDpadUp);
  Press(input::kPadDpadUp);
  Press(input::kPadDpadUp);  // row 7: V-Sync
  Press(input::kPadDpadRight);
  EXPECT_EQ(title::PortItemColumnText(3, true), "Off");
  const input::PadState seen = Press(0, 255);
  EXPECT_EQ(seen.analog[input::kAnalogA], 0);
  ASSERT_TRUE(title::GetDisplayMenuState().confirming);
  std::string text;
  const std::pair<std::pair<int32_t, bool>, std::string> rows[] = {
      {{4, false}, "Confirm Display"}, {{5, false}, "Keep Changes"}, {{0, false}, "Resolution"},
      {{0, true}, "Auto"},             {{1, true}, "Borderless"},     {{2, false}, "Keep Changes (A)"},
      {{2, true}, "16 sec"},           {{3, false}, "Revert (B)"},    {{3, true}, ""}};
  for (const auto& [key, expected] : rows) {
    ASSERT_TRUE(title::AudioVideoItemText(key.first, key.second, text)) << key.first;
    EXPECT_EQ(text, expected) << key.first << " " << key.second;
  }
  EXPECT_FALSE(title::AudioVideoItemText(6, false, text));
  menutest::Advance(15);
  ASSERT_TRUE(title::AudioVideoItemText(2, true, text));
  EXPECT_EQ(text, "0 sec");
  // B reverts through the confirmation branch of the filter.
  Press(0, 0, 255);
  EXPECT_FALSE(title::GetDisplayMenuState().confirming);
  EXPECT_TRUE(bool(app::GetSettings().vsync));
}

TEST_F(PortPagesTest, KeyboardMouseCaptureAndSensitivity) {
  testlog::Capture log;
  menutest::Focus();
  constexpr uint32_t kClone = 0x3A8000;
  title::SetPortMenuDescriptor(kClone);
  PushPage(kClone, {"Ring Mode", "Wallpaper", "Default"}, 0);
  std::string text;
  ASSERT_TRUE(title::KeyboardMouseItemText(10, false, text));
  EXPECT_EQ(text, "Keyboard & Mouse");

  struct Step {
    uint32_t from;
    uint16_t button;
    uint32_t to;
  };
  for (const Step& s : {Step{15, input::kPadDpadLeft, 10}, {10, input::kPadDpadLeft, 10}, {395, input::kPadDpadRight, 400},
                        {100, input::kPadDpadRight, 105}}) {
    input::SetMouseSensitivity(s.from);
    Press(s.button);
    EXPECT_EQ(input::MouseSensitivity, s.to) << s.from;
  }
  EXPECT_TRUE(log.Has("1|kbm_menu: mouse_sensitivity decreased to 10%"));
  EXPECT_TRUE(log.Has("1|kbm_menu: mouse_sensitivity increased to 400%"));
  EXPECT_NE(menutest::MenuSettings::FileText().find("mouse_sensitivity = 105"), std::string::npos);
  ASSERT_TRUE(title::KeyboardMouseItemText(0, true, text));
  EXPECT_EQ(text, "105%");

  // Row 2, A: Bindings 1; A on Move Forward starts a capture.
  Press(input::kPadDpadDown);
  Press(input::kPadDpadDown);
  EXPECT_EQ(title::TakeMenuCursorRequest(), 2);
  Press(0, 255);
  EXPECT_EQ(title::PortPages().kbm_subpage, 3);
  Press(0, 255);
  EXPECT_EQ(title::PortItemColumnText(0, false), "Move Forward");
  ASSERT_TRUE(title::PortPages().capturing);
  ASSERT_TRUE(title::KeyboardMouseItemText(10, false, text));
  EXPECT_EQ(text, "Press a key...");
  const input::BindingTable before = input::GetBindings();

  menutest::KeyDown(SDL_SCANCODE_RETURN);  // reserved
  Filter(Pad());
  EXPECT_TRUE(title::PortPages().capturing);
  ASSERT_TRUE(title::KeyboardMouseItemText(10, false, text));
  EXPECT_EQ(text, "Reserved. Try another");
  input::EndBindingCapture();
  input::BeginBindingCapture();
  menutest::KeyDown(SDL_SCANCODE_S);  // Move Backward holds it
  Filter(Pad());
  ASSERT_TRUE(title::KeyboardMouseItemText(10, false, text));
  EXPECT_EQ(text, "Key in use. Try another");
  input::EndBindingCapture();
  input::BeginBindingCapture();
  menutest::KeyDown(SDL_SCANCODE_ESCAPE);  // cancels
  Filter(Pad());
  EXPECT_FALSE(title::PortPages().capturing);
  EXPECT_EQ(input::GetBindings(), before);

  Press(0, 255);  // capture again, then a free key
  menutest::KeyDown(SDL_SCANCODE_I);
  Filter(Pad());
  EXPECT_FALSE(title::PortPages().capturing);
  EXPECT_EQ(input::GetBindings()[input::kMoveForward], SDL_SCANCODE_I);
  EXPECT_EQ(title::PortItemColumnText(0, true), "I");
  EXPECT_NE(menutest::MenuSettings::FileText().find("move_forward = 12"), std::string::npos);

  // Leaving the page ends a running capture.
  Press(0, 255);
  ASSERT_TRUE(title::PortPages().capturing);
  PopPage();
  Filter(Pad());
  EXPECT_FALSE(title::PortPages().capturing);
}

// A key SDL has no name for (the "<>" key beside left Shift, a Japanese or a
// Korean key) is taken by the page, shown as "Key" and its number, saved, and
// still bound after the next start reads the file.
TEST_F(PortPagesTest, AKeyWithoutAnSdlNameIsSavedShownAndLoadedBack) {
  testlog::Capture log;
  menutest::Focus();
  constexpr uint32_t kClone = 0x3A8000;
  title::SetPortMenuDescriptor(kClone);
  PushPage(kClone, {"Ring Mode", "Wallpaper", "Default"}, 0);
  Press(input::kPadDpadDown);
  Press(input::kPadDpadDown);
  Press(0, 255);  // Bindings 1, the cursor on Move Forward
  ASSERT_EQ(title::PortPages().kbm_subpage, 3);
  for (const int scancode : {int(SDL_SCANCODE_NONUSBACKSLASH), int(SDL_SCANCODE_INTERNATIONAL1),
                             int(SDL_SCANCODE_INTERNATIONAL9), int(SDL_SCANCODE_LANG1), int(SDL_SCANCODE_LANG9)}) {
    SCOPED_TRACE(scancode);
    const std::string name = "Key " + std::to_string(scancode);
    Press(0, 255);
    ASSERT_TRUE(title::PortPages().capturing);
    menutest::KeyDown(scancode);
    Filter(Pad());
    EXPECT_FALSE(title::PortPages().capturing);
    EXPECT_EQ(title::PortItemColumnText(0, true), name);
    EXPECT_NE(menutest::MenuSettings::FileText().find("move_forward = " + std::to_string(scancode)), std::string::npos);

    input::ResetBindings();  // a new start: the file decides
    app::LoadSettings();
    EXPECT_EQ(input::GetBindings()[input::kMoveForward], scancode);
    EXPECT_EQ(title::PortItemColumnText(0, true), name);
    EXPECT_FALSE(std::filesystem::exists(app::SettingsPath().string() + ".bad"));
  }
  for (const std::string& line : log.Lines()) EXPECT_NE(line.rfind("3|", 0), 0u) << line;
}

TEST_F(PortPagesTest, OptionsOpensKeyboardMouseAndBLeavesIt) {
  PushPage(title::kPageOptionsCredits, {"Game", "Camera", "Audio/Video", "Customize Pager", "Credits"}, 0);
  Filter(Pad());
  EXPECT_EQ(title::TakeMenuCursorRequest(), 0);
  Press(input::kPadDpadDown);
  EXPECT_EQ(title::TakeMenuCursorRequest(), 1);
  EXPECT_FALSE(title::IsOptionsShifted());
  const input::PadState seen = Press(0, 255);
  EXPECT_EQ(seen.analog[input::kAnalogA], 0);
  EXPECT_EQ(title::TakePortMenuRequest(), 1);
  EXPECT_EQ(title::TakePortMenuRequest(), 0);
  Press(input::kPadDpadDown);
  EXPECT_TRUE(title::IsOptionsShifted());
  EXPECT_EQ(title::TakeMenuCursorRequest(), 1);  // port row 2 is the title's item 1

  constexpr uint32_t kClone = 0x3A8000;
  title::SetPortMenuDescriptor(kClone);
  PushPage(kClone, {"Ring Mode", "Wallpaper", "Default"}, 0);
  Press(0, 0, 255);
  EXPECT_EQ(title::TakePortMenuRequest(), -1);
}

TEST_F(PortPagesTest, InvertYFollowsTheTitlesControlsPage) {
  testlog::Capture log;
  title::InvertCameraY = true;
  Filter(Pad());
  EXPECT_EQ(kernel::ReadU8(title::kControlsInvertY), 1);
  PushPage(0x332A60, {"Invert Y", "Vibration", "Default", "Back"}, 0);
  kernel::WriteU8(title::kControlsInvertY, 0);
  Filter(Pad());  // entering: the port's value is shown
  EXPECT_EQ(kernel::ReadU8(title::kControlsInvertY), 1);
  kernel::WriteU8(title::kControlsInvertY, 0);  // the player turns it off in the title's page
  Filter(Pad());
  EXPECT_FALSE(title::InvertCameraY);
  EXPECT_TRUE(log.Has("1|camera: native Controls preference saved: invert_y=0"));
  EXPECT_NE(menutest::MenuSettings::FileText().find("invert_camera_y = false"), std::string::npos);
}

TEST_F(PortPagesTest, ExitGameRowAsksTheShellToQuit) {
  PushPage(title::kPageMainMenu, {"New Game", "Load Game", "Options"}, 2);
  Filter(Pad());
  EXPECT_EQ(title::PortPages().exit_cursor, 2);
  Press(input::kPadDpadDown);
  EXPECT_TRUE(title::IsExitGameSelected());
  EXPECT_EQ(title::TakeMenuCursorRequest(), 2);  // the title's cursor stays on its item 2
  EXPECT_EQ(menutest::g_quitRequests, 0);
  const input::PadState seen = Press(0, 255);
  EXPECT_EQ(seen.analog[input::kAnalogA], 0);
  EXPECT_EQ(menutest::g_quitRequests, 1);
  Press(input::kPadDpadDown);
  EXPECT_EQ(title::PortPages().exit_cursor, 0);
}

TEST_F(PortPagesTest, ControllerPageTextsAndLayout) {
  PushPage(title::kPageController, {"Dynamic HUD", "Vibration", "Crouch Mode", "Game Hints", "Default"}, 0);
  const bool crouch = title::GetL3Crouch();
  Press(input::kPadDpadRight);  // item 0 toggles the crouch rule
  EXPECT_EQ(title::GetL3Crouch(), !crouch);
  std::string text;
  ASSERT_TRUE(title::ControllerItemText(0, true, text));
  EXPECT_EQ(text, crouch ? "Off" : "On");
  ASSERT_TRUE(title::ControllerItemText(11, false, text));
  EXPECT_EQ(text, "Change");
  Press(input::kPadDpadUp);  // up on item 0 opens the layout at its last row
  EXPECT_TRUE(title::PortPages().ctl_page2);
  EXPECT_EQ(title::PortMenuCursor().highlighted, 6);
  EXPECT_EQ(title::PortItemColumnText(6, false), "Dual Wield / Counter-Kill");
  EXPECT_EQ(title::PortItemColumnText(1, true), title::GetL3Crouch() ? "LT (L3) / RT" : "LT / RT");
  ASSERT_TRUE(title::ControllerItemText(10, false, text));
  EXPECT_EQ(text, "View Controls (2/2)");
  // B returns to item 3, hidden from the title until it is released.
  EXPECT_EQ(Filter(Pad(0, 0, 255)).analog[input::kAnalogB], 0);
  EXPECT_FALSE(title::PortPages().ctl_page2);
  EXPECT_EQ(title::TakeMenuCursorRequest(), 3);
  EXPECT_EQ(Filter(Pad(0, 0, 255)).analog[input::kAnalogB], 0);
  Filter(Pad());
  EXPECT_EQ(Filter(Pad(0, 0, 255)).analog[input::kAnalogB], 255);
  Filter(Pad());
  title::SetL3Crouch(crouch);
}

// Every change the port's pages save, made while the file cannot be written
// (the file-size limit, as a full disk): the log names the file and the
// reason, the file keeps what it held, and the page's title says the change
// was not saved until a save succeeds. A change on the title's own Controls
// page shows on the next port page.
TEST_F(PortPagesTest, AFailedSaveIsShownInThePageTitleUntilASaveSucceeds) {
  menutest::Focus();
  constexpr uint32_t kClone = 0x3A8000;
  title::SetPortMenuDescriptor(kClone);
  const std::vector<std::string> kPager = {"Ring Mode", "Wallpaper", "Default"};
  const std::string reason = std::strerror(EFBIG);
  using Texts = bool (*)(int32_t, bool, std::string&);
  struct Case {
    const char* what;
    std::function<void()> open;    // puts the page on top
    std::function<void()> change;  // one change that saves
    Texts texts;
    int32_t titleId;
    const char* usual;  // the page's title while saves succeed
  };
  const Case cases[] = {
      {"L3 Crouch", [&] { PushPage(title::kPageController, {"Dynamic HUD", "Vibration", "Crouch Mode", "Game Hints", "Default"}, 0); },
       [&] { Press(input::kPadDpadRight); }, &title::ControllerItemText, 10, "Controller (1/2)"},
      {"mouse sensitivity", [&] { PushPage(kClone, kPager, 0); }, [&] { Press(input::kPadDpadRight); },
       &title::KeyboardMouseItemText, 10, "Keyboard & Mouse"},
      {"invert mouse Y",
       [&] {
         PushPage(kClone, kPager, 0);
         Press(input::kPadDpadDown);
       },
       [&] { Press(0, 255); }, &title::KeyboardMouseItemText, 10, "Keyboard & Mouse"},
      {"a key binding",
       [&] {
         PushPage(kClone, kPager, 0);
         Press(input::kPadDpadDown);
         Press(input::kPadDpadDown);
         Press(0, 255);  // Bindings 1
       },
       [&] {
         Press(0, 255);  // capture for Move Forward
         menutest::KeyDown(SDL_SCANCODE_I);
         Filter(Pad());
       },
       &title::KeyboardMouseItemText, 10, "Bindings (1/2)"},
      {"reset to defaults",
       [&] {
         PushPage(kClone, kPager, 0);
         Press(input::kPadDpadDown);
         Press(input::kPadDpadDown);
         Press(0, 255);
         Press(input::kPadDpadRight);  // Bindings 2
         for (int i = 0; i < 5; ++i) Press(input::kPadDpadDown);
       },
       [&] { Press(0, 255); }, &title::KeyboardMouseItemText, 10, "Bindings (2/2)"},
      {"display settings kept",
       [&] {
         PushPage(title::kPageAudioVideo, kAudioVideo, 0);
         Press(input::kPadDpadUp);  // the port's rows, on Apply
         for (int i = 0; i < 3; ++i) Press(input::kPadDpadUp);  // V-Sync
       },
       [&] {
         Press(input::kPadDpadRight);
         Press(0, 255);  // apply
         Press(0, 255);  // keep
       },
       &title::AudioVideoItemText, 4, "Audio/Video (2/2)"},
      {"invert Y on the title's Controls page",
       [&] {
         PushPage(0x332A60, {"Invert Y", "Vibration", "Default", "Back"}, 0);
         Filter(Pad());
       },
       [&] {
         kernel::WriteU8(title::kControlsInvertY, kernel::ReadU8(title::kControlsInvertY) ? 0 : 1);
         Filter(Pad());
       },
       &title::AudioVideoItemText, 4, "Audio/Video (1/2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::WriteU32(title::kMenuStackCount, 0);
    Filter(Pad());  // no page: every page starts afresh
    c.open();
    ASSERT_TRUE(app::SaveSettings());
    const std::string before = menutest::MenuSettings::FileText();
    std::string text;
    ASSERT_TRUE(c.texts(c.titleId, false, text));
    EXPECT_EQ(text, c.usual);
    {
      testlog::Capture log;
      {
        fixtures::FileSizeLimit limit(16);
        ASSERT_TRUE(limit.Set());
        c.change();
      }
      EXPECT_TRUE(log.Has("3|settings: " + app::SettingsPath().string() + " could not be saved (" + reason +
                          "); the change is in use now, but the next start will not have it"))
          << log.Dump();
    }
    EXPECT_EQ(menutest::MenuSettings::FileText(), before);
    ASSERT_TRUE(c.texts(c.titleId, false, text));
    EXPECT_EQ(text, "Settings could not be saved: " + reason);
    Filter(Pad());
    ASSERT_TRUE(c.texts(c.titleId, false, text));
    EXPECT_EQ(text, "Settings could not be saved: " + reason) << "it stays";
    // The same change again, saved this time: the title is the page's own.
    c.change();
    ASSERT_TRUE(c.texts(c.titleId, false, text));
    EXPECT_EQ(text, c.usual);
  }
}

TEST_F(PortPagesTest, ShiftPressesYOnItsPagesAndAPressesStartWithoutAMenu) {
  // No menu page: an A press also presses Start.
  EXPECT_EQ(Filter(Pad(0, 255)).buttons & input::kPadStart, input::kPadStart);
  Filter(Pad());
  menutest::Focus();
  SDL_Event shift{};
  shift.type = SDL_KEYDOWN;
  shift.key.state = SDL_PRESSED;
  shift.key.keysym.scancode = SDL_SCANCODE_LSHIFT;
  input::HandleDesktopEvent(shift);
  (void)input::KeyboardMousePadState();  // the keyboard's report notes the held Shift
  EXPECT_EQ(Filter(Pad()).analog[input::kAnalogY], 0);  // no such page on top
  PushPage(0x332F4C, {"One", "Two", "Three", "Four"}, 0);
  EXPECT_EQ(Filter(Pad()).analog[input::kAnalogY], 255);
  EXPECT_EQ(Filter(Pad(0, 255)).buttons & input::kPadStart, 0);  // a page is on top
  shift.type = SDL_KEYUP;
  shift.key.state = SDL_RELEASED;
  input::HandleDesktopEvent(shift);
  (void)input::KeyboardMousePadState();
  EXPECT_EQ(Filter(Pad()).analog[input::kAnalogY], 0);
}

}  // namespace
