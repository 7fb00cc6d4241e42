/*
 * Joins the host and the guest module in both directions. The module receives a record of host
 * functions that is built once, and the host reaches module functions through a slot table that a
 * load fills by name. Slot numbers, export names and thunks expand from the same list, which keeps
 * them in step. A call through a thunk loads its slot and traps while the slot is empty.
 */
#include "kernel/GuestBridge.h"

#include <array>
#include <atomic>
#include <string>

#include "app/services/Log.h"
#include "app/services/SampleClock.h"
#include "kernel/GuestMemory.h"
#include "platform/DynamicModule.h"

namespace guest {
namespace {

// The entries are positional and must follow the field order of HostInterface.
const HostInterface kHostInterface = {
    &CallIndirect, &ResumeAt, &CallKernelExport, &Trap, &PrivilegedInstruction, &TraceCall,
    &ReadTimeStampCounter, &Cpuid, &audio::SampleClock, nullptr, kHookCount,
};

const char* const kImportNames[kGuestImportCount] = {
#define KESTREL_GUEST_IMPORT_THUNK(name) "__imp__sub_" #name,
#include "kernel/GuestImportList.h"
#undef KESTREL_GUEST_IMPORT_THUNK
};

// Slots 67-69 are plain translated functions, exported without the prefix.
constexpr size_t kPlainNamesFrom = 67;

std::array<std::atomic<HostFunction>, kGuestImportCount> g_imports{};
GuestBinding g_kept{};

[[maybe_unused]] void CallImport(size_t slot, X86Context& ctx, uint8_t* mem) {
  HostFunction f = g_imports[slot].load(std::memory_order_acquire);
  if (!f) {
    const std::string reason = std::string("guest function ") + GuestImportName(slot) + " called before binding";
    // Trap does not return, so the call below is reached only with a function.
    Trap(ctx, kernel::ReadU32(ctx.esp), reason.c_str());
  }
  f(ctx, mem);
}

}  // namespace

const HostInterface* GetHostInterface() {
  // The hooks pointer is filled here rather than in the initialiser so that the
  // record never depends on the table's initialisation order.
  static const HostInterface record = [] {
    HostInterface r = kHostInterface;
    r.hooks = HookTableEntries();
    return r;
  }();
  return &record;
}

const char* GuestImportName(size_t slot) {
  if (slot >= kGuestImportCount) return "";
  return slot >= kPlainNamesFrom ? kImportNames[slot] + 7 : kImportNames[slot];  // drop "__imp__"
}

HostFunction GuestImport(size_t slot) {
  return slot < kGuestImportCount ? g_imports[slot].load(std::memory_order_acquire) : nullptr;
}

// Stores as it goes: a failure at slot 5 leaves slots 0 to 4 pointing into the new module, so a
// caller that gives up has to restore or clear them.
bool ResolveGuestImports(void* module) {
  for (size_t i = 0; i < kGuestImportCount; ++i) {
    auto f = reinterpret_cast<HostFunction>(platform::FindModuleSymbol(module, GuestImportName(i)));
    if (!f) {
      app::LogPrint(3, "Missing guest function %s", GuestImportName(i));
      return false;
    }
    g_imports[i].store(f, std::memory_order_release);
  }
  return true;
}

void ClearGuestImports() {
  for (auto& slot : g_imports) slot.store(nullptr, std::memory_order_release);
}

void RestoreGuestImport(size_t slot, HostFunction function) {
  if (slot < kGuestImportCount) g_imports[slot].store(function, std::memory_order_release);
}

const GuestBinding& KeptBinding() { return g_kept; }
void SetKeptBinding(const GuestBinding& binding) { g_kept = binding; }

namespace {
// Enumerators count from 0 in list order, matching kImportNames. Reordering the list would also
// break fixed numbers such as kPlainNamesFrom and the title import slots in kernel/GuestHooks.h.
enum ImportSlot : size_t {
#define KESTREL_GUEST_IMPORT_THUNK(name) kSlot_##name,
#include "kernel/GuestImportList.h"
#undef KESTREL_GUEST_IMPORT_THUNK
};
}  // namespace

#define KESTREL_GUEST_IMPORT_THUNK(name) \
  void sub_##name(X86Context& ctx, uint8_t* mem) { CallImport(kSlot_##name, ctx, mem); }
#include "kernel/GuestImportList.h"
#undef KESTREL_GUEST_IMPORT_THUNK

}  // namespace guest
