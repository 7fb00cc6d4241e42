#include "title/GuestAccess.h"

#include <cstdlib>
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

namespace {

// The guest address behind each import slot, parsed once from the export
// names, so a hand-over costs a short scan of words instead of text.
struct ImportAddresses {
  uint32_t address[guest::kGuestImportCount] = {};
  ImportAddresses() {
    for (size_t slot = 0; slot < guest::kGuestImportCount; ++slot) {
      // "__imp__sub_XXXXXXXX", or "sub_XXXXXXXX" for a plain translated function.
      const char* sub = std::strstr(guest::GuestImportName(slot), "sub_");
      if (sub != nullptr) address[slot] = static_cast<uint32_t>(std::strtoul(sub + 4, nullptr, 16));
    }
  }
};

}  // namespace

void CallReplaced(X86Context& ctx, uint8_t* mem, uint32_t address) {
  static const ImportAddresses imports;
  for (size_t slot = 0; slot < guest::kGuestImportCount; ++slot) {
    if (imports.address[slot] != address) continue;
    guest::HostFunction function = guest::GuestImport(slot);
    if (!function) break;
    function(ctx, mem);
    return;
  }
  guest::Trap(ctx, address, "title routine behind a title hook is not bound");
}

}  // namespace title
