#pragma once
// Guards around title methods that the title may call on a null object: the
// method runs only with a non-zero `this` (ecx); otherwise the guard answers
// for it and pops the stack as the method's own `ret` would.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// One guarded method: its guest address, the bytes its ret pops (return
// address included) and whether the guard sets eax = 0 for a null `this`.
struct NullThisGuard {
  uint32_t routine;
  uint32_t popped;
  bool clearsEax;
};
inline constexpr NullThisGuard kNullThisGuards[10] = {
    {0x2722D5, 8, true},  {0x2723BB, 12, true}, {0x27252A, 8, true},  {0x272659, 8, true},
    {0x2727EB, 8, true},  {0x272DBF, 4, true},  {0x272E57, 4, true},  {0x272EE9, 4, false},
    {0x272F05, 4, false}, {0x272FD3, 8, true},
};
inline constexpr size_t kFirstNullThisSlot = 198;

// The hook-table entry of slot kFirstNullThisSlot + i.
void NullThisGuard2722D5(X86Context& ctx, uint8_t* mem);
void NullThisGuard2723BB(X86Context& ctx, uint8_t* mem);
void NullThisGuard27252A(X86Context& ctx, uint8_t* mem);
void NullThisGuard272659(X86Context& ctx, uint8_t* mem);
void NullThisGuard2727EB(X86Context& ctx, uint8_t* mem);
void NullThisGuard272DBF(X86Context& ctx, uint8_t* mem);
void NullThisGuard272E57(X86Context& ctx, uint8_t* mem);
void NullThisGuard272EE9(X86Context& ctx, uint8_t* mem);
void NullThisGuard272F05(X86Context& ctx, uint8_t* mem);
void NullThisGuard272FD3(X86Context& ctx, uint8_t* mem);

// 0x26375E with ecx and its first argument both non-zero; otherwise eax is
// 1 when only the argument is 0, -1 when only ecx is 0, 0 when both are, and
// the call's 8 bytes are popped.
void GuardedCall26375E(X86Context& ctx, uint8_t* mem);

}  // namespace title
