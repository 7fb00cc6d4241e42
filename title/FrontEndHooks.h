#pragma once
// The port's pages on the screen inside the title's own menu system. The
// title draws every menu label through one routine; its hook decides per
// label whether to draw it unchanged, with a replacement text, moved, not at
// all, or as the template of a whole table of port rows. Two more hooks learn
// which label is which as the title creates them (by the text it gives a
// label, and by the code that builds a footer list). The draw hook also opens
// and closes the cloned Keyboard & Mouse page, moves the title's highlight
// onto port rows, inserts "Keyboard & Mouse" and "Exit Game", switches
// "Press Start" to "Press Enter" and adds key names to button hints. Two small
// hooks let the mouse wheel step through the weapon selection.
//
// Threads: everything here runs on the title's menu thread (the records are
// not locked); the pad filter only exchanges requests and cursors with it
// through the port pages' atomics.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

inline constexpr uint32_t kMenuManager = 0x32A170;
inline constexpr uint32_t kPressStartText = 0x2C0D30;

// Hooks (slots 16, 28, 15, 17, 14).
void LabelDrawHook(X86Context& ctx, uint8_t* mem);
void MenuItemTextHook(X86Context& ctx, uint8_t* mem);
void MenuListKindHook(X86Context& ctx, uint8_t* mem);
void WeaponSelectModeHook(X86Context& ctx, uint8_t* mem);
void WeaponSelectStepHook(X86Context& ctx, uint8_t* mem);

// The y distance between items i - 1 and i of a stack entry's page; 0 when
// either item is missing.
float MenuItemSpacing(X86Context& ctx, uint32_t entry, int32_t item);

// Forgets the label and list records and the remembered page (tests).
void ResetFrontEndForTesting();

}  // namespace title
