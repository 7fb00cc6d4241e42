/*
 * Turns the state of the port's menu pages into text for the title's menus: headings, button
 * hints, row labels and row values. Nothing here changes page state; the page driver moves the
 * cursors and flags in PortState, and these functions read them afresh on each call. The item
 * functions answer by item id for one kind of page, while PortItemColumnText and PortMenuCursor
 * first work out which page is on top and serve the tables the port adds. Both sides must agree on
 * row numbers, because a row's text and the action the driver takes on it are matched by index
 * alone.
 */
#include "title/PortPages.h"

#include "app/services/Settings.h"
#include "input/Desktop.h"
#include "title/DisplayMenu.h"
#include "title/PortPagesInternal.h"
#include "title/TitleSettings.h"

namespace title {
using namespace detail;
namespace {

// While the last save failed, the port's pages carry that in their title, so
// a change made there (or in the overlay) is never shown as kept when the
// file did not take it; the next save that succeeds clears it.
bool SaveProblemTitle(std::string& out) {
  std::string line = app::SettingsSaveProblemLine();
  // On false, out keeps its old content, so the caller goes on to set the ordinary heading.
  if (line.empty()) return false;
  out = std::move(line);
  return true;
}

}  // namespace

// Id 4 is the heading, 5 and 6 are button hints, and 0 to 3 are the rows, which are replaced only
// while a display change waits for confirmation. The rows of the second page come from
// PortItemColumnText instead.
bool AudioVideoItemText(int32_t id, bool value, std::string& out) {
  const DisplayMenuState& m = GetDisplayMenuState();
  const bool confirming = m.confirming;
  const bool page2 = PortState().av_page2;
  switch (id) {
    case 4:
      // The confirmation heading takes precedence over a save problem, which shows again once the
      // confirmation is over.
      if (confirming) out = "Confirm Display";
      else if (!SaveProblemTitle(out)) out = std::string("Audio/Video (") + (page2 ? "2" : "1") + "/2)";
      return true;
    case 5:
      if (confirming) out = "Keep Changes";
      else if (page2) out = "Apply";
      else return false;
      return true;
    case 6:
      if (!page2 || confirming) return false;
      out = "Back to Audio";
      return true;
    default: break;
  }
  if (id < 0 || id > 3 || !confirming) return false;
  const uint32_t fps = app::GetSettings().fps_cap;
  // A cap above 60 changes what the first two rows say: 120 gives "120 FPS" and the gameplay
  // warning, while 60 gives the resolution and the window mode.
  const bool high = fps > 60;
  // The countdown reads 0 only once the deadline is reached; before that one is added, so 0 whole
  // seconds left still shows as "1 sec".
  const int64_t left = MenuNowNs() >= m.confirm_deadline ? 0 : ConfirmSecondsLeft() + 1;
  switch (id) {
    case 0:
      if (high) out = value ? std::to_string(fps) + " FPS" : "Frame Rate";
      else out = value ? FormatResolutionLabel(m.width, m.height) : "Resolution";
      break;
    case 1:
      if (high) out = value ? "" : "Higher frame rates may affect gameplay.";
      else out = value ? WindowModeLabel(m.mode) : "Window Mode";
      break;
    case 2: out = value ? std::to_string(left) + " sec" : "Keep Changes (A)"; break;
    default: out = value ? "" : "Revert (B)"; break;
  }
  return true;
}

bool ControllerItemText(int32_t id, bool value, std::string& out) {
  const bool page2 = PortState().ctl_page2;
  switch (id) {
    case 0: out = value ? OnOff(GetL3Crouch()) : "L3 Crouch"; return true;
    case 3: out = value ? "(A) View" : "View Controls"; return true;
    // Row 4 is blanked rather than left to the title: the text is empty, but the result is true.
    case 4: out.clear(); return true;
    case 10:
      if (!SaveProblemTitle(out)) out = page2 ? "View Controls (2/2)" : "Controller (1/2)";
      return true;
    case 11: {
      // The hint follows the cursor that DriveController copies from the title, so row 3 reads
      // "View" because A opens the layout page there.
      const int32_t row = PortState().ctl_cursor;
      out = page2 ? "Done" : row == 0 ? "Change" : row == 3 ? "View" : "Toggle";
      return true;
    }
    case 12: out = page2 ? "Back to Controller" : "Back"; return true;
    default: return false;
  }
}

// Subpage 0 is the main list, 1 the other controls, 3 and 4 the two pages of bindings. Rows 0 to 2
// get text here only on the main list; the other subpages draw their rows through
// PortItemColumnText.
bool KeyboardMouseItemText(int32_t id, bool value, std::string& out) {
  const int32_t sub = PortState().kbm_subpage;
  const bool capturing = PortState().capturing;
  switch (id) {
    case 0:
      if (sub != 0) return false;
      out = value ? std::to_string(LoadSensitivity()) + "%" : "Mouse Sensitivity";
      return true;
    case 1:
      if (sub != 0) return false;
      out = value ? OnOff(LoadInvertMouse()) : "Invert Mouse Y";
      return true;
    case 2:
      if (sub != 0) return false;
      out = value ? "(A) View" : "View / Edit Controls";
      return true;
    case 10:
      // During a capture the heading of a bindings page is the prompt or the reason a key was
      // refused, ahead of any save problem.
      if (capturing && sub != 0 && sub != 1) out = CaptureMessage();
      else if (!SaveProblemTitle(out))
        out = sub == 0   ? std::string("Keyboard & Mouse")
              : sub == 1 ? std::string("Other Controls")
                         : std::string("Bindings (") + (sub == 4 ? "2" : "1") + "/2)";
      return true;
    case 11:
      if (sub == 0) {
        const int32_t row = PortState().kbm_cursor;
        out = row == 0 ? "Adjust" : row == 1 ? "Toggle" : "View";
      } else if (sub == 1) {
        out = "Done";
      } else {
        out = capturing ? "" : "Edit / Left-Right Pages";
      }
      return true;
    case 12:
      out = sub == 0 ? "Back" : sub == 1 ? "Back to Menu" : capturing ? "Cancel" : "Back";
      return true;
    default: return false;
  }
}

namespace {

// The null value marks the row whose text depends on the crouch switch. PortItemColumnText must
// answer for it before it reads the table, since a std::string cannot be built from a null
// pointer.
const char* const kControllerLayout[7][2] = {
    {"Move / Camera", "LS / RS"}, {"Crouch / Fire", nullptr}, {"Reload / Cover", "X"},
    {"Jump / Evade", "A / Y"},    {"Hostage / Grab", "B"},    {"Weapon Inventory", "Black (RB)"},
    {"Dual Wield / Counter-Kill", "Y / X"}};

// The null value is the weapon inventory row, filled in from the live binding so that it follows a
// rebind.
const char* const kOtherControls[6][2] = {{"Context Action", "E"}, {"Look", "Mouse"}, {"Pause", "Esc"},
                                          {"Weapon Inventory", nullptr}, {"Cycle Weapons", "Mouse Wheel"},
                                          {"Release to Confirm", ""}};

// Indexed by binding number, the same number that is passed to BindingName and SetBinding;
// reordering the names would put a label on another action's key.
const char* const kActionNames[12] = {"Move Forward", "Move Backward", "Move Left",      "Move Right",
                                      "Fire",         "Jump",          "Reload / Action", "Crouch",
                                      "Evade / Dive", "Grab / Hostage / Melee", "Heal / Painkiller",
                                      "Weapon Inventory"};

// Row 0 to 6 here is cursor 4 to 10 in the driver, which numbers the second page on from the four
// items of the first.
std::string AudioVideoRow(int32_t row, bool value) {
  const DisplayMenuState& m = GetDisplayMenuState();
  switch (row) {
    case 0: return value ? FormatResolutionLabel(m.width, m.height) : "Resolution";
    case 1: return value ? WindowModeLabel(m.mode) : "Window Mode";
    // Wrap keeps the index inside the table for any stored value, negative ones included: -1
    // becomes 3.
    case 2: return value ? FrameRateChoices[Wrap(m.frame_rate, 4)].label : "Frame Rate Lock";
    case 3: return value ? OnOff(m.vsync) : "V-Sync";
    case 4: return value ? AspectChoices[Wrap(m.aspect, 3)] : "Aspect Ratio";
    case 5: return value ? std::to_string(m.render_scale.load()) + "%" : "Render Scale";
    case 6:
      if (!value) return "Apply Changes";
      if (m.mode_unavailable) return "Mode unavailable";
      // "Ready" shows under the same condition that lets A apply the choices in DriveAudioVideo.
      return DisplayMenuDiffers() ? "Ready" : "--";
    default: return "";
  }
}

}  // namespace

std::string PortItemColumnText(int32_t row, bool value) {
  const uint32_t page = CurrentGuestMenuDescriptor();
  const PageKind kind = KindOf(page);
  if (kind == PageKind::AudioVideo && PortState().av_page2) return AudioVideoRow(row, value);
  if (kind == PageKind::Controller && PortState().ctl_page2) {
    if (row < 0 || row > 6) return "";
    if (!value) return kControllerLayout[row][0];
    if (row == 1) return GetL3Crouch() ? "LT (L3) / RT" : "LT / RT";
    return kControllerLayout[row][1];
  }
  if (kind != PageKind::KeyboardMouse) return "";
  const int32_t sub = PortState().kbm_subpage;
  if (sub == 1) {
    if (row < 0 || row > 5) return "";
    if (!value) return kOtherControls[row][0];
    if (row == 3) return input::BindingName(input::kWeaponInventory);
    return kOtherControls[row][1];
  }
  if (sub == 3 || sub == 4) {
    if (row < 0 || row > 6) return "";
    // Numbers the rows of both bindings pages in one run, as DriveBindings does: page 3 row 0 is
    // 0, page 3 row 6 is 6, page 4 row 0 is 7 and page 4 row 6 is 13. Entries 0 to 11 are actions,
    // 12 resets and 13 opens the other controls.
    const int32_t entry = 7 * sub + row - 21;
    if (entry < 12) return value ? input::BindingName(uint32_t(entry)) : kActionNames[entry];
    if (entry == 12) return value ? "" : "Reset to Defaults";
    return value ? "" : "View Other Controls";
  }
  return "";
}

// The row counts must equal the wrap counts in the page driver, or the highlight could stand on a
// row that is not drawn.
PortCursor PortMenuCursor() {
  const PageKind kind = KindOf(CurrentGuestMenuDescriptor());
  if (kind == PageKind::Controller && PortState().ctl_page2) return {7, PortState().ctl_cursor, 1};
  // While confirming, the result is empty, because the question uses the title's own rows.
  // Otherwise cursor 4 to 10 becomes row 0 to 6.
  if (kind == PageKind::AudioVideo && PortState().av_page2 && !GetDisplayMenuState().confirming)
    return {7, PortState().av_cursor - 4, 1};
  if (kind == PageKind::KeyboardMouse) {
    const int32_t sub = PortState().kbm_subpage;
    if (sub == 1) return {6, PortState().kbm_cursor, 2};
    if (sub == 3 || sub == 4) return {7, PortState().kbm_cursor, 2};
  }
  return {};
}

}  // namespace title
