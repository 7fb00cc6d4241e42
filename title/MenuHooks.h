#pragma once
// The title's two menu-stack routines, wrapped so every push and pop of a
// menu page is logged (level 4) before the routine itself runs with the
// register file unchanged.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// The title's menu manager and its routines.
inline constexpr uint32_t kMenuManager = 0x32A170;
inline constexpr uint32_t kPushMenuRoutine = 0x49F20;  // thiscall (page controller)
inline constexpr uint32_t kPopMenuRoutine = 0x49FC0;   // thiscall ()

// ecx = the manager, first stack argument = the page controller (its
// descriptor at +12).
void PushMenuHook(X86Context& ctx, uint8_t* mem);
// ecx = the manager (its entry count at +12).
void PopMenuHook(X86Context& ctx, uint8_t* mem);

}  // namespace title
