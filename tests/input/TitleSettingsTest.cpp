// The title's own settings keys read and written by the shell's settings file
// with the title layer's hooks in the profile: l3_crouch with the migration
// of the legacy controller_profile, the keyboard bindings, and the L3-crouch
// rule on port 0's report.
#include "title/TitleSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST_F(TitleSettings, BindingsAreTakenOneByOneThenAsAValidSet) {
  struct Case {
    const char* file;
    input::BindingTable expected;
  };
  input::BindingTable jumpOnN = input::DefaultBindings;
  jumpOnN[input::kJump] = 17;
  input::BindingTable fireRight = input::DefaultBindings;
  fireRight[input::kFire] = -3;
  const std::vector<Case> cases = {
      {"[keyboard_bindings]\njump = 17\nfire = 5000\n", jumpOnN},           // out of range: skipped
      {"[keyboard_bindings]\njump = 17\nfire = \"Mouse Left\"\n", jumpOnN},  // wrong type: skipped
      {"[keyboard_bindings]\nfire = -3\nunknown = 5\n", fireRight},
      {"[keyboard_bindings]\njump = 26\n", input::DefaultBindings},  // W twice: all defaults
      {"[keyboard_bindings]\njump = 41\n", input::DefaultBindings},  // Escape is reserved
      {"[keyboard_bindings]\njump = -256\n", input::DefaultBindings},
      {"keyboard_bindings = 5\n", input::DefaultBindings},
  };
  for (const Case& c : cases) {
    input::SetBinding(input::kHeal, 30);  // the file, not what came before, decides
    Load(c.file);
    EXPECT_EQ(input::GetBindings(), c.expected) << c.file;
  }
  // What the file held when it was refused is replaced by the defaults on save.
  Load("[keyboard_bindings]\njump = 26\nheal = 30\n");
  const toml::table saved = Parse(SaveAndRead());
  EXPECT_EQ(saved["keyboard_bindings"]["jump"].value<int64_t>(), 44);
  EXPECT_EQ(saved["keyboard_bindings"]["heal"].value<int64_t>(), 20);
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
