#include "title/LuaGuards.h"

#include <cstring>
#include <string>

#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"

namespace title {
namespace {

// The error text: a string value just below the Lua stack top, read through
// the bounded helpers and cut at a sane length (it only goes to the log).
bool ErrorText(uint32_t state, std::string& text) {
  const uint32_t top = kernel::ReadU32(state + kLuaStateTop);
  if (top < 8) return false;
  const uint32_t object = kernel::ReadU32(top - 8);
  const uint32_t tag = kernel::ReadU32(top - 4);
  if (object == 0 || tag != kLuaStringTag) return false;
  constexpr size_t kMaxText = 512;
  for (uint32_t i = 0; i < kMaxText; ++i) {
    uint8_t c = 0;
    if (!kernel::TryRead(object + kLuaStringChars + i, c) || c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return true;
}

struct SavedRegisters {
  uint32_t ebx, ebp, esi, edi;
  void Restore(X86Context& ctx) const {
    ctx.ebx = ebx;
    ctx.ebp = ebp;
    ctx.esi = esi;
    ctx.edi = edi;
  }
};

}  // namespace

void LuaLongJmpHook(X86Context& ctx, uint8_t*) {
  const uint32_t buffer = kernel::ReadU32(ctx.esp + 4);
  const int32_t value = static_cast<int32_t>(kernel::ReadU32(ctx.esp + 8));
  const int32_t recorded = static_cast<int32_t>(kernel::ReadU32(buffer + 64));
  const int32_t status = recorded != 0 ? recorded : (value != 0 ? value : 1);
  app::LogPrint(2, "Lua longjmp intercepted: target_lj=0x%08X status=%d val=%d", buffer - 4, status, value);
  throw LuaLongJmpException{buffer - 4, status};
}

void LuaProtectedCallHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t e = ctx.esp;
  const uint32_t state = kernel::ReadU32(e + 4);
  const uint32_t function = kernel::ReadU32(e + 8);
  const uint32_t userdata = kernel::ReadU32(e + 12);
  const SavedRegisters saved{ctx.ebx, ctx.ebp, ctx.esi, ctx.edi};
  const uint32_t previous = kernel::ReadU32(state + kLuaStateRecord);
  const uint32_t record = e - 76;

  // The frame the title's routine builds: saved ebp, the error-jump record
  // (previous, jump buffer, status), a saved esi and the call of the function.
  // Words the routine leaves unwritten stay as they are.
  const struct {
    uint32_t offset;
    uint32_t value;
  } frame[] = {
      {4, saved.ebp},          {76, previous},      {72, e - 4},       {68, saved.ebx},      {64, saved.edi},
      {60, saved.esi},         {56, e - 80},        {52, kLuaJumpResume}, {40, kLuaJumpCookie}, {8, 0},
      {80, saved.esi},         {84, userdata},      {88, state},       {92, kLuaCallReturn},
  };
  // One bounded span for the whole frame when the stack allows it.
  if (uint8_t* span = kernel::GuestSpan(e - 92, 92)) {
    for (const auto& word : frame) std::memcpy(span + 92 - word.offset, &word.value, 4);
  } else {
    for (const auto& word : frame) kernel::WriteU32(e - word.offset, word.value);
  }
  ctx.ebp = e - 4;
  kernel::WriteU32(state + kLuaStateRecord, record);
  ctx.esp = e - 92;

  int32_t result = 0;
  try {
    guest::CallIndirect(ctx, mem, function);
    ctx.esp += 8;
    result = static_cast<int32_t>(kernel::ReadU32(e - 8));
  } catch (const LuaLongJmpException& error) {
    if (error.target != record) {
      // Meant for an outer protected call: leave this one as it was entered.
      kernel::WriteU32(state + kLuaStateRecord, previous);
      ctx.esp = e;
      saved.Restore(ctx);
      throw;
    }
    result = error.status;
    std::string text;
    if (ErrorText(state, text))
      app::LogPrint(2, "Lua protected call caught error (%d): %s", result, text.c_str());
    else
      app::LogPrint(2, "Lua protected call caught error (%d)", result);
  }
  kernel::WriteU32(state + kLuaStateRecord, previous);
  ctx.esp = e + 4;
  saved.Restore(ctx);
  ctx.eax = static_cast<uint32_t>(result);
}

namespace {
const guest::HookInstaller kInstallers[] = {
    {24, "title::LuaProtectedCallHook", &LuaProtectedCallHook},
    {48, "title::LuaLongJmpHook", &LuaLongJmpHook},
};
}  // namespace

}  // namespace title
