/*
 * Runs the port's pages from the pad input of each poll: it picks a branch by the page on top of
 * the title's menu stack, moves that page's cursor, changes settings, and edits the pad so that
 * the title does not act on the same press. Results for the menu thread are left in PortState as
 * requests, which the Take functions hand over once. On pages where the title owns the rows, its
 * selection is read back from guest memory by matching text hashes. The page flags live across
 * polls, so DrivePortPages must also see the polls on other pages, where it ends captures and
 * clears state.
 */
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
#include "title/PortPagesInternal.h"
#include "title/TitleSettings.h"

namespace title {
using namespace detail;

namespace {


// Written by the polling thread while a capture runs, read by the menu thread.
std::mutex g_messageMutex;
std::string g_kbmMessage;

void SetMessage(const char* text) {
  std::lock_guard<std::mutex> lock(g_messageMutex);
  g_kbmMessage = text;
}






// Stands in for the item count in a page descriptor when that count is outside 1 to 16.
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


// Takes both the D-pad and the left stick from the title, since either could move its cursor
// alongside the port's. PassEdgesAsDpad then gives back single steps where the title should move.
void ClearNavigation(input::PadState* pad) {
  pad->buttons &= uint16_t(~(input::kPadDpadUp | input::kPadDpadDown | input::kPadDpadLeft | input::kPadDpadRight));
  pad->thumbLX = 0;
  pad->thumbLY = 0;
}
void HideA(input::PadState* pad) { pad->analog[input::kAnalogA] = 0; }
void HideB(input::PadState* pad) { pad->analog[input::kAnalogB] = 0; }
// Called where an A or B press has just switched pages: the button is still down at that point and
// belongs to the old page.
void Latch() { GetDisplayMenuState().input_latch = true; }

// Passes on edges rather than held directions, so the D-pad bit is set only in a poll that has an
// edge.
void PassEdgesAsDpad(const MenuEdges& e, input::PadState* pad, bool vertical, bool horizontal) {
  if (vertical && e.up) pad->buttons |= input::kPadDpadUp;
  if (vertical && e.down) pad->buttons |= input::kPadDpadDown;
  if (horizontal && e.left) pad->buttons |= input::kPadDpadLeft;
  if (horizontal && e.right) pad->buttons |= input::kPadDpadRight;
}

// Items 0 to 3 are the title's first page and 4 to 10 the port's second one, in a single cursor.
// Going down from 3 or up from 0 crosses to the second page, and leaving that at either end
// crosses back.
void DriveAudioVideo(const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = PortState();
  if (!s.av_entered) {
    s.av_entered = true;
    s.av_page2 = false;
    s.av_cursor = 0;
    SyncDisplayMenuFromSettings();
  }
  ClearNavigation(pad);
  if (!s.av_page2) {
    const int32_t selected = FindSelectedMenuItem();
    // When no item can be identified, the cursor keeps its last value.
    if (selected >= 0) s.av_cursor = selected;
    const int32_t item = s.av_cursor;
    if ((e.down && item == 3) || (e.up && item == 0)) {
      s.av_page2 = true;
      // Entering downwards lands on the first port row, entering upwards on the last.
      s.av_cursor = e.down && item == 3 ? 4 : 10;
      s.menu_cursor_request = 0;
      HideA(pad);
      return;
    }
    PassEdgesAsDpad(e, pad, true, true);
    // B itself stays in the pad for the title to handle; the display choices are taken from the
    // settings again.
    if (e.b) SyncDisplayMenuFromSettings();
    return;
  }
  HideA(pad);
  const int32_t row = s.av_cursor;
  if (e.b) {
    s.av_page2 = false;
    s.av_cursor = 3;
    s.menu_cursor_request = 3;
    // Without this the title would see the same B and leave the page that was only meant to turn
    // back.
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
    // Left and right change the pending choice of this row; A applies from any row, and only when
    // something differs from what is in force.
    if (e.left) StepDisplayOption(uint32_t(row), -1);
    if (e.right) StepDisplayOption(uint32_t(row), +1);
    if (e.a && DisplayMenuDiffers()) ApplyDisplayMenu();
  }
}

void DriveController(const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = PortState();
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
    // B wins over the other edges of the same poll, so that leaving the page is not turned into
    // opening the layout.
    if (!e.b && (((e.down || e.a) && item == 3) || byUp)) {
      s.ctl_page2 = true;
      s.ctl_cursor = byUp ? 6 : 0;
      HideA(pad);
      if (e.a) Latch();
      return;
    }
    // Only rows 1 and 2 get left and right from the title; row 0 is switched by the port below,
    // and row 3 opens the port's second page.
    PassEdgesAsDpad(e, pad, true, item == 1 || item == 2);
    if (item == 0) {
      if (e.left || e.right || e.a) SetL3Crouch(!GetL3Crouch());
      // Row 0 is the port's crouch switch, so the title must not see A there as well.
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

// Does nothing unless a capture runs, which lets DrivePortPages call it on every poll of another
// page.
void EndCapture() {
  if (!PortState().capturing) return;
  input::EndBindingCapture();
  PortState().capturing = false;
}

void DriveKeyboardMouseMain(const MenuEdges& e) {
  PortPageState& s = PortState();
  if (e.b) {
    // The menu thread picks this up through TakePortMenuRequest and leaves the page; the driver
    // does not touch the title's menu stack itself.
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
        // Steps of 5 that stop at the limits 10 and 400: 18 goes to 13, then 13 goes to 10 and not
        // 8. Testing before subtracting also keeps the unsigned value from wrapping.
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

// Serves subpages 3 and 4. While a capture runs, the keys belong to it and no navigation takes
// place.
void DriveBindings(const MenuEdges& e) {
  PortPageState& s = PortState();
  // One number over both pages of seven rows: page 3 row 2 is 2, page 4 row 5 is 12.
  // PortItemColumnText uses the same formula, so change them together.
  const int32_t entry = 7 * s.kbm_subpage + s.kbm_cursor - 21;
  if (s.capturing) {
    const int32_t code = input::TakeCapturedCode();
    // Both ways of cancelling end the capture without setting a binding or saving.
    if (e.b || code == input::kCaptureCancelled) {
      EndCapture();
    } else if (code != 0) {
      // Only an accepted key ends the capture and is saved. After a refusal the capture stays open
      // with the reason as its message, so the player can try another key at once.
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
    // There are just two pages, so left and right do the same; the cursor returns to the top row.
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

// Hides navigation, A and B before any branch runs, because all of this page's rows are handled by
// the port.
void DriveKeyboardMouse(const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = PortState();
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
        // Goes back to the row that opened this subpage: page 4, row 6, which is entry 13 in
        // DriveBindings.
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

// Maps a shown row to the title's item, given the extra row at index 1: rows 0, 1, 2, 3 give items
// 0, 1, 1, 2. The title has no item for row 1, so its cursor rests on item 1 meanwhile.
int32_t OptionsRequestFor(int32_t row) { return row > 1 ? row - 1 : row; }

void DriveOptions(uint32_t page, const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = PortState();
  // One more than the title's own items, for the inserted row.
  const int32_t rows = page == kPageOptionsCodes ? 7 : 6;
  if (!s.opt_seen) {
    s.opt_seen = true;
    const uint32_t entry = CurrentGuestMenuEntry();
    // Coming back to the same menu entry, as after a submenu, keeps the row. The range check
    // matters because the two Options pages differ in length.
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
  // Leaving with B forgets the entry, so the next visit starts at row 0 even if the title uses the
  // same address again.
  if (e.b) s.opt_entry = 0;
  if (s.opt_cursor == 1) {
    if (e.a) {
      s.port_menu_request = 1;
      // The title's cursor is on item 1 here, and would open that item if it saw the A press.
      HideA(pad);
      Latch();
      // Makes DriveKeyboardMouse start at its main list; the flag can still be set from an earlier
      // visit.
      s.kbm_entered = false;
    }
  }
}

// Rows 0 to 2 are the title's and row 3 is the port's. -1 means that the cursor has not yet been
// taken over from the title's selection.
void DriveExitGame(const MenuEdges& e, input::PadState* pad) {
  PortPageState& s = PortState();
  if (s.exit_cursor < 0) {
    const int32_t selected = FindSelectedMenuItem();
    s.exit_cursor = selected >= 0 ? selected : 0;
  }
  ClearNavigation(pad);
  if (e.up || e.down) {
    s.exit_cursor = Wrap(s.exit_cursor + (e.up ? -1 : 1), 4);
    // The title has no fourth item, so its cursor stays on item 2 while row 3 is chosen; A is
    // therefore hidden on that row.
    s.menu_cursor_request = std::min<int32_t>(s.exit_cursor, 2);
  }
  if (s.exit_cursor == 3) {
    HideA(pad);
    if (e.a) app::RequestQuit();
  }
}

// Leaves the Options fields alone, since the row remembered there has to survive a visit to other
// pages.
void ResetPageStates() {
  PortPageState& s = PortState();
  s.av_entered = s.ctl_entered = s.kbm_entered = false;
  s.av_page2 = s.ctl_page2 = false;
  s.kbm_subpage = 0;
  s.av_cursor = s.ctl_cursor = s.kbm_cursor = 0;
}

}  // namespace

// ---- Shared with the page texts ---------------------------------------------

namespace detail {

// Built on first use, which C++ makes thread-safe, and shared by the driver and the text
// functions.
PortPageState& PortState() {
  static PortPageState state;
  return state;
}

std::string CaptureMessage() {
  std::lock_guard<std::mutex> lock(g_messageMutex);
  return g_kbmMessage;
}

// The extension settings live in plain variables the settings file reads;
// the camera and the save path read them from other threads.
uint32_t LoadSensitivity() { return std::atomic_ref<uint32_t>(input::MouseSensitivity).load(); }
bool LoadInvertMouse() { return std::atomic_ref<bool>(input::InvertMouseY).load(); }
bool LoadInvertCamera() { return std::atomic_ref<bool>(InvertCameraY).load(); }
bool IsControlsPage(uint32_t page) { return page == 0x332A60 || page == 0x33321C || page == 0x333384; }

PageKind KindOf(uint32_t page) {
  // Must come first: port_descriptor is 0 until it is set, and page 0 would otherwise count as the
  // Keyboard & Mouse page.
  if (page == 0) return PageKind::None;
  if (page == kPageAudioVideo) return PageKind::AudioVideo;
  if (page == kPageController) return PageKind::Controller;
  if (page == PortState().port_descriptor) return PageKind::KeyboardMouse;
  if (page == kPageOptionsCodes || page == kPageOptionsCredits) return PageKind::Options;
  if (IsControlsPage(page)) return PageKind::Controls;
  if (page == kPageMainMenu) return input::IsMouseLookWanted() ? PageKind::None : PageKind::ExitGame;
  return PageKind::None;
}

}  // namespace detail

uint32_t CurrentGuestMenuEntry() {
  const uint32_t count = kernel::ReadU32(kMenuStackCount);
  if (count < 1 || count > 64) return 0;
  const uint32_t array = kernel::ReadU32(kMenuStackArray);
  if (array == 0) return 0;
  // The top is the last used element: with a count of 3 the pointer is read at array + 8.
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
    // Multiplying before the xor is what makes this FNV-1 and not FNV-1a. The result is compared
    // with hashes stored by the title, so neither the order nor the case folding can change.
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
    // An unreadable byte fails the whole text, so a partial string is never hashed. Text with no
    // NUL in 512 bytes is hashed at that length.
    if (!kernel::TryRead(address + uint32_t(n), text[n])) return false;
    if (text[n] == 0) break;
  }
  out = MenuTextHash(text, n);
  return true;
}
}  // namespace

// Works in two steps: the title's cursor id is looked up in a list of id and hash pairs, then that
// hash is compared with the hash of each item's text on the page. If two items have equal text,
// the first one is returned.
int32_t FindSelectedMenuItem() {
  const uint32_t entry = CurrentGuestMenuEntry();
  if (entry == 0) return -1;
  const uint32_t cursorId = kernel::ReadU32(entry + 4);
  const uint32_t list = kernel::ReadU32(entry + 8);
  const uint32_t descriptor = kernel::ReadU32(entry + 12);
  if (list == 0 || descriptor == 0) return -1;
  const uint32_t pairs = kernel::ReadU32(list + 40);
  const uint32_t count = kernel::ReadU32(list + 48);
  // The bound keeps a bad count from turning every poll into a long scan of guest memory.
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

// The port's setting is the master everywhere except inside the Controls pages, where a change
// made by the player flows back into it and is saved.
void ExchangeInvertY(uint32_t page) {
  PortPageState& s = PortState();
  const bool port = LoadInvertCamera();
  if (!IsControlsPage(page)) {
    kernel::WriteU8(kControlsInvertY, port ? 1 : 0);
    s.on_controls = false;
    return;
  }
  // The first poll on a Controls page writes the port's value once more, so that a difference
  // found on a later poll is a change made on that page.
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
  PortPageState& s = PortState();
  const PageKind kind = KindOf(page);
  // These resets run for any page that is not their own, so a page left in any way does not keep a
  // capture, a stale Options visit or an exit cursor.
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
  // Done after the page has run, so the branch still sees its edges and only the title is kept
  // from A and B.
  if (latched) {
    HideA(pad);
    HideB(pad);
  }
}

bool IsExitGameSelected() { return PortState().exit_cursor == 3; }
bool IsOptionsShifted() { return PortState().opt_cursor > 1; }

// Reading and clearing in one exchange means that a request written by the polling thread in
// between cannot be lost. 0 is a real request here, for item 0, which is why -1 stands for none.
int32_t TakeMenuCursorRequest() { return PortState().menu_cursor_request.exchange(-1); }
int32_t TakePortMenuRequest() { return PortState().port_menu_request.exchange(0); }

uint32_t GetPortMenuDescriptor() { return PortState().port_descriptor; }
void SetPortMenuDescriptor(uint32_t descriptor) { PortState().port_descriptor = descriptor; }

// The fields are loaded one after another, so a snapshot taken during a poll can mix old and new
// values.
PortPageSnapshot PortPages() {
  const PortPageState& s = PortState();
  return {s.av_entered,  s.av_page2, s.av_cursor, s.ctl_entered, s.ctl_page2,   s.ctl_cursor,
          s.kbm_entered, s.kbm_subpage, s.kbm_cursor, s.capturing, CaptureMessage(),   s.opt_seen,
          s.opt_entry,   s.opt_cursor, s.exit_cursor, s.on_controls};
}

void ResetPortPagesForTesting() {
  PortPageState& s = PortState();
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
