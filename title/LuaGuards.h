#pragma once
// The title's Lua error path. Its Lua reports errors with a C longjmp out of
// arbitrarily deep calls into the nearest protected call; translated code
// cannot take a longjmp across host frames, so the longjmp becomes a C++
// throw of LuaLongJmpException and the protected call becomes a host entry
// that builds on the guest stack the frame the title's routine would have had,
// runs the protected function and catches the throw meant for its record.
//
// Both entries use only the calling thread's register file and guest stack.
// Nested protected calls on one thread chain through the records' previous
// word; a throw is caught by the innermost protected call whose record it
// names, and every protected call it passes restores its own state first.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// Thrown by the longjmp entry. target: the guest address of the error-jump
// record (jump buffer address - 4); status: the Lua status to return.
struct LuaLongJmpException {
  uint32_t target;
  int32_t status;
};

// Layout of the title's Lua (guest memory, 32-bit).
inline constexpr uint32_t kLuaStateTop = 8;        // state + 8: stack top
inline constexpr uint32_t kLuaStateRecord = 80;    // state + 80: current error-jump record
inline constexpr uint32_t kLuaRecordStatus = 68;   // record + 68: status word
inline constexpr uint32_t kLuaStringChars = 16;    // string object + 16: characters
inline constexpr uint32_t kLuaStringTag = 4;
inline constexpr uint32_t kLuaJumpCookie = 0x56433230;
// Return addresses inside the title's protected-call routine.
inline constexpr uint32_t kLuaJumpResume = 0xE7A28;
inline constexpr uint32_t kLuaCallReturn = 0xE7A3A;

// cdecl (jump buffer, value): never returns; throws LuaLongJmpException with
// the record's status word, else the value, and 1 for a value of 0.
void LuaLongJmpHook(X86Context& ctx, uint8_t* mem);

// cdecl (state, function, userdata): runs the function as the title's
// protected call would and leaves eax = the Lua status (0 on success), esp
// at the caller's argument words, ebx, ebp, esi and edi as on entry, and the
// state's current record as before. A throw aimed at an outer record passes on
// after that restoration; any other exception passes through untouched.
void LuaProtectedCallHook(X86Context& ctx, uint8_t* mem);

}  // namespace title
