// Thread, APC and priority exports.
#include "kernel/Dispatcher.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "kernel/Thread.h"
#include "kernel/ThreadInternal.h"
#include "platform/Thread.h"

namespace {

using namespace kernel;

// A *thread by address* argument; empty unless it names a kernel thread.
ThreadPtr ThreadAt(uint32_t kthread) {
  ObjectPtr object = ObjectFromGuest(kthread);
  // The type test must come first, since static_pointer_cast checks nothing itself and other
  // kernel objects also have guest addresses.
  if (!object || object->type != ObjectType::Thread) return nullptr;
  return std::static_pointer_cast<Thread>(object);
}

// Empty for an unknown handle or one naming another kind of object; the Nt exports turn both into
// InvalidHandle.
ThreadPtr ThreadOfHandle(uint32_t handle) {
  ObjectPtr object = LookupHandle(handle);
  if (!object || object->type != ObjectType::Thread) return nullptr;
  return std::static_pointer_cast<Thread>(object);
}

// Gives 0 on a host thread with no kernel thread; used for trace rows.
uint32_t CallerId() {
  Thread* self = CurrentThread();
  return self ? self->threadId : 0;
}

constexpr uint32_t kAccessViolation = 0xC0000005;

// Address 0 passes because both outputs are optional; the writes below skip it.
bool Writable(uint32_t out) { return out == 0 || GuestSpan(out, 4) != nullptr; }

// The handle and the id reach the title's memory before the new thread can
// run: its first instructions may read them (a thread that stores its own
// handle in a global the start routine reads).
uint32_t CreateSystemThread(uint32_t handleOut, uint32_t stackSize, uint32_t tlsSize,
                            uint32_t idOut, uint32_t startRoutine, uint32_t startContext,
                            bool suspended, uint32_t systemRoutine) {
  // Both addresses are tested before anything is created, so this failure has nothing to undo.
  if (!Writable(handleOut) || !Writable(idOut)) return kAccessViolation;
  ThreadPtr thread = CreateGuestThread(stackSize == 0 ? 0x10000 : stackSize, tlsSize,
                                       systemRoutine, startRoutine, startContext, suspended);
  if (!thread) return status::NoMemory;
  // A handle is made only when the caller gave somewhere to store it; otherwise nobody could close
  // it.
  const uint32_t handle = handleOut != 0 ? InsertHandle(thread) : 0;
  if (handleOut != 0) WriteU32(handleOut, handle);
  if (idOut != 0) WriteU32(idOut, thread->threadId);
  if (!StartThread(thread)) {
    // Nothing the title was told about may outlive the failure.
    if (handleOut != 0) {
      CloseHandle(handle);
      WriteU32(handleOut, 0);
    }
    if (idOut != 0) WriteU32(idOut, 0);
    return status::NoMemory;
  }
  return status::Success;
}

}  // namespace

KERNEL_EXPORT(255, PsCreateSystemThreadEx, Stdcall, 10) {
  // Only the low byte of argument 8 decides suspension: 0x100 starts the thread running, 0x101
  // starts it suspended.
  return CreateSystemThread(args.U32(1), args.U32(3), args.U32(4), args.U32(5), args.U32(6),
                            args.U32(7), uint8_t(args.U32(8)) != 0, args.U32(10));
}

KERNEL_EXPORT(254, PsCreateSystemThread, Stdcall, 5) {
  // The short form fixes what the longer one lets the caller choose: a 0x10000 byte stack, no
  // extra TLS, not suspended and no system routine.
  return CreateSystemThread(args.U32(1), 0x10000, 0, args.U32(2), args.U32(3), args.U32(4), false,
                            0);
}

// Does not return to the guest caller: the host stack unwinds or the host thread exits, so code
// after the call never runs.
KERNEL_EXPORT(258, PsTerminateSystemThread, NoReturn, 1) { ExitCurrentThread(args.U32(1)); }

KERNEL_EXPORT(231, NtSuspendThread, Stdcall, 2) {
  ThreadPtr thread = ThreadOfHandle(args.U32(1));
  if (!thread) return status::InvalidHandle;
  uint32_t returnAddress = args.ReturnAddress(), previousOut = args.U32(2);
  TraceThreadEvent("thread_suspend_request", CallerId(), thread->threadId,
                   uint32_t(thread->suspendCount.load()), returnAddress);
  // A thread suspending itself stays inside this call until another thread resumes it, so its
  // previous count is written only after that.
  int32_t previous = thread->Suspend();
  TraceThreadEvent("thread_suspend_return", CallerId(), thread->threadId, uint32_t(previous),
                   returnAddress);
  if (previousOut != 0) WriteU32(previousOut, uint32_t(previous));
  return status::Success;
}

KERNEL_EXPORT(224, NtResumeThread, Stdcall, 2) {
  ThreadPtr thread = ThreadOfHandle(args.U32(1));
  if (!thread) return status::InvalidHandle;
  // Read before Resume lowers it, so a thread suspended once reports 1, and one that was not
  // suspended reports 0.
  uint32_t count = uint32_t(thread->suspendCount.load());
  TraceThreadEvent("thread_resume", CallerId(), thread->threadId, count, args.ReturnAddress());
  if (args.U32(2) != 0) WriteU32(args.U32(2), count);
  thread->Resume();
  return status::Success;
}

KERNEL_EXPORT(152, KeSuspendThread, Stdcall, 1) {
  ThreadPtr thread = ThreadAt(args.U32(1));
  // There is no status to return here, so an address that names no thread gives 0, the same as a
  // thread that was not suspended.
  return thread ? uint32_t(thread->Suspend()) : 0;
}

KERNEL_EXPORT(140, KeResumeThread, Stdcall, 1) {
  ThreadPtr thread = ThreadAt(args.U32(1));
  return thread ? uint32_t(thread->Resume()) : 0;
}

KERNEL_EXPORT(92, KeAlertResumeThread, Stdcall, 1) {
  ThreadPtr thread = ThreadAt(args.U32(1));
  return thread ? uint32_t(thread->Resume()) : 0;
}

KERNEL_EXPORT(238, NtYieldExecution, Stdcall, 0) {
  // Yielding is also a suspension point, so a guest loop that spins on this call can still be
  // stopped by another thread.
  ParkIfSuspended();
  platform::YieldThread();
  return 0;
}

KERNEL_EXPORT(104, KeGetCurrentThread, Stdcall, 0) {
  Thread* self = CurrentThread();
  // The guest KTHREAD address, which the Ke exports here accept back as their thread argument.
  return self ? self->kthread : 0;
}

KERNEL_EXPORT(206, NtQueueApcThread, Stdcall, 5) {
  ThreadPtr thread = ThreadOfHandle(args.U32(1));
  if (!thread) return status::InvalidHandle;
  // QueueApc reports nothing back, so an ended thread also gives Success although its APC is
  // dropped. The routine runs later, when the target thread delivers its queue.
  thread->QueueApc(args.U32(2), args.U32(3), args.U32(4), args.U32(5));
  return status::Success;
}

namespace {
uint32_t SwapPriority(uint32_t kthread, int32_t priority) {
  ThreadPtr thread = ThreadAt(kthread);
  if (!thread) return 0;
  // Reading and replacing under one lock means two concurrent callers cannot both get the same old
  // value back. The number is only stored and does not change host scheduling.
  std::lock_guard lock(thread->mutex);
  int32_t previous = thread->priority;
  thread->priority = priority;
  return uint32_t(previous);
}
}  // namespace

KERNEL_EXPORT(148, KeSetPriorityThread, Stdcall, 2) { return SwapPriority(args.U32(1), args.I32(2)); }

// Shares one stored value with KeSetPriorityThread, so whichever ran last determines what
// KeQueryBasePriorityThread returns.
KERNEL_EXPORT(143, KeSetBasePriorityThread, Stdcall, 2) {
  return SwapPriority(args.U32(1), args.I32(2));
}

KERNEL_EXPORT(124, KeQueryBasePriorityThread, Stdcall, 1) {
  ThreadPtr thread = ThreadAt(args.U32(1));
  if (!thread) return 0;
  std::lock_guard lock(thread->mutex);
  // Negative priorities travel as their 32-bit pattern: -2 comes back as 0xFFFFFFFE.
  return uint32_t(thread->priority);
}

// The argument count matters even where the arguments go unread: a stdcall callee removes its own
// arguments, so a wrong count would leave the title's stack pointer shifted.
KERNEL_EXPORT(144, KeSetDisableBoostThread, Stdcall, 2) { return 0; }
KERNEL_EXPORT(142, KeSaveFloatingPointState, Stdcall, 1) { return 0; }
KERNEL_EXPORT(139, KeRestoreFloatingPointState, Stdcall, 1) { return 0; }
