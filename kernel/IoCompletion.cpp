/*
 * Implements the packet queue behind completion ports. Producers post through CompleteIo or
 * PostCompletionPacket, and consumers poll with TryRemoveCompletionPacket. Both sides change the
 * queue and its signal state under one hold of the dispatcher mutex, so no thread holding it sees
 * them disagree.
 */
#include "kernel/IoCompletion.h"

#include <mutex>

#include "kernel/Dispatcher.h"

namespace kernel {

IoCompletion::~IoCompletion() = default;

std::shared_ptr<IoCompletion> CreateIoCompletion(int32_t concurrency) {
  auto port = std::make_shared<IoCompletion>();
  port->concurrency = concurrency == 0 ? 1 : concurrency;
  return port;
}

void PostCompletionPacket(IoCompletion& port, const CompletionPacket& packet) {
  std::lock_guard lock(GetDispatcherMutex());
  port.packets.push_back(packet);
  port.SetSignalState(int32_t(port.packets.size()));
  WakeAllWaiters();
}

bool TryRemoveCompletionPacket(IoCompletion& port, CompletionPacket& out) {
  std::lock_guard lock(GetDispatcherMutex());
  // An empty queue leaves out untouched.
  if (port.packets.empty()) return false;
  out = port.packets.front();
  port.packets.pop_front();
  port.SetSignalState(int32_t(port.packets.size()));
  return true;
}

void CompleteIo(const ObjectPtr& port, uint32_t key, uint32_t context, uint32_t status,
                uint32_t information) {
  // The type test must come first, because the static_cast below checks nothing.
  if (!port || port->type != ObjectType::IoCompletion) return;
  PostCompletionPacket(static_cast<IoCompletion&>(*port), {key, context, status, information});
}

uint32_t CompletionStatusToWin32Error(uint32_t status) {
  // For example, 0x00000103 gives 0, 0xC0000011 gives 38 from the table, and 0xC0000001, which has
  // no row, gives 317.
  if ((status & 0x80000000u) == 0) return 0;
  struct Row {
    uint32_t status, error;
  };
  static constexpr Row kTable[] = {
      {0x80000006, 18},  {0xC0000002, 120}, {0xC0000008, 6},   {0xC000000D, 87},
      {0xC000000F, 2},   {0xC0000011, 38},  {0xC0000017, 8},   {0xC0000022, 5},
      {0xC0000023, 122}, {0xC0000033, 123}, {0xC0000034, 2},   {0xC0000035, 183},
      {0xC000003A, 3},   {0xC000007F, 112}, {0xC000009D, 1167}, {0xC00000BA, 5},
      {0xC00000BB, 50},  {0xC0000103, 267}, {0xC0000121, 5},
  };
  for (const Row& row : kTable) {
    if (row.status == status) return row.error;
  }
  return 317;
}

}  // namespace kernel
