/*
 * Rewrites, shifts and adds menu labels while the title draws them, and turns mouse-wheel steps
 * into weapon selection input. A label draw enters LabelDrawHook, which first serves page requests
 * and the selection and then publishes the label in t_drawing; when the text routine runs during
 * that draw, MenuItemTextHook recognises the string and records a row id for the label. Later
 * draws use the id to choose a replacement text, an extra row or a whole port table.
 * MenuListKindHook separately records which button prompt a label shows.
 */
#include "title/FrontEndHooks.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "input/Desktop.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/ControlPrompts.h"
#include "title/GuestAccess.h"
#include "title/PortPages.h"

namespace title {
namespace {

// Offsets of the title's label object.
constexpr uint32_t kLabelY = 68;
constexpr uint32_t kLabelText = 176;
constexpr uint32_t kLabelStringId = 180;
constexpr uint32_t kLabelAttribute = 192;
// A record counts only while this word equals the value saved with it, so a change here retires
// what was recorded for the address.
constexpr uint32_t kLabelStamp = 220;

// Title routines.
constexpr uint32_t kPushPage = 0x49F20;
constexpr uint32_t kPopPage = 0x49FC0;
constexpr uint32_t kFindItem = 0x495C0;
constexpr uint32_t kFindController = 0x49610;
constexpr uint32_t kSelectItem = 0x49220;
constexpr uint32_t kSetText = 0x51A80;
constexpr uint32_t kStringText = 0xF8870;
constexpr uint32_t kStringDone = 0xF8230;
constexpr uint32_t kStringTable = 0x32304C;
constexpr uint32_t kSelectionObject = 0x11F3F0;

// What a label was recognised as: id is the row or prompt number within its page, and value marks
// the setting shown beside a row rather than the row's name.
struct LabelRecord {
  int32_t id;
  bool value;
  uint32_t stamp;
};
struct ListRecord {
  uint32_t kind;
  uint32_t stamp;
};

// Keyed by a title object's address through 64-bit FNV-1a over its bytes.
struct AddressHash {
  size_t operator()(uint32_t address) const {
    uint64_t h = 0xCBF29CE484222325ull;
    for (int i = 0; i < 4; ++i) {
      h ^= (address >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
    return size_t(h);
  }
};

std::unordered_map<uint32_t, LabelRecord, AddressHash> g_labels;
std::unordered_map<uint32_t, ListRecord, AddressHash> g_lists;
// One guest text buffer for each label address. Entries stay when the label records are cleared,
// so an address that comes back reuses its memory.
std::unordered_map<uint32_t, uint32_t, AddressHash> g_buffers;

uint32_t g_rememberedEntry = 0;
// Vertical distance between neighbouring items of the current menu entry. Zero means it could not
// be measured, and then extra rows and port tables are not drawn.
float g_spacing = 0;
bool g_tableShown = false;
// The row name seen last. A value such as "On" does not say which row it belongs to, so it is
// given to this one; -1 means none.
int32_t g_lastRowLabel = -1;
// Hands the label being drawn to MenuItemTextHook, which is not passed one itself; 0 while the
// page is not a handled one.
thread_local uint32_t t_drawing = 0;
uint32_t g_cloneDescriptor = 0;
uint32_t g_cloneController = 0;
uint32_t g_extraText = 0;

// Calls a guest routine with self in ecx and puts the whole register file back afterwards, so a
// call in the middle of a hook leaves nothing behind but its memory effects and the returned eax.
uint32_t CallThis(X86Context& ctx, uint32_t routine, uint32_t self, std::initializer_list<uint32_t> args) {
  const X86Context saved = ctx;
  ctx.ecx = self;
  const uint32_t eax = guest::CallGuest(ctx, routine, args.begin(), args.size());
  ctx = saved;
  return eax;
}

bool IsOptions(uint32_t page) { return page == kPageOptionsCodes || page == kPageOptionsCredits; }

bool IsHandledPage(uint32_t page) {
  return page != 0 && (page == kPageController || page == kPageAudioVideo || page == kPageMainMenu ||
                       page == GetPortMenuDescriptor() || IsOptions(page));
}

std::string ReadText(uint32_t address, size_t limit) {
  std::string out;
  for (size_t i = 0; i < limit; ++i) {
    char c;
    if (!kernel::TryRead(address + uint32_t(i), c) || c == 0) break;
    out += c;
  }
  return out;
}

// The pointer stays good while other labels are inserted, since unordered_map does not move its
// elements, but not across the clear in UpdatePageState.
const LabelRecord* ValidLabel(uint32_t label) {
  auto it = g_labels.find(label);
  if (it == g_labels.end() || it->second.stamp != kernel::ReadU32(label + kLabelStamp)) return nullptr;
  return &it->second;
}
const ListRecord* ValidList(uint32_t label) {
  auto it = g_lists.find(label);
  if (it == g_lists.end() || it->second.stamp != kernel::ReadU32(label + kLabelStamp)) return nullptr;
  return &it->second;
}

uint32_t LabelBuffer(uint32_t label) {
  auto it = g_buffers.find(label);
  if (it != g_buffers.end()) return it->second;
  const uint32_t buffer = kernel::AllocateSystemMemory(256, 16);
  if (buffer != 0) g_buffers[label] = buffer;
  return buffer;
}

struct SavedFields {
  uint32_t text, stringId, attribute;
  float y;
};
SavedFields SaveFields(uint32_t label) {
  return {kernel::ReadU32(label + kLabelText), kernel::ReadU32(label + kLabelStringId),
          kernel::ReadU32(label + kLabelAttribute), ReadF32(label + kLabelY)};
}
void RestoreFields(uint32_t label, const SavedFields& f) {
  kernel::WriteU32(label + kLabelText, f.text);
  kernel::WriteU32(label + kLabelStringId, f.stringId);
  kernel::WriteU32(label + kLabelAttribute, f.attribute);
  WriteF32(label + kLabelY, f.y);
}

// Puts a text on the label through the title's own set-text routine.
bool SetLabelText(X86Context& ctx, uint32_t label, uint32_t buffer, const std::string& text) {
  // 255 characters and the terminator fill the 256-byte label buffer exactly.
  if (buffer == 0 || text.size() > 255 || !kernel::WriteGuest(buffer, text.c_str(), text.size() + 1)) return false;
  CallThis(ctx, kSetText, label, {buffer});
  return true;
}

// Draws the label once more through the title's routine, on a copy of the
// hook's register file so the hook's own return stays intact.
void DrawCopy(const X86Context& ctx, uint8_t* mem) {
  X86Context copy = ctx;
  // Gives the routine a return address of its own to pop, one word below the hook's.
  copy.esp -= 4;
  kernel::WriteU32(copy.esp, kernel::ReadU32(ctx.esp));
  CallReplaced(copy, mem, 0x53680);
}

// A negative request closes the port page if it is on top; a positive one opens it from an options
// page while the menu stack has room. A request that fails a check is dropped, as nothing here
// puts it back.
void OpenOrClosePortPage(X86Context& ctx) {
  const int32_t request = TakePortMenuRequest();
  if (request == 0) return;
  const uint32_t page = CurrentGuestMenuDescriptor();
  if (request < 0) {
    if (page != 0 && page == GetPortMenuDescriptor()) CallThis(ctx, kPopPage, kMenuManager, {});
    return;
  }
  const uint32_t top = CurrentGuestMenuEntry();
  if (top == 0 || !IsOptions(page) || kernel::ReadU32(kMenuStackCount) >= kernel::ReadU32(kMenuStackCapacity)) return;
  // Offset 52 is the fourth entry of the item table that starts at 40 (40 + 4 * 3). The chain from
  // that item has to end at the title's pager page, otherwise nothing is copied.
  const uint32_t x = CallThis(ctx, kFindItem, kernel::ReadU32(top + 8), {kernel::ReadU32(page + 52)});
  const uint32_t y = x == 0 ? 0 : kernel::ReadU32(x + 28);
  if (x == 0 || y == 0 || kernel::ReadU32(x + 12) != kMenuManager) return;
  const uint32_t z = CallThis(ctx, kFindController, kMenuManager, {y + 196});
  if (z == 0 || kernel::ReadU32(z + 12) != kPagePager) return;
  if (g_cloneDescriptor == 0) g_cloneDescriptor = kernel::AllocateSystemMemory(172, 16);
  if (g_cloneController == 0) g_cloneController = kernel::AllocateSystemMemory(24, 16);
  if (g_cloneDescriptor == 0 || g_cloneController == 0) return;
  // The port page is a copy of the pager's descriptor and controller in separate memory, so its
  // descriptor address tells the two pages apart. The changed words are written after the copy,
  // which would otherwise overwrite them.
  kernel::MoveGuest(g_cloneDescriptor, kPagePager, 172);
  kernel::MoveGuest(g_cloneController, z, 24);
  kernel::WriteU32(g_cloneController + 4, kernel::ReadU32(z));
  kernel::WriteU32(g_cloneController + 12, g_cloneDescriptor);
  kernel::WriteU32(g_cloneController + 16, 0);
  kernel::WriteU32(g_cloneController + 20, 0);
  SetPortMenuDescriptor(g_cloneDescriptor);
  CallThis(ctx, kPushPage, kMenuManager, {g_cloneController});
}

// Moves the title's selection to the requested item; true when the page is
// one of the port's.
bool UpdatePageState(X86Context& ctx, uint32_t page, PortCursor& cursor) {
  if (!IsHandledPage(page)) {
    // Forgetting the entry makes the next handled page clear its labels and measure the spacing
    // again, even if the entry address is the same.
    g_rememberedEntry = 0;
    return false;
  }
  cursor = PortMenuCursor();
  const uint32_t top = CurrentGuestMenuEntry();
  if (top != g_rememberedEntry) {
    g_labels.clear();
    g_lastRowLabel = -1;
    g_rememberedEntry = top;
    g_spacing = MenuItemSpacing(ctx, top, page == kPageMainMenu ? 2 : 1);
  }
  int32_t z = TakeMenuCursorRequest();
  const bool shown = cursor.rows != 0;
  if (shown != g_tableShown) {
    g_tableShown = shown;
    // Showing or hiding the table selects again even without a request, using item 0 when none was
    // given.
    z = std::max(z, 0);
  } else if (z < 0) {
    return true;
  }
  const uint32_t q = CallThis(ctx, kFindItem, kernel::ReadU32(top + 8), {kernel::ReadU32(page + 40 + 4 * uint32_t(z))});
  if (q == 0) return true;
  int32_t r = 0;
  // Port rows have no title item of their own, so r counts rows from item z: highlighted 5 with an
  // offset of 2 gives 3.
  if (shown) r = cursor.highlighted - int32_t(cursor.first_row_offset);
  else if ((IsOptions(page) && IsOptionsShifted()) || (page == kPageMainMenu && IsExitGameSelected())) r = 1;
  const uint32_t yAddress = kernel::ReadU32(q + 4) + 8;
  const float y = ReadF32(yAddress);
  // The item is moved just for the select call, so that the title sees it at the port row's
  // height, and then gets its own position back.
  if (r != 0) WriteF32(yAddress, y + float(r) * g_spacing);
  CallThis(ctx, kSelectItem, top, {q, 1});
  if (r != 0) WriteF32(yAddress, y);
  return true;
}

bool ProviderText(uint32_t page, const LabelRecord& rec, std::string& out) {
  if (page == kPageController) return ControllerItemText(rec.id, rec.value, out);
  if (page == kPageAudioVideo) return AudioVideoItemText(rec.id, rec.value, out);
  if (page == GetPortMenuDescriptor()) return KeyboardMouseItemText(rec.id, rec.value, out);
  // Id 25, the autosave row, has no text here and keeps the title's own; the text of id 24 depends
  // on which options page is open.
  if (IsOptions(page) && rec.id >= 20 && rec.id <= 24) {
    static const char* const kTexts[4] = {"Controller", "Camera", "Audio/Video", "Customize Pager"};
    out = rec.id < 24 ? kTexts[rec.id - 20] : page == kPageOptionsCodes ? "Codes" : "Credits";
    return true;
  }
  return false;
}

std::string OwnText(X86Context& ctx, uint32_t label) {
  const uint32_t stringId = kernel::ReadU32(label + kLabelStringId);
  if (stringId != 0) {
    const uint32_t table = kernel::ReadU32(kStringTable);
    const uint32_t address = CallThis(ctx, kStringText, table, {stringId});
    std::string text = address == 0 ? std::string() : ReadText(address, 128);
    CallThis(ctx, kStringDone, table, {stringId});
    return text;
  }
  const uint32_t address = kernel::ReadU32(label + kLabelText);
  return address == 0 ? std::string() : ReadText(address, 128);
}

void DrawExtraRow(X86Context& ctx, uint8_t* mem, uint32_t label, const char* text, float y) {
  // Kept apart from LabelBuffer because the label may still point at its replacement text, which
  // is drawn after this row. The text and its terminator have to fit in 32 bytes.
  if (g_extraText == 0) g_extraText = kernel::AllocateSystemMemory(32, 16);
  if (g_extraText == 0) return;
  const SavedFields saved = SaveFields(label);
  if (!kernel::WriteGuest(g_extraText, text, std::strlen(text) + 1)) return;
  CallThis(ctx, kSetText, label, {g_extraText});
  WriteF32(label + kLabelY, y);
  DrawCopy(ctx, mem);
  RestoreFields(label, saved);
}

void DrawPortTable(X86Context& ctx, uint8_t* mem, uint32_t label, const LabelRecord& rec, const PortCursor& cursor) {
  const SavedFields saved = SaveFields(label);
  const uint32_t buffer = LabelBuffer(label);
  for (uint32_t i = 0; i < cursor.rows; ++i) {
    const std::string text = PortItemColumnText(int32_t(i), rec.value);
    // A row without text is left out rather than drawn with the last one's.
    if (text.empty() || !SetLabelText(ctx, label, buffer, text)) continue;
    // With a template y of 100, spacing 20 and an offset of 1, row 0 lands at 80 and row 3 at 140.
    WriteF32(label + kLabelY, saved.y + (float(i) - float(cursor.first_row_offset)) * g_spacing);
    DrawCopy(ctx, mem);
  }
  RestoreFields(label, saved);
}

}  // namespace

float MenuItemSpacing(X86Context& ctx, uint32_t entry, int32_t item) {
  if (entry == 0 || item < 1) return 0;
  const uint32_t page = kernel::ReadU32(entry + 12);
  const uint32_t list = kernel::ReadU32(entry + 8);
  const uint32_t a = CallThis(ctx, kFindItem, list, {kernel::ReadU32(page + 40 + 4 * uint32_t(item))});
  const uint32_t b = CallThis(ctx, kFindItem, list, {kernel::ReadU32(page + 40 + 4 * uint32_t(item - 1))});
  if (a == 0 || b == 0) return 0;
  return ReadF32(kernel::ReadU32(a + 4) + 8) - ReadF32(kernel::ReadU32(b + 4) + 8);
}

void LabelDrawHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t label = ctx.ecx;
  RefreshEscLabel(ctx);
  // Runs before the page is read, since it can push or pop the page that the rest of the hook
  // works on.
  OpenOrClosePortPage(ctx);
  const uint32_t page = CurrentGuestMenuDescriptor();
  PortCursor cursor;
  const bool handled = UpdatePageState(ctx, page, cursor);
  // Put back on both exits, so a draw nested in another leaves the outer label in place.
  const uint32_t outerDrawing = t_drawing;
  t_drawing = handled ? label : 0;
  const bool clone = page != 0 && page == GetPortMenuDescriptor();
  const LabelRecord* rec = handled ? ValidLabel(label) : nullptr;

  // A port table replaces the title's rows: the first row label is its
  // template, the others are not drawn.
  if (rec != nullptr && cursor.rows != 0 && rec->id >= 0 && rec->id <= (clone ? 2 : 3) && g_spacing != 0) {
    // The name and the value label of row 0 both carry id 0, and each draws its own column. The
    // return address is popped below because ctx itself is not passed to the title's routine on
    // this path.
    if (rec->id == 0) DrawPortTable(ctx, mem, label, *rec, cursor);
    ctx.esp += 4;
    t_drawing = outerDrawing;
    return;
  }
  const ListRecord* list = ValidList(label);
  if (list != nullptr && handled) {
    const uint32_t stamp = kernel::ReadU32(label + kLabelStamp);
    // List kinds 0 and 1 become the prompt ids of the page: 11 and 12 on the controller and port
    // pages, 5 and 6 on Audio/Video. The record is then looked up again because it may be new.
    if ((page == kPageController || clone) && list->kind <= 1) g_labels[label] = {int32_t(11 + list->kind), false, stamp};
    else if (page == kPageAudioVideo && list->kind <= 1) g_labels[label] = {int32_t(5 + list->kind), false, stamp};
    rec = ValidLabel(label);
  }

  std::string text;
  bool have = rec != nullptr && ProviderText(page, *rec, text);
  if (list != nullptr) {
    const uint32_t code = page == 0x333168 ? 3 : page == 0x332F4C ? 4 : page == 0x332D30 ? 2 : 1;
    uint32_t k = 0;
    if (list->kind >= 1 && list->kind <= 3) k = list->kind;
    else if (list->kind == 0 && clone && have && text == "Adjust") k = 14;
    const std::string name = PromptKeyName(k, code);
    // The text "Back" with the key name "Esc" becomes "Back (Esc)"; an empty key name leaves the
    // text as it was.
    if (!name.empty()) {
      const std::string base = have ? text : OwnText(ctx, label);
      if (!base.empty()) {
        text = base + " (" + name + ")";
        have = true;
      }
    }
  }
  if (!have) have = FindCachedPrompt(int32_t(label), int32_t(kernel::ReadU32(label + kLabelStringId)), text);
  const uint32_t textAddress = kernel::ReadU32(label + kLabelText);
  if (!have && textAddress != 0) {
    const std::string own = ReadText(textAddress, 16);
    // Both wordings are matched because the write below changes the shared string, and a later
    // draw has to recognise the result.
    if (textAddress == kPressStartText || own == "Press Start" || own == "Press Enter") {
      text = input::IsKeyboardMouseLastUsed() ? "Press Enter" : "Press Start";
      kernel::WriteGuest(kPressStartText, text.c_str(), text.size() + 1);
      have = true;
    }
  }
  if (!have && kernel::ReadU32(kMenuEscLabel) == label && IsMenuShown() && input::IsKeyboardMouseLastUsed()) {
    text = "[Esc]";
    have = true;
  }

  const SavedFields saved = SaveFields(label);
  if (have) SetLabelText(ctx, label, LabelBuffer(label), text);
  const int32_t id = rec != nullptr ? rec->id : -1;
  // The new row takes Camera's place and ids 21 to 25 move down by one: with y 100 and spacing 20
  // it is drawn at 100 and Camera at 120. With zero spacing the page keeps its layout.
  if (g_spacing != 0 && IsOptions(page) && id == 21)
    DrawExtraRow(ctx, mem, label, "Keyboard & Mouse", saved.y);
  if (IsOptions(page) && id >= 21 && id <= 25) WriteF32(label + kLabelY, saved.y + g_spacing);
  if (g_spacing != 0 && page == kPageMainMenu && id == 2) {
    // The label, then "Exit Game" one row below it; the hook returns itself.
    DrawCopy(ctx, mem);
    RestoreFields(label, saved);
    DrawExtraRow(ctx, mem, label, "Exit Game", saved.y + g_spacing);
    ctx.esp += 4;
  } else {
    CallReplaced(ctx, mem, 0x53680);
  }
  RestoreFields(label, saved);
  t_drawing = outerDrawing;
}

void MenuItemTextHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t label = t_drawing;
  const uint32_t page = CurrentGuestMenuDescriptor();
  // A label that already has a record is not matched again, so replacement text passing through
  // here cannot change its id.
  if (label != 0 && g_labels.find(label) == g_labels.end() && IsHandledPage(page)) {
    const std::string s = ReadText(kernel::ReadU32(ctx.esp + 16), 256);
    const uint32_t stamp = kernel::ReadU32(label + kLabelStamp);
    auto record = [&](int32_t id, bool value) { g_labels[label] = {id, value, stamp}; };
    auto rowLabel = [&](const char* const* names, int32_t count) {
      for (int32_t i = 0; i < count; ++i)
        if (s == names[i]) return i;
      return -1;
    };
    if (IsOptions(page)) {
      if (s == "Game") record(20, false);
      else if (s == "Camera") record(21, false);
      else if (s == "Audio" || s == "Audio/Video") record(22, false);
      else if (s == "Customize Pager" || s == "Customize") record(23, false);
      else if (s == "Credits" || s == "Codes") record(24, false);
      else if (page == kPageOptionsCodes && (s == "Enable Autosave" || s == "Disable Autosave" || s == "Autosave"))
        record(25, false);
    } else if (page == kPageController) {
      static const char* const kRows[5] = {"Dynamic HUD", "Vibration", "Crouch Mode", "Game Hints", "Default"};
      const int32_t row = rowLabel(kRows, 5);
      if (row >= 0) {
        record(row, false);
        g_lastRowLabel = row;
      } else if (s == "Game") record(10, false);
      else if (s == "Toggle On/Off") record(11, false);
      else if (s == "Back") record(12, false);
      else if ((s == "On" || s == "Off" || s == "Toggle" || s == "Hold") && g_lastRowLabel >= 0 && g_lastRowLabel <= 3) {
        // "Vibration" sets the last row to 1, and an "On" after it is recorded as the value of row
        // 1. Clearing the row keeps a second value from being tied to it.
        record(g_lastRowLabel, true);
        g_lastRowLabel = -1;
      }
    } else if (page == kPageAudioVideo) {
      static const char* const kRows[4] = {"Sound Effect Volume", "Voice-Over Volume", "Music Volume", "Default"};
      const int32_t row = rowLabel(kRows, 4);
      // The empty test is needed because all_of is true for an empty string.
      const bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (row >= 0) {
        record(row, false);
        g_lastRowLabel = row;
      } else if (s == "Audio/Video") record(4, false);
      else if (s == "Toggle On/Off") record(5, false);
      else if (s == "Back") record(6, false);
      else if (digits && g_lastRowLabel >= 0 && g_lastRowLabel <= 2) record(g_lastRowLabel, true);
    } else if (page == GetPortMenuDescriptor()) {
      // A row's value is the text right after its label ("Default" right
      // after "Wallpaper" is Wallpaper's value, not the third row).
      const int32_t previousRow = g_lastRowLabel;
      g_lastRowLabel = -1;
      if (s == "Ring Mode") {
        record(0, false);
        g_lastRowLabel = 0;
      } else if (s == "Default" && previousRow == 1) {
        record(1, true);
      } else if (s == "Wallpaper") {
        record(1, false);
        g_lastRowLabel = 1;
      } else if (s == "Default") {
        record(2, false);
        g_lastRowLabel = 2;
      } else if (s == "Customize Pager") record(10, false);
      else if (s == "Toggle On/Off" || s == "Select" || s == "Change" || s == "Toggle") record(11, false);
      else if (s == "Back") record(12, false);
      else if (previousRow == 0 || previousRow == 1) record(previousRow, true);
    } else if (page == kPageMainMenu) {
      if (s == "New Game") record(0, false);
      else if (s == "Load Game") record(1, false);
      else if (s == "Options") record(2, false);
    }
  }
  CallReplaced(ctx, mem, 0xFB700);
}

void MenuListKindHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t caller = kernel::ReadU32(ctx.esp);
  int32_t kind = -1;
  // The return address on the stack tells which call site is at work, and that fixes the prompt
  // kind; other callers leave an earlier record as it is.
  if (caller == 0x1E8A1 || caller == 0x562FF) kind = 1;
  else if (caller == 0x1E929 || caller == 0x56347) kind = 0;
  else if (caller == 0x1E9AC || caller == 0x5639D) kind = 2;
  else if (caller == 0x1EA2F || caller == 0x563FA) kind = 3;
  if (kind >= 0) g_lists[ctx.ecx] = {uint32_t(kind), kernel::ReadU32(ctx.ecx + kLabelStamp)};
  CallReplaced(ctx, mem, 0x51B40);
}

namespace {
bool WeaponSelectionOpen() { return kernel::ReadU32(0x32FAE4) == 1 && kernel::ReadU32(0x329A10) == 0; }
}  // namespace

void WeaponSelectModeHook(X86Context& ctx, uint8_t* mem) {
  CallReplaced(ctx, mem, 0x86400);
  // Evaluated after the routine, so the queue follows the state it leaves.
  input::SetWheelQueueEnabled(WeaponSelectionOpen());
}

void WeaponSelectStepHook(X86Context& ctx, uint8_t* mem) {
  const input::WheelStep step = input::PeekWheelStep();
  if (step.direction == 0 || !WeaponSelectionOpen()) {
    CallReplaced(ctx, mem, 0x50900);
    return;
  }
  // The lookup runs on a copy so that the title's step routine below still gets the registers and
  // stack pointer this hook was entered with.
  X86Context copy = ctx;
  const uint32_t argument = 0;
  const uint32_t selection = guest::CallGuest(copy, kSelectionObject, &argument, 1);
  if (selection == 0) {
    CallReplaced(ctx, mem, 0x50900);
    return;
  }
  const uint32_t before = kernel::ReadU32(0x32F980);
  const uint32_t flags = kernel::ReadU32(selection + 44);
  const uint32_t wanted = step.direction > 0 ? 1u : 2u;
  // Puts the direction into bits 4 to 7 for this one call: flags of 0x1283 become 0x1213 for a
  // positive direction and 0x1223 for a negative one. The whole original word is written back
  // afterwards.
  kernel::WriteU32(selection + 44, (flags & ~0xF0u) | (wanted << 4));
  CallReplaced(ctx, mem, 0x50900);
  kernel::WriteU32(selection + 44, flags);
  // The step is used up only if the watched word changed; otherwise it is not popped and a later
  // call can try it again.
  if (kernel::ReadU32(0x32F980) != before) input::PopWheelStep(step.id);
}

// Guest allocations are kept: the label buffers, the page clone and the extra text buffer are
// reused after a reset.
void ResetFrontEndForTesting() {
  g_labels.clear();
  g_lists.clear();
  g_rememberedEntry = 0;
  g_spacing = 0;
  g_tableShown = false;
  g_lastRowLabel = -1;
}

namespace {
const guest::HookInstaller kInstallers[] = {
    // The hook table names the label-draw slot after the page it builds.
    {16, "title::BuildMenuPageHook", &LabelDrawHook},
    {28, "title::MenuItemTextHook", &MenuItemTextHook},
    {15, "title::MenuListKindHook", &MenuListKindHook},
    {17, "title::WeaponSelectModeHook", &WeaponSelectModeHook},
    {14, "title::WeaponSelectStepHook", &WeaponSelectStepHook},
};
}  // namespace

}  // namespace title
