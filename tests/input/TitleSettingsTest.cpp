// The title's own settings keys read and written by the shell's settings file
// with the title layer's hooks in the profile: l3_crouch with the migration
// of the legacy controller_profile, the keyboard bindings, and the L3-crouch
// rule on port 0's report.
#include "title/TitleSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "input/Desktop.h"
#include "input/Gamepads.h"
#include "input/PadState.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/input/VirtualPad.h"
#include "title/TitleServices.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::WriteText;

class TitleSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = app::Profile();
    title::FillProfileHooks(profile_);
    path_ = (dir_ / "settings.toml").string();
    profile_.settings_file_name = path_.c_str();  // an absolute name replaces the folder
    app::SetTitleProfileForTesting(&profile_);
    title::LoadTitleSettings(nullptr);
  }
  void TearDown() override {
    app::SetTitleProfileForTesting(nullptr);
    title::LoadTitleSettings(nullptr);
    input::MouseSensitivity = 100;
    input::InvertMouseY = false;
  }
  void Load(const std::string& text) {
    WriteText(path_, text);
    app::LoadSettingsFrom(path_);
  }
  std::string SaveAndRead() {
    EXPECT_TRUE(app::SaveSettings());
    return ReadText(path_);
  }
  static toml::table Parse(const std::string& text) { return toml::parse(text); }

  testsupport::TempDir dir_;
  std::string path_;
  app::TitleProfile profile_;
};

TEST_F(TitleSettings, TheLegacyProfileMigratesToL3CrouchOnTheNextSave) {
  Load("controller_profile = \"CLASSIC Xbox\"\nmouse_sensitivity = 150\ninvert_mouse_y = true\n");
  EXPECT_FALSE(title::GetL3Crouch());
  const toml::table saved = Parse(SaveAndRead());
  EXPECT_EQ(saved["l3_crouch"].value<bool>(), false);
  EXPECT_FALSE(saved.contains("controller_profile"));
  // The input layer's extension keys go round with the shell's keys.
  EXPECT_EQ(saved["mouse_sensitivity"].value<int64_t>(), 150);
  EXPECT_EQ(saved["invert_mouse_y"].value<bool>(), true);
  // The bindings table is written whole, with the defaults here.
  const toml::table* keys = saved["keyboard_bindings"].as_table();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->size(), 12u);
  for (uint32_t i = 0; i < input::kBindingCount; ++i)
    EXPECT_EQ((*keys)[input::BindingSettingsKey(i)].value<int64_t>(), input::DefaultBindings[i]) << i;

  // Read back: the migrated file keeps its value without the legacy key.
  title::LoadTitleSettings(nullptr);
  app::LoadSettingsFrom(path_);
  EXPECT_FALSE(title::GetL3Crouch());
}

TEST_F(TitleSettings, L3CrouchFromTheFileOrTheLegacyKey) {
  struct Case {
    const char* file;
    bool l3;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"l3_crouch = false\n", false},
      {"l3_crouch = true\ncontroller_profile = \"classic\"\n", true},
      {"controller_profile = \"classic\"\n", false},
      {"controller_profile = \"Classic Xbox\"\n", false},
      {"controller_profile = \"modern\"\n", true},
      {"controller_profile = \"\"\n", true},
      {"controller_profile = 1\n", false},
      {"controller_profile = 2\n", true},
      {"controller_profile = 0\n", true},
      {"controller_profile = 1.0\n", true},
      {"controller_profile = true\n", true},
      {"l3_crouch = \"no\"\ncontroller_profile = \"classic\"\n", false},  // a text l3_crouch is ignored
      {"l3_crouch = 0\ncontroller_profile = 2\n", true},
  };
  for (const Case& c : cases) {
    title::SetL3Crouch(!c.l3);  // the file, not what came before, decides
    Load(c.file);
    EXPECT_EQ(title::GetL3Crouch(), c.l3) << c.file;
  }
}

// A binding the input layer cannot take is refused on its own: the log names
// the entry and the reason, that action takes its default (the action holding
// a clashing code at its default keeps it, else the earlier action does; a
// kept entry holding the default a refused one needs gives way in turn), the
// player's other entries stay, and the file as found is kept as .bad.
TEST_F(TitleSettings, ARefusedBindingIsReportedAndTheOthersAreKept) {
  struct Case {
    const char* file;
    std::vector<std::pair<int, int32_t>> changed;  // from the defaults
    std::vector<const char*> logged;               // one refusal line each
  };
  const std::vector<Case> cases = {
      {"[keyboard_bindings]\nfire = -3\nreload = 15\n", {{input::kFire, -3}, {input::kReload, 15}}, {}},
      {"[keyboard_bindings]\nfire = -3\nreload = 15\njump = 26\n",
       {{input::kFire, -3}, {input::kReload, 15}},
       {"\"keyboard_bindings.jump\" = 26 is already the key of Move Forward (W); using the default, Space"}},
      {"[keyboard_bindings]\nmove_forward = 44\nheal = 30\n", {{input::kHeal, 30}},
       {"\"keyboard_bindings.move_forward\" = 44 is already the key of Jump (Space); using the default, W"}},
      {"[keyboard_bindings]\nmove_forward = 44\njump = 26\n", {{input::kMoveForward, 44}, {input::kJump, 26}}, {}},
      {"[keyboard_bindings]\nfire = 15\nreload = 15\nheal = 21\n",
       {{input::kFire, 15}},
       {"\"keyboard_bindings.reload\" = 15 is already the key of Fire (L); using the default, R",
        "\"keyboard_bindings.heal\" = 21 is already the key of Reload / Action (R); using the default, Q"}},
      {"[keyboard_bindings]\nfire = 44\njump = 44\nheal = 30\n", {{input::kHeal, 30}},
       {"\"keyboard_bindings.fire\" = 44 is already the key of Jump (Space); using the default, Mouse Left"}},
      {"[keyboard_bindings]\nfire = 44\njump = \"Space\"\n", {},
       {"\"keyboard_bindings.jump\" needs a key code (a whole number); using the default, Space",
        "\"keyboard_bindings.fire\" = 44 is already the key of Jump (Space); using the default, Mouse Left"}},
      {"[keyboard_bindings]\njump = 41\nheal = 30\n", {{input::kHeal, 30}},
       {"\"keyboard_bindings.jump\" = 41 cannot be bound: Escape is kept for the menus; using the default, Space"}},
      {"[keyboard_bindings]\njump = 8\nheal = 30\n", {{input::kHeal, 30}},
       {"\"keyboard_bindings.jump\" = 8 cannot be bound: E is always Reload / Action; using the default, Space"}},
      {"[keyboard_bindings]\njump = 17\nfire = 5000\n", {{input::kJump, 17}},
       {"\"keyboard_bindings.fire\" = 5000 is not a key or mouse button code; using the default, Mouse Left"}},
      {"[keyboard_bindings]\njump = 17\nfire = -256\n", {{input::kJump, 17}},
       {"\"keyboard_bindings.fire\" = -256 is not a key or mouse button code; using the default, Mouse Left"}},
      {"[keyboard_bindings]\njump = 17\nfire = \"Mouse Left\"\n", {{input::kJump, 17}},
       {"\"keyboard_bindings.fire\" needs a key code (a whole number); using the default, Mouse Left"}},
      // A key SDL has no name for is named by its number.
      {"[keyboard_bindings]\nfire = 100\njump = 100\n", {{input::kFire, 100}},
       {"\"keyboard_bindings.jump\" = 100 is already the key of Fire (Key 100); using the default, Space"}},
      {"[keyboard_bindings]\njump = 0\nfire = -3\n", {{input::kFire, -3}},
       {"\"keyboard_bindings.jump\" = 0 is not a key or mouse button code; using the default, Space"}},
      {"[keyboard_bindings]\nfire = -6\n", {},
       {"\"keyboard_bindings.fire\" = -6 is not a key or mouse button code; using the default, Mouse Left"}},
      // A key that names no action, or no setting, is ignored and named.
      {"[keyboard_bindings]\nfire = -3\nunknown = 5\n", {{input::kFire, -3}},
       {"unknown key \"unknown\" in [keyboard_bindings] is ignored"}},
      {"[keyboard_bindings]\nmove_foward = 19\njump = 17\n", {{input::kJump, 17}},
       {"unknown key \"move_foward\" in [keyboard_bindings] is ignored"}},
      {"fps_limit = 30\n[keyboard_bindings]\njump = 17\n", {{input::kJump, 17}},
       {"unknown key \"fps_limit\" at the top level is ignored"}},
      {"keyboard_bindings = 5\n", {},
       {"\"keyboard_bindings\" needs a table of key codes; using the default bindings"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(path_ + ".bad");
    input::SetBinding(input::kHeal, 30);  // the file, not what came before, decides
    std::vector<std::string> lines;
    app::SetLogCapture([&](int level, const std::string& m) {
      if (level == 3) lines.push_back(m);
    });
    Load(c.file);
    app::SetLogCapture(nullptr);

    input::BindingTable expected = input::DefaultBindings;
    for (const auto& [action, code] : c.changed) expected[size_t(action)] = code;
    EXPECT_EQ(input::GetBindings(), expected);
    for (const char* text : c.logged) {
      const std::string wanted = std::string("settings: ") + text;
      EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end()) << wanted;
    }
    // One line per refusal, one for the copy.
    EXPECT_EQ(lines.size(), c.logged.empty() ? 0u : c.logged.size() + 1);
    EXPECT_EQ(fs::exists(path_ + ".bad"), !c.logged.empty());
    if (!c.logged.empty()) {
      EXPECT_EQ(ReadText(path_ + ".bad"), c.file);
      // A save writes what is in effect: the player's good entries, the
      // refused one's default; the .bad copy keeps the text as found.
      const toml::table saved = Parse(SaveAndRead());
      for (uint32_t i = 0; i < input::kBindingCount; ++i)
        EXPECT_EQ(saved["keyboard_bindings"][input::BindingSettingsKey(i)].value<int64_t>(), expected[i]) << i;
      EXPECT_EQ(ReadText(path_ + ".bad"), c.file);
    }
  }
}

// What the keyboard page saves loads back: every scancode a keyboard can
// send is a key, with or without a name from SDL (the "<>" key beside left
// Shift, the Japanese and Korean keys). 0 (SDL's unknown key), codes past
// SDL's last scancode and negative codes other than the five mouse buttons
// are refused with a line in the log.
TEST_F(TitleSettings, EveryKeyAKeyboardCanSendLoadsBack) {
  struct Case {
    int64_t code;
    bool taken;
  };
  std::vector<Case> cases = {
      {SDL_SCANCODE_NONUSBACKSLASH, true},  // the "<>" key, unnamed
      {SDL_SCANCODE_L, true},  // keys SDL names
      {SDL_SCANCODE_KP_9, true},
      {1, true},  // the first scancode, and others SDL does not name
      {2, true},
      {300, true},
      {SDL_NUM_SCANCODES - 1, true},
      {-1, true},
      {-5, true},
      {0, false},
      {SDL_NUM_SCANCODES, false},
      {100000, false},
      {(int64_t(1) << 32) + 100, false},  // 100 in its low 32 bits
      {-6, false},
      {-256, false},
      {-100000, false},
  };
  for (int64_t code = SDL_SCANCODE_INTERNATIONAL1; code <= SDL_SCANCODE_LANG9; ++code) cases.push_back({code, true});
  for (const Case& c : cases) {
    // Fire moves to G, so the mouse buttons are all free for Jump.
    const std::string file = "[keyboard_bindings]\nfire = 10\njump = " + std::to_string(c.code) + "\n";
    SCOPED_TRACE(file);
    fs::remove(path_ + ".bad");
    std::vector<std::string> lines;
    app::SetLogCapture([&](int level, const std::string& m) {
      if (level == 3) lines.push_back(m);
    });
    Load(file);
    app::SetLogCapture(nullptr);

    const int32_t expected = c.taken ? int32_t(c.code) : input::DefaultBindings[input::kJump];
    EXPECT_EQ(input::GetBindings()[input::kJump], expected);
    EXPECT_EQ(input::GetBindings()[input::kFire], 10);
    EXPECT_EQ(fs::exists(path_ + ".bad"), !c.taken);
    if (c.taken) {
      EXPECT_EQ(lines, std::vector<std::string>{});
      EXPECT_FALSE(input::BindingName(input::kJump).empty());
    } else {
      const std::string wanted = "settings: \"keyboard_bindings.jump\" = " + std::to_string(c.code) +
                                 " is not a key or mouse button code; using the default, Space";
      EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end()) << wanted;
    }
    // Saved and read at the next start, the binding is still there.
    EXPECT_EQ(Parse(SaveAndRead())["keyboard_bindings"]["jump"].value<int64_t>(), expected);
    title::LoadTitleSettings(nullptr);
    app::LoadSettingsFrom(path_);
    EXPECT_EQ(input::GetBindings()[input::kJump], expected);
  }
}

// l3_crouch takes only true or false; anything else is reported, kept as
// .bad, and the legacy key (or the default) decides.
TEST_F(TitleSettings, AnL3CrouchOfTheWrongKindIsReported) {
  struct Case {
    const char* file;
    bool l3;
    const char* logged;  // null: nothing
  };
  const std::vector<Case> cases = {
      {"l3_crouch = false\n", false, nullptr},
      {"controller_profile = \"classic\"\n", false, nullptr},
      {"l3_crouch = \"no\"\n", true, "settings: \"l3_crouch\" needs true or false; using true"},
      {"l3_crouch = \"no\"\ncontroller_profile = \"classic\"\n", false,
       "settings: \"l3_crouch\" needs true or false; using false"},
      {"l3_crouch = 0\n", true, "settings: \"l3_crouch\" needs true or false; using true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(path_ + ".bad");
    std::vector<std::string> lines;
    app::SetLogCapture([&](int level, const std::string& m) {
      if (level == 3) lines.push_back(m);
    });
    Load(c.file);
    app::SetLogCapture(nullptr);
    EXPECT_EQ(title::GetL3Crouch(), c.l3);
    if (c.logged) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(c.logged)), lines.end());
      EXPECT_EQ(ReadText(path_ + ".bad"), c.file);
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(fs::exists(path_ + ".bad"));
    }
  }
}

TEST_F(TitleSettings, ChangingL3CrouchSavesTheFile) {
  title::SetL3Crouch(true);
  EXPECT_FALSE(fs::exists(path_)) << "no change, no save";
  title::SetL3Crouch(false);
  EXPECT_EQ(Parse(ReadText(path_))["l3_crouch"].value<bool>(), false);
}

TEST_F(TitleSettings, L3CrouchPressesTheLeftTriggerOnPortZero) {
  struct Case {
    const char* name;
    int port;
    uint8_t connected;
    uint16_t buttons;
    bool flag;
    uint8_t trigger;
  };
  const std::vector<Case> cases = {
      {"clicked", 0, 1, input::kPadLeftThumb, true, 255},
      {"clicked with others", 0, 1, input::kPadLeftThumb | input::kPadStart, true, 255},
      {"flag off", 0, 1, input::kPadLeftThumb, false, 10},
      {"not clicked", 0, 1, input::kPadRightThumb, true, 10},
      {"port 1", 1, 1, input::kPadLeftThumb, true, 10},
      {"not connected", 0, 0, input::kPadLeftThumb, true, 10},
      {"connected byte 2", 0, 2, input::kPadLeftThumb, true, 10},
  };
  for (const Case& c : cases) {
    title::SetL3Crouch(c.flag);
    input::PadState pad;
    pad.connected = c.connected;
    pad.buttons = c.buttons;
    pad.analog[input::kAnalogLeftTrigger] = 10;
    input::PadState before = pad;
    title::ApplyL3Crouch(c.port, &pad);
    before.analog[input::kAnalogLeftTrigger] = c.trigger;
    EXPECT_EQ(pad, before) << c.name;
  }
  title::ApplyL3Crouch(0, nullptr);
}

// A gamepad's left-stick click reads, for the title, as the crouch trigger.
TEST_F(TitleSettings, AClickedLeftStickCrouchesThroughThePadFilter) {
  inputtest::StartGamepads();
  inputtest::FreeAllPorts();
  input::ResetDesktopInputForTesting();
  {
    inputtest::VirtualPad pad;
    ASSERT_EQ(inputtest::PortOf(pad.id()), 0);
    pad.SetButton(SDL_CONTROLLER_BUTTON_LEFTSTICK, true);
    input::PadState r = input::GetPadState(0);
    EXPECT_EQ(r.buttons, input::kPadLeftThumb);
    EXPECT_EQ(r.analog[input::kAnalogLeftTrigger], 255);
    title::SetL3Crouch(false);
    EXPECT_EQ(input::GetPadState(0).analog[input::kAnalogLeftTrigger], 0);
  }
  inputtest::FreeAllPorts();
}

}  // namespace
