#pragma once
// Dispatch of guest calls: computed calls into translated code, kernel export
// thunks and host callbacks; resume addresses; host-to-guest calls; the fatal
// trap path; and the small services the guest module calls back for.
//
// The guest bridge hands over the module's function records and resume list
// once with InitDispatch, before any guest thread runs; the tables are then
// read without locks. Records at pseudo-addresses (0xFFFF0000 and above) go to
// a small side map that CallIndirect also serves, so title routines found by
// symbol are callable by address. Every function here runs on the calling
// guest thread with that thread's own X86Context.
#include <cstddef>
#include <cstdint>

#include "kernel/X86Context.h"

namespace guest {

// One function record of the guest module: 16 bytes, lists end with a null
// function.
struct TranslatedFunction {
  uint32_t address;
  uint32_t reserved;
  HostFunction function;
};
static_assert(sizeof(TranslatedFunction) == 16);

constexpr uint32_t kHostCallbackBase = 0xFD000000;
constexpr uint32_t kPseudoAddressBase = 0xFFFF0000;
constexpr uint32_t kReturnSentinel = 0xFFFFFFF0;
// Largest translated code range accepted (the console's RAM size).
constexpr uint32_t kMaxCodeRange = 0x4000000;

// Builds the dispatch table over [low, high) from the records (ending with a
// null function) and the resume list (ending with 0). False, with an error
// line, when low >= high or the range exceeds kMaxCodeRange. Not while guest
// threads run; tests may call it again to install another binding.
bool InitDispatch(const TranslatedFunction* functions, const uint32_t* resumes, uint32_t low, uint32_t high);
uint32_t CodeLow();
uint32_t CodeHigh();

// Translated function starting at address, or null.
HostFunction LookupGuestFunction(uint32_t address);
// Function record at a pseudo-address (0xFFFF0000 + n), or null.
HostFunction LookupPseudoFunction(uint32_t address);
// Adds or replaces a pseudo-address record (for the guest bridge).
void RegisterPseudoFunction(uint32_t address, HostFunction function);
// Stable guest address 0xFD000000 + 4i for a host function.
uint32_t HostCallbackAddress(HostFunction function);

// Host interface callbacks 0-7.
void CallIndirect(X86Context& ctx, uint8_t* mem, uint32_t target);
void ResumeAt(X86Context& ctx, uint8_t* mem, const X86Resume& resume);
void CallKernelExport(X86Context& ctx, uint8_t* mem, uint32_t ordinal);
[[noreturn]] void Trap(X86Context& ctx, uint32_t address, const char* reason);
void PrivilegedInstruction(X86Context& ctx, uint32_t address, const char* instruction);
uint32_t TraceCall(X86Context& ctx, uint32_t target, uint32_t value);
uint64_t ReadTimeStampCounter();
void Cpuid(X86Context& ctx);

// Runs guest code at target on this thread's register file with the given
// stdcall arguments and returns the guest eax. The eight general registers are
// restored afterwards (x87 and SSE state are not). Traps when the guest stack
// cannot hold the arguments.
uint32_t CallGuest(X86Context& ctx, uint32_t target, const uint32_t* arguments, size_t count);

// Level-3 register line and the stack words inside the code range (return
// addresses) among the first `words` words at esp.
void DumpRegisters(const X86Context& ctx, int words);
// The same lines at `level`, each beginning with `prefix`.
void DumpRegisters(const X86Context& ctx, int words, int level, const char* prefix);

}  // namespace guest
