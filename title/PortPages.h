#pragma once
// The port's own pages inside the title's menus. The title keeps a stack of
// page controllers in its memory; the page on top decides which branch of the
// page driver runs when the pad filter polls (Audio/Video with the display
// options, Controller with the crouch switch and the layout, the cloned
// pager page as Keyboard & Mouse with the bindings, the Options pages with an
// inserted row, the main menu with "Exit Game"), and which texts the
// front-end hooks put on the page's labels.
//
// Threads: the driver runs on the title's polling thread (inside the pad
// filter); the text providers, cursors and requests are read on the title's
// menu thread. Each field is an atomic of its own; the capture message is a
// text behind its own lock.
#include <cstdint>
#include <string>

#include "input/PadState.h"

namespace title {

// Menu stack and page descriptors at the title's fixed addresses.
inline constexpr uint32_t kMenuStackCount = 0x32A17C;
inline constexpr uint32_t kMenuStackCapacity = 0x32A180;
inline constexpr uint32_t kMenuStackArray = 0x32A184;
inline constexpr uint32_t kControlsInvertY = 0x32346E;
inline constexpr uint32_t kPageAudioVideo = 0x332B14;
inline constexpr uint32_t kPageController = 0x3329AC;
inline constexpr uint32_t kPageOptionsCodes = 0x332844;
inline constexpr uint32_t kPageOptionsCredits = 0x3328F8;
inline constexpr uint32_t kPagePager = 0x332BC8;
inline constexpr uint32_t kPageMainMenu = 0x3335A0;

// Edges of one poll against the previous report.
struct MenuEdges {
  bool up = false, down = false, left = false, right = false, a = false, b = false;
};

// The top stack entry (a page controller) and its page descriptor; 0 when the
// count is not 1..64 or the array, entry or descriptor is 0.
uint32_t CurrentGuestMenuEntry();
uint32_t CurrentGuestMenuDescriptor();

// 32-bit FNV-1 over at most 512 bytes, a..z upper-cased, stopping at NUL.
uint32_t MenuTextHash(const char* text, size_t length);
// The item index under the title's cursor on the top page, -1 when not found.
int32_t FindSelectedMenuItem();

// Invert-Y exchange with the title's Controls pages (every poll, any page).
void ExchangeInvertY(uint32_t page);
// The third branch of the pad filter.
void DrivePortPages(uint32_t page, const MenuEdges& edges, bool latched, input::PadState* pad);

// Text providers: true when they supply the text for (id, column); false
// leaves the title's own.
bool AudioVideoItemText(int32_t id, bool value, std::string& out);
bool ControllerItemText(int32_t id, bool value, std::string& out);
bool KeyboardMouseItemText(int32_t id, bool value, std::string& out);
// Label or value of a port table row of the page on top; empty when none.
std::string PortItemColumnText(int32_t row, bool value);

struct PortCursor {
  uint32_t rows = 0;
  int32_t highlighted = 0;
  uint32_t first_row_offset = 0;
};
PortCursor PortMenuCursor();
bool IsExitGameSelected();
bool IsOptionsShifted();

// Requests to the menu thread, each reset by its read.
int32_t TakeMenuCursorRequest();  // -1 none
int32_t TakePortMenuRequest();    // 1 open Keyboard & Mouse, -1 leave it, 0 none

uint32_t GetPortMenuDescriptor();
void SetPortMenuDescriptor(uint32_t descriptor);

// A snapshot of the page state for diagnostics and tests.
struct PortPageSnapshot {
  bool av_entered, av_page2;
  int32_t av_cursor;
  bool ctl_entered, ctl_page2;
  int32_t ctl_cursor;
  bool kbm_entered;
  int32_t kbm_subpage, kbm_cursor;
  bool capturing;
  std::string kbm_message;
  bool opt_seen;
  uint32_t opt_entry;
  int32_t opt_cursor, exit_cursor;
  bool on_controls;
};
PortPageSnapshot PortPages();
void ResetPortPagesForTesting();

}  // namespace title
