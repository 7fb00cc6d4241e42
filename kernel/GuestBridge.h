#pragma once
// Where the host and the prepared guest module meet: the host interface handed
// to the module at bind time, the binding the module hands back, and the guest
// import table of module functions the host calls.
//
// The records are an ABI contract with the module (System V, x86-64): field
// order, sizes and offsets are fixed and asserted below.
#include <cstddef>
#include <cstdint>

#include "kernel/Dispatch.h"
#include "kernel/HookTable.h"
#include "kernel/X86Context.h"

// Handed to XbeBindGuest; constant for the life of the process.
struct HostInterface {
  void (*callIndirect)(X86Context&, uint8_t* mem, uint32_t target);    // computed guest call
  void (*resumeAt)(X86Context&, uint8_t* mem, const X86Resume&);       // continue at a resume address
  void (*callKernelExport)(X86Context&, uint8_t* mem, uint32_t ordinal);
  void (*trap)(X86Context&, uint32_t address, const char* reason);     // never returns
  void (*privilegedInstruction)(X86Context&, uint32_t address, const char* instruction);
  uint32_t (*traceCall)(X86Context&, uint32_t target, uint32_t value);
  uint64_t (*readTimeStampCounter)();                                  // 733,333,333 Hz
  void (*cpuid)(X86Context&);
  uint32_t (*sampleClock)();                                           // 48 kHz
  const guest::HostFunction* hooks;                                    // the hook table
  uint64_t hookCount;                                                  // 314
};
static_assert(sizeof(HostInterface) == 88);
static_assert(offsetof(HostInterface, sampleClock) == 64 && offsetof(HostInterface, hooks) == 72 &&
              offsetof(HostInterface, hookCount) == 80);

// Filled by XbeBindGuest; all zero before the call. The lists belong to the
// module and stay valid while it is loaded.
struct GuestBinding {
  const guest::TranslatedFunction* functions;  // ends with a null function
  const uint32_t* resumes;                     // ends with 0
  uint32_t low;                                // translated code range [low, high)
  uint32_t high;
  uint32_t entry;                              // the title's translated entry point
  uint32_t reserved;
};
static_assert(sizeof(GuestBinding) == 32);
static_assert(offsetof(GuestBinding, resumes) == 8 && offsetof(GuestBinding, low) == 16 &&
              offsetof(GuestBinding, high) == 20 && offsetof(GuestBinding, entry) == 24);

namespace guest {

// The one host interface record; the same address on every call.
const HostInterface* GetHostInterface();

constexpr size_t kGuestImportCount = 70;

// Export name of import slot i ("__imp__sub_00011C14" for slot 0).
const char* GuestImportName(size_t slot);

// The current value of import slot i; null before a load filled it.
HostFunction GuestImport(size_t slot);

// Looks every import up by name in a loaded module (platform::LoadModule
// handle), in slot order. A missing one logs "Missing guest function <name>"
// and ends the lookup with false; later slots keep their values.
bool ResolveGuestImports(void* module);

// Empties the import table, for when the module it points into is unloaded.
void ClearGuestImports();
// Puts back one slot's earlier value (after a refused or trial load).
void RestoreGuestImport(size_t slot, HostFunction function);

// The binding of the kept module: written once by the kept load before any
// guest thread runs, read-only afterwards. All zero until then.
const GuestBinding& KeptBinding();
void SetKeptBinding(const GuestBinding& binding);

// Thunks of the imports: each calls its slot with the caller's (ctx, mem), or
// traps when no module has filled the slot.
#define KESTREL_GUEST_IMPORT_THUNK(name) void sub_##name(X86Context& ctx, uint8_t* mem);
#include "kernel/GuestImportList.h"
#undef KESTREL_GUEST_IMPORT_THUNK

}  // namespace guest
