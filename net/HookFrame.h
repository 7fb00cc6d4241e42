#pragma once
// The stdcall frame of a network hook: arguments at esp+4, esp+8, ... on the
// calling title thread's guest stack; the hook pops its arguments and the
// return address and leaves its result in eax.
#include <cstdint>

#include "kernel/GuestMemory.h"
#include "kernel/X86Context.h"
#include "net/Engine.h"

namespace xnet {

// Argument i (0-based) of the hook's frame; 0 when the stack word is unreadable.
inline uint32_t Arg(const X86Context& ctx, unsigned i) { return kernel::ReadU32(ctx.esp + 4 + 4 * i); }

// Returns `result` and pops the return address and `argumentCount` arguments.
inline void Finish(X86Context& ctx, unsigned argumentCount, uint32_t result) {
  ctx.eax = result;
  ctx.esp += 4 + 4 * argumentCount;
}

// The Winsock failure shape: the thread's last error set, SOCKET_ERROR (also
// INVALID_SOCKET) returned.
inline void Fail(X86Context& ctx, unsigned argumentCount, int32_t error) {
  SetLastSocketError(error);
  Finish(ctx, argumentCount, 0xFFFFFFFFu);
}

}  // namespace xnet
