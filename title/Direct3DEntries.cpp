/*
 * Both hooks read their arguments from the guest stack above the return address. The size query
 * stands in for its routine and so does the return itself, while the palette hook records the slot
 * and then lets the title's routine finish the call.
 */
#include "title/Direct3DEntries.h"

#include "d3d/DeviceHooks.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

constexpr uint32_t kPaletteRoutine = 0x24DC70;

}  // namespace

void VertexProgramSizeHook(X86Context& ctx, uint8_t*) {
  const uint32_t handle = kernel::ReadU32(ctx.esp + 4);
  const uint32_t out = kernel::ReadU32(ctx.esp + 8);
  uint32_t count = 0;
  if (out != 0 && d3d::QueryVertexShaderSize(handle, &count)) kernel::WriteU32(out, count);
  ctx.eax = out;
  // 4 bytes of return address plus two 4-byte arguments.
  ctx.esp += 12;
}

void PaletteSlotHook(X86Context& ctx, uint8_t* mem) {
  d3d::SetPaletteSlot(kernel::ReadU32(ctx.esp + 4), kernel::ReadU32(ctx.esp + 8));
  CallReplaced(ctx, mem, kPaletteRoutine);
}

namespace {
// Slot 98's table name predates the hook's; the slot is the palette entry.
const guest::HookInstaller kInstallers[] = {
    {98, "title::StateBlockValueHook", &PaletteSlotHook},
    {121, "title::VertexProgramSizeHook", &VertexProgramSizeHook},
};
}  // namespace

}  // namespace title
