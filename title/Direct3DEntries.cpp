#include "title/Direct3DEntries.h"

#include <atomic>
#include <mutex>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "d3d/Shaders.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

constexpr uint32_t kPaletteRoutine = 0x24DC70;
std::atomic<int> g_unknownHandleLines{0};

}  // namespace

bool QueryVertexShaderSize(uint32_t handle, uint32_t* count) {
  // FindVertexShader takes d3d::DeviceMutex for the lookup.
  const auto shader = d3d::FindVertexShader(handle);
  if (!shader) {
    if (g_unknownHandleLines.fetch_add(1, std::memory_order_relaxed) < 8)
      app::LogPrint(1, "d3d: program size requested for unknown handle %08X", handle);
    return false;
  }
  *count = static_cast<uint32_t>(shader->program.size() / 4);
  return true;
}

void SetPaletteSlot(uint32_t index, uint32_t value) {
  if (index > 3) return;
  std::lock_guard<std::mutex> lock(d3d::DeviceMutex);
  GpuState& state = d3d::State();
  gpu::SetGpuStateField(state, state.palettes[index], value);
}

void VertexProgramSizeHook(X86Context& ctx, uint8_t*) {
  const uint32_t handle = kernel::ReadU32(ctx.esp + 4);
  const uint32_t out = kernel::ReadU32(ctx.esp + 8);
  uint32_t count = 0;
  if (out != 0 && QueryVertexShaderSize(handle, &count)) kernel::WriteU32(out, count);
  ctx.eax = out;
  ctx.esp += 12;
}

void PaletteSlotHook(X86Context& ctx, uint8_t* mem) {
  SetPaletteSlot(kernel::ReadU32(ctx.esp + 4), kernel::ReadU32(ctx.esp + 8));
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
