#pragma once
// Shared set-up of the menu tests: a settings file of their own in userdata,
// the shell's display-mode request answered by the test (counted, with the
// apply state it leaves), a hand-driven monotonic clock, and the menu and
// settings records put back to their start.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "input/Desktop.h"
#include "tests/fixtures/TestSupport.h"
#include "title/ControlPrompts.h"
#include "title/DisplayMenu.h"
#include "title/PortPages.h"
#include "title/TitleSettings.h"

namespace menutest {

inline std::atomic<int64_t> g_now{1'000'000'000};
inline std::atomic<int> g_applyRequests{0};
inline std::atomic<uint32_t> g_applyResult{0};  // the state the shell leaves
inline std::atomic<int> g_quitRequests{0};

inline int64_t Now() { return g_now.load(); }
inline void Advance(double seconds) { g_now += int64_t(seconds * 1e9); }

inline void ShellApply() {
  ++g_applyRequests;
  app::SetDisplayApplyState(g_applyResult.load());
}
inline void ShellQuit() { ++g_quitRequests; }

// The settings file lives in a temporary folder of the test's own (an
// absolute file name replaces the userdata folder), so no test writes beside
// the test executable or touches another's file.
class MenuSettings {
 public:
  explicit MenuSettings(const char* fileName) {
    fileName_ = (dir_.path() / fileName).string();
    profile_ = app::Profile();
    profile_.settings_file_name = fileName_.c_str();
    profile_.settings_saving = &title::SaveTitleSettings;
    profile_.settings_loaded = &title::LoadTitleSettings;
    app::SetTitleProfileForTesting(&profile_);
    app::ClearSettingsSaveProblemForTesting();
    app::GetSettings() = app::Settings{};
    title::PreviousDisplaySettings() = app::Settings{};
    app::WindowRequests requests;
    requests.applyDisplayMode = &ShellApply;
    requests.quit = &ShellQuit;
    app::SetWindowRequests(requests);
    app::SetDisplayApplyState(0);
    app::SetDesktopSize(2560, 1440);
    g_applyRequests = 0;
    g_applyResult = 0;
    g_quitRequests = 0;
    g_now = 1'000'000'000;
    title::SetMenuClockForTesting(&Now);
    title::ResetDisplayMenuForTesting();
    input::ResetDesktopInputForTesting();
    title::ResetControlPromptsForTesting();
  }
  ~MenuSettings() {
    title::SetMenuClockForTesting(nullptr);
    app::SetWindowRequests({});
    app::SetTitleProfileForTesting(nullptr);
    app::GetSettings() = app::Settings{};
  }
  MenuSettings(const MenuSettings&) = delete;
  MenuSettings& operator=(const MenuSettings&) = delete;

  static bool FileExists() { return std::filesystem::exists(app::SettingsPath()); }
  static std::string FileText() {
    std::ifstream in(app::SettingsPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  testsupport::TempDir dir_;
  std::string fileName_;
  app::TitleProfile profile_;
};

// A connected port-0 report.
inline input::PadState Pad(uint16_t buttons = 0, uint8_t a = 0, uint8_t b = 0) {
  input::PadState p;
  p.connected = 1;
  p.buttons = buttons;
  p.analog[input::kAnalogA] = a;
  p.analog[input::kAnalogB] = b;
  return p;
}

// Runs the pad filter on a copy of the report and returns what the title sees.
inline input::PadState Filter(input::PadState pad, int port = 0) {
  title::FilterPadAndDriveMenus(port, &pad);
  return pad;
}

}  // namespace menutest

namespace menutest {

// SDL events as the main thread hands them to the input layer.
inline void Focus() {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
  input::HandleDesktopEvent(e);
}
inline void KeyDown(int scancode) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.keysym.scancode = SDL_Scancode(scancode);
  input::HandleDesktopEvent(e);
  e.type = SDL_KEYUP;
  e.key.state = SDL_RELEASED;
  input::HandleDesktopEvent(e);
}

}  // namespace menutest
