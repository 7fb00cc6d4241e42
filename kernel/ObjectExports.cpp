// Handle, object-manager, event, semaphore and mutant exports.
#include <atomic>

#include "app/services/Log.h"
#include "kernel/Dispatcher.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "kernel/ObjectExportHelpers.h"
#include "kernel/Thread.h"

namespace {

using namespace kernel;

// Previous state through an optional out pointer.
void WriteOptional(uint32_t pointer, uint32_t value) {
  if (pointer != 0) WriteU32(pointer, value);
}

}  // namespace

// ---- Handles and the object manager ------------------------------------------

KERNEL_EXPORT(187, NtClose, Stdcall, 1) {
  return CloseHandle(args.U32(1)) ? status::Success : status::InvalidHandle;
}

KERNEL_EXPORT(197, NtDuplicateObject, Stdcall, 3) {
  uint32_t source = args.U32(1), target = args.U32(2), options = args.U32(3);
  // Checked before duplicating, so a bad pointer cannot leave behind a handle the guest never
  // learns of.
  if (target == 0 || GuestSpan(target, 4) == nullptr) return status::InvalidParameter;
  uint32_t handle = DuplicateHandle(source);
  if (handle == 0) return status::InvalidHandle;
  WriteU32(target, handle);
  // Bit 0 asks for the source to be closed. The new handle already exists by then, so the object
  // is never left without a handle in between.
  if (options & 1) CloseHandle(source);
  return status::Success;
}

KERNEL_EXPORT(246, ObReferenceObjectByHandle, Stdcall, 3) {
  uint32_t handle = args.U32(1), out = args.U32(3);
  if (out == 0 || GuestSpan(out, 4) == nullptr) return status::InvalidParameter;
  ObjectPtr object = LookupHandle(handle);
  if (!object) return status::InvalidHandle;
  // An object that already has a header answers with that address, so repeated calls give the
  // guest the same pointer.
  uint32_t header = object->guestHeader.load();
  if (header == 0) {
    header = AllocateSystemMemory(32, 16);
    if (header == 0) return status::NoMemory;
    // Another caller may have bound it meanwhile: keep the first block.
    uint32_t expected = 0;
    if (object->guestHeader.compare_exchange_strong(expected, header)) {
      BindGuestObjectWeakly(object, header);
    } else {
      // The failed exchange has put the winner's address into expected. This caller frees its own
      // block and returns the winner's, so both see one address.
      FreeSystemMemory(header);
      header = expected;
    }
  }
  WriteU32(out, header);
  return status::Success;
}

KERNEL_EXPORT(247, ObReferenceObjectByName, Stdcall, 5) {
  static std::atomic<int> logged{0};
  // The name is read for the log only, and only for the first 8 calls. The answer is the same for
  // every name.
  if (logged.fetch_add(1) < 8) {
    uint32_t string = args.U32(1);
    uint16_t length = ReadU16(string);
    std::string name(length, '\0');
    if (!ReadGuest(ReadU32(string + 4), name.data(), length)) name.clear();
    app::LogPrint(1, "ObReferenceObjectByName %s", name.c_str());
  }
  return status::ObjectNameNotFound;
}

// ObReferenceObjectByHandle adds no reference count, so there is nothing to undo here. Fastcall
// passes the first arguments in registers, hence 0 on the stack.
KERNEL_EXPORT(250, ObfDereferenceObject, Fastcall, 0) { return 0; }

// ---- Events ------------------------------------------------------------------

KERNEL_EXPORT(108, KeInitializeEvent, Stdcall, 3) {
  uint32_t event = args.U32(1);
  if (InitializeGuestHeader(event, uint8_t(args.U32(2)), 16)) {
    // Only the header is written here. The host object is made when the event is first used, from
    // this type and state. The state argument counts by its low byte, so 0x100 stores 0.
    Write<int32_t>(event + 4, int32_t(uint8_t(args.U32(3))));
  }
  return 0;
}

KERNEL_EXPORT(145, KeSetEvent, Stdcall, 3) {
  ObjectPtr event = GuestObjectOfType(args.U32(1), ObjectType::Event);
  // The result is the previous state. An address that does not hold an event also gives 0, so the
  // two cases look alike to the guest.
  return event ? uint32_t(event->SetEvent()) : 0;
}

KERNEL_EXPORT(146, KeSetEventBoostPriority, Stdcall, 2) {
  if (ObjectPtr event = GuestObjectOfType(args.U32(1), ObjectType::Event)) event->SetEvent();
  return 0;
}

KERNEL_EXPORT(138, KeResetEvent, Stdcall, 1) {
  ObjectPtr event = GuestObjectOfType(args.U32(1), ObjectType::Event);
  return event ? uint32_t(event->ResetEvent()) : 0;
}

KERNEL_EXPORT(123, KePulseEvent, Stdcall, 3) {
  ObjectPtr event = GuestObjectOfType(args.U32(1), ObjectType::Event);
  return event ? uint32_t(event->PulseEvent()) : 0;
}

KERNEL_EXPORT(189, NtCreateEvent, Stdcall, 4) {
  uint8_t eventType = uint8_t(args.U32(3));
  bool state = uint8_t(args.U32(4)) != 0;
  return CreateNamedObject(
      args.U32(1), args.U32(2), ObjectType::Event, 16,
      [&] { return MakeEvent(eventType == 0, state); },
      [&](uint32_t header) {
        WriteU8(header, eventType);
        // The size is in 32-bit words: 16 / 4 = 4.
        WriteU8(header + 2, 4);
        Write<int32_t>(header + 4, state ? 1 : 0);
      });
}

namespace {
// NtSetEvent, NtClearEvent and NtPulseEvent act on events only: on another
// kind they would end threads, free owned mutants or fake port packets.
uint32_t EventOperation(uint32_t handle, uint32_t previousOut, int32_t (Object::*op)()) {
  ObjectPtr object = LookupHandle(handle);
  if (!object) return status::InvalidHandle;
  if (object->type != ObjectType::Event) return status::ObjectTypeMismatch;
  int32_t previous = ((*object).*op)();
  // NtClearEvent passes 0 as the out pointer, and the write is then skipped.
  WriteOptional(previousOut, uint32_t(previous));
  return status::Success;
}
}  // namespace

KERNEL_EXPORT(225, NtSetEvent, Stdcall, 2) {
  return EventOperation(args.U32(1), args.U32(2), &Object::SetEvent);
}

KERNEL_EXPORT(186, NtClearEvent, Stdcall, 1) {
  return EventOperation(args.U32(1), 0, &Object::ResetEvent);
}

KERNEL_EXPORT(205, NtPulseEvent, Stdcall, 2) {
  return EventOperation(args.U32(1), args.U32(2), &Object::PulseEvent);
}

// ---- Semaphores ----------------------------------------------------------------

KERNEL_EXPORT(112, KeInitializeSemaphore, Stdcall, 3) {
  uint32_t semaphore = args.U32(1);
  // 20 bytes are the 16-byte header plus the limit at +16, where ObjectFromGuest looks for it when
  // it builds the semaphore.
  if (InitializeGuestHeader(semaphore, 5, 20)) {
    Write<int32_t>(semaphore + 4, args.I32(2));
    Write<int32_t>(semaphore + 16, args.I32(3));
  }
  return 0;
}

KERNEL_EXPORT(132, KeReleaseSemaphore, Stdcall, 4) {
  uint32_t address = args.U32(1);
  ObjectPtr semaphore = GuestObjectOfType(address, ObjectType::Semaphore);
  if (!semaphore) return 0;
  uint32_t result = 0;
  int32_t previous = semaphore->ReleaseSemaphore(args.I32(3), result);
  // This export returns the previous count and has no status to give, so a release over the limit
  // shows up only in the log, at most 8 times.
  if (result == status::SemaphoreLimitExceeded) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) < 8) app::LogPrint(1, "KeReleaseSemaphore %08X over its limit", address);
  }
  return uint32_t(previous);
}

KERNEL_EXPORT(193, NtCreateSemaphore, Stdcall, 4) {
  int32_t initial = args.I32(3), maximum = args.I32(4);
  // Accepts 0 <= initial <= maximum with maximum at least 1: (0, 1) passes, (3, 2) and (0, 0) do
  // not. This also keeps out a limit of 0, which the object would take as no limit.
  if (maximum < initial || initial < 0 || maximum < 1) return status::InvalidParameter;
  return CreateNamedObject(
      args.U32(1), args.U32(2), ObjectType::Semaphore, 20,
      [&] { return MakeSemaphore(initial, maximum); },
      [&](uint32_t header) {
        WriteU8(header, 5);
        WriteU8(header + 2, 5);
        Write<int32_t>(header + 4, initial);
        Write<int32_t>(header + 16, maximum);
      });
}

KERNEL_EXPORT(222, NtReleaseSemaphore, Stdcall, 3) {
  ObjectPtr object = LookupHandle(args.U32(1));
  if (!object) return status::InvalidHandle;
  if (object->type != ObjectType::Semaphore) return status::ObjectTypeMismatch;
  uint32_t result = 0;
  int32_t previous = object->ReleaseSemaphore(args.I32(2), result);
  // The previous count is written on success only; after an error the guest's variable keeps its
  // old value.
  if (result == status::Success) WriteOptional(args.U32(3), uint32_t(previous));
  return result;
}

// ---- Mutants -------------------------------------------------------------------

namespace {
// Gives a fresh mutant to the calling thread (recursion 1, state 0).
void TakeInitialOwnership(const ObjectPtr& mutant) {
  // Held across all four steps, so no other thread can see the mutant with an owner but still
  // signalled.
  std::lock_guard lock(GetDispatcherMutex());
  mutant->mutantOwner = CurrentOwnerId();
  mutant->mutantRecursion = 1;
  mutant->SetSignalState(0);
  NoteMutantOwned(mutant);
}
}  // namespace

KERNEL_EXPORT(110, KeInitializeMutant, Stdcall, 2) {
  uint32_t mutant = args.U32(1);
  bool owned = uint8_t(args.U32(2)) != 0;
  if (!InitializeGuestHeader(mutant, 2, 32)) return 0;
  // State 1 means free and 0 means owned.
  Write<int32_t>(mutant + 4, owned ? 0 : 1);
  if (owned) {
    // Ownership lives in the host object only, so an owned mutant needs that object at once. The
    // lookup copies type and state from the header and therefore has to follow the writes above. A
    // free mutant waits for its first use.
    if (ObjectPtr object = ObjectFromGuest(mutant)) TakeInitialOwnership(object);
  }
  return 0;
}

KERNEL_EXPORT(131, KeReleaseMutant, Stdcall, 4) {
  ObjectPtr mutant = GuestObjectOfType(args.U32(1), ObjectType::Mutant);
  if (!mutant) return 0;
  // The caller gets the previous state only, so a refused release is not reported.
  uint32_t ignored = 0;
  return uint32_t(mutant->ReleaseMutant(ignored));
}

KERNEL_EXPORT(192, NtCreateMutant, Stdcall, 3) {
  bool owned = uint8_t(args.U32(3)) != 0;
  // Stays empty when the name already exists, because the make function is then not run.
  ObjectPtr made;
  uint32_t result = CreateNamedObject(
      args.U32(1), args.U32(2), ObjectType::Mutant, 32,
      [&] {
        made = MakeMutant(!owned);
        if (owned) {
          // Set without the dispatcher lock: at this point the object has neither a header, a name
          // nor a handle through which another thread could reach it.
          made->mutantOwner = CurrentOwnerId();
          made->mutantRecursion = 1;
        }
        return made;
      },
      [&](uint32_t header) {
        WriteU8(header, 2);
        // 32 bytes / 4 = 8 words.
        WriteU8(header + 2, 8);
        Write<int32_t>(header + 4, owned ? 0 : 1);
      });
  // Opening an existing mutant by name gives ObjectNameExists, so the request for initial
  // ownership has no effect on it.
  if (result == status::Success && owned && made) {
    std::lock_guard lock(GetDispatcherMutex());
    NoteMutantOwned(made);
  }
  return result;
}

KERNEL_EXPORT(221, NtReleaseMutant, Stdcall, 2) {
  ObjectPtr object = LookupHandle(args.U32(1));
  if (!object) return status::InvalidHandle;
  uint32_t result = 0;
  int32_t previous = object->ReleaseMutant(result);
  // Written whatever the status is, unlike in NtReleaseSemaphore; a pointer of 0 skips it.
  WriteOptional(args.U32(2), uint32_t(previous));
  return result;
}
