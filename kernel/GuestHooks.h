#pragma once
// The runtime's own hook-table entries: registration of guest addresses with
// the title (slots 213-215) and host math for the title's x87 routines (slots
// 46, 47, 49-51, 293-299). Each has the hook shape and runs on the calling
// title thread.
//
// The title's own functions behind slots 213-215 are reached through the guest
// imports of pseudo-addresses 0xFFFF0000-0xFFFF0002 (import slots 62-64); the
// registration check routine has no import and is the function record at
// 0xFFFF0003 (kernel/Dispatch.h's side map). Either missing traps.
//
// x87 result convention: every float result of a hook comes back in ST(0)
// without a push: the hook overwrites the register at the current top and
// leaves the top index alone. The unary routines take their argument in ST(0),
// so that is their real behaviour. X87Pow's real counterpart takes two doubles
// on the guest stack and pushes its result, so the translator's call site for
// it first pushes an x87 slot (top = (top - 1) & 7) and then calls the hook,
// which writes pow(x, y) into that new ST(0).
#include <cstddef>
#include <cstdint>

#include "kernel/X86Context.h"

namespace guest {

constexpr uint32_t kRegisterTitleFunction = 0xFFFF0000;
constexpr uint32_t kRaiseFieldTitleFunction = 0xFFFF0001;
constexpr uint32_t kUnregisterTitleFunction = 0xFFFF0002;
constexpr uint32_t kRegistrationCheckRoutine = 0xFFFF0003;
// Guest import slots of the three title functions, in the same order.
constexpr size_t kRegisterTitleImport = 62;
constexpr size_t kRaiseFieldTitleImport = 63;
constexpr size_t kUnregisterTitleImport = 64;

void RegisterGuestAddress(X86Context& ctx, uint8_t* mem);
void RaiseFieldThenCall(X86Context& ctx, uint8_t* mem);
void UnregisterGuestAddress(X86Context& ctx, uint8_t* mem);
// Whether the host kept a registration of address (for tests and the overlay).
bool IsGuestAddressRegistered(uint32_t address);

void X87Acos(X86Context& ctx, uint8_t* mem);
void X87Acos2(X86Context& ctx, uint8_t* mem);
void X87Asin(X86Context& ctx, uint8_t* mem);
void X87Asin2(X86Context& ctx, uint8_t* mem);
void X87Atan(X86Context& ctx, uint8_t* mem);
void X87Cos(X86Context& ctx, uint8_t* mem);
void X87Log(X86Context& ctx, uint8_t* mem);
void X87Log10(X86Context& ctx, uint8_t* mem);
void X87Sin(X86Context& ctx, uint8_t* mem);
void X87Sqrt(X86Context& ctx, uint8_t* mem);
void X87Tan(X86Context& ctx, uint8_t* mem);
void X87Pow(X86Context& ctx, uint8_t* mem);

}  // namespace guest
