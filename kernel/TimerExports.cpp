// Timer, DPC and interrupt exports.
#include <mutex>

#include "kernel/Dispatcher.h"
#include "kernel/Dpc.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/ObjectExportHelpers.h"
#include "kernel/Thread.h"
#include "kernel/ThreadCall.h"
#include "kernel/Timer.h"

namespace {

using namespace kernel;

// Offsets of the DPC pointer and the period inside the guest's timer structure.
constexpr uint32_t kTimerDpc = 32;
constexpr uint32_t kTimerPeriod = 36;

// The timer thread changes the signal state under the dispatcher mutex, so it is read under it
// too.
uint8_t TimerStateByte(const ObjectPtr& timer) {
  std::lock_guard lock(GetDispatcherMutex());
  return timer->signalState > 0 ? 1 : 0;
}

}  // namespace

KERNEL_EXPORT(113, KeInitializeTimerEx, Stdcall, 2) {
  // The timer type is added to the header's type byte: type 0 gives 8, type 1 gives 9.
  InitializeGuestHeader(args.U32(1), uint8_t(8 + args.U32(2)), 40);
  return 0;
}

KERNEL_EXPORT(149, KeSetTimer, Stdcall, 4) {
  ObjectPtr timer = GuestObjectOfType(args.U32(1), ObjectType::Timer);
  if (!timer) return 0;
  // SetTimer would replace an earlier arming by itself but does not report it; cancelling first
  // yields the return value.
  bool wasArmed = CancelTimer(timer);
  // The 64-bit due time fills argument slots 2 and 3, so the DPC is argument 4. Period 0 makes it
  // a one-shot.
  SetTimer(timer, int64_t(args.U64(2)), 0, args.U32(4), {}, 0, 0);
  return wasArmed ? 1 : 0;
}

KERNEL_EXPORT(150, KeSetTimerEx, Stdcall, 5) {
  uint32_t address = args.U32(1);
  ObjectPtr timer = GuestObjectOfType(address, ObjectType::Timer);
  if (!timer) return 0;
  bool wasArmed = CancelTimer(timer);
  // The DPC and period are mirrored into the guest's structure; the timer thread works from the
  // values passed to SetTimer.
  WriteU32(address + kTimerDpc, args.U32(5));
  WriteU32(address + kTimerPeriod, args.U32(4));
  SetTimer(timer, int64_t(args.U64(2)), args.I32(4), args.U32(5), {}, 0, 0);
  return wasArmed ? 1 : 0;
}

KERNEL_EXPORT(97, KeCancelTimer, Stdcall, 1) {
  ObjectPtr timer = GuestObjectOfType(args.U32(1), ObjectType::Timer);
  return timer && CancelTimer(timer) ? 1 : 0;
}

// Type 0 asks MakeTimer for true, any other type for false. The guest header's type byte becomes 8
// for type 0 and 9 for type 1.
KERNEL_EXPORT(194, NtCreateTimer, Stdcall, 3) {
  uint32_t timerType = args.U32(3);
  return CreateNamedObject(
      args.U32(1), args.U32(2), ObjectType::Timer, 40,
      [&] { return MakeTimer(timerType == 0); },
      [&](uint32_t header) {
        WriteU8(header, uint8_t((timerType & 1) | 8));
        WriteU8(header + 2, 10);
      });
}

KERNEL_EXPORT(229, NtSetTimerEx, Stdcall, 8) {
  ObjectPtr timer = LookupHandle(args.U32(1));
  if (!timer) return status::InvalidHandle;
  if (timer->type != ObjectType::Timer) return status::ObjectTypeMismatch;
  int64_t due = 0;
  // The due time is read before anything changes, so an unreadable pointer leaves an existing
  // arming in place.
  if (!TryRead(args.U32(2), due)) return status::InvalidParameter;
  uint32_t apcRoutine = args.U32(3), apcContext = args.U32(5), previousOut = args.U32(8);
  // Has to come before SetTimer, which clears the state reported here.
  if (previousOut != 0) WriteU8(previousOut, TimerStateByte(timer));
  CancelTimer(timer);
  std::weak_ptr<Thread> apcThread;
  // The APC goes to the thread that makes this call. The reference is weak, so an armed timer does
  // not keep an ended thread alive.
  if (apcRoutine != 0) apcThread = CurrentThreadRef();
  SetTimer(timer, due, args.I32(7), 0, apcThread, apcRoutine, apcContext);
  return status::Success;
}

KERNEL_EXPORT(185, NtCancelTimer, Stdcall, 2) {
  ObjectPtr timer = LookupHandle(args.U32(1));
  if (!timer) return status::InvalidHandle;
  // Reports whether the timer is signalled, not whether it was armed; cancelling does not alter
  // that state.
  if (args.U32(2) != 0) WriteU8(args.U32(2), TimerStateByte(timer));
  CancelTimer(timer);
  return status::Success;
}

// ---- DPCs and interrupts -------------------------------------------------------

KERNEL_EXPORT(107, KeInitializeDpc, Stdcall, 3) {
  uint32_t dpc = args.U32(1);
  // The whole structure is zeroed first, so fields not set below start at 0. A null or unwritable
  // address ends the call quietly.
  if (dpc == 0 || !FillGuest(dpc, 0, kDpcSize)) return 0;
  WriteU16(dpc + kDpcType, 19);
  WriteU32(dpc + kDpcDeferredRoutine, args.U32(2));
  WriteU32(dpc + kDpcDeferredContext, args.U32(3));
  return 0;
}

KERNEL_EXPORT(119, KeInsertQueueDpc, Stdcall, 3) {
  return InsertQueueDpc(args.U32(1), args.U32(2), args.U32(3)) ? 1 : 0;
}

KERNEL_EXPORT(137, KeRemoveQueueDpc, Stdcall, 1) { return RemoveQueueDpc(args.U32(1)) ? 1 : 0; }

KERNEL_EXPORT(109, KeInitializeInterrupt, Stdcall, 7) { return 0; }
KERNEL_EXPORT(98, KeConnectInterrupt, Stdcall, 1) { return 1; }
KERNEL_EXPORT(100, KeDisconnectInterrupt, Stdcall, 1) { return 1; }

KERNEL_EXPORT(44, HalGetInterruptVector, Stdcall, 2) {
  // The level doubles as the IRQL written to the optional output, and the vector is offset by
  // 0x30: level 3 gives 0x33.
  uint32_t level = args.U32(1);
  if (args.U32(2) != 0) WriteU8(args.U32(2), uint8_t(level));
  return level + 0x30;
}

KERNEL_EXPORT(153, KeSynchronizeExecution, Stdcall, 3) {
  // The routine runs at once on the calling thread's context. Only the low byte of its result
  // counts, as for a BOOLEAN returned in al; the upper bits may hold leftovers.
  return CallGuestRoutine(ctx, args.U32(2), {args.U32(3)}) & 0xFF;
}
