// IRQL exports. The level is only stored (the u8 at +36 of the calling
// thread's KPCR) and reported; nothing in the kernel acts on it.
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Thread.h"

namespace {

constexpr uint32_t kKpcrIrql = 36;
thread_local uint8_t tHostIrql = 0;  // host threads without a KPCR

uint8_t GetIrql() {
  kernel::Thread* self = kernel::CurrentThread();
  return self && self->kpcr ? kernel::ReadU8(self->kpcr + kKpcrIrql) : tHostIrql;
}

uint8_t SwapIrql(uint8_t level) {
  uint8_t previous = GetIrql();
  kernel::Thread* self = kernel::CurrentThread();
  if (self && self->kpcr) {
    kernel::WriteU8(self->kpcr + kKpcrIrql, level);
  } else {
    tHostIrql = level;
  }
  return previous;
}

}  // namespace

KERNEL_EXPORT(101, KeEnterCriticalRegion, Stdcall, 0) { return 0; }
KERNEL_EXPORT(122, KeLeaveCriticalRegion, Stdcall, 0) { return 0; }
KERNEL_EXPORT(160, KfRaiseIrql, Fastcall, 0) { return SwapIrql(uint8_t(ctx.ecx)); }
KERNEL_EXPORT(161, KfLowerIrql, Fastcall, 0) {
  SwapIrql(uint8_t(ctx.ecx));
  return 0;
}
KERNEL_EXPORT(129, KeRaiseIrqlToDpcLevel, Stdcall, 0) { return SwapIrql(2); }
KERNEL_EXPORT(130, KeRaiseIrqlToSynchLevel, Stdcall, 0) { return SwapIrql(2); }
KERNEL_EXPORT(103, KeGetCurrentIrql, Stdcall, 0) { return GetIrql(); }
KERNEL_EXPORT(121, KeIsExecutingDpc, Stdcall, 0) { return 0; }
