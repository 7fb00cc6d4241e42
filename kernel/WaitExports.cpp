// Wait exports: every form ends in kernel::WaitForObjects.
#include <vector>

#include "kernel/Dispatcher.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "kernel/ObjectExportHelpers.h"

namespace {

using namespace kernel;

uint32_t WaitOn(std::vector<ObjectPtr> objects, bool waitAll, uint32_t alertable,
                uint32_t timeoutPointer) {
  int64_t timeout = 0;
  if (!ReadTimeoutPointer(timeoutPointer, timeout)) return status::InvalidParameter;
  return WaitForObjects(objects, waitAll, timeout, uint8_t(alertable) != 0);
}

// Reads count u32 words from a guest array; false when it is not readable or
// count exceeds what one wait accepts.
bool ReadWords(uint32_t array, uint32_t count, std::vector<uint32_t>& out) {
  if (count > kMaximumWaitObjects) return false;
  out.resize(count);
  return count == 0 || ReadGuest(array, out.data(), uint64_t(count) * 4);
}

}  // namespace

KERNEL_EXPORT(159, KeWaitForSingleObject, Stdcall, 5) {
  return WaitOn({ObjectFromGuest(args.U32(1))}, false, args.U32(4), args.U32(5));
}

KERNEL_EXPORT(158, KeWaitForMultipleObjects, Stdcall, 8) {
  std::vector<uint32_t> addresses;
  if (!ReadWords(args.U32(2), args.U32(1), addresses)) return status::InvalidParameter;
  std::vector<ObjectPtr> objects;
  objects.reserve(addresses.size());
  for (uint32_t address : addresses) objects.push_back(ObjectFromGuest(address));
  return WaitOn(std::move(objects), args.U32(3) == 0, args.U32(6), args.U32(7));
}

KERNEL_EXPORT(233, NtWaitForSingleObject, Stdcall, 3) {
  ObjectPtr object = LookupHandle(args.U32(1));
  if (!object) return status::InvalidHandle;
  return WaitOn({object}, false, args.U32(2), args.U32(3));
}

KERNEL_EXPORT(234, NtWaitForSingleObjectEx, Stdcall, 4) {
  ObjectPtr object = LookupHandle(args.U32(1));
  if (!object) return status::InvalidHandle;
  return WaitOn({object}, false, args.U32(3), args.U32(4));
}

KERNEL_EXPORT(235, NtWaitForMultipleObjectsEx, Stdcall, 6) {
  std::vector<uint32_t> handles;
  if (!ReadWords(args.U32(2), args.U32(1), handles)) return status::InvalidParameter;
  std::vector<ObjectPtr> objects;
  objects.reserve(handles.size());
  for (uint32_t handle : handles) {
    ObjectPtr object = LookupHandle(handle);
    if (!object) return status::InvalidHandle;
    objects.push_back(std::move(object));
  }
  return WaitOn(std::move(objects), args.U32(3) == 0, args.U32(5), args.U32(6));
}

KERNEL_EXPORT(230, NtSignalAndWaitForSingleObjectEx, Stdcall, 5) {
  ObjectPtr signal = LookupHandle(args.U32(1));
  ObjectPtr wait = LookupHandle(args.U32(2));
  if (!signal || !wait) return status::InvalidHandle;
  uint32_t result = status::Success;
  switch (signal->type) {
    case ObjectType::Mutant:
      signal->ReleaseMutant(result);
      break;
    case ObjectType::Semaphore:
      signal->ReleaseSemaphore(1, result);
      break;
    case ObjectType::Event:
      signal->SetEvent();
      break;
    default:
      return status::ObjectTypeMismatch;
  }
  if (result != status::Success) return result;
  return WaitOn({wait}, false, args.U32(4), args.U32(5));
}
