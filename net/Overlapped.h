#pragma once
// Overlapped receives: the records of receives that could not complete at
// once, their completion, and the one worker thread that watches their host
// sockets. A guest WSAOVERLAPPED holds +0 Internal (259 while pending, 0 done,
// else a Winsock error), +4 InternalHigh (bytes) and +16 an event handle.
//
// Completion (the receive, the writes into the record and the event) happens
// with SocketMutex held, so each pending receive completes exactly once.
#include <cstdint>
#include <vector>

#include "net/Engine.h"

namespace xnet {

constexpr uint32_t kStatusPending = 259;
constexpr uint32_t kOverlappedSize = 20;  // the bytes the network layer touches

// Starts the detached worker; called once by Initialize.
void StartOverlappedWorker();

// Appends a pending receive and wakes the worker; caller holds SocketMutex.
void AddPendingReceiveLocked(PendingReceive receive);

// Tries one pending receive; true when it completed (the record and its event
// are written). Caller holds SocketMutex.
bool CompletePendingReceive(const PendingReceive& receive);
// Removes entry `index` of PendingReceives; caller holds SocketMutex.
void ErasePendingReceive(size_t index);

// Writes a finished record: InternalHigh = bytes, Internal = status, and sets
// its event. Caller holds SocketMutex when the record can be pending.
void CompleteOverlapped(uint32_t overlapped, uint32_t status, uint32_t bytes);
// Sets or resets the record's event when it names an event object.
void SignalOverlappedEvent(uint32_t overlapped, bool set);

// Returns once the worker's poll no longer watches `hostSocket`, waking it if
// it does. A socket the poll watches stays open in the host, its port still
// bound, until the poll returns, so closers call this before closing. Caller
// holds SocketMutex (released while waiting).
void WaitOutPollLocked(int64_t hostSocket);

// Completes every pending receive of a socket with `status` and removes them;
// caller holds SocketMutex. Used by cancel and close.
void AbortPendingReceivesLocked(uint32_t socket, uint32_t status);

// The worker's round count, for tests of its idle behaviour.
uint64_t OverlappedWorkerRounds();

}  // namespace xnet
