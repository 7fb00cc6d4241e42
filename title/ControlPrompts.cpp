/*
 * Swaps the title's pad prompts for key names while keyboard and mouse were used last.
 * ControlPromptHook turns a button code into a key name, publishes it in the thread's cache and
 * runs the title's prompt routine. PromptFormatHook, entered from that routine, knows its caller
 * by the return address, joins the published name to the formatted text and returns a guest buffer
 * of its own in eax. Texts with glyph bytes pass through the same formatter hook but need no
 * published name. MenuOpenHook records whether the menu is shown, which UpdateEscLabel and
 * RefreshEscLabel then follow.
 */
#include "title/ControlPrompts.h"

#include <atomic>
#include <cstring>

#include "input/Desktop.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

// Control ids of the title's prompt button codes and of the glyph bytes.
constexpr uint32_t kButtonControls[8] = {3, 1, 0, 2, 4, 5, 7, 6};
// Indexed by glyph byte minus 1: byte 2 reads index 1, control 3, which is kEvade in gameplay.
// Bytes 8 and 9 share control 7.
constexpr uint32_t kGlyphControls[9] = {0, 3, 2, 1, 4, 5, 6, 7, 7};

// Action of a control id in gameplay (context 0); -1 for a fixed text.
constexpr int32_t kGameplayAction[14] = {
    input::kJump,  input::kGrab,  input::kReload,          input::kEvade, input::kCrouch,
    input::kFire,  input::kWeaponInventory, input::kHeal,  -1,            input::kMoveForward,
    input::kMoveBackward, input::kMoveLeft, input::kMoveRight, -1};

// A key of 0 makes the entry invisible to FindCachedPrompt, while its buffer stays allocated for
// the next rewrite.
struct PromptEntry {
  int32_t key = 0;  // 0: empty
  int32_t value = 0;
  uint32_t buffer = 0;  // 256 guest bytes, allocated on the first rewrite
  std::string text;
};

// Lives on ControlPromptHook's stack; entry points into the same thread's cache.
struct PendingRewrite {
  PromptEntry* entry;
  std::string name;
};

struct PromptCache {
  PromptEntry entries[4];  // prompt ids 10..13
  const PendingRewrite* pending = nullptr;
  uint32_t glyphBuffer = 0;
  // Set before the first allocation, so a failed one is not tried again on this thread.
  bool glyphBufferTried = false;
};

thread_local PromptCache t_cache;

// Publishes a rewrite for the time the title's prompt routine runs. The routine
// may be left by a guest exception (a C++ throw through the hook), so the
// pointer to this frame's record is withdrawn on every way out.
class PendingRewriteScope {
 public:
  // Scopes must not nest on a thread: the destructor stores null and does not bring back an outer
  // record.
  explicit PendingRewriteScope(const PendingRewrite& rewrite) { t_cache.pending = &rewrite; }
  ~PendingRewriteScope() { t_cache.pending = nullptr; }
  PendingRewriteScope(const PendingRewriteScope&) = delete;
  PendingRewriteScope& operator=(const PendingRewriteScope&) = delete;
};

std::atomic<bool> g_menuShown{false};
// The mode the menu objects were last switched for, which RefreshEscLabel compares with the
// present one.
std::atomic<bool> g_lastKeyboardMode{false};
// Guest addresses filled by LabelString; 0 means not made yet.
std::atomic<uint32_t> g_escText{0};
std::atomic<uint32_t> g_emptyText{0};

// A NUL-terminated guest text that ends within its first 256 bytes.
bool ReadShortGuestText(uint32_t address, std::string& out) {
  char bytes[256];
  for (uint32_t i = 0; i < sizeof bytes; ++i) {
    // Reading byte by byte lets a short text succeed even when the memory after its NUL cannot be
    // read.
    if (!kernel::TryRead(address + i, bytes[i])) return false;
    if (bytes[i] == 0) {
      out.assign(bytes, i);
      return true;
    }
  }
  return false;
}

bool WriteGuestText(uint32_t address, const std::string& text) {
  return kernel::WriteGuest(address, text.c_str(), text.size() + 1);
}

// A 16-byte guest string kept for the process, made on first use.
uint32_t LabelString(std::atomic<uint32_t>& slot, const char* text) {
  uint32_t address = slot.load();
  if (address != 0) return address;
  address = kernel::AllocateSystemMemory(16, 16);
  if (address == 0 || !WriteGuestText(address, text)) return 0;
  uint32_t expected = 0;
  // The text is written before its address is published, so no thread can pick up a half-filled
  // string. A thread that loses the race frees its own copy and returns the winner's address,
  // which the failed exchange left in expected.
  if (!slot.compare_exchange_strong(expected, address)) {
    kernel::FreeSystemMemory(address);
    return expected;
  }
  return address;
}

// Guest calls run on a copy of the hook's register file, put back afterwards.
void CallOnCopy(X86Context& ctx, uint32_t thisObject, uint32_t routine, uint32_t argument) {
  const X86Context saved = ctx;
  ctx.ecx = thisObject;
  guest::CallGuest(ctx, routine, &argument, 1);
  ctx = saved;
}

// Calls the method at vtable offset 40 with 1 or 0, then writes the object's word at offset 80, so
// that word ends with the value given here whatever the method stored. A zero object, vtable or
// method leaves everything untouched.
void SwitchObject(X86Context& ctx, uint32_t object, bool on) {
  if (object == 0) return;
  const uint32_t vtable = kernel::ReadU32(object);
  const uint32_t method = vtable == 0 ? 0 : kernel::ReadU32(vtable + 40);
  if (method == 0) return;
  CallOnCopy(ctx, object, method, on ? 1 : 0);
  kernel::WriteU32(object + 80, on ? 0xFF0001u : 0u);
}

void SetLabelText(X86Context& ctx, uint32_t label, uint32_t text) {
  // LabelString gives 0 when it could not make its text; the label then keeps the one it has.
  if (label == 0 || text == 0) return;
  CallOnCopy(ctx, label, kLabelSetText, text);
}

}  // namespace

// An empty result tells the callers to leave the title's own prompt or glyph in place.
std::string PromptKeyName(uint32_t control, uint32_t context) {
  if (!input::IsKeyboardMouseLastUsed() || control > 14 || context > 4) return "";
  if (context == 0) {
    if (control == 8) return "Esc";
    if (control == 13) return "Mouse";
    if (control == 14) return "";
    // Controls 8 and 13 hold -1 in the table and 14 lies past its end, so all three must be
    // answered before this lookup.
    return input::BindingName(uint32_t(kGameplayAction[control]));
  }
  switch (control) {
    case 0: return "Enter";
    case 1: return "Esc";
    case 2: return context == 1 ? input::BindingName(input::kReload) : context == 4 ? "" : "R";
    case 3: return context == 1 ? "" : "Left Shift";
    case 8: return "Enter";
    case 14: return "Left/Right";
    default: return "";
  }
}

// Code 0 gives control 3, kEvade in gameplay, and code 2 gives control 0, kJump.
std::optional<uint32_t> ButtonControlId(uint32_t code) {
  if (code > 7) return std::nullopt;
  return kButtonControls[code];
}

std::optional<uint32_t> GlyphControlId(uint8_t glyph) {
  if (glyph < 1 || glyph > 9) return std::nullopt;
  return kGlyphControls[glyph - 1];
}

// With evade on a key named "F", the bytes "Use ", 2 become "Use [F]". A glyph whose name is empty
// is copied as it is. Byte 9 is also the tab character, so a tab counts as a glyph, while a line
// feed (10) passes through.
std::pair<bool, std::string> FormatKeyPrompt(const std::string& text) {
  if (!input::IsKeyboardMouseLastUsed()) return {false, text};
  std::string out;
  bool changed = false;
  for (const char c : text) {
    const auto control = GlyphControlId(uint8_t(c));
    if (control) {
      const std::string name = PromptKeyName(*control, 0);
      if (!name.empty()) {
        out += "[" + name + "]";
        changed = true;
        continue;
      }
    }
    out += c;
  }
  return {changed, changed ? out : text};
}

bool FindCachedPrompt(int32_t key, int32_t value, std::string& out) {
  for (const PromptEntry& e : t_cache.entries) {
    if (e.key != 0 && e.key == key && e.value == value) {
      out = e.text;
      return true;
    }
  }
  return false;
}

bool IsMenuShown() { return g_menuShown.load(); }

void UpdateEscLabel(X86Context& ctx) {
  const uint32_t label = kernel::ReadU32(kMenuEscLabel);
  const uint32_t padObject = kernel::ReadU32(kMenuPadObject);
  if (!g_menuShown) {
    SwitchObject(ctx, padObject, false);
    SwitchObject(ctx, label, false);
    return;
  }
  const bool keyboard = input::IsKeyboardMouseLastUsed();
  // Stored just on the shown path. A hidden menu needs no record, because MenuOpenHook runs this
  // whole update at each call.
  g_lastKeyboardMode = keyboard;
  if (keyboard) {
    SwitchObject(ctx, padObject, false);
    // The text is set before the label is switched on, so it does not appear with its former text.
    SetLabelText(ctx, label, LabelString(g_escText, "[Esc]"));
    SwitchObject(ctx, label, true);
  } else {
    SwitchObject(ctx, padObject, true);
    SetLabelText(ctx, label, LabelString(g_emptyText, ""));
    SwitchObject(ctx, label, false);
  }
}

void RefreshEscLabel(X86Context& ctx) {
  if (g_menuShown && input::IsKeyboardMouseLastUsed() != g_lastKeyboardMode) UpdateEscLabel(ctx);
}

void MenuOpenHook(X86Context& ctx, uint8_t* mem) {
  // The argument is read before the title's routine runs, since that moves esp. The label update
  // comes after it, so the routine cannot undo the switch.
  g_menuShown = kernel::ReadU32(ctx.esp + 4) != 0;
  CallReplaced(ctx, mem, 0x4C3C0);
  UpdateEscLabel(ctx);
}

void ControlPromptHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t esp = ctx.esp;
  const uint32_t id = kernel::ReadU32(esp + 4);
  const int32_t threshold = int32_t(kernel::ReadU32(esp + 8));
  const uint32_t flag = kernel::ReadU32(esp + 12);
  const uint32_t code = kernel::ReadU32(esp + 16);
  const uint32_t marker = kernel::ReadU32(esp + 28);
  // The table holds 4-byte words, so id 10 reads kControlTable + 40; the comparison is signed.
  if (id >= 10 && id <= 13 && threshold <= int32_t(kernel::ReadU32(kControlTable + 4 * id))) {
    PromptEntry& entry = t_cache.entries[id - 10];
    // Cleared before it is known whether a rewrite follows, so a lookup cannot return the text of
    // an earlier prompt.
    entry.key = 0;
    const auto control = ButtonControlId(code);
    if (flag != 0 && marker == 0xFFFFFFFFu && control) {
      const PendingRewrite pending{&entry, PromptKeyName(*control, 0)};
      if (!pending.name.empty()) {
        {
          const PendingRewriteScope scope(pending);
          CallReplaced(ctx, mem, 0x4DDF0);
        }
        // PromptFormatHook overwrites this argument: with a usual ebp frame, ebp + 20 in the
        // routine is esp + 16 here. The caller gets its code back through the saved esp, as
        // ctx.esp has moved.
        kernel::WriteU32(esp + 16, code);
        return;
      }
    }
  }
  CallReplaced(ctx, mem, 0x4DDF0);
}

void PromptFormatHook(X86Context& ctx, uint8_t* mem) {
  // The return address and argument must be read before the replaced routine returns and pops
  // them.
  const uint32_t r = kernel::ReadU32(ctx.esp);
  const uint32_t argument = kernel::ReadU32(ctx.esp + 4);
  const PendingRewrite* pending = t_cache.pending;
  const bool glyphSite = r == kGlyphCallSiteA || r == kGlyphCallSiteB;
  const uint32_t value = (r == kPromptCallSite && pending != nullptr) || glyphSite ? argument : 0;
  CallReplaced(ctx, mem, 0xF8870);
  const uint32_t s = ctx.eax;
  if (s == 0) return;
  std::string text;
  if (r == kPromptCallSite && pending != nullptr) {
    // Brackets, space and NUL add 4 bytes, so 252 characters of name and text just fill the
    // 256-byte buffer.
    if (!ReadShortGuestText(s, text) || pending->name.empty() || text.size() + pending->name.size() > 252) return;
    PromptEntry& entry = *pending->entry;
    if (entry.buffer == 0) entry.buffer = kernel::AllocateSystemMemory(256, 16);
    if (entry.buffer == 0) return;
    entry.text = "[" + pending->name + "] " + text;
    entry.key = int32_t(ctx.esi);
    entry.value = int32_t(value);
    if (!WriteGuestText(entry.buffer, entry.text)) return;
    ctx.eax = entry.buffer;
    kernel::WriteU32(ctx.ebp + 20, 0xFFFFFFFFu);
    return;
  }
  if (value == 0 || !glyphSite || !ReadShortGuestText(s, text)) return;
  const auto [changed, result] = FormatKeyPrompt(text);
  if (!changed || result.size() > 255) return;
  if (t_cache.glyphBuffer == 0 && !t_cache.glyphBufferTried) {
    t_cache.glyphBufferTried = true;
    t_cache.glyphBuffer = kernel::AllocateSystemMemory(256, 16);
  }
  // One buffer serves all glyph texts of a thread, so a returned text lasts until that thread's
  // next glyph rewrite.
  if (t_cache.glyphBuffer == 0 || !WriteGuestText(t_cache.glyphBuffer, result)) return;
  ctx.eax = t_cache.glyphBuffer;
}

bool PromptRewritePending() { return t_cache.pending != nullptr; }

// Guest buffers and label strings are kept and used again; clearing the keys is enough to empty
// the cache.
void ResetControlPromptsForTesting() {
  g_menuShown = false;
  g_lastKeyboardMode = false;
  for (PromptEntry& e : t_cache.entries) e.key = 0;
  t_cache.pending = nullptr;
}

namespace {
const guest::HookInstaller kInstallers[] = {
    {12, "title::MenuOpenHook", &MenuOpenHook},
    {13, "title::ControlPromptHook", &ControlPromptHook},
    {27, "title::PromptFormatHook", &PromptFormatHook},
};
}  // namespace

}  // namespace title
