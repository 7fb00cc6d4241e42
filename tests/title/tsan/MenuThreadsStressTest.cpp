// The display menu's record and the settings it writes, shared by three
// threads as in the running port: the title's polling thread runs the pad
// filter (overlay toggles, navigation, apply, keep and revert by pad), the
// present path draws the overlay in Dear ImGui frames (function keys, Enter on
// the confirmation), and the title's menu thread reads the port pages' texts,
// cursors and requests and saves the settings. Built with ThreadSanitizer.
#include <gtest/gtest.h>
#include <imgui.h>
#include <SDL.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "input/PadState.h"
#include "title/DisplayMenu.h"
#include "title/GraphicsOverlay.h"
#include "title/PortPages.h"

namespace {

void ShellApply() { app::SetDisplayApplyState(0); }

TEST(MenuThreads, PadFilterOverlayAndMenuThreadShareTheMenu) {
  // The settings file goes to a folder of the test's own (an absolute file
  // name replaces userdata), never beside the test executable.
  std::string folder = (std::filesystem::temp_directory_path() / "menu-threads-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  static std::string file;
  file = folder + "/settings.toml";
  static app::TitleProfile profile = app::Profile();
  profile.settings_file_name = file.c_str();
  app::SetTitleProfileForTesting(&profile);
  app::WindowRequests requests;
  requests.applyDisplayMode = &ShellApply;
  app::SetWindowRequests(requests);

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

  constexpr int kRounds = 3000;
  std::atomic<int> applied{0};
  std::thread pad([&] {
    for (int i = 0; i < kRounds; ++i) {
      input::PadState p;
      p.connected = 1;
      switch (i % 12) {
        case 0: p.buttons = input::kPadStart | input::kPadBack; break;
        case 2: p.buttons = input::kPadDpadDown; break;
        case 4: p.buttons = input::kPadDpadRight; break;
        case 6: p.analog[input::kAnalogA] = 255; break;
        case 8: p.analog[input::kAnalogB] = 255; break;
        case 10: p.thumbLY = 30000; break;
        default: break;
      }
      title::FilterPadAndDriveMenus(0, &p);
      if (i % 97 == 0) {
        title::StepDisplayOption(title::kOptionRenderScale, +1);
        title::ApplyDisplayMenu();
        ++applied;
      }
    }
  });
  std::thread present([&] {
    for (int i = 0; i < kRounds / 3; ++i) {
      std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
      for (bool& down : io.KeysDown) down = false;
      if (i % 7 == 0) io.KeysDown[SDL_SCANCODE_F1] = true;
      if (i % 5 == 0) io.KeysDown[SDL_SCANCODE_RETURN] = true;
      ImGui::NewFrame();
      title::DrawDebugGraphicsOverlay(60.0);
      ImGui::Render();
    }
  });
  std::thread menu([&] {
    std::string text;
    for (int i = 0; i < kRounds; ++i) {
      title::AudioVideoItemText(i % 7, i % 2 == 0, text);
      title::KeyboardMouseItemText(10 + i % 3, false, text);
      title::ControllerItemText(11, false, text);
      (void)title::PortItemColumnText(i % 7, true);
      (void)title::PortMenuCursor();
      (void)title::TakeMenuCursorRequest();
      (void)title::TakePortMenuRequest();
      (void)app::WindowSizeFromSettings();
      (void)app::ComputeAspectPolicy();
      if (i % 250 == 0) app::SaveSettings();
    }
  });
  pad.join();
  present.join();
  menu.join();
  ImGui::DestroyContext();
  EXPECT_GT(applied.load(), 0);
  // Whatever the interleaving, the record holds values of its own tables.
  const auto& m = title::GetDisplayMenuState();
  EXPECT_LT(m.frame_rate.load(), 4);
  EXPECT_LE(m.render_scale.load(), 200u);
  std::filesystem::remove_all(folder);
  app::SetWindowRequests({});
  app::SetTitleProfileForTesting(nullptr);
}

}  // namespace
