#pragma once
// Host versions of seven small setters of the title: each updates a linked
// parameter record of an object and then calls a method of the object's
// owner, with the null checks the title's own code lacks. All are two-argument
// stdcall entries (object O, value v): a null O does nothing else, a null
// record skips only the update, a null owner skips only the method; each
// ends with eax = 0 and 12 bytes popped.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// O+12: the owner; O+16: the linked record with u32 fields at +24, +28, +32.
void LinkedObjectHook1(X86Context& ctx, uint8_t* mem);  // +24 = v; owner method 0x272E57
void LinkedObjectHook2(X86Context& ctx, uint8_t* mem);  // +28 = v - (+32); 0x272DBF
void LinkedObjectHook3(X86Context& ctx, uint8_t* mem);  // 0x27252A with v
void LinkedObjectHook4(X86Context& ctx, uint8_t* mem);  // 0x272659 with v
void LinkedObjectHook5(X86Context& ctx, uint8_t* mem);  // 0x2727EB with v
void LinkedObjectHook6(X86Context& ctx, uint8_t* mem);  // +28 += (+32) - v, +32 = v; 0x272DBF
void LinkedObjectHook7(X86Context& ctx, uint8_t* mem);  // 0x26B87A on the record with v; 0x272DBF

}  // namespace title
