// I/O completion exports.
#include <atomic>
#include <mutex>

#include "app/services/Log.h"
#include "kernel/Dispatcher.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/IoCompletion.h"
#include "kernel/ObjectExportHelpers.h"
#include "kernel/ThreadCall.h"

namespace {

using namespace kernel;

// Sets result on every path, so callers can return it directly when the pointer is null. The
// shared pointer keeps the port alive while the caller uses it, even if the handle is closed
// meanwhile.
std::shared_ptr<IoCompletion> PortOf(uint32_t handle, uint32_t& result) {
  ObjectPtr object = LookupHandle(handle);
  if (!object) {
    result = status::InvalidHandle;
    return nullptr;
  }
  if (object->type != ObjectType::IoCompletion) {
    result = status::ObjectTypeMismatch;
    return nullptr;
  }
  result = status::Success;
  return std::static_pointer_cast<IoCompletion>(object);
}

}  // namespace

KERNEL_EXPORT(191, NtCreateIoCompletion, Stdcall, 4) {
  int32_t count = args.I32(4);
  // Filled by the first lambda and read by the second, which needs the stored concurrency rather
  // than count: a count of 0 is written to the header as 1.
  std::shared_ptr<IoCompletion> made;
  return CreateNamedObject(
      args.U32(1), args.U32(3), ObjectType::IoCompletion, 40,
      [&] { return made = CreateIoCompletion(count); },
      [&](uint32_t header) {
        WriteU8(header, 4);
        WriteU8(header + 2, 10);
        // Both words of the list head at +16 point back to the head itself, which is how an empty
        // circular list looks.
        WriteU32(header + 16, header + 16);
        WriteU32(header + 20, header + 16);
        WriteU32(header + 28, uint32_t(made->concurrency));
      });
}

KERNEL_EXPORT(227, NtSetIoCompletion, Stdcall, 5) {
  uint32_t result = 0;
  auto port = PortOf(args.U32(1), result);
  if (!port) return result;
  PostCompletionPacket(*port, {args.U32(2), args.U32(3), args.U32(4), args.U32(5)});
  return status::Success;
}

KERNEL_EXPORT(223, NtRemoveIoCompletion, Stdcall, 5) {
  uint32_t result = 0;
  auto port = PortOf(args.U32(1), result);
  if (!port) return result;
  uint32_t keyOut = args.U32(2), contextOut = args.U32(3), blockOut = args.U32(4);
  int64_t timeout = kNoTimeout;
  if (!ReadTimeoutPointer(args.U32(5), timeout)) return status::InvalidParameter;
  bool hasDeadline = timeout != kNoTimeout;
  // The deadline is fixed once, before the loop, so repeated waits can't stretch the guest's
  // timeout.
  int64_t deadline = hasDeadline ? TimeoutToDeadline(timeout) : 0;
  std::vector<ObjectPtr> waitOn{port};
  for (;;) {
    CompletionPacket packet;
    // The queue is tried before the clock is checked, so a packet already queued is delivered even
    // when the deadline has passed. Each output pointer may be 0 and is then skipped.
    if (TryRemoveCompletionPacket(*port, packet)) {
      if (keyOut != 0) WriteU32(keyOut, packet.key);
      if (contextOut != 0) WriteU32(contextOut, packet.context);
      if (blockOut != 0) {
        WriteU32(blockOut, packet.status);
        WriteU32(blockOut + 4, packet.information);
      }
      return status::Success;
    }
    int64_t wait = kNoTimeout;
    if (hasDeadline) {
      int64_t now = SteadyNow();
      if (now >= deadline) return status::Timeout;
      // Only the remaining time is waited: with a 5 ms timeout and 2 ms gone, the next wait gets 3
      // ms.
      wait = RelativeTimeoutFromNanoseconds(deadline - now);
    }
    // The wait doesn't reserve a packet. Posting wakes all waiters and another thread may empty
    // the queue first, so the result is ignored and the loop looks again.
    WaitForObjects(waitOn, false, wait, false);
  }
}

KERNEL_EXPORT(232, NtUserIoApcDispatcher, Stdcall, 3) {
  uint32_t routine = args.U32(1), block = args.U32(2);
  // The block must span 8 bytes, the status followed by the byte count, since both may be read
  // below.
  if (routine != 0 && block != 0 && GuestSpan(block, 8) != nullptr) {
    uint32_t transfer = ReadU32(block);
    uint32_t error = CompletionStatusToWin32Error(transfer);
    // A failed transfer reports no bytes whatever the block says: status 0xC0000011 with a count
    // of 512 calls the routine with 38, 0 and the block address.
    uint32_t bytes = (transfer & 0x80000000u) ? 0 : ReadU32(block + 4);
    CallGuestRoutine(ctx, routine, {error, bytes, block});
  } else {
    static std::atomic<int> logged{0};
    // Skipped calls are logged for the first eight cases, so a title repeating them doesn't flood
    // the log.
    if (logged.fetch_add(1) < 8) {
      app::LogPrint(1, "NtUserIoApcDispatcher: routine %08X block %08X", routine, block);
    }
  }
  return 0;
}
