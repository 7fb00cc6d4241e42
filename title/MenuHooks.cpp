/*
 * Logs a menu push or pop from guest fields, with 0 in place of a null record's field, and then
 * hands the unchanged register file to the replaced routine.
 */
#include "title/MenuHooks.h"

#include "app/services/Log.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"

namespace title {

void PushMenuHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t controller = kernel::ReadU32(ctx.esp + 4);
  const uint32_t descriptor = controller != 0 ? kernel::ReadU32(controller + 12) : 0;
  app::LogPrint(4, "PUSH_MENU: manager=0x%08X, ctrl=0x%08X, desc=0x%08X", ctx.ecx, controller, descriptor);
  CallReplaced(ctx, mem, kPushMenuRoutine);
}

void PopMenuHook(X86Context& ctx, uint8_t* mem) {
  // Read before the routine runs, so the logged depth still counts the page about to go: with
  // three entries it prints 3.
  const uint32_t depth = ctx.ecx != 0 ? kernel::ReadU32(ctx.ecx + 12) : 0;
  app::LogPrint(4, "POP_MENU: manager=0x%08X, depth=%u", ctx.ecx, depth);
  CallReplaced(ctx, mem, kPopMenuRoutine);
}

namespace {
const guest::HookInstaller kInstallers[] = {
    {10, "title::PushMenuHook", &PushMenuHook},
    {11, "title::PopMenuHook", &PopMenuHook},
};
}  // namespace

}  // namespace title
