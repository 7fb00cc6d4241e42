#pragma once
// Control prompts that show the player's real keys. While the keyboard and
// mouse are the device in use, prompts get the bound key's name in brackets,
// glyph bytes inside prompt texts become bracketed key names, and the open
// menu shows a "[Esc]" label where the title shows a pad object. Names come
// from the binding table, so a rebound key shows at once. In gamepad mode
// every function here leaves the title's prompts as they are.
//
// Threads: the hooks and functions run on the title's threads; the prompt
// cache is per thread, the menu flag and the remembered device mode are
// atomics.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kernel/X86Context.h"

namespace title {

// Guest addresses of this title.
inline constexpr uint32_t kControlTable = 0x2E39FC;
inline constexpr uint32_t kMenuEscLabel = 0x3306C0;
inline constexpr uint32_t kMenuPadObject = 0x330740;
inline constexpr uint32_t kLabelSetText = 0x51A80;
inline constexpr uint32_t kPromptCallSite = 0x4DEC1;
inline constexpr uint32_t kGlyphCallSiteA = 0x551C0;
inline constexpr uint32_t kGlyphCallSiteB = 0x53708;

// Name for a control id (0..14) in a context (0 gameplay, 1..4 the title's
// menu contexts): a bound key's name, a fixed text, or empty. Always empty in
// gamepad mode.
std::string PromptKeyName(uint32_t control, uint32_t context);
// The title's prompt button codes 0..7 to control ids; none above 7.
std::optional<uint32_t> ButtonControlId(uint32_t code);
// Glyph bytes 1..9 of prompt texts to control ids; none otherwise.
std::optional<uint32_t> GlyphControlId(uint8_t glyph);
// Replaces glyph bytes 1..9 with "[" + key name + "]"; {false, text} in
// gamepad mode or when no byte was replaced.
std::pair<bool, std::string> FormatKeyPrompt(const std::string& text);

// The first prompt-cache entry of the calling thread with a non-zero key
// matching key and value; false when none.
bool FindCachedPrompt(int32_t key, int32_t value, std::string& out);

bool IsMenuShown();
// Switches the menu's label and pad object for the device mode, when the menu
// is shown and the mode changed since the last update. Guest calls run on
// copies of ctx, which is left as it was.
void RefreshEscLabel(X86Context& ctx);
void UpdateEscLabel(X86Context& ctx);

// Hooks (slots 12, 13, 27).
void MenuOpenHook(X86Context& ctx, uint8_t* mem);
void ControlPromptHook(X86Context& ctx, uint8_t* mem);
void PromptFormatHook(X86Context& ctx, uint8_t* mem);

// Whether the calling thread has a key-name rewrite published for the title's
// prompt routine, that is, whether that routine is running (tests).
bool PromptRewritePending();

// Forgets the menu flag and the calling thread's cache (tests).
void ResetControlPromptsForTesting();

}  // namespace title
