// The Winsock calls with scatter-gather buffers and overlapped completion.
#include <chrono>
#include <thread>

#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "net/HookFrame.h"
#include "net/Overlapped.h"
#include "net/SocketHooks.h"
#include "net/XNetHooks.h"
#include "platform/WinsockTranslation.h"

namespace xnet {
namespace {

namespace wsa = platform::wsa;

// WSAGetOverlappedResult returns true or false, unlike the other calls, where 0 is success and -1
// failure.
constexpr uint32_t kTrue = 1;
constexpr uint32_t kFalse = 0;
// The pause between two looks at a pending receive, taken with the socket mutex released.
constexpr auto kResultPollPause = std::chrono::milliseconds(1);

bool IsOpen(const SocketEntry& e) { return int64_t(e.socket) != platform::kInvalidSocket; }

// Null passes as a result the title does not want.
bool ValidOut(uint32_t address, uint64_t size) { return address == 0 || kernel::GuestSpan(address, size); }

// Shared by WSARecv (no address pointers) and WSARecvFrom.
void WsaRecvCommon(X86Context& ctx, unsigned argumentCount, uint32_t handle, uint32_t array, uint32_t count,
                   uint32_t bytesOut, uint32_t flagsOut, uint32_t from, uint32_t fromLength, uint32_t overlapped) {
  std::vector<GuestBuffer> buffers;
  // An address buffer too small for the 16-byte address fails before
  // anything is taken off the socket, as in recvfrom.
  if (!ReadWsaBufs(array, count, buffers) || !ValidOut(bytesOut, 4) || !ValidOut(flagsOut, 4) ||
      !ValidOut(overlapped, kOverlappedSize) || !AddressBufferFits(from, fromLength))
    return Fail(ctx, argumentCount, wsa::kFault);
  BlockingWait wait;
  for (;;) {
    SocketEntry e;
    {
      // Held from the lookup until the receive is queued. Otherwise a closesocket could slip in
      // between, abort the list, and leave this receive pending on a handle that no longer exists.
      std::lock_guard lock(SocketMutex());
      e = LookupSocketLocked(handle);
      if (!IsOpen(e)) return Fail(ctx, argumentCount, wsa::kNotSocket);
      int32_t error = 0;
      bool cut = false;
      const int32_t n = ReceiveDatagram(handle, e.socket, buffers, from, fromLength, &error, &cut);
      if (n >= 0) {
        // A datagram longer than the buffers fills them and the receive
        // fails with WSAEMSGSIZE, overlapped or not; its rest is gone.
        const uint32_t status = cut ? uint32_t(wsa::kMessageSize) : 0;
        // The byte count and flags are written before the overlapped is completed, so whoever sees
        // the completion finds them in place. A count of 0 is a success too.
        if (bytesOut != 0) kernel::WriteU32(bytesOut, uint32_t(n));
        if (flagsOut != 0) kernel::WriteU32(flagsOut, 0);
        if (overlapped != 0) CompleteOverlapped(overlapped, status, uint32_t(n));
        if (status != 0) return Fail(ctx, argumentCount, int32_t(status));
        return Finish(ctx, argumentCount, 0);
      }
      if (error != wsa::kWouldBlock) return Fail(ctx, argumentCount, error);
      // An overlapped receive does not wait, whatever the socket's blocking mode. The status is
      // set to pending and the event reset before the entry is queued, so a later completion
      // cannot be overwritten. The title sees -1 with "I/O pending" as the last error.
      if (overlapped != 0) {
        kernel::WriteU32(overlapped, kStatusPending);
        SignalOverlappedEvent(overlapped, false);
        AddPendingReceiveLocked(PendingReceive{handle, overlapped, from, fromLength, buffers});
        return Fail(ctx, argumentCount, wsa::kIoPending);
      }
    }
    // Reached only without an overlapped and with the mutex released, so other threads can use the
    // table during the wait. After any slice but a timed-out one, the loop looks the handle up and
    // tries again.
    if (e.nonBlocking) return Fail(ctx, argumentCount, wsa::kWouldBlock);
    if (WaitBlocking(e.socket, false, wait) == WaitResult::TimedOut) return Fail(ctx, argumentCount, wsa::kTimedOut);
  }
}

// Shared by WSASend (no address) and WSASendTo.
void WsaSendCommon(X86Context& ctx, unsigned argumentCount, uint32_t handle, uint32_t array, uint32_t count,
                   uint32_t bytesOut, uint32_t address, uint32_t overlapped) {
  const SocketEntry e = LookupSocket(handle);
  if (!IsOpen(e)) return Fail(ctx, argumentCount, wsa::kNotSocket);
  std::vector<GuestBuffer> buffers;
  platform::SockAddr16 to;
  if (!ReadWsaBufs(array, count, buffers) || !ValidOut(bytesOut, 4) || !ValidOut(overlapped, kOverlappedSize) ||
      (address != 0 && !kernel::ReadGuest(address, to.bytes, sizeof to.bytes)))
    return Fail(ctx, argumentCount, wsa::kFault);
  // Summed in 64 bits, so that two lengths of 0x80000000 give 0x100000000 and not 0. The limit
  // below is the largest length that fits the int32_t passed to SendDatagram.
  uint64_t total = 0;
  for (const GuestBuffer& b : buffers) total += b.length;
  if (total > 0x7FFFFFFF) return Fail(ctx, argumentCount, wsa::kMessageSize);
  // The pieces are joined so that they leave in one send: buffers of 10 and 20 bytes land at
  // offsets 0 and 10 of a 30-byte block.
  std::vector<uint8_t> data(total);
  size_t at = 0;
  for (const GuestBuffer& b : buffers) {
    kernel::ReadGuest(b.address, data.data() + at, b.length);
    at += b.length;
  }
  int32_t error = 0;
  // A zero address becomes a null destination. There is no wait loop and no queue of pending
  // sends: the result of this one call decides, and an overlapped send is completed before the
  // hook returns.
  const int32_t n = SendDatagram(handle, e.socket, data.data(), int32_t(total), address != 0 ? &to : nullptr, &error);
  if (n < 0) return Fail(ctx, argumentCount, ResetAsWouldBlock(error));
  if (bytesOut != 0) kernel::WriteU32(bytesOut, uint32_t(n));
  if (overlapped != 0) CompleteOverlapped(overlapped, 0, uint32_t(n));
  Finish(ctx, argumentCount, 0);
}

}  // namespace

void WSAGetLastError(X86Context& ctx, uint8_t*) { Finish(ctx, 0, uint32_t(LastSocketError())); }

// The two zeros say that no sender address is wanted. Arguments not read here still count: 7 of
// them make the hook pop 4 + 28 bytes, and a wrong count would unbalance the title's stack.
void WSARecv(X86Context& ctx, uint8_t*) {
  WsaRecvCommon(ctx, 7, Arg(ctx, 0), Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3), Arg(ctx, 4), 0, 0, Arg(ctx, 5));
}

void WSARecvFrom(X86Context& ctx, uint8_t*) {
  WsaRecvCommon(ctx, 9, Arg(ctx, 0), Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3), Arg(ctx, 4), Arg(ctx, 5), Arg(ctx, 6),
                Arg(ctx, 7));
}

void WSASend(X86Context& ctx, uint8_t*) {
  WsaSendCommon(ctx, 7, Arg(ctx, 0), Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3), 0, Arg(ctx, 5));
}

// The destination is read as a fixed 16 bytes, so the title's address length, argument 6, is not
// consulted.
void WSASendTo(X86Context& ctx, uint8_t*) {
  WsaSendCommon(ctx, 9, Arg(ctx, 0), Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3), Arg(ctx, 5), Arg(ctx, 7));
}

// Finds the receive by its overlapped address alone and tries to complete it on the calling
// thread. Errors are set by hand and returned through Finish, because the -1 that Fail returns
// would be nonzero and read as true.
void WSAGetOverlappedResult(X86Context& ctx, uint8_t*) {
  const uint32_t overlapped = Arg(ctx, 1), bytesOut = Arg(ctx, 2), wait = Arg(ctx, 3), flagsOut = Arg(ctx, 4);
  if (!kernel::GuestSpan(overlapped, kOverlappedSize) || !ValidOut(bytesOut, 4) || !ValidOut(flagsOut, 4)) {
    SetLastSocketError(wsa::kFault);
    return Finish(ctx, 5, kFalse);
  }
  for (;;) {
    bool found = false, completed = false;
    {
      // Taken anew for each look and released before the sleep, so another thread can close the
      // socket and abort the receive, which ends this wait.
      std::lock_guard lock(SocketMutex());
      std::vector<PendingReceive>& list = PendingReceives();
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].overlapped != overlapped) continue;
        found = true;
        completed = CompletePendingReceive(list[i]);
        if (completed) ErasePendingReceive(i);
        break;
      }
    }
    // An overlapped that is not in the list was completed or aborted elsewhere, or never queued.
    // Its own status word then decides the result.
    if (!found || completed) break;
    if (wait == 0) {
      SetLastSocketError(wsa::kIoIncomplete);
      return Finish(ctx, 5, kFalse);
    }
    std::this_thread::sleep_for(kResultPollPause);
  }
  const uint32_t status = kernel::ReadU32(overlapped);
  if (status == kStatusPending) {
    SetLastSocketError(wsa::kIoIncomplete);
    return Finish(ctx, 5, kFalse);
  }
  // The byte count sits 4 bytes into the overlapped. It is handed over before the status is
  // judged, so a receive that failed because its datagram was cut still reports its bytes.
  if (bytesOut != 0) kernel::WriteU32(bytesOut, kernel::ReadU32(overlapped + 4));
  if (flagsOut != 0) kernel::WriteU32(flagsOut, 0);
  if (status != 0) {
    SetLastSocketError(int32_t(status));
    return Finish(ctx, 5, kFalse);
  }
  Finish(ctx, 5, kTrue);
}

// Aborts the pending receives of the handle and leaves the socket open. The handle is not looked
// up, so an unknown one also returns 0.
void WSACancelOverlappedIO(X86Context& ctx, uint8_t*) {
  std::lock_guard lock(SocketMutex());
  AbortPendingReceivesLocked(Arg(ctx, 0), wsa::kOperationAborted);
  Finish(ctx, 1, 0);
}

namespace {
const guest::HookInstaller kInstallers[] = {
    {268, "xnet::WSACancelOverlappedIO", &WSACancelOverlappedIO},
    {269, "xnet::WSAGetLastError", &WSAGetLastError},
    {270, "xnet::WSAGetOverlappedResult", &WSAGetOverlappedResult},
    {271, "xnet::WSARecv", &WSARecv},
    {272, "xnet::WSARecvFrom", &WSARecvFrom},
    {273, "xnet::WSASend", &WSASend},
    {274, "xnet::WSASendTo", &WSASendTo},
};
}  // namespace

}  // namespace xnet
