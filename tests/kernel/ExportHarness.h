#pragma once
// Calls a kernel export the way translated code does: stdcall arguments and a
// return address on the guest stack, then a computed call to its thunk.
#include <initializer_list>
#include <vector>

#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace kestrel_test {

constexpr uint32_t kFakeReturnAddress = 0x0001ABC0;

struct ExportResult {
  uint32_t eax;
  uint32_t edx;
  uint32_t popped;  // bytes the export removed from the guest stack
};

inline ExportResult CallExport(X86Context& ctx, uint32_t ordinal, const std::vector<uint32_t>& args) {
  const uint32_t esp = ctx.esp;
  for (size_t i = args.size(); i-- > 0;) {
    ctx.esp -= 4;
    kernel::WriteU32(ctx.esp, args[i]);
  }
  ctx.esp -= 4;
  kernel::WriteU32(ctx.esp, kFakeReturnAddress);
  const uint32_t atCall = ctx.esp;
  guest::CallIndirect(ctx, GuestMemoryBase, guest::KernelThunkAddress(ordinal));
  ExportResult result{ctx.eax, ctx.edx, ctx.esp - atCall};
  ctx.esp = esp;
  return result;
}

}  // namespace kestrel_test
