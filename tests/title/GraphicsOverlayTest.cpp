// The debug graphics overlay in headless Dear ImGui frames: a context with a
// fixed display size and a CPU-built font atlas, keys fed through the IO key
// table as the shell's glue does (SDL scancodes), and the texts of the first
// window drawn read back through Dear ImGui's clipboard logging.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/fixtures/FileSizeLimit.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/title/MenuTestSupport.h"
#include "title/GraphicsOverlay.h"

namespace {

using menutest::MenuSettings;
using title::GetDisplayMenuState;

class HeadlessImGui {
 public:
  HeadlessImGui() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.ClipboardUserData = &clipboard_;
    io.SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) = text; };
    io.GetClipboardTextFn = [](void* user) { return static_cast<std::string*>(user)->c_str(); };
  }
  ~HeadlessImGui() { ImGui::DestroyContext(context_); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  // One frame with the given keys held; returns the texts of the first
  // top-level window drawn (empty when none).
  std::string Frame(std::initializer_list<int> keys = {}, double fps = 59.94) {
    ImGuiIO& io = ImGui::GetIO();
    for (bool& down : io.KeysDown) down = false;
    for (int key : keys) io.KeysDown[key] = true;
    clipboard_.clear();
    ImGui::NewFrame();
    ImGui::LogToClipboard();
    {
      std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
      title::DrawDebugGraphicsOverlay(fps);
    }
    ImGui::LogFinish();
    ImGui::Render();
    // A frame that drew no window logs only its line break.
    return clipboard_.find_first_not_of("\n ") == std::string::npos ? std::string() : clipboard_;
  }

  // The shell's set-up: Dear ImGui's keyboard navigation on, its keys mapped
  // to SDL scancodes.
  static void EnableKeyboardNavigation() {
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
    io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
    io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
    io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
  }

  // The bounds of the last rendered frame's vertices in one colour (empty
  // when none has it).
  static ImRect VerticesOfColour(const ImVec4& colour) {
    const ImU32 wanted = ImGui::ColorConvertFloat4ToU32(colour);
    ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l)
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
        if (v.col == wanted) box.Add(v.pos);
    return box.Min.x <= box.Max.x ? box : ImRect();
  }

  static bool WindowActive(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w != nullptr && w->WasActive;
  }

 private:
  ImGuiContext* context_ = nullptr;
  std::string clipboard_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(GraphicsOverlay, FunctionKeysToggleAndTheWindowShowsTheDisplayPath) {
  MenuSettings settings("overlay_test.toml");
  app::GetSettings().width = 1920;
  app::GetSettings().height = 1080;
  app::GetSettings().aspect_ratio = std::string("16:9");
  HeadlessImGui ui;
  EXPECT_EQ(ui.Frame(), "");
  EXPECT_FALSE(GetDisplayMenuState().overlay_open);

  for (int key : {SDL_SCANCODE_F1, SDL_SCANCODE_F2, SDL_SCANCODE_F10}) {
    const std::string text = ui.Frame({key});
    EXPECT_TRUE(GetDisplayMenuState().overlay_open) << key;
    EXPECT_TRUE(Has(text, "Debug Graphics Overlay")) << text;
    EXPECT_TRUE(Has(text, "Performance: 59.9 FPS")) << text;
    EXPECT_TRUE(Has(text, "Desktop: 2560x1440")) << text;
    EXPECT_TRUE(Has(text, "Output Resolution: 1920x1080")) << text;
    EXPECT_TRUE(Has(text, "3D Render Target: 1440x1080")) << text;
    EXPECT_TRUE(Has(text, "Aspect: 16:9 (Widescreen 16:9)")) << text;
    EXPECT_TRUE(Has(text, "VSync: Enabled")) << text;
    EXPECT_TRUE(Has(text, "> 1. Resolution: < 1920x1080 >")) << text;  // row 0 highlighted
    EXPECT_TRUE(Has(text, "\n  2. Display Mode: < Borderless >")) << text;
    EXPECT_TRUE(Has(text, "< 16:9 >")) << text;
    EXPECT_TRUE(Has(text, "(16:9 Widescreen)")) << text;
    EXPECT_TRUE(Has(text, "< 100% >")) << text;
    EXPECT_TRUE(Has(text, "(50% - 200%)")) << text;
    EXPECT_TRUE(Has(text, "No Changes")) << text;
    EXPECT_FALSE(Has(text, "(A) Apply Changes")) << text;
    EXPECT_TRUE(Has(text, "Toggle Hotkeys: F1, F2, F10 | Controller Combo: Start + Back")) << text;
    // Held: no second toggle.
    EXPECT_TRUE(Has(ui.Frame({key}), "Debug Graphics Overlay"));
    ui.Frame();
    EXPECT_EQ(ui.Frame({key}), "");
    EXPECT_FALSE(GetDisplayMenuState().overlay_open);
    ui.Frame();
  }
}

TEST(GraphicsOverlay, OffersApplyOnlyForADifferenceAndShowsUnknownModes) {
  MenuSettings settings("overlay_test.toml");
  app::GetSettings().display_mode = 3;
  HeadlessImGui ui;
  std::string text = ui.Frame({SDL_SCANCODE_F1});
  EXPECT_TRUE(Has(text, "< Unknown >")) << text;
  EXPECT_TRUE(Has(text, "No Changes")) << text;
  GetDisplayMenuState().overlay_row = 2;
  title::StepDisplayOption(title::kOptionFrameRate, +1);
  text = ui.Frame();
  EXPECT_TRUE(Has(text, "< 90 FPS >")) << text;
  EXPECT_TRUE(Has(text, "> 3. Frame Rate Lock: < 90 FPS >")) << text;
  EXPECT_TRUE(Has(text, "(A) Apply Changes")) << text;
  EXPECT_TRUE(Has(text, "Discard")) << text;
  EXPECT_FALSE(Has(text, "No Changes")) << text;
}

TEST(GraphicsOverlay, ConfirmationWindowEscapeAndEnter) {
  MenuSettings settings("overlay_test.toml");
  HeadlessImGui ui;
  ui.Frame({SDL_SCANCODE_F10});
  title::StepDisplayOption(title::kOptionWindowMode, +1);
  title::ApplyDisplayMenu();
  std::string text = ui.Frame();
  EXPECT_TRUE(Has(text, "Confirm Display Settings")) << text;
  EXPECT_TRUE(Has(text, "Display settings have been updated!")) << text;
  EXPECT_TRUE(Has(text, "Do you want to keep these changes?")) << text;
  EXPECT_TRUE(Has(text, "Reverting automatically in 15 seconds...")) << text;
  EXPECT_TRUE(Has(text, "(A) Keep Changes")) << text;
  EXPECT_TRUE(Has(text, "(B) Revert Now")) << text;
  menutest::Advance(5.5);
  EXPECT_TRUE(Has(ui.Frame(), "Reverting automatically in 9 seconds...")) << text;

  // Escape while confirming leaves both windows open.
  ui.Frame({SDL_SCANCODE_ESCAPE});
  EXPECT_TRUE(GetDisplayMenuState().overlay_open);
  EXPECT_TRUE(HeadlessImGui::WindowActive(title::kConfirmWindowTitle));
  EXPECT_TRUE(HeadlessImGui::WindowActive(title::kOverlayWindowTitle));

  // Enter presses the highlighted button: keep (the shell applied the mode).
  ui.Frame();
  ui.Frame({SDL_SCANCODE_RETURN});
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  EXPECT_TRUE(MenuSettings::FileExists());
  EXPECT_EQ(uint32_t(app::GetSettings().display_mode), 2u);
  text = ui.Frame();
  EXPECT_TRUE(Has(text, "Debug Graphics Overlay")) << text;
  EXPECT_TRUE(Has(text, "< Windowed >")) << text;

  // A second change, revert highlighted: Enter reverts and writes nothing new.
  const std::string saved = MenuSettings::FileText();
  title::StepDisplayOption(title::kOptionWindowMode, +1);
  title::ApplyDisplayMenu();
  GetDisplayMenuState().confirm_choice = 1;
  ui.Frame();
  ui.Frame({SDL_SCANCODE_RETURN});
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  EXPECT_EQ(uint32_t(app::GetSettings().display_mode), 2u);
  EXPECT_EQ(MenuSettings::FileText(), saved);

  // Escape without a pending change closes the overlay.
  ui.Frame();
  EXPECT_EQ(ui.Frame({SDL_SCANCODE_ESCAPE}), "");
  EXPECT_FALSE(GetDisplayMenuState().overlay_open);
}

// A change kept while the file cannot be written (here the file-size limit,
// as a full disk) is in use but not saved: the log says why, and the overlay
// says so until a save succeeds, so the player does not take it for kept.
TEST(GraphicsOverlay, AKeptChangeTheFileDidNotTakeIsShownAsNotSaved) {
  MenuSettings settings("overlay_test.toml");
  testlog::Capture log;
  ASSERT_TRUE(app::SaveSettings());
  const std::string before = MenuSettings::FileText();
  const std::string notSaved = std::string("Settings could not be saved: ") + std::strerror(EFBIG);
  HeadlessImGui ui;
  ui.Frame({SDL_SCANCODE_F10});
  EXPECT_FALSE(Has(ui.Frame(), "could not be saved"));

  title::StepDisplayOption(title::kOptionWindowMode, +1);
  title::ApplyDisplayMenu();
  ui.Frame();
  {
    fixtures::FileSizeLimit limit(16);
    ASSERT_TRUE(limit.Set());
    ui.Frame({SDL_SCANCODE_RETURN});  // keep
  }
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  EXPECT_EQ(uint32_t(app::GetSettings().display_mode), 2u);  // in use
  EXPECT_EQ(MenuSettings::FileText(), before);               // but not in the file
  EXPECT_TRUE(log.Has("1|graphics_menu: new display settings confirmed by user; saving to settings.toml"));
  EXPECT_TRUE(log.Has("3|settings: " + app::SettingsPath().string() + " could not be saved (" +
                      std::strerror(EFBIG) + "); the change is in use now, but the next start will not have it"))
      << log.Dump();
  std::string text = ui.Frame();
  EXPECT_TRUE(Has(text, "< Windowed >")) << text;
  EXPECT_TRUE(Has(text, notSaved)) << text;
  // It stays while nothing saved, in its own colour, closed and opened again.
  EXPECT_GT(HeadlessImGui::VerticesOfColour(ImVec4(1.0f, 0.45f, 0.4f, 1.0f)).GetWidth(), 0.0f);
  ui.Frame({SDL_SCANCODE_F10});
  ui.Frame();
  EXPECT_TRUE(Has(ui.Frame({SDL_SCANCODE_F10}), notSaved));

  // The next keep that the file takes ends it.
  ui.Frame();
  title::StepDisplayOption(title::kOptionVsync, +1);
  title::ApplyDisplayMenu();
  ui.Frame();
  ui.Frame({SDL_SCANCODE_RETURN});
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  EXPECT_NE(MenuSettings::FileText().find("display_mode = 'windowed'"), std::string::npos);
  text = ui.Frame();
  EXPECT_TRUE(Has(text, "Debug Graphics Overlay")) << text;
  EXPECT_FALSE(Has(text, "could not be saved")) << text;
}

TEST(GraphicsOverlay, PendingChangeWithTheOverlayClosedDrawsNothingAndStillReverts) {
  MenuSettings settings("overlay_test.toml");
  HeadlessImGui ui;
  ui.Frame();
  title::StepDisplayOption(title::kOptionVsync, +1);
  title::ApplyDisplayMenu();
  EXPECT_FALSE(bool(app::GetSettings().vsync));
  EXPECT_EQ(ui.Frame(), "");
  menutest::Advance(15);
  EXPECT_EQ(ui.Frame(), "");
  EXPECT_FALSE(GetDisplayMenuState().confirming);
  EXPECT_TRUE(bool(app::GetSettings().vsync));
  EXPECT_FALSE(MenuSettings::FileExists());
}

// Return is also the pad's A: the press that applied a change (through the
// menu's apply row) must not answer the confirmation it brings up, neither in
// the frame the window appears nor by repeating while held. Only a press made
// after a release keeps the change.
TEST(GraphicsOverlay, TheReturnThatAppliedDoesNotAlsoKeep) {
  MenuSettings settings("overlay_enter_test.toml");
  HeadlessImGui ui;
  ui.Frame({SDL_SCANCODE_F10});
  ui.Frame();
  title::StepDisplayOption(title::kOptionWindowMode, +1);
  struct Case {
    const char* name;
    bool seenBeforeTheWindow;  // the overlay's frame saw the press before the pad applied
  };
  const Case cases[] = {{"window appears with the press", false}, {"press seen a frame earlier", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seenBeforeTheWindow) ui.Frame({SDL_SCANCODE_RETURN});
    title::ApplyDisplayMenu();
    // Held for about a second: 60 frames of 1/60 s.
    for (int frame = 0; frame < 60; ++frame) {
      ui.Frame({SDL_SCANCODE_RETURN});
      ASSERT_TRUE(GetDisplayMenuState().confirming) << "frame " << frame;
    }
    EXPECT_TRUE(HeadlessImGui::WindowActive(title::kConfirmWindowTitle));
    EXPECT_FALSE(MenuSettings::FileExists());
    ui.Frame();
    ui.Frame({SDL_SCANCODE_RETURN});
    EXPECT_FALSE(GetDisplayMenuState().confirming);
    EXPECT_TRUE(MenuSettings::FileExists());
    std::filesystem::remove(app::SettingsPath());
    title::StepDisplayOption(title::kOptionWindowMode, +1);
  }
}

}  // namespace

namespace {

// The player sees one cursor, where the keys act: the menu's own outline on
// each of the eight positions (the six rows, then the apply and close
// buttons), and never Dear ImGui's navigation highlight, which the same
// arrow keys would move elsewhere.
TEST(GraphicsOverlay, OneCursorOnEveryPositionAndNoSecondHighlight) {
  MenuSettings settings("overlay_test.toml");
  HeadlessImGui ui;
  ui.EnableKeyboardNavigation();
  const ImVec4 cursor(0.95f, 0.9f, 0.35f, 1.0f);  // the overlay's cursor colour
  const ImVec4 navHighlight = ImGui::GetStyle().Colors[ImGuiCol_NavHighlight];
  const ImVec4 hovered = ImGui::GetStyle().Colors[ImGuiCol_HeaderHovered];
  // The mouse rests in the middle of the screen, over one of the rows.
  ImGui::GetIO().MousePos = ImVec2(960, 540);
  auto& m = GetDisplayMenuState();
  ui.Frame({SDL_SCANCODE_F10});
  ASSERT_TRUE(m.overlay_open);
  for (bool differs : {false, true}) {
    SCOPED_TRACE(differs ? "apply offered" : "no changes");
    title::SyncDisplayMenuFromSettings();
    if (differs) m.vsync = !m.vsync;
    std::vector<ImRect> marks;
    for (int32_t row = 0; row < 8; ++row) {
      SCOPED_TRACE(row);
      m.overlay_row = row;
      // The arrow keys, pressed as the player moves the menu's cursor, and a
      // frame to settle; ImGui's navigation would take them too.
      ui.Frame({row % 2 ? SDL_SCANCODE_DOWN : SDL_SCANCODE_UP});
      ui.Frame({});
      ui.Frame({SDL_SCANCODE_DOWN});
      EXPECT_TRUE(m.overlay_open);
      EXPECT_EQ(HeadlessImGui::VerticesOfColour(navHighlight).GetWidth(), 0.0f) << "a second highlight";
      EXPECT_EQ(HeadlessImGui::VerticesOfColour(hovered).GetWidth(), 0.0f) << "a row lit by the mouse";
      const ImRect mark = HeadlessImGui::VerticesOfColour(cursor);
      ASSERT_GT(mark.GetWidth(), 0.0f) << "no cursor drawn";
      marks.push_back(mark);
    }
    // Rows go down the window; apply and close sit side by side below them.
    for (int row = 1; row < 7; ++row)
      EXPECT_GT(marks[size_t(row)].GetCenter().y, marks[size_t(row - 1)].GetCenter().y + 30.0f) << row;
    EXPECT_FLOAT_EQ(marks[7].Min.y, marks[6].Min.y);
    EXPECT_GT(marks[7].Min.x, marks[6].Max.x);
  }
}

}  // namespace
