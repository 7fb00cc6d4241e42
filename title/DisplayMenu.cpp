/*
 * Holds the display choices in a menu record apart from the live settings and moves values between
 * the two. A sync fills the record, steps edit it, and an apply saves the old settings, writes the
 * new ones and opens a 15-second confirmation. Keeping the change saves it to disk; a revert, by
 * the player, the deadline or a failed mode change, copies the old settings back and syncs again.
 * Pad reports enter through FilterPadAndDriveMenus and frames through DisplayMenuPresentStep, both
 * working on the same record.
 */
#include "title/DisplayMenu.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/services/Log.h"
#include "app/services/WindowState.h"
#include "input/Desktop.h"
#include "title/PortPages.h"
#include "title/TitleSettings.h"

namespace title {
namespace {

constexpr int64_t kConfirmWindowNs = 15'000'000'000;
// Counted from the first DisplayMenuFrameStart, not from process start.
constexpr int64_t kTestSwitchAfterNs = 66'000'000'000;

// Null selects the steady clock.
std::atomic<int64_t (*)()> g_clock{nullptr};

// Apply, keep and revert each copy the settings record whole; serialised so
// the previous copy and the confirmation flag always belong together.
std::mutex& ChangeMutex() {
  static std::mutex m;
  return m;
}

// The pad filter's own memory of the last report; the filter is serialised
// because more than one title thread may poll its controllers.
std::mutex& FilterMutex() {
  static std::mutex m;
  return m;
}
// Guarded by FilterMutex. Holds the report as it was before the menus blanked it.
input::PadState g_previousPad;

bool IsPresetHeight(uint32_t h) { return h == 720 || h == 1080 || h == 1440 || h == 2160; }

// Gives 0 for auto (0x0) and -1 for a size outside the table. A 4:3 size is found by height alone:
// 1440x1080 passes the test, since 1080 * 4 / 3 is 1440, and gets the index of the preset 1080
// high.
int32_t PresetFor(uint32_t w, uint32_t h) {
  if (h == 0) return w == 0 ? 0 : -1;
  if (w == h * 4 / 3) {
    for (int32_t i = 1; i < 5; ++i)
      if (ResolutionPresets[i][1] == h) return i;
    return -1;
  }
  for (int32_t i = 1; i < 5; ++i)
    if (ResolutionPresets[i][0] == w && ResolutionPresets[i][1] == h) return i;
  return -1;
}

// Applies the width rule of SetMenuResolution to the stored settings. Settings of 1920x1080 with
// "4:3" give 1440, the width a sync puts in the record; without this DisplayMenuDiffers would
// report a change nobody made.
uint32_t NormalisedSettingsWidth(uint32_t w, uint32_t h, const std::string& aspect) {
  if (IsPresetHeight(h) && (w == h * 16 / 9 || w == h * 4 / 3)) {
    if (aspect == "16:9") return h * 16 / 9;
    if (aspect == "4:3") return h * 4 / 3;
  }
  return w;
}

// C++ remainders keep the sign of the dividend, hence the second step: -1 of 8 gives -1, then 7,
// and stays 7.
int32_t Wrap(int64_t value, int64_t count) { return int32_t(((value % count) + count) % count); }

// The caller holds ChangeMutex.
void ApplyLocked(DisplayMenuState& s) {
  s.mode_unavailable = false;
  app::Settings& settings = app::GetSettings();
  // The copy must come before the first assignment below, or a revert would restore the new
  // values.
  CopyDisplaySettings(PreviousDisplaySettings(), settings);
  const uint32_t fps = FrameRateChoices[Wrap(s.frame_rate, 4)].fps;
  const char* aspect = AspectChoices[Wrap(s.aspect, 3)];
  settings.display_mode = s.mode.load();
  settings.width = s.width.load();
  settings.height = s.height.load();
  settings.fps_cap = fps;
  settings.aspect_ratio = std::string(aspect);
  settings.vsync = s.vsync.load();
  settings.render_percent = s.render_scale.load();
  app::LogPrint(1, "graphics_menu: applying settings (mode=%s, %ux%u, fps_cap=%u, aspect=%s, vsync=%d, scale=%u%%)",
                WindowModeLabel(s.mode), s.width.load(), s.height.load(), fps, aspect, s.vsync ? 1 : 0,
                s.render_scale.load());
  // Requested after the last setting is written, so the window code finds the complete set.
  app::RequestApplyDisplayMode();
  s.confirm_choice = 0;
  // The deadline is stored before confirming is raised. The other way round, another thread could
  // pair the flag with an old deadline and revert at once.
  s.confirm_deadline = MenuNowNs() + kConfirmWindowNs;
  s.confirming = true;
}

// The caller holds ChangeMutex. The sync at the end takes no lock, so it can run inside this one.
void RevertLocked(DisplayMenuState& s) {
  app::LogPrint(1, "graphics_menu: reverting display settings to previous configuration");
  CopyDisplaySettings(app::GetSettings(), PreviousDisplaySettings());
  app::RequestApplyDisplayMode();
  s.confirming = false;
  SyncDisplayMenuFromSettings();
}

}  // namespace

DisplayMenuState& GetDisplayMenuState() {
  static DisplayMenuState state;
  return state;
}

// Filled by an apply and read by a revert, both under ChangeMutex.
app::Settings& PreviousDisplaySettings() {
  static app::Settings previous;
  return previous;
}

int64_t MenuNowNs() {
  if (auto now = g_clock.load()) return now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetMenuClockForTesting(int64_t (*now)()) { g_clock.store(now); }

void SyncDisplayMenuFromSettings() {
  DisplayMenuState& s = GetDisplayMenuState();
  const app::Settings& settings = app::GetSettings();
  const uint32_t w = settings.width, h = settings.height;
  s.mode = uint32_t(settings.display_mode);
  s.width = w;
  s.height = h;
  s.vsync = bool(settings.vsync);
  s.render_scale = uint32_t(settings.render_percent);
  s.preset = PresetFor(w, h);
  switch (uint32_t(settings.fps_cap)) {
    case 30: s.frame_rate = 0; break;
    case 60: s.frame_rate = 1; break;
    case 90: s.frame_rate = 2; break;
    case 120: s.frame_rate = 3; break;
    // A cap outside the four choices, such as 144, is shown as the choice for 60, so
    // DisplayMenuDiffers reports a difference until an apply.
    default: s.frame_rate = 1; break;
  }
  const std::string aspect = settings.aspect_ratio.get();
  s.aspect = aspect == "4:3" ? 1 : aspect == "16:9" ? 2 : 0;
  // Must follow the aspect assignment, because SetMenuResolution reads it to choose the width.
  SetMenuResolution(app::PackSize(w, h));
}

// Just the 16:9 and 4:3 widths of a preset height follow the aspect choice: 1920x1080 becomes
// 1440x1080 under choice 1. Auto aspect, and sizes such as 1000x1080, keep their width.
void SetMenuResolution(uint64_t packed) {
  DisplayMenuState& s = GetDisplayMenuState();
  uint32_t w = app::PackedWidth(packed);
  const uint32_t h = app::PackedHeight(packed);
  if (IsPresetHeight(h) && (w == h * 16 / 9 || w == h * 4 / 3)) {
    const int32_t aspect = s.aspect;
    if (aspect == 2) w = h * 16 / 9;
    else if (aspect == 1) w = h * 4 / 3;
  }
  s.width = w;
  s.height = h;
}

void StepDisplayOption(uint32_t option, int delta) {
  DisplayMenuState& s = GetDisplayMenuState();
  s.mode_unavailable = false;
  switch (option) {
    case kOptionResolution: {
      const int32_t current = s.preset;
      // Auto (0) and a custom size (-1) both step from 0: +1 gives preset 1 and -1 gives 4. From
      // preset 4, +1 wraps to auto.
      const int32_t next = current < 1 ? Wrap(delta + 5, 5) : Wrap(int64_t(current) + delta + 5, 5);
      s.preset = next;
      SetMenuResolution(app::PackSize(ResolutionPresets[next][0], ResolutionPresets[next][1]));
      break;
    }
    case kOptionWindowMode: s.mode = uint32_t(Wrap(int64_t(s.mode.load()) + delta + 3, 3)); break;
    case kOptionFrameRate: s.frame_rate = Wrap(int64_t(s.frame_rate.load()) + delta + 4, 4); break;
    // Two values, so either direction toggles.
    case kOptionVsync: s.vsync = !s.vsync; break;
    case kOptionAspect: {
      s.aspect = Wrap(int64_t(s.aspect.load()) + delta + 3, 3);
      // The preset's size is re-read through the aspect rule from the width
      // shown now, so going back to "auto" keeps a narrowed width.
      if (s.preset != -1) SetMenuResolution(app::PackSize(s.width, s.height));
      break;
    }
    case kOptionRenderScale: {
      // Steps of ten keep an odd offset, 75 going to 85, and the result is held within 50 to 200:
      // 55 stepped down is 45 and becomes 50.
      int64_t v = int64_t(s.render_scale.load()) + 10 * int64_t(delta);
      if (v < 51) v = 50;
      if (v > 200) v = 200;
      s.render_scale = uint32_t(v);
      break;
    }
    default: break;
  }
}

// Compares what an apply would write. The preset index is left out, since width and height already
// decide the size.
bool DisplayMenuDiffers() {
  const DisplayMenuState& s = GetDisplayMenuState();
  const app::Settings& settings = app::GetSettings();
  const std::string aspect = settings.aspect_ratio.get();
  return s.mode != uint32_t(settings.display_mode) ||
         s.width != NormalisedSettingsWidth(settings.width, settings.height, aspect) ||
         s.height != uint32_t(settings.height) ||
         FrameRateChoices[Wrap(s.frame_rate, 4)].fps != uint32_t(settings.fps_cap) ||
         aspect != AspectChoices[Wrap(s.aspect, 3)] || s.vsync != bool(settings.vsync) ||
         s.render_scale != uint32_t(settings.render_percent);
}

void ApplyDisplayMenu() {
  std::lock_guard<std::mutex> lock(ChangeMutex());
  ApplyLocked(GetDisplayMenuState());
}

void ConfirmDisplaySettings() {
  std::lock_guard<std::mutex> lock(ChangeMutex());
  DisplayMenuState& s = GetDisplayMenuState();
  // While the apply state is not 0 the answer is ignored and the confirmation stays open, so a
  // mode that has not settled is not saved from here.
  if (!s.confirming || app::DisplayApplyState() != 0) return;
  app::LogPrint(1, "graphics_menu: new display settings confirmed by user; saving to settings.toml");
  app::SaveSettings();
  s.confirming = false;
  SyncDisplayMenuFromSettings();
}

void RevertDisplaySettings() {
  std::lock_guard<std::mutex> lock(ChangeMutex());
  DisplayMenuState& s = GetDisplayMenuState();
  // Only a pending change has a previous state to go back to; a second revert
  // (the pad and the overlay in the same frame) must not undo a later keep.
  if (!s.confirming) return;
  RevertLocked(s);
}

std::string FormatResolutionLabel(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return "Auto";
  return std::to_string(width) + "x" + std::to_string(height);
}

const char* WindowModeLabel(uint32_t mode) { return mode < 3 ? WindowModeNames[mode] : "Unknown"; }

// Whole seconds, rounded down: 900 ms before the deadline this is already 0 although the change is
// still pending.
int64_t ConfirmSecondsLeft() {
  const int64_t left = (GetDisplayMenuState().confirm_deadline - MenuNowNs()) / 1'000'000'000;
  return left < 0 ? 0 : left;
}

void DisplayMenuFrameStart() {
  DisplayMenuState& s = GetDisplayMenuState();
  if (!s.initialised) {
    SyncDisplayMenuFromSettings();
    s.initialised = true;
  }
  // State 2 takes the change back without waiting for the deadline. The unavailable flag then
  // stays up until the next step or apply.
  if (s.confirming && app::DisplayApplyState() == 2) {
    RevertDisplaySettings();
    s.mode_unavailable = true;
  }
  const int64_t now = MenuNowNs();
  int64_t expected = 0;
  // 0 stands for "not set", so a clock reading of 0 is stored as 1. Later calls find a value and
  // leave it.
  s.first_frame_time.compare_exchange_strong(expected, now == 0 ? 1 : now);
  if (s.test_switch_done) return;
  const char* target = std::getenv("KESTRELMOOR_TEST_SWITCH_TO");
  if (target == nullptr || now - s.first_frame_time <= kTestSwitchAfterNs) return;
  // Set before the name is looked up, so the switch is tried once and an unknown name is not
  // looked at again.
  s.test_switch_done = true;
  const bool narrow = s.aspect == 1;
  auto pick = [&s](int32_t preset, uint32_t w, uint32_t h) {
    s.preset = preset;
    s.width = w;
    s.height = h;
  };
  // These sizes are stored directly, with the 4:3 width chosen here. 4k goes through
  // SetMenuResolution, which makes 3840 into 2880 when the aspect is 4:3.
  if (std::strcmp(target, "1080p") == 0) pick(2, narrow ? 1440 : 1920, 1080);
  else if (std::strcmp(target, "720p") == 0) pick(1, narrow ? 960 : 1280, 720);
  else if (std::strcmp(target, "1440p") == 0) pick(3, narrow ? 1920 : 2560, 1440);
  else if (std::strcmp(target, "4k") == 0) {
    s.preset = 4;
    SetMenuResolution(app::PackSize(3840, 2160));
  } else {
    return;
  }
  ApplyDisplayMenu();
}

// Reaching the deadline exactly counts as expired. RevertDisplaySettings checks confirming again
// under its lock, so a keep that came in between is not undone, though the result is still true.
bool RevertIfConfirmExpired() {
  DisplayMenuState& s = GetDisplayMenuState();
  if (!s.confirming || MenuNowNs() < s.confirm_deadline) return false;
  RevertDisplaySettings();
  return true;
}

void DisplayMenuPresentStep() {
  // Runs first so that a failed mode is reported as unavailable even when the deadline has passed
  // too.
  DisplayMenuFrameStart();
  RevertIfConfirmExpired();
}

// Resets the record, not the settings or the test clock. With initialised cleared, the next frame
// start syncs from the settings again.
void ResetDisplayMenuForTesting() {
  DisplayMenuState& s = GetDisplayMenuState();
  s.initialised = false;
  s.overlay_open = false;
  s.confirming = false;
  s.input_latch = false;
  s.mode = 0;
  s.width = 0;
  s.height = 0;
  s.preset = 0;
  s.frame_rate = 1;
  s.vsync = true;
  s.aspect = 0;
  s.render_scale = 100;
  s.overlay_row = 0;
  s.confirm_choice = 0;
  s.mode_unavailable = false;
  s.confirm_deadline = 0;
  s.test_switch_done = false;
  s.first_frame_time = 0;
  std::lock_guard<std::mutex> lock(FilterMutex());
  g_previousPad = input::PadState{};
  ResetPortPagesForTesting();
}

// ---- Pad filter ---------------------------------------------------------------

namespace {

constexpr uint16_t kStartBack = input::kPadStart | input::kPadBack;

// Withholds from the title the input a menu has used; Start and Back still pass.
void KeepOnlyStartAndBack(input::PadState* pad) {
  pad->buttons &= kStartBack;
  std::memset(pad->analog, 0, sizeof pad->analog);
  pad->thumbLX = pad->thumbLY = pad->thumbRX = pad->thumbRY = 0;
}

// An edge needs this report past the threshold and the last one not, so a held direction acts
// once: thumbLY going from 0 to 30000 is up, a second 30000 is nothing. The latch silences A and B
// but not the directions.
MenuEdges EdgesOf(const input::PadState& now, const input::PadState& before, bool latched) {
  auto pressed = [&](uint16_t bit) { return (now.buttons & bit) != 0 && (before.buttons & bit) == 0; };
  MenuEdges e;
  e.up = pressed(input::kPadDpadUp) || (now.thumbLY > 16000 && before.thumbLY <= 16000);
  e.down = pressed(input::kPadDpadDown) || (now.thumbLY < -16000 && before.thumbLY >= -16000);
  e.left = pressed(input::kPadDpadLeft) || (now.thumbLX < -16000 && before.thumbLX >= -16000);
  e.right = pressed(input::kPadDpadRight) || (now.thumbLX > 16000 && before.thumbLX <= 16000);
  e.a = !latched && now.analog[input::kAnalogA] > 128 && before.analog[input::kAnalogA] <= 128;
  e.b = !latched && now.analog[input::kAnalogB] > 128 && before.analog[input::kAnalogB] <= 128;
  return e;
}

void ConfirmByPad(DisplayMenuState& s, const MenuEdges& e, input::PadState* pad) {
  // With the overlay closed the choice cannot be moved by pad, so A takes the one already set,
  // which an apply makes 0, keep.
  if (s.overlay_open) {
    if (e.left) s.confirm_choice = 0;
    if (e.right) s.confirm_choice = 1;
  }
  if (e.a) {
    if (s.confirm_choice == 1) RevertDisplaySettings();
    else ConfirmDisplaySettings();
  } else if (e.b) {
    RevertDisplaySettings();
  }
  // The button that answered is probably still down in the next reports; the latch stops it from
  // acting there until A and B are released. A keep refused by the apply state leaves confirming
  // up and sets no latch.
  if (!s.confirming) s.input_latch = true;
  KeepOnlyStartAndBack(pad);
}

// Takes the first of table entries 1 to 5 above v; at or beyond the last it starts over at 50.
uint32_t NextRenderScalePreset(uint32_t v) {
  if (v < 50) return 50;
  for (size_t i = 0; i + 1 < 6; ++i)
    if (v < RenderScalePresets[i + 1]) return RenderScalePresets[i + 1];
  return 50;
}

void OverlayByPad(DisplayMenuState& s, const MenuEdges& e, input::PadState* pad) {
  if (e.up) s.overlay_row = Wrap(int64_t(s.overlay_row.load()) - 1, 8);
  if (e.down) s.overlay_row = Wrap(int64_t(s.overlay_row.load()) + 1, 8);
  // Read after the moves, so up and right in one report change the row just reached.
  const int32_t row = s.overlay_row;
  if (e.left) StepDisplayOption(uint32_t(row + 4), -1);
  if (e.right) StepDisplayOption(uint32_t(row + 4), +1);
  if (e.a) {
    if (row == kOverlayApplyRow) {
      // Without a difference there is nothing to confirm, so no countdown starts.
      if (DisplayMenuDiffers()) ApplyDisplayMenu();
    } else if (row == kOverlayCloseRow) {
      s.overlay_open = false;  // the cursor is on "(B) Close Overlay"
    } else if (row == 5) s.render_scale = NextRenderScalePreset(s.render_scale);
    else StepDisplayOption(uint32_t(row + 4), +1);
  }
  if (e.b) s.overlay_open = false;
  KeepOnlyStartAndBack(pad);
}

bool IsShiftPressesYPage(uint32_t page) { return page == 0x332D30 || page == 0x332F4C || page == 0x333168; }

}  // namespace

void FilterPadAndDriveMenus(int port, input::PadState* pad) {
  if (port != 0 || pad == nullptr || pad->connected == 0) return;
  ApplyL3Crouch(port, pad);
  // Apply, keep and revert take ChangeMutex while this lock is held. Code that holds ChangeMutex
  // must therefore not take FilterMutex, or two threads could block each other.
  std::lock_guard<std::mutex> lock(FilterMutex());
  DisplayMenuState& s = GetDisplayMenuState();
  const uint32_t page = CurrentGuestMenuDescriptor();
  // These added presses go in before the copy below, so they count for edges like real ones.
  if (!input::IsMouseLookWanted()) {
    if (IsShiftPressesYPage(page) && input::IsShiftHeld()) pad->analog[input::kAnalogY] = 255;
    if (page == 0 && pad->analog[input::kAnalogA] > 128) pad->buttons |= input::kPadStart;
  }
  // Kept for g_previousPad. If the blanked report were remembered instead, a button held in a menu
  // would look newly pressed in each report.
  const input::PadState entry = *pad;
  // This report still uses the old latch, even if it is the one that releases both buttons.
  const bool latched = s.input_latch;
  if (pad->analog[input::kAnalogA] <= 128 && pad->analog[input::kAnalogB] <= 128) s.input_latch = false;

  // Both buttons with no other of the low six bits set; comparing with the previous report makes a
  // held pair toggle once.
  const bool startBack = (pad->buttons & 0x3F) == kStartBack;
  const bool startBackBefore = (g_previousPad.buttons & 0x3F) == kStartBack;
  if (startBack && !startBackBefore) {
    const bool open = !s.overlay_open;
    s.overlay_open = open;
    // Opening reloads the record, dropping steps that were not applied.
    if (open) SyncDisplayMenuFromSettings();
  }

  ExchangeInvertY(page);
  const MenuEdges edges = EdgesOf(*pad, g_previousPad, latched);
  // One handler gets the edges: a pending confirmation comes before the overlay, and the overlay
  // before the port pages.
  if (s.confirming) ConfirmByPad(s, edges, pad);
  else if (s.overlay_open) OverlayByPad(s, edges, pad);
  else DrivePortPages(page, edges, latched, pad);
  g_previousPad = entry;
}

}  // namespace title
