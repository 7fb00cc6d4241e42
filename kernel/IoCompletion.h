#pragma once
// I/O completion ports: dispatcher objects (type 8) holding a first-in
// first-out queue of completion packets. The signal state is the queue length,
// kept equal to it under the dispatcher lock and mirrored into the port's
// guest queue header.
#include <cstdint>
#include <deque>
#include <memory>

#include "kernel/Object.h"

namespace kernel {

struct CompletionPacket {
  uint32_t key = 0;          // the key the file was attached with
  uint32_t context = 0;      // the transfer's APC context
  uint32_t status = 0;       // NTSTATUS of the transfer
  uint32_t information = 0;  // byte count
};

struct IoCompletion : Object {
  IoCompletion() : Object(ObjectType::IoCompletion) {}
  ~IoCompletion() override;
  std::deque<CompletionPacket> packets;  // under the dispatcher lock
  int32_t concurrency = 1;               // recorded, not used
};

// A new empty port; a concurrency count of 0 is stored as 1.
std::shared_ptr<IoCompletion> CreateIoCompletion(int32_t concurrency);

// Appends the packet, updates the signal state and wakes all waiters.
void PostCompletionPacket(IoCompletion& port, const CompletionPacket& packet);

// Takes the front packet when there is one (updating the signal state).
bool TryRemoveCompletionPacket(IoCompletion& port, CompletionPacket& out);

// Posts {key, context, status, information} when port holds an I/O completion
// port; does nothing when it is empty or holds another kind of object. The file
// system calls it when a transfer ends.
void CompleteIo(const ObjectPtr& port, uint32_t key, uint32_t context, uint32_t status,
                uint32_t information);

// Win32 error code for a transfer status (completion routines get it): 0 for
// a status without the sign bit, the table's code, else 317.
uint32_t CompletionStatusToWin32Error(uint32_t status);

}  // namespace kernel
