#include "title/PortPages.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "input/Desktop.h"
#include "kernel/GuestMemory.h"
#include "title/DisplayMenu.h"
#include "title/TitleSettings.h"

namespace title {
namespace {

struct PortPageState {
  std::atomic<bool> av_entered{false}, av_page2{false};
  std::atomic<int32_t> av_cursor{0};
  std::atomic<bool> ctl_entered{false}, ctl_page2{false};
  std::atomic<int32_t> ctl_cursor{0};
  std::atomic<bool> kbm_entered{false};
  std::atomic<int32_t> kbm_subpage{0}, kbm_cursor{0};
  std::atomic<bool> capturing{false};
  std::atomic<bool> opt_seen{false};
  std::atomic<uint32_t> opt_entry{0};
  std::atomic<int32_t> opt_cursor{0};
  std::atomic<int32_t> exit_cursor{-1};
  std::atomic<bool> on_controls{false};
  std::atomic<int32_t> menu_cursor_request{-1};
  std::atomic<int32_t> port_menu_request{0};
  std::atomic<uint32_t> port_descriptor{0};
};

PortPageState g_state;

// Written by the polling thread while a capture runs, read by the menu thread.
std::mutex g_messageMutex;
std::string g_kbmMessage;

void SetMessage(const char* text) {
  std::lock_guard<std::mutex> lock(g_messageMutex);
  g_kbmMessage = text;
}
std::string Message() {
  std::lock_guard<std::mutex> lock(g_messageMutex);
  return g_kbmMessage;
}

// The extension settings live in plain variables the settings file reads;
// the camera and the save path read them from other threads.
uint32_t LoadSensitivity() { return std::atomic_ref<uint32_t>(input::MouseSensitivity).load(); }
bool LoadInvertMouse() { return std::atomic_ref<bool>(input::InvertMouseY).load(); }
bool LoadInvertCamera() { return std::atomic_ref<bool>(InvertCameraY).load(); }

enum class PageKind { None, AudioVideo, Controller, KeyboardMouse, Options, Controls, ExitGame };

bool IsControlsPage(uint32_t page) { return page == 0x332A60 || page == 0x33321C || page == 0x333384; }

PageKind KindOf(uint32_t page) {
  if (page == 0) return PageKind::None;
  if (page == kPageAudioVideo) return PageKind::AudioVideo;
  if (page == kPageController) return PageKind::Controller;
  if (page == g_state.port_descriptor) return PageKind::KeyboardMouse;
  if (page == kPageOptionsCodes || page == kPageOptionsCredits) return PageKind::Options;
  if (IsControlsPage(page)) return PageKind::Controls;
  if (page == kPageMainMenu) return input::IsMouseLookWanted() ? PageKind::None : PageKind::ExitGame;
  return PageKind::None;
}

uint32_t DefaultItemCount(uint32_t page) {
  switch (page) {
    case kPageAudioVideo: return 4;
    case kPageController: return 5;
    case kPageOptionsCodes: return 6;
    case kPageOptionsCredits: return 5;
    case kPagePager: return 3;
    default: return 4;
  }
}

int32_t Wrap(int32_t value, int32_t count) { return ((value % count) + count) % count; }

void ClearNavigation(input::PadState* pad) {
  pad->buttons &= uint16_t(~(input::kPadDpadUp | input::kPadDpadDown | input::kPadDpadLeft | input::kPadDpadRight));
  pad->thumbLX = 0;
  pad->thumbLY = 0;
}
void HideA(input::PadState* pad) { pad->analog[input::kAnalogA] = 0; }
void HideB(input::PadState* pad) { pad->analog[input::kAnalogB] = 0; }
void Latch() { GetDisplayMenuState().input_latch = true; }

void PassEdgesAsDpad(const MenuEdges& e, input::PadState* pad, bool vertical, bool horizontal) {
  if (vertical && e.up) pad->buttons |= input::kPadDpadUp;
  if (vertical && e.down) pad->buttons |= input::kPadDpadDown;
  if (horizontal && e.left) pad->buttons |= input::kPadDpadLeft;
  if (horizontal && e.right) pad->buttons |= input::kPadDpadRight;
}

void DriveAudioVideo(const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = g_state;
  if (!s.av_entered) {
    s.av_entered = true;
    s.av_page2 = false;
    s.av_cursor = 0;
    SyncDisplayMenuFromSettings();
  }
  ClearNavigation(pad);
  if (!s.av_page2) {
    const int32_t selected = FindSelectedMenuItem();
    if (selected >= 0) s.av_cursor = selected;
    const int32_t item = s.av_cursor;
    if ((e.down && item == 3) || (e.up && item == 0)) {
      s.av_page2 = true;
      s.av_cursor = e.down && item == 3 ? 4 : 10;
      s.menu_cursor_request = 0;
      HideA(pad);
      return;
    }
    PassEdgesAsDpad(e, pad, true, true);
    if (e.b) SyncDisplayMenuFromSettings();
    return;
  }
  HideA(pad);
  const int32_t row = s.av_cursor;
  if (e.b) {
    s.av_page2 = false;
    s.av_cursor = 3;
    s.menu_cursor_request = 3;
    HideB(pad);
    Latch();
  } else if (e.up) {
    if (row <= 4) {
      s.av_page2 = false;
      s.av_cursor = 3;
      s.menu_cursor_request = 3;
    } else {
      s.av_cursor = row - 1;
      s.menu_cursor_request = 0;
    }
  } else if (e.down) {
    if (row >= 10) {
      s.av_page2 = false;
      s.av_cursor = 0;
      s.menu_cursor_request = 0;
    } else {
      s.av_cursor = row + 1;
      s.menu_cursor_request = 0;
    }
  } else {
    if (e.left) StepDisplayOption(uint32_t(row), -1);
    if (e.right) StepDisplayOption(uint32_t(row), +1);
    if (e.a && DisplayMenuDiffers()) ApplyDisplayMenu();
  }
}

void DriveController(const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = g_state;
  if (!s.ctl_entered) {
    s.ctl_entered = true;
    s.ctl_page2 = false;
    s.ctl_cursor = 0;
  }
  ClearNavigation(pad);
  if (!s.ctl_page2) {
    const int32_t selected = FindSelectedMenuItem();
    if (selected >= 0) s.ctl_cursor = selected;
    const int32_t item = s.ctl_cursor;
    const bool byUp = e.up && item == 0;
    if (!e.b && (((e.down || e.a) && item == 3) || byUp)) {
      s.ctl_page2 = true;
      s.ctl_cursor = byUp ? 6 : 0;
      HideA(pad);
      if (e.a) Latch();
      return;
    }
    PassEdgesAsDpad(e, pad, true, item == 1 || item == 2);
    if (item == 0) {
      if (e.left || e.right || e.a) SetL3Crouch(!GetL3Crouch());
      HideA(pad);
    }
    return;
  }
  HideA(pad);
  HideB(pad);
  if (e.a || e.b || e.left || e.right) {
    s.ctl_page2 = false;
    s.ctl_cursor = 3;
    s.menu_cursor_request = 3;
    if (e.a || e.b) Latch();
  } else if (e.up) {
    s.ctl_cursor = Wrap(s.ctl_cursor - 1, 7);
  } else if (e.down) {
    s.ctl_cursor = Wrap(s.ctl_cursor + 1, 7);
  }
}

void EndCapture() {
  if (!g_state.capturing) return;
  input::EndBindingCapture();
  g_state.capturing = false;
}

void DriveKeyboardMouseMain(const MenuEdges& e) {
  PortPageState& s = g_state;
  if (e.b) {
    s.port_menu_request = -1;
    s.kbm_subpage = 0;
    Latch();
    return;
  }
  if (e.up || e.down) {
    s.kbm_cursor = Wrap(s.kbm_cursor + (e.up ? -1 : 1), 3);
    s.menu_cursor_request = s.kbm_cursor.load();
    return;
  }
  switch (s.kbm_cursor) {
    case 0: {
      const uint32_t v = LoadSensitivity();
      if (e.left && v > 10) {
        const uint32_t next = v < 16 ? 10 : v - 5;
        input::SetMouseSensitivity(next);
        app::SaveSettings();
        app::LogPrint(1, "kbm_menu: mouse_sensitivity decreased to %u%%", next);
      } else if (e.right && v < 400) {
        const uint32_t next = v > 394 ? 400 : v + 5;
        input::SetMouseSensitivity(next);
        app::SaveSettings();
        app::LogPrint(1, "kbm_menu: mouse_sensitivity increased to %u%%", next);
      }
      break;
    }
    case 1:
      if (e.left || e.right || e.a) {
        const bool on = !LoadInvertMouse();
        std::atomic_ref<bool>(input::InvertMouseY).store(on);
        app::SaveSettings();
        app::LogPrint(1, "kbm_menu: invert_mouse_y toggled to %s", on ? "On" : "Off");
      }
      break;
    case 2:
      if (e.a) {
        s.kbm_subpage = 3;
        s.kbm_cursor = 0;
        Latch();
      }
      break;
    default: break;
  }
}

void DriveBindings(const MenuEdges& e) {
  PortPageState& s = g_state;
  const int32_t entry = 7 * s.kbm_subpage + s.kbm_cursor - 21;
  if (s.capturing) {
    const int32_t code = input::TakeCapturedCode();
    if (e.b || code == input::kCaptureCancelled) {
      EndCapture();
    } else if (code != 0) {
      switch (input::SetBinding(uint32_t(entry), code)) {
        case 0:
          EndCapture();
          app::SaveSettings();
          break;
        case 1: SetMessage("Reserved. Try another"); break;
        default: SetMessage("Key in use. Try another"); break;
      }
    }
    return;
  }
  if (e.b) {
    s.kbm_subpage = 0;
    s.kbm_cursor = 2;
    s.menu_cursor_request = 2;
  } else if (e.left || e.right) {
    s.kbm_subpage = s.kbm_subpage == 3 ? 4 : 3;
    s.kbm_cursor = 0;
  } else if (e.up || e.down) {
    s.kbm_cursor = Wrap(s.kbm_cursor + (e.up ? -1 : 1), 7);
  } else if (e.a) {
    if (entry >= 0 && entry < int32_t(input::kBindingCount)) {
      input::BeginBindingCapture();
      s.capturing = true;
      SetMessage("Press a key...");
    } else if (entry == 12) {
      input::ResetBindings();
      app::SaveSettings();
    } else if (entry == 13) {
      s.kbm_subpage = 1;
      s.kbm_cursor = 0;
    }
  }
}

void DriveKeyboardMouse(const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = g_state;
  if (!s.kbm_entered) {
    s.kbm_entered = true;
    s.kbm_subpage = 0;
    s.kbm_cursor = 0;
  }
  ClearNavigation(pad);
  HideA(pad);
  HideB(pad);
  switch (s.kbm_subpage) {
    case 0: DriveKeyboardMouseMain(e); break;
    case 1:
      if (e.a || e.b || e.left || e.right) {
        s.kbm_subpage = 4;
        s.kbm_cursor = 6;
        if (e.a || e.b) Latch();
      } else if (e.up || e.down) {
        s.kbm_cursor = Wrap(s.kbm_cursor + (e.up ? -1 : 1), 6);
      }
      break;
    default: DriveBindings(e); break;
  }
}

int32_t OptionsRequestFor(int32_t row) { return row > 1 ? row - 1 : row; }

void DriveOptions(uint32_t page, const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = g_state;
  const int32_t rows = page == kPageOptionsCodes ? 7 : 6;
  if (!s.opt_seen) {
    s.opt_seen = true;
    const uint32_t entry = CurrentGuestMenuEntry();
    if (entry == s.opt_entry) {
      if (s.opt_cursor >= rows) s.opt_cursor = 0;
    } else {
      s.opt_entry = entry;
      s.opt_cursor = 0;
    }
    s.menu_cursor_request = OptionsRequestFor(s.opt_cursor);
  }
  ClearNavigation(pad);
  if (e.up || e.down) {
    s.opt_cursor = Wrap(s.opt_cursor + (e.up ? -1 : 1), rows);
    s.menu_cursor_request = OptionsRequestFor(s.opt_cursor);
  }
  if (e.b) s.opt_entry = 0;
  if (s.opt_cursor == 1) {
    if (e.a) {
      s.port_menu_request = 1;
      HideA(pad);
      Latch();
      s.kbm_entered = false;
    }
  }
}

void DriveExitGame(const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = g_state;
  if (s.exit_cursor < 0) {
    const int32_t selected = FindSelectedMenuItem();
    s.exit_cursor = selected >= 0 ? selected : 0;
  }
  ClearNavigation(pad);
  if (e.up || e.down) {
    s.exit_cursor = Wrap(s.exit_cursor + (e.up ? -1 : 1), 4);
    s.menu_cursor_request = std::min<int32_t>(s.exit_cursor, 2);
  }
  if (s.exit_cursor == 3) {
    HideA(pad);
    if (e.a) app::RequestQuit();
  }
}

void ResetPageStates() {
  PortPageState& s = g_state;
  s.av_entered = s.ctl_entered = s.kbm_entered = false;
  s.av_page2 = s.ctl_page2 = false;
  s.kbm_subpage = 0;
  s.av_cursor = s.ctl_cursor = s.kbm_cursor = 0;
}

std::string OnOff(bool on) { return on ? "On" : "Off"; }

}  // namespace

uint32_t CurrentGuestMenuEntry() {
  const uint32_t count = kernel::ReadU32(kMenuStackCount);
  if (count < 1 || count > 64) return 0;
  const uint32_t array = kernel::ReadU32(kMenuStackArray);
  if (array == 0) return 0;
  return kernel::ReadU32(array + 4 * (count - 1));
}

uint32_t CurrentGuestMenuDescriptor() {
  const uint32_t entry = CurrentGuestMenuEntry();
  return entry == 0 ? 0 : kernel::ReadU32(entry + 12);
}

uint32_t MenuTextHash(const char* text, size_t length) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < length && i < 512 && text[i] != 0; ++i) {
    uint8_t c = uint8_t(text[i]);
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

namespace {
// The hash of the guest text at address, read through the bounded helpers.
bool GuestTextHash(uint32_t address, uint32_t& out) {
  if (address == 0) return false;
  char text[512];
  size_t n = 0;
  for (; n < sizeof text; ++n) {
    if (!kernel::TryRead(address + uint32_t(n), text[n])) return false;
    if (text[n] == 0) break;
  }
  out = MenuTextHash(text, n);
  return true;
}
}  // namespace

int32_t FindSelectedMenuItem() {
  const uint32_t entry = CurrentGuestMenuEntry();
  if (entry == 0) return -1;
  const uint32_t cursorId = kernel::ReadU32(entry + 4);
  const uint32_t list = kernel::ReadU32(entry + 8);
  const uint32_t descriptor = kernel::ReadU32(entry + 12);
  if (list == 0 || descriptor == 0) return -1;
  const uint32_t pairs = kernel::ReadU32(list + 40);
  const uint32_t count = kernel::ReadU32(list + 48);
  if (count == 0 || count > 16384 || pairs == 0) return -1;
  bool found = false;
  uint32_t hash = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t pair[2];
    if (!kernel::ReadGuest(pairs + 8 * i, pair, sizeof pair)) return -1;
    if (pair[0] == cursorId) {
      hash = pair[1];
      found = true;
      break;
    }
  }
  if (!found) return -1;
  uint32_t items = kernel::ReadU16(descriptor + 4);
  if (items < 1 || items > 16) items = DefaultItemCount(descriptor);
  for (uint32_t j = 0; j < items; ++j) {
    uint32_t h;
    if (GuestTextHash(kernel::ReadU32(descriptor + 40 + 4 * j), h) && h == hash) return int32_t(j);
  }
  return -1;
}

void ExchangeInvertY(uint32_t page) {
  PortPageState& s = g_state;
  const bool port = LoadInvertCamera();
  if (!IsControlsPage(page)) {
    kernel::WriteU8(kControlsInvertY, port ? 1 : 0);
    s.on_controls = false;
    return;
  }
  if (!s.on_controls) {
    s.on_controls = true;
    kernel::WriteU8(kControlsInvertY, port ? 1 : 0);
    return;
  }
  const bool title = kernel::ReadU8(kControlsInvertY) != 0;
  if (title != port) {
    std::atomic_ref<bool>(InvertCameraY).store(title);
    app::SaveSettings();
    app::LogPrint(1, "camera: native Controls preference saved: invert_y=%d", title ? 1 : 0);
  }
}

void DrivePortPages(uint32_t page, const MenuEdges& e, bool latched, input::PadState* pad) {
  PortPageState& s = g_state;
  const PageKind kind = KindOf(page);
  if (kind != PageKind::KeyboardMouse) EndCapture();
  if (kind != PageKind::Options) s.opt_seen = false;
  if (kind != PageKind::ExitGame) s.exit_cursor = -1;
  switch (kind) {
    case PageKind::AudioVideo: DriveAudioVideo(e, pad); break;
    case PageKind::Controller: DriveController(e, pad); break;
    case PageKind::KeyboardMouse: DriveKeyboardMouse(e, pad); break;
    case PageKind::Options: DriveOptions(page, e, pad); break;
    case PageKind::ExitGame: DriveExitGame(e, pad); break;
    case PageKind::Controls:
    case PageKind::None: ResetPageStates(); break;
  }
  if (latched) {
    HideA(pad);
    HideB(pad);
  }
}

// ---- Texts --------------------------------------------------------------------

bool AudioVideoItemText(int32_t id, bool value, std::string& out) {
  const DisplayMenuState& m = GetDisplayMenuState();
  const bool confirming = m.confirming;
  const bool page2 = g_state.av_page2;
  switch (id) {
    case 4:
      out = confirming ? "Confirm Display" : std::string("Audio/Video (") + (page2 ? "2" : "1") + "/2)";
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
  const bool high = fps > 60;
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
  const bool page2 = g_state.ctl_page2;
  switch (id) {
    case 0: out = value ? OnOff(GetL3Crouch()) : "L3 Crouch"; return true;
    case 3: out = value ? "(A) View" : "View Controls"; return true;
    case 4: out.clear(); return true;
    case 10: out = page2 ? "View Controls (2/2)" : "Controller (1/2)"; return true;
    case 11: {
      const int32_t row = g_state.ctl_cursor;
      out = page2 ? "Done" : row == 0 ? "Change" : row == 3 ? "View" : "Toggle";
      return true;
    }
    case 12: out = page2 ? "Back to Controller" : "Back"; return true;
    default: return false;
  }
}

bool KeyboardMouseItemText(int32_t id, bool value, std::string& out) {
  const int32_t sub = g_state.kbm_subpage;
  const bool capturing = g_state.capturing;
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
      if (sub == 0) out = "Keyboard & Mouse";
      else if (sub == 1) out = "Other Controls";
      else if (capturing) out = Message();
      else out = std::string("Bindings (") + (sub == 4 ? "2" : "1") + "/2)";
      return true;
    case 11:
      if (sub == 0) {
        const int32_t row = g_state.kbm_cursor;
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

const char* const kControllerLayout[7][2] = {
    {"Move / Camera", "LS / RS"}, {"Crouch / Fire", nullptr}, {"Reload / Cover", "X"},
    {"Jump / Evade", "A / Y"},    {"Hostage / Grab", "B"},    {"Weapon Inventory", "Black (RB)"},
    {"Dual Wield / Counter-Kill", "Y / X"}};

const char* const kOtherControls[6][2] = {{"Context Action", "E"}, {"Look", "Mouse"}, {"Pause", "Esc"},
                                          {"Weapon Inventory", nullptr}, {"Cycle Weapons", "Mouse Wheel"},
                                          {"Release to Confirm", ""}};

const char* const kActionNames[12] = {"Move Forward", "Move Backward", "Move Left",      "Move Right",
                                      "Fire",         "Jump",          "Reload / Action", "Crouch",
                                      "Evade / Dive", "Grab / Hostage / Melee", "Heal / Painkiller",
                                      "Weapon Inventory"};

std::string AudioVideoRow(int32_t row, bool value) {
  const DisplayMenuState& m = GetDisplayMenuState();
  switch (row) {
    case 0: return value ? FormatResolutionLabel(m.width, m.height) : "Resolution";
    case 1: return value ? WindowModeLabel(m.mode) : "Window Mode";
    case 2: return value ? FrameRateChoices[Wrap(m.frame_rate, 4)].label : "Frame Rate Lock";
    case 3: return value ? OnOff(m.vsync) : "V-Sync";
    case 4: return value ? AspectChoices[Wrap(m.aspect, 3)] : "Aspect Ratio";
    case 5: return value ? std::to_string(m.render_scale.load()) + "%" : "Render Scale";
    case 6:
      if (!value) return "Apply Changes";
      if (m.mode_unavailable) return "Mode unavailable";
      return DisplayMenuDiffers() ? "Ready" : "--";
    default: return "";
  }
}

}  // namespace

std::string PortItemColumnText(int32_t row, bool value) {
  const uint32_t page = CurrentGuestMenuDescriptor();
  const PageKind kind = KindOf(page);
  if (kind == PageKind::AudioVideo && g_state.av_page2) return AudioVideoRow(row, value);
  if (kind == PageKind::Controller && g_state.ctl_page2) {
    if (row < 0 || row > 6) return "";
    if (!value) return kControllerLayout[row][0];
    if (row == 1) return GetL3Crouch() ? "LT (L3) / RT" : "LT / RT";
    return kControllerLayout[row][1];
  }
  if (kind != PageKind::KeyboardMouse) return "";
  const int32_t sub = g_state.kbm_subpage;
  if (sub == 1) {
    if (row < 0 || row > 5) return "";
    if (!value) return kOtherControls[row][0];
    if (row == 3) return input::BindingName(input::kWeaponInventory);
    return kOtherControls[row][1];
  }
  if (sub == 3 || sub == 4) {
    if (row < 0 || row > 6) return "";
    const int32_t entry = 7 * sub + row - 21;
    if (entry < 12) return value ? input::BindingName(uint32_t(entry)) : kActionNames[entry];
    if (entry == 12) return value ? "" : "Reset to Defaults";
    return value ? "" : "View Other Controls";
  }
  return "";
}

PortCursor PortMenuCursor() {
  const PageKind kind = KindOf(CurrentGuestMenuDescriptor());
  if (kind == PageKind::Controller && g_state.ctl_page2) return {7, g_state.ctl_cursor, 1};
  if (kind == PageKind::AudioVideo && g_state.av_page2 && !GetDisplayMenuState().confirming)
    return {7, g_state.av_cursor - 4, 1};
  if (kind == PageKind::KeyboardMouse) {
    const int32_t sub = g_state.kbm_subpage;
    if (sub == 1) return {6, g_state.kbm_cursor, 2};
    if (sub == 3 || sub == 4) return {7, g_state.kbm_cursor, 2};
  }
  return {};
}

bool IsExitGameSelected() { return g_state.exit_cursor == 3; }
bool IsOptionsShifted() { return g_state.opt_cursor > 1; }

int32_t TakeMenuCursorRequest() { return g_state.menu_cursor_request.exchange(-1); }
int32_t TakePortMenuRequest() { return g_state.port_menu_request.exchange(0); }

uint32_t GetPortMenuDescriptor() { return g_state.port_descriptor; }
void SetPortMenuDescriptor(uint32_t descriptor) { g_state.port_descriptor = descriptor; }

PortPageSnapshot PortPages() {
  const PortPageState& s = g_state;
  return {s.av_entered,  s.av_page2, s.av_cursor, s.ctl_entered, s.ctl_page2,   s.ctl_cursor,
          s.kbm_entered, s.kbm_subpage, s.kbm_cursor, s.capturing, Message(),   s.opt_seen,
          s.opt_entry,   s.opt_cursor, s.exit_cursor, s.on_controls};
}

void ResetPortPagesForTesting() {
  PortPageState& s = g_state;
  ResetPageStates();
  s.capturing = false;
  s.opt_seen = false;
  s.opt_entry = 0;
  s.opt_cursor = 0;
  s.exit_cursor = -1;
  s.on_controls = false;
  s.menu_cursor_request = -1;
  s.port_menu_request = 0;
  s.port_descriptor = 0;
  SetMessage("");
}

}  // namespace title
