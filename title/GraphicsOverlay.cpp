#include "title/GraphicsOverlay.h"

#include <SDL.h>
#include <imgui.h>

#include <cmath>
#include <string>

#include "app/services/Settings.h"
#include "app/services/WindowState.h"
#include "title/DisplayMenu.h"

namespace title {
namespace {

// The shell's Dear ImGui glue stores SDL scancodes in the key table.
bool KeyPressedOnce(int scancode) { return ImGui::IsKeyPressed(scancode, false); }

const ImVec4 kHeadline(1.0f, 0.85f, 0.3f, 1.0f);
const ImVec4 kCountdown(0.9f, 0.5f, 0.4f, 1.0f);
const ImVec4 kKeepColour(0.25f, 0.7f, 0.35f, 1.0f);
const ImVec4 kRevertColour(0.7f, 0.25f, 0.25f, 1.0f);
const ImVec4 kInfo(0.4f, 0.85f, 1.0f, 1.0f);
const ImVec4 kLabelSelected(1.0f, 0.92f, 0.4f, 1.0f);
const ImVec4 kLabel(0.85f, 0.88f, 0.92f, 1.0f);
const ImVec4 kValueSelected(0.4f, 0.95f, 1.0f, 1.0f);
const ImVec4 kValue(0.7f, 0.85f, 0.95f, 1.0f);
const ImVec4 kNotSaved(1.0f, 0.45f, 0.4f, 1.0f);

// The menu's one cursor: an outline around the row or button the keys act
// on. Dear ImGui's own keyboard navigation is off in these windows (it would
// move a second highlight with the same arrow keys).
const ImVec4 kCursor(0.95f, 0.9f, 0.35f, 1.0f);
constexpr ImGuiWindowFlags kMenuWindow = ImGuiWindowFlags_NoNav;

void OutlineLastItem() {
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                      ImGui::ColorConvertFloat4ToU32(kCursor), 4.0f, 0, 2.0f);
}

ImVec2 DisplayMiddle() {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  return ImVec2(size.x * 0.5f, size.y * 0.5f);
}

// Whether Enter may answer the confirmation: Return is also the pad's A, so
// the press that applied the change (and brought the window up) must be
// released before Enter counts. Present path only, under ImGuiMutex.
bool g_enterReleased = false;

void TrackEnterForConfirmation() {
  if (ImGui::IsWindowAppearing()) g_enterReleased = false;
  if (!ImGui::IsKeyDown(SDL_SCANCODE_RETURN)) g_enterReleased = true;
}

// A button drawn in the highlight colour when chosen; Enter presses the
// chosen one as a click does.
bool ChoiceButton(const char* label, const ImVec2& size, bool chosen, const ImVec4& colour) {
  if (chosen) ImGui::PushStyleColor(ImGuiCol_Button, colour);
  bool pressed = ImGui::Button(label, size);
  if (chosen) {
    ImGui::PopStyleColor();
    if (g_enterReleased && ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, true)) pressed = true;
  }
  return pressed;
}

void DrawConfirmWindow() {
  DisplayMenuState& s = GetDisplayMenuState();
  ImGui::SetNextWindowSize(ImVec2(480, 230), ImGuiCond_Appearing);
  ImGui::SetNextWindowPos(DisplayMiddle(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_AlwaysAutoResize | kMenuWindow;
  const bool shown = ImGui::Begin(kConfirmWindowTitle, nullptr, flags);
  TrackEnterForConfirmation();
  if (shown) {
    ImGui::Spacing();
    ImGui::TextColored(kHeadline, "Display settings have been updated!");
    ImGui::Spacing();
    ImGui::Text("Do you want to keep these changes?");
    ImGui::Spacing();
    ImGui::TextColored(kCountdown, "Reverting automatically in %d seconds...", int(ConfirmSecondsLeft()));
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    const bool keepChosen = s.confirm_choice == 0;
    const bool keep = ChoiceButton("(A) Keep Changes", ImVec2(210, 40), keepChosen, kKeepColour);
    ImGui::SameLine();
    const bool revert = ChoiceButton("(B) Revert Now", ImVec2(180, 40), !keepChosen, kRevertColour);
    if (keep) ConfirmDisplaySettings();
    else if (revert) RevertDisplaySettings();
  }
  ImGui::End();
}

struct OptionRow {
  const char* label;
  std::string value;
  const char* note;
};

const char* AspectNote(int32_t aspect) {
  switch (aspect) {
    case 1: return "(4:3 Pillarboxed)";
    case 2: return "(16:9 Widescreen)";
    default: return "(Follows monitor)";
  }
}

void DrawOptionRow(int row, const OptionRow& r, bool selected) {
  ImGui::PushID(row);
  const float y = ImGui::GetCursorPosY();
  // Clicking a row does nothing, so the mouse resting on one must not light
  // it up as a second cursor.
  const ImVec4 still = selected ? ImGui::GetStyleColorVec4(ImGuiCol_Header) : ImVec4(0, 0, 0, 0);
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, still);
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, still);
  ImGui::Selectable("##row", selected, 0, ImVec2(0, 32));
  ImGui::PopStyleColor(2);
  if (selected) OutlineLastItem();
  ImGui::SameLine(20);
  ImGui::SetCursorPosY(y);
  ImGui::TextColored(selected ? kLabelSelected : kLabel, "%s%s:", selected ? "> " : "  ", r.label);
  ImGui::SameLine(240);
  ImGui::TextColored(selected ? kValueSelected : kValue, "< %s >", r.value.c_str());
  if (r.note != nullptr) {
    ImGui::SameLine(420);
    ImGui::TextDisabled("%s", r.note);
  }
  ImGui::PopID();
}

void DrawOverlayWindow(double fps) {
  DisplayMenuState& s = GetDisplayMenuState();
  ImGui::SetNextWindowSize(ImVec2(620, 560), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowPos(DisplayMiddle(), ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
  bool open = s.overlay_open;
  if (ImGui::Begin(kOverlayWindowTitle, &open, ImGuiWindowFlags_NoCollapse | kMenuWindow)) {
    const app::Settings& settings = app::GetSettings();
    const uint64_t desktop = app::GetDesktopSize();
    const uint64_t output = app::WindowSizeFromSettings();
    const float scale = app::RenderScaleFor(480);
    ImGui::TextColored(kInfo, "Performance: %.1f FPS", fps);
    ImGui::SameLine(320);
    ImGui::Text("Desktop: %ux%u", app::PackedWidth(desktop), app::PackedHeight(desktop));
    ImGui::Text("Output Resolution: %ux%u", app::PackedWidth(output), app::PackedHeight(output));
    ImGui::SameLine(320);
    ImGui::Text("3D Render Target: %ux%u", unsigned(std::lround(640.0f * scale)), unsigned(std::lround(480.0f * scale)));
    const std::string aspect = settings.aspect_ratio.get();
    ImGui::Text("Aspect: %s (%s)", aspect.c_str(), app::IsWidescreen() ? "Widescreen 16:9" : "Standard 4:3");
    ImGui::SameLine(320);
    ImGui::Text("VSync: %s", bool(settings.vsync) ? "Enabled" : "Disabled");
    ImGui::Separator();
    ImGui::Spacing();

    const int32_t aspectChoice = s.aspect;
    const OptionRow rows[6] = {
        {"1. Resolution", FormatResolutionLabel(s.width, s.height), nullptr},
        {"2. Display Mode", WindowModeLabel(s.mode), nullptr},
        {"3. Frame Rate Lock", FrameRateChoices[(s.frame_rate % 4 + 4) % 4].label, nullptr},
        {"4. Vertical Sync", s.vsync ? "Enabled" : "Disabled", nullptr},
        {"5. Aspect Ratio", AspectChoices[(aspectChoice % 3 + 3) % 3], AspectNote(aspectChoice)},
        {"6. 3D Render Scale", std::to_string(s.render_scale.load()) + "%", "(50% - 200%)"},
    };
    const int32_t highlighted = s.overlay_row;
    for (int row = 0; row < 6; ++row) DrawOptionRow(row, rows[row], highlighted == row);

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    // A change kept while the file could not take it holds only until the
    // program ends; the player must not take it for saved.
    const std::string notSaved = app::SettingsSaveProblemLine();
    if (!notSaved.empty()) {
      ImGui::TextColored(kNotSaved, "%s", notSaved.c_str());
      ImGui::Spacing();
    }
    // Cursor positions 6 and 7 are the apply (or "No Changes") and close buttons.
    if (DisplayMenuDiffers()) {
      if (ImGui::Button("(A) Apply Changes", ImVec2(180, 40))) ApplyDisplayMenu();
      if (highlighted == kOverlayApplyRow) OutlineLastItem();
      ImGui::SameLine();
      if (ImGui::Button("Discard", ImVec2(100, 40))) SyncDisplayMenuFromSettings();
    } else {
      ImGui::BeginDisabled();
      ImGui::Button("No Changes", ImVec2(180, 40));
      ImGui::EndDisabled();
      if (highlighted == kOverlayApplyRow) OutlineLastItem();
    }
    ImGui::SameLine();
    if (ImGui::Button("(B) Close Overlay", ImVec2(160, 40))) open = false;
    if (highlighted == kOverlayCloseRow) OutlineLastItem();
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::TextColored(kInfo, "Gamepad: (D-Pad) Navigate/Adjust | (A) Select/Apply | (B) Close");
    ImGui::TextDisabled("Toggle Hotkeys: F1, F2, F10 | Controller Combo: Start + Back");
  }
  ImGui::End();
  if (!open) s.overlay_open = false;
}

}  // namespace

void DrawDebugGraphicsOverlay(double framesPerSecond) {
  DisplayMenuState& s = GetDisplayMenuState();
  DisplayMenuFrameStart();
  if (KeyPressedOnce(SDL_SCANCODE_F1) || KeyPressedOnce(SDL_SCANCODE_F2) || KeyPressedOnce(SDL_SCANCODE_F10)) {
    const bool open = !s.overlay_open;
    s.overlay_open = open;
    if (open) SyncDisplayMenuFromSettings();
  }
  if (s.overlay_open && KeyPressedOnce(SDL_SCANCODE_ESCAPE) && !s.confirming) {
    s.overlay_open = false;
    return;
  }
  // An expired change is reverted whether or not the overlay is shown.
  if (s.confirming && !RevertIfConfirmExpired() && s.overlay_open) DrawConfirmWindow();
  if (s.overlay_open) DrawOverlayWindow(framesPerSecond);
}

}  // namespace title
