#include "title/GuestAccess.h"

#include <cstdio>
#include <cstring>

#include "kernel/Dispatch.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"

namespace title {

float ReadF32(uint32_t address) {
  float value = 0.0f;
  if (!kernel::TryRead(address, value)) return 0.0f;
  return value;
}

bool WriteF32(uint32_t address, float value) { return kernel::Write(address, value); }

void CallReplaced(X86Context& ctx, uint8_t* mem, uint32_t address) {
  char name[32];
  std::snprintf(name, sizeof name, "__imp__sub_%08X", address);
  for (size_t slot = 0; slot < guest::kGuestImportCount; ++slot) {
    if (std::strcmp(guest::GuestImportName(slot), name) != 0) continue;
    guest::HostFunction function = guest::GuestImport(slot);
    if (!function) break;
    function(ctx, mem);
    return;
  }
  guest::Trap(ctx, address, "title routine behind a title hook is not bound");
}

}  // namespace title
