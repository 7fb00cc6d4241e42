#pragma once
// The hook table: 314 host functions the translated title calls in place of
// its own library and game functions. Slot N is called wherever the title
// calls the function assigned to N; the slot order is the contract with the
// prepared module (its configuration assigns the same numbers), so slots are
// never added, removed or reordered without rebuilding the module, and the
// build key covers this executable for that reason.
//
// Every slot always holds a function. Until a subsystem installs its hook, its
// slots hold a placeholder that logs the slot and traps, so a title that
// reaches a missing hook stops with a clear reason instead of running on with
// an unpopped guest stack. Hooks are installed before the module is bound
// (static initialisation or start-up) and the table is read-only afterwards.
#include <cstddef>
#include <cstdint>

#include "kernel/X86Context.h"

namespace guest {

constexpr size_t kHookCount = 314;

enum class HookOwner : uint8_t { Runtime, Title, Input, Audio, Network, Direct3D };

struct HookSlot {
  HookOwner owner;
  const char* name;  // the hook's qualified name, e.g. "d3d::SetRenderState"
};

// Owner and name of slot (slot < kHookCount).
const HookSlot& HookSlotInfo(size_t slot);
const char* HookOwnerName(HookOwner owner);

// The table's first entry; kHookCount entries.
const HostFunction* HookTableEntries();

// Installs a subsystem's hook. The name must be the slot's own name, which
// catches a hook put into the wrong slot; false (and an error line) otherwise.
bool InstallHook(size_t slot, const char* name, HostFunction hook);

// For static installation from a subsystem's source file.
struct HookInstaller {
  HookInstaller(size_t slot, const char* name, HostFunction hook) { InstallHook(slot, name, hook); }
};

// Whether slot still holds its placeholder.
bool IsPlaceholderHook(size_t slot);

}  // namespace guest
