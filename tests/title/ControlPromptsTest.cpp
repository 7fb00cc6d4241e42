// Key names in the title's control prompts: the name table in both device
// modes, glyph rewriting, the prompt and format hooks on fake title routines,
// and the "[Esc]" label of the open menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/Dispatch.h"
#include "tests/title/MenuTestSupport.h"
#include "tests/title/TitleFixture.h"

namespace {

using title::PromptKeyName;

void PadMode() { input::MarkPadUsed(); }
void KeyboardMode() {
  menutest::Focus();
  menutest::KeyDown(SDL_SCANCODE_F12);
}

TEST(PromptKeyName, TableInKeyboardModeAndEmptyForThePad) {
  menutest::MenuSettings settings("prompts_test.toml");
  KeyboardMode();
  struct Row {
    uint32_t control, context;
    const char* name;
  };
  const Row rows[] = {
      {0, 0, "Space"},      {1, 0, "F"},        {2, 0, "R"},       {3, 0, "Left Shift"}, {4, 0, "Left Ctrl"},
      {5, 0, "Mouse Left"}, {6, 0, "Tab"},  {7, 0, "Q"},       {8, 0, "Esc"},        {9, 0, "W"},
      {10, 0, "S"},         {11, 0, "A"},         {12, 0, "D"},      {13, 0, "Mouse"},     {14, 0, ""},
      {0, 1, "Enter"},      {1, 2, "Esc"},        {2, 1, "R"},       {2, 2, "R"},          {2, 3, "R"},
      {2, 4, ""},           {3, 1, ""},           {3, 3, "Left Shift"}, {3, 4, "Left Shift"}, {4, 2, ""},
      {8, 4, "Enter"},      {14, 1, "Left/Right"}, {14, 4, "Left/Right"}, {15, 0, ""},      {0, 5, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(PromptKeyName(r.control, r.context), r.name) << r.control << "," << r.context;

  // A rebound key shows at once, in gameplay and in the menu context that
  // names the Reload action.
  ASSERT_EQ(input::SetBinding(input::kReload, SDL_SCANCODE_G), 0);
  EXPECT_EQ(PromptKeyName(2, 0), "G");
  EXPECT_EQ(PromptKeyName(2, 1), "G");
  EXPECT_EQ(PromptKeyName(2, 2), "R");
  // A key SDL gives no name reads as its number.
  ASSERT_EQ(input::SetBinding(input::kJump, SDL_SCANCODE_LANG1), 0);
  EXPECT_EQ(PromptKeyName(0, 0), "Key 144");
  EXPECT_EQ(title::FormatKeyPrompt("Press \x01 to jump"), std::make_pair(true, std::string("Press [Key 144] to jump")));

  PadMode();
  for (const Row& r : rows) EXPECT_EQ(PromptKeyName(r.control, r.context), "") << r.control << "," << r.context;
}

TEST(PromptKeyName, ButtonAndGlyphTables) {
  const uint32_t buttons[8] = {3, 1, 0, 2, 4, 5, 7, 6};
  for (uint32_t code = 0; code < 8; ++code) EXPECT_EQ(title::ButtonControlId(code), buttons[code]) << code;
  EXPECT_FALSE(title::ButtonControlId(8).has_value());
  const uint32_t glyphs[9] = {0, 3, 2, 1, 4, 5, 6, 7, 7};
  for (uint8_t g = 1; g <= 9; ++g) EXPECT_EQ(title::GlyphControlId(g), glyphs[g - 1]) << int(g);
  EXPECT_FALSE(title::GlyphControlId(0).has_value());
  EXPECT_FALSE(title::GlyphControlId(10).has_value());
}

TEST(FormatKeyPrompt, GlyphBytesBecomeBracketedKeyNames) {
  menutest::MenuSettings settings("prompts_test.toml");
  KeyboardMode();
  ASSERT_EQ(input::SetBinding(input::kJump, -1), 2);  // Fire holds the left button
  ASSERT_EQ(input::SetBinding(input::kFire, SDL_SCANCODE_J), 0);
  ASSERT_EQ(input::SetBinding(input::kJump, -1), 0);
  struct Row {
    std::string in;
    bool changed;
    std::string out;
  };
  const Row rows[] = {
      {"Press \x01 to jump", true, "Press [Mouse Left] to jump"},
      {"\x08 or \x09", true, "[Q] or [Q]"},
      {"\x02\x03\x04", true, "[Left Shift][R][F]"},
      {"plain text", false, "plain text"},
      {"\x0A is not a glyph", false, "\x0A is not a glyph"},
      {"", false, ""},
  };
  for (const Row& r : rows) {
    const auto [changed, out] = title::FormatKeyPrompt(r.in);
    EXPECT_EQ(changed, r.changed) << r.in;
    EXPECT_EQ(out, r.out) << r.in;
  }
  PadMode();
  EXPECT_EQ(title::FormatKeyPrompt("Press \x01 to jump"), std::make_pair(false, std::string("Press \x01 to jump")));
}

// The hooks on fake title routines: the prompt routine calls the format
// routine back through slot 27 from its call site, as the title does.
class PromptHooksTest : public titletest::TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    KeyboardMode();
  }
  menutest::MenuSettings settings_{"prompts_test.toml"};
};

constexpr uint32_t kTextArea = 0x3A0000;
constexpr uint32_t kFrame = 0x3A1000;  // the enclosing routine's ebp

// What the title's prompt routine (entered with ctx) does: formats its text
// from its call site through slot 27, with esi the prompt key, ebp its frame
// (the button code at ebp + 20) and value the format's argument. The text.
std::string FormatAtPromptCallSite(const X86Context& ctx, uint32_t key, uint32_t value) {
  X86Context inner = ctx;
  inner.esi = key;
  inner.ebp = kFrame;
  kernel::WriteU32(kFrame + 20, fixtures::RoutineArg(ctx, 3));
  inner.esp -= 8;
  kernel::WriteU32(inner.esp + 4, value);
  kernel::WriteU32(inner.esp, title::kPromptCallSite);
  guest::HookTableEntries()[27](inner, GuestMemoryBase);
  const char* text = reinterpret_cast<const char*>(kernel::GuestSpan(inner.eax, 1));
  return text ? text : "";
}

TEST_F(PromptHooksTest, PromptGetsTheKeyInBracketsAndIsCached) {
  kernel::WriteU32(title::kControlTable + 4 * 12, 5);
  const std::string text = "Take cover";
  kernel::WriteGuest(kTextArea, text.c_str(), text.size() + 1);
  std::vector<std::string> formatted;
  uint32_t codeDuringCall = 0;
  h.SetImport(titletest::ImportSlot(0xF8870), +[](X86Context& ctx, uint8_t*) {
    fixtures::ReturnFromGuestRoutine(ctx, kTextArea, 1);
  });
  h.SetImport(titletest::ImportSlot(0x4DDF0), [&](X86Context& ctx, uint8_t*) {
    formatted.push_back(FormatAtPromptCallSite(ctx, 0x1234, 77));
    codeDuringCall = kernel::ReadU32(kFrame + 20);
    kernel::WriteU32(ctx.esp + 16, 0xFFFFFFFF);  // the routine reuses its argument slot
    fixtures::ReturnFromGuestRoutine(ctx, 0, 7);
  });
  // id 12, threshold 5, flag 1, button code 2 (control 0, Jump), marker -1.
  const fixtures::HookResult r = h.CallSlot(13, {12, 5, 1, 2, 0, 0, 0xFFFFFFFF});
  EXPECT_EQ(r.popped, 32u);
  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0], "[Space] Take cover");
  EXPECT_EQ(codeDuringCall, 0xFFFFFFFFu);  // no glyph beside the name
  EXPECT_EQ(kernel::ReadU32(h.Context().esp - 32 + 16), 2u);  // the code slot is put back
  std::string cached;
  EXPECT_TRUE(title::FindCachedPrompt(0x1234, 77, cached));
  EXPECT_EQ(cached, "[Space] Take cover");
  EXPECT_FALSE(title::FindCachedPrompt(0x1234, 78, cached));

  // Above the control table's threshold, or in pad mode, nothing changes.
  formatted.clear();
  h.CallSlot(13, {12, 6, 1, 2, 0, 0, 0xFFFFFFFF});
  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0], "Take cover");
  PadMode();
  formatted.clear();
  h.CallSlot(13, {12, 5, 1, 2, 0, 0, 0xFFFFFFFF});
  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0], "Take cover");
  EXPECT_FALSE(title::FindCachedPrompt(0x1234, 77, cached));
}

TEST_F(PromptHooksTest, LongTextIsNotBracketedAndGlyphSitesAreRewritten) {
  kernel::WriteU32(title::kControlTable + 4 * 10, 0);
  ASSERT_EQ(input::SetBinding(input::kJump, SDL_SCANCODE_Z), 0);  // "Z": a 1-character name
  ASSERT_EQ(input::SetBinding(input::kGrab, SDL_SCANCODE_END), 0);  // "End": 3 characters
  std::string text(250, 'x');
  kernel::WriteGuest(kTextArea, text.c_str(), text.size() + 1);
  h.SetImport(titletest::ImportSlot(0xF8870), +[](X86Context& ctx, uint8_t*) {
    fixtures::ReturnFromGuestRoutine(ctx, kTextArea, 1);
  });
  uint32_t result = 0;
  h.SetImport(titletest::ImportSlot(0x4DDF0), [&](X86Context& ctx, uint8_t*) {
    X86Context inner = ctx;
    inner.ebp = kFrame;
    inner.esp -= 8;
    kernel::WriteU32(inner.esp + 4, 1);
    kernel::WriteU32(inner.esp, title::kPromptCallSite);
    guest::HookTableEntries()[27](inner, GuestMemoryBase);
    result = inner.eax;
    fixtures::ReturnFromGuestRoutine(ctx, 0, 7);
  });
  h.CallSlot(13, {10, 0, 1, 1, 0, 0, 0xFFFFFFFF});  // code 1: control 1 (Grab, "End")
  EXPECT_EQ(result, kTextArea);  // 250 + 3 > 252
  h.CallSlot(13, {10, 0, 1, 2, 0, 0, 0xFFFFFFFF});  // code 2: control 0 (Jump, "Z")
  EXPECT_NE(result, kTextArea);

  // A glyph call site rewrites glyph bytes into the thread's buffer.
  const std::string glyphs = "Hold \x01 now";
  kernel::WriteGuest(kTextArea, glyphs.c_str(), glyphs.size() + 1);
  h.Context().ebp = kFrame;
  X86Context& ctx = h.Context();
  const uint32_t esp = ctx.esp;
  ctx.esp -= 8;
  kernel::WriteU32(ctx.esp + 4, 5);
  kernel::WriteU32(ctx.esp, title::kGlyphCallSiteA);
  guest::HookTableEntries()[27](ctx, GuestMemoryBase);
  ctx.esp = esp;
  ASSERT_NE(ctx.eax, kTextArea);
  EXPECT_STREQ(reinterpret_cast<const char*>(kernel::GuestSpan(ctx.eax, 1)), "Hold [Z] now");
}

// A guest exception can leave the prompt routine through a handler elsewhere
// (a C++ throw through the hook); the rewrite it was for must end with it, so a
// later format from the same call site is the title's own text.
TEST_F(PromptHooksTest, PromptRoutineLeftByAnExceptionLeavesNoRewriteBehind) {
  kernel::WriteU32(title::kControlTable + 4 * 11, 5);
  const std::string text = "Open the gate";
  kernel::WriteGuest(kTextArea, text.c_str(), text.size() + 1);
  h.SetImport(titletest::ImportSlot(0xF8870), +[](X86Context& ctx, uint8_t*) {
    fixtures::ReturnFromGuestRoutine(ctx, kTextArea, 1);
  });
  bool throwing = true;
  bool pendingInside = false;
  std::vector<std::string> formatted;
  h.SetImport(titletest::ImportSlot(0x4DDF0), [&](X86Context& ctx, uint8_t*) {
    pendingInside = title::PromptRewritePending();
    if (throwing) throw X86Resume{0x123456, ctx.esp + 64};
    formatted.push_back(FormatAtPromptCallSite(ctx, 0x4321, 9));
    fixtures::ReturnFromGuestRoutine(ctx, 0, 7);
  });
  const uint32_t esp = h.Context().esp;
  EXPECT_THROW(h.CallSlot(13, {11, 5, 1, 2, 0, 0, 0xFFFFFFFF}), X86Resume);
  h.Context().esp = esp;
  // Published while the routine ran, withdrawn once the exception left it:
  // what stays behind would point into the hook's finished frame.
  EXPECT_TRUE(pendingInside);
  EXPECT_FALSE(title::PromptRewritePending()) << "the rewrite outlived the prompt routine";

  // The same prompt again, above the control table's threshold: the title's
  // own text, unchanged, and nothing cached for it.
  throwing = false;
  h.CallSlot(13, {11, 6, 1, 2, 0, 0, 0xFFFFFFFF});
  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0], "Open the gate");
  EXPECT_EQ(kernel::ReadU32(kFrame + 20), 2u);
  std::string cached;
  EXPECT_FALSE(title::FindCachedPrompt(0x4321, 9, cached));

  // And a prompt that asks for the key is rewritten as usual.
  formatted.clear();
  h.CallSlot(13, {11, 5, 1, 2, 0, 0, 0xFFFFFFFF});
  ASSERT_EQ(formatted.size(), 1u);
  EXPECT_EQ(formatted[0], "[Space] Open the gate");
}

TEST_F(PromptHooksTest, OpenMenuSwitchesTheEscLabelForTheDevice) {
  // Two title objects whose vtable slot 10 records its on/off calls, and the
  // label's set-text routine.
  std::vector<std::pair<uint32_t, uint32_t>> switches;  // object, argument
  std::vector<std::string> texts;
  h.SetGuestFunction(0x250000, [&](X86Context& ctx, uint8_t*) {
    switches.push_back({ctx.ecx, fixtures::RoutineArg(ctx, 0)});
    fixtures::ReturnFromGuestRoutine(ctx, 0, 1);
  });
  h.SetGuestFunction(title::kLabelSetText, [&](X86Context& ctx, uint8_t*) {
    texts.push_back(reinterpret_cast<const char*>(kernel::GuestSpan(fixtures::RoutineArg(ctx, 0), 1)));
    fixtures::ReturnFromGuestRoutine(ctx, 0, 1);
  });
  h.BindGuestFunctions();
  constexpr uint32_t kVtable = 0x3A2000, kLabel = 0x3A2100, kPadObject = 0x3A2200;
  kernel::WriteU32(kVtable + 40, 0x250000);
  kernel::WriteU32(kLabel, kVtable);
  kernel::WriteU32(kPadObject, kVtable);
  kernel::WriteU32(title::kMenuEscLabel, kLabel);
  kernel::WriteU32(title::kMenuPadObject, kPadObject);
  auto& menuOpen = FakeRoutine(0x4C3C0, 1);

  h.CallSlot(12, {1});
  ASSERT_EQ(menuOpen.size(), 1u);
  EXPECT_TRUE(title::IsMenuShown());
  EXPECT_EQ(texts, std::vector<std::string>{"[Esc]"});
  EXPECT_EQ(switches, (std::vector<std::pair<uint32_t, uint32_t>>{{kPadObject, 0}, {kLabel, 1}}));
  EXPECT_EQ(kernel::ReadU32(kLabel + 80), 0xFF0001u);
  EXPECT_EQ(kernel::ReadU32(kPadObject + 80), 0u);

  // The pad takes over: the next menu text build switches back.
  switches.clear();
  texts.clear();
  PadMode();
  title::RefreshEscLabel(h.Context());
  EXPECT_EQ(texts, std::vector<std::string>{""});
  EXPECT_EQ(switches, (std::vector<std::pair<uint32_t, uint32_t>>{{kPadObject, 1}, {kLabel, 0}}));
  switches.clear();
  title::RefreshEscLabel(h.Context());  // no change of device: nothing
  EXPECT_TRUE(switches.empty());

  h.CallSlot(12, {0});
  EXPECT_FALSE(title::IsMenuShown());
  EXPECT_EQ(switches, (std::vector<std::pair<uint32_t, uint32_t>>{{kPadObject, 0}, {kLabel, 0}}));
}

}  // namespace
