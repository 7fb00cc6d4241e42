#pragma once
// The kernel export table: ordinal -> host adapter or guest data block.
//
// Each kernel module registers its own exports at static initialisation with
// one of the macros below, in any .cpp of kernel/ (the whole kernel library is
// linked, so no registration can be dropped). A body gets the calling thread's
// register file `ctx` and `args`, whose `args.U32(i)` is argument i (from 1),
// the u32 at guest esp + 4i; esp points at the return address. The adapter
// writes the returned value to eax and pops the stack as the convention says:
//
//   KERNEL_EXPORT(14, ExAllocatePool, Stdcall, 1) {
//     return kernel::AllocateSystemMemory(args.U32(1), 16);
//   }
//   KERNEL_EXPORT64(281, RtlExtendedIntegerMultiply, Stdcall, 3) { ...; return value64; }  // edx:eax
//   KERNEL_EXPORT(53, InterlockedIncrement, Fastcall, 0) { ... ctx.ecx ... }
//
// Conventions: Stdcall pops 4 + 4 x words; Fastcall takes ecx and edx and pops
// 4 + 4 x words, where words counts only the stack arguments; Cdecl pops 4;
// NoReturn bodies never return. KERNEL_EXPORT_RAW gives a body of the plain
// (ctx, mem) shape that sets eax and esp itself. Guest pointers among the
// arguments are read and written only through kernel/GuestMemory.h helpers.
//
// Registration happens before main and is read without locks afterwards.
#include <cstdint>

#include "kernel/GuestMemory.h"
#include "kernel/X86Context.h"

namespace guest {

enum class CallConvention : uint8_t { Stdcall, Fastcall, Cdecl, NoReturn };

struct KernelExport {
  const char* name = nullptr;
  HostFunction function = nullptr;
  uint32_t dataAddress = 0;
  CallConvention convention = CallConvention::Stdcall;
  uint8_t argumentWords = 0;  // stack words the callee removes (not ecx/edx)
};

constexpr uint32_t kKernelExportCount = 400;
constexpr uint32_t kKernelExportNameCount = 367;
constexpr uint32_t kKernelThunkBase = 0xFE000000;
constexpr uint32_t kKernelThunkEnd = kKernelThunkBase + 4 * kKernelExportCount;  // exclusive

// Standard names of ordinals 1-366; entry 0 is "".
extern const char* const KernelExportNames[kKernelExportNameCount];

void RegisterKernelExport(uint32_t ordinal, const char* name, HostFunction function,
                          CallConvention convention = CallConvention::Stdcall, uint8_t argumentWords = 0);
// Carves a 16-byte aligned block from 0x80001000 on the first call for an
// ordinal; later calls return the same address whatever the size.
uint32_t ReserveKernelData(uint32_t ordinal, const char* name, uint32_t size);
uint32_t KernelDataAddress(uint32_t ordinal);
bool IsKernelExportImplemented(uint32_t ordinal);
// Registered name, else the standard name, else "?".
const char* KernelExportName(uint32_t ordinal);
constexpr uint32_t KernelThunkAddress(uint32_t ordinal) { return kKernelThunkBase + 4 * ordinal; }
// The row of an ordinal; an empty row above 399.
const KernelExport& KernelExportRow(uint32_t ordinal);
namespace detail {
extern KernelExport g_kernelExportRows[kKernelExportCount];
}  // namespace detail
// Host function of an ordinal or null (hot path of dispatch, hence inline).
inline HostFunction KernelExportFunction(uint32_t ordinal) {
  return ordinal < kKernelExportCount ? detail::g_kernelExportRows[ordinal].function : nullptr;
}
// Bytes an export removes from the guest stack when it returns normally.
uint32_t StackBytesPopped(const KernelExport& row);

// The arguments of one export call.
struct ExportArgs {
  X86Context& ctx;
  uint32_t ReturnAddress() const { return kernel::ReadU32(ctx.esp); }
  uint32_t Address(unsigned i) const { return ctx.esp + 4 * i; }
  uint32_t U32(unsigned i) const { return kernel::ReadU32(Address(i)); }
  int32_t I32(unsigned i) const { return int32_t(U32(i)); }
  // A 64-bit argument occupying words i and i + 1.
  uint64_t U64(unsigned i) const { return kernel::ReadU64(Address(i)); }
  double F64(unsigned i) const { return kernel::ReadF64(Address(i)); }
};

// Writes eax (and edx for 64-bit results) and pops per the convention.
inline void FinishExport(X86Context& ctx, uint32_t eax, CallConvention convention, uint32_t words) {
  ctx.eax = eax;
  ctx.esp += convention == CallConvention::Cdecl ? 4 : 4 + 4 * words;
}
inline void FinishExport64(X86Context& ctx, uint64_t value, CallConvention convention, uint32_t words) {
  ctx.edx = uint32_t(value >> 32);
  FinishExport(ctx, uint32_t(value), convention, words);
}

struct KernelExportRegistrar {
  KernelExportRegistrar(uint32_t ordinal, const char* name, HostFunction function, CallConvention convention,
                        uint8_t words) {
    RegisterKernelExport(ordinal, name, function, convention, words);
  }
};

}  // namespace guest

#define KESTREL_EXPORT_REGISTRAR(ordinal, Name, convention, words)                     \
  static_assert((ordinal) > 0 && (ordinal) < ::guest::kKernelExportCount);             \
  static const ::guest::KernelExportRegistrar kKernelExportRegistrar_##Name(           \
      ordinal, #Name, &KernelExportAdapter_##Name, ::guest::CallConvention::convention, words)

#define KERNEL_EXPORT(ordinal, Name, convention, words)                                               \
  static uint32_t KernelExportBody_##Name(X86Context& ctx, const ::guest::ExportArgs& args);          \
  static void KernelExportAdapter_##Name(X86Context& ctx, uint8_t*) {                                 \
    const ::guest::ExportArgs args{ctx};                                                              \
    uint32_t result = KernelExportBody_##Name(ctx, args);                                             \
    ::guest::FinishExport(ctx, result, ::guest::CallConvention::convention, words);                   \
  }                                                                                                   \
  KESTREL_EXPORT_REGISTRAR(ordinal, Name, convention, words);                                         \
  static uint32_t KernelExportBody_##Name([[maybe_unused]] X86Context& ctx,                           \
                                          [[maybe_unused]] const ::guest::ExportArgs& args)

#define KERNEL_EXPORT64(ordinal, Name, convention, words)                                             \
  static uint64_t KernelExportBody_##Name(X86Context& ctx, const ::guest::ExportArgs& args);          \
  static void KernelExportAdapter_##Name(X86Context& ctx, uint8_t*) {                                 \
    const ::guest::ExportArgs args{ctx};                                                              \
    uint64_t result = KernelExportBody_##Name(ctx, args);                                             \
    ::guest::FinishExport64(ctx, result, ::guest::CallConvention::convention, words);                 \
  }                                                                                                   \
  KESTREL_EXPORT_REGISTRAR(ordinal, Name, convention, words);                                         \
  static uint64_t KernelExportBody_##Name([[maybe_unused]] X86Context& ctx,                           \
                                          [[maybe_unused]] const ::guest::ExportArgs& args)

#define KERNEL_EXPORT_RAW(ordinal, Name, convention, words)                                           \
  static void KernelExportAdapter_##Name(X86Context& ctx, uint8_t* mem);                              \
  KESTREL_EXPORT_REGISTRAR(ordinal, Name, convention, words);                                         \
  static void KernelExportAdapter_##Name([[maybe_unused]] X86Context& ctx, [[maybe_unused]] uint8_t* mem)
