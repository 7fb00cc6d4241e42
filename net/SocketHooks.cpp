/*
 * Serves the title's basic socket calls by turning guest arguments into host calls. A hook reads
 * its arguments with Arg, finds the host socket behind the guest handle in the shared socket
 * table, checks the guest pointers it needs, and ends in Fail or Finish with its own argument
 * count. Host sockets do not block, so connect and accept imitate blocking by looping over
 * WaitBlocking and looking the handle up again between slices. Where a lookup must stay true while
 * the table changes, as in closesocket and ioctlsocket, the socket mutex is held across both.
 */
#include "net/SocketHooks.h"

#include <atomic>
#include <chrono>

#include "app/services/Log.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "net/HookFrame.h"
#include "net/Overlapped.h"
#include "platform/Sockets.h"
#include "platform/WinsockTranslation.h"

namespace xnet {
namespace {

namespace wsa = platform::wsa;

// The wildcard address. Being zero, it compares the same in either byte order.
constexpr uint32_t kInaddrAny = 0;
constexpr int kSendTimeout = 0x1005;     // SO_SNDTIMEO
constexpr int kReceiveTimeout = 0x1006;  // SO_RCVTIMEO

// Counts both kinds of setsockopt message, ignored and failed, so the two together log at most ten
// lines per process.
std::atomic<int> g_setsockoptLogged{0};

// The table keeps the host socket unsigned, so it is cast back to signed before it is compared
// with the invalid value.
bool IsOpen(const SocketEntry& e) { return int64_t(e.socket) != platform::kInvalidSocket; }

// Reads a 16-byte guest socket address; false for an unreadable one.
bool ReadSockAddr(uint32_t address, platform::SockAddr16& out) {
  return address != 0 && kernel::ReadGuest(address, out.bytes, sizeof out.bytes);
}

// Writes an address and its length to the title's optional out pointers.
void WriteSockAddr(uint32_t address, uint32_t length, const platform::SockAddr16& value) {
  // The writes are not checked here: callers test both ranges first. The length is set to 16
  // without reading what the title had put there.
  if (address != 0) kernel::WriteGuest(address, value.bytes, sizeof value.bytes);
  if (length != 0) kernel::WriteU32(length, 16);
}

// Null passes because it means the title does not want that result.
bool WritableOrNull(uint32_t address, uint64_t size) { return address == 0 || kernel::GuestSpan(address, size); }

// Waits up to timeoutMs for the host socket to become readable (or writable);
// true when it did.
bool WaitForSocket(uint64_t hostSocket, bool write, int timeoutMs) {
  platform::PollEntry p;
  p.socket = int64_t(hostSocket);
  p.wantRead = !write;
  p.wantWrite = write;
  int error = 0;
  // A timeout and a failed poll both give false, and the error is dropped. Callers go back to the
  // socket itself to learn its state.
  return platform::PollSockets(&p, 1, timeoutMs, error) > 0;
}

}  // namespace

// The state in `wait` spans all slices of one call, so the caller must keep a single BlockingWait
// outside its loop. With a receive timeout of 120 ms and nothing arriving, successive calls wait
// about 50, 50 and 20 ms, and the next one returns TimedOut.
WaitResult WaitBlocking(uint64_t hostSocket, bool write, BlockingWait& wait) {
  using namespace std::chrono;
  if (!wait.started) {
    // The deadline is fixed on the first wait only. Working it out again for each slice would push
    // the end forward and the call would never time out.
    wait.started = true;
    uint8_t value[4] = {};
    uint32_t length = sizeof value;
    int error = 0;
    uint32_t limitMs = 0;
    // The option arrives as four little-endian bytes: D0 07 00 00 is 2000 ms. If it cannot be
    // read, limitMs stays 0, which means no limit from the title.
    if (platform::GetSocketOption(int64_t(hostSocket), wsa::kSolSocket, write ? kSendTimeout : kReceiveTimeout, value,
                                  length, error) == 0)
      limitMs = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 | uint32_t(value[3]) << 24;
    // A title limit of 0 must not win as the smaller number. With connect's cap of 10000, an
    // option of 0 gives 10000 and an option of 3000 stays 3000.
    if (wait.capMs > 0 && (limitMs == 0 || limitMs > uint32_t(wait.capMs))) limitMs = uint32_t(wait.capMs);
    wait.limited = limitMs != 0;
    // Without a limit this is simply the current time, and it is not consulted because `limited`
    // is false.
    wait.end = steady_clock::now() + milliseconds(limitMs);
  }
  int slice = kWaitSliceMs;
  if (wait.limited) {
    // Rounded up, so that a wait never ends before its time.
    const auto left = ceil<milliseconds>(wait.end - steady_clock::now()).count();
    if (left <= 0) return WaitResult::TimedOut;
    if (left < slice) slice = int(left);
  }
  return WaitForSocket(hostSocket, write, slice) ? WaitResult::Ready : WaitResult::NotReady;
}

// Only IPv4 stream and datagram sockets are opened. The protocol follows from the type, 17 for UDP
// and 6 for TCP; the title's third argument is not read but still counts among the three to pop.
void socket(X86Context& ctx, uint8_t*) {
  Initialize();
  const int family = int(Arg(ctx, 0)), type = int(Arg(ctx, 1));
  if (family != wsa::kFamilyInet) return Fail(ctx, 3, wsa::kFamilyNotSupported);
  if (type != wsa::kTypeStream && type != wsa::kTypeDatagram) return Fail(ctx, 3, wsa::kSocketTypeNotSupported);
  const bool datagram = type == wsa::kTypeDatagram;
  int error = 0;
  const platform::SocketHandle s = platform::OpenSocket(family, type, datagram ? 17 : 6, error);
  if (s == platform::kInvalidSocket) return Fail(ctx, 3, ResetAsWouldBlock(error));
  // The title gets the table's handle, not the host socket. The datagram flag is stored with it.
  Finish(ctx, 3, RegisterSocket(uint64_t(s), datagram));
}

void closesocket(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0);
  int64_t host = platform::kInvalidSocket;
  {
    // Lookup, abort and removal happen under one lock, so no other thread can queue a receive on
    // the handle in between. The block ends before the host close, which may linger and must not
    // hold up other sockets.
    std::lock_guard lock(SocketMutex());
    if (!IsOpen(LookupSocketLocked(handle))) return Fail(ctx, 1, wsa::kNotSocket);
    // Pending overlapped receives end with "operation aborted", so a title
    // thread waiting on their events wakes instead of waiting forever.
    AbortPendingReceivesLocked(handle, wsa::kOperationAborted);
    host = TakeSocketLocked(handle);
  }
  // With SO_LINGER over unsent data the host close takes up to the linger
  // time; the handle is already gone, so nothing else waits for it.
  platform::CloseSocket(host);
  Finish(ctx, 1, 0);
}

// The handle stays in the table afterwards, so the title still has to call closesocket.
void shutdown(X86Context& ctx, uint8_t*) {
  const SocketEntry e = LookupSocket(Arg(ctx, 0));
  if (!IsOpen(e)) return Fail(ctx, 2, wsa::kNotSocket);
  int error = 0;
  if (platform::ShutdownSocket(int64_t(e.socket), int(Arg(ctx, 1)), error) != 0)
    return Fail(ctx, 2, ResetAsWouldBlock(error));
  Finish(ctx, 2, 0);
}

void ioctlsocket(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0), command = Arg(ctx, 1), argument = Arg(ctx, 2);
  std::lock_guard lock(SocketMutex());
  const SocketEntry e = LookupSocketLocked(handle);
  if (!IsOpen(e)) return Fail(ctx, 3, wsa::kNotSocket);
  uint32_t value = 0;
  // The argument is read before the command is looked at, so an unreadable address fails with a
  // fault for FIONBIO as well.
  if (!kernel::TryRead(argument, value)) return Fail(ctx, 3, wsa::kFault);
  if (command == wsa::kFionbio) {
    // Only recorded: the host socket stays non-blocking and the hooks
    // emulate blocking for the title.
    SetSocketNonBlockingLocked(handle, value != 0);
    return Finish(ctx, 3, 0);
  }
  int error = 0;
  if (platform::IoctlSocket(int64_t(e.socket), command, value, error) != 0)
    return Fail(ctx, 3, ResetAsWouldBlock(error));
  // `value` carries the argument in and the host's answer out, so it is written back over the
  // title's argument, on success only.
  kernel::WriteU32(argument, value);
  Finish(ctx, 3, 0);
}

void setsockopt(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0), level = Arg(ctx, 1), option = Arg(ctx, 2);
  const uint32_t value = Arg(ctx, 3), length = Arg(ctx, 4);
  const SocketEntry e = LookupSocket(handle);
  if (!IsOpen(e)) return Fail(ctx, 5, wsa::kNotSocket);
  // A length of 0 is passed on as a null pointer and is no fault; any other length must lie wholly
  // in guest memory.
  const uint8_t* bytes = length == 0 ? nullptr : kernel::GuestSpan(value, length);
  if (length != 0 && !bytes) return Fail(ctx, 5, wsa::kFault);
  bool translated = false;
  int error = 0;
  if (platform::SetSocketOption(int64_t(e.socket), int(level), int(option), bytes, length, translated, error) == 0)
    return Finish(ctx, 5, 0);
  if (!translated) {
    // A console option the host has no counterpart for: nothing to set, and
    // the title goes on as it would on the console.
    if (g_setsockoptLogged.fetch_add(1) < 10)
      app::LogPrint(1, "xnet: setsockopt %X level %X option %X ignored (%d)", handle, level, option, error);
    return Finish(ctx, 5, 0);
  }
  // A real host refusal is reported: swallowing, say, SO_BROADCAST would make
  // every later broadcast fail with no hint why.
  if (g_setsockoptLogged.fetch_add(1) < 10)
    app::LogPrint(1, "xnet: setsockopt %X level %X option %X failed (%d)", handle, level, option, error);
  Fail(ctx, 5, error);
}

void getsockopt(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0), level = Arg(ctx, 1), option = Arg(ctx, 2);
  const uint32_t value = Arg(ctx, 3), lengthAddress = Arg(ctx, 4);
  const SocketEntry e = LookupSocket(handle);
  if (!IsOpen(e)) return Fail(ctx, 5, wsa::kNotSocket);
  uint32_t length = 0;
  if (!kernel::TryRead(lengthAddress, length)) return Fail(ctx, 5, wsa::kFault);
  // The host writes straight into guest memory through this span, so the whole range is checked
  // first. Address 0 is refused separately, whatever the span lookup makes of it.
  uint8_t* bytes = kernel::GuestSpan(value, length);
  if (!bytes || value == 0) return Fail(ctx, 5, wsa::kFault);
  int error = 0;
  if (platform::GetSocketOption(int64_t(e.socket), int(level), int(option), bytes, length, error) != 0)
    return Fail(ctx, 5, error);
  kernel::WriteU32(lengthAddress, length);
  Finish(ctx, 5, 0);
}

void getsockname(X86Context& ctx, uint8_t*) {
  const SocketEntry e = LookupSocket(Arg(ctx, 0));
  const uint32_t address = Arg(ctx, 1), length = Arg(ctx, 2);
  if (!IsOpen(e)) return Fail(ctx, 3, wsa::kNotSocket);
  // The address is required and the length is optional. Both are checked before the host is asked,
  // because WriteSockAddr reports no failure.
  if (!kernel::GuestSpan(address, 16) || !WritableOrNull(length, 4) || address == 0)
    return Fail(ctx, 3, wsa::kFault);
  platform::SockAddr16 name;
  int error = 0;
  if (platform::SocketName(int64_t(e.socket), name, error) != 0) return Fail(ctx, 3, ResetAsWouldBlock(error));
  WriteSockAddr(address, length, name);
  Finish(ctx, 3, 0);
}

void bind(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0);
  const SocketEntry e = LookupSocket(handle);
  if (!IsOpen(e)) return Fail(ctx, 3, wsa::kNotSocket);
  platform::SockAddr16 address;
  if (!ReadSockAddr(Arg(ctx, 1), address)) return Fail(ctx, 3, wsa::kFault);
  // Instances on one machine each stand on their own loopback address, so
  // they can all bind the title's one port.
  if (LoopbackInstance() != 0 && platform::SockAddrAddress(address) == kInaddrAny)
    address = platform::MakeSockAddr(LocalAddress(), platform::SockAddrPort(address));
  int error = 0;
  if (platform::BindSocket(int64_t(e.socket), address, error) != 0) {
    app::LogPrint(2, "xnet: bind %X to %s failed (%d)", handle, FormatSockAddr(address).c_str(), error);
    return Fail(ctx, 3, ResetAsWouldBlock(error));
  }
  app::LogPrint(1, "xnet: bind %X to %s", handle, FormatSockAddr(address).c_str());
  platform::SockAddr16 bound;
  // The port is asked back from the host, since a bind to port 0 lets the host choose one. If the
  // query fails the bind still succeeds and no port is recorded.
  if (platform::SocketName(int64_t(e.socket), bound, error) == 0) SetBoundPort(handle, platform::SockAddrPort(bound));
  Finish(ctx, 3, 0);
}

void connect(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0);
  const SocketEntry e = LookupSocket(handle);
  if (!IsOpen(e)) return Fail(ctx, 3, wsa::kNotSocket);
  platform::SockAddr16 address;
  if (!ReadSockAddr(Arg(ctx, 1), address)) return Fail(ctx, 3, wsa::kFault);
  int error = 0;
  if (platform::ConnectSocket(int64_t(e.socket), address, error) == 0) return Finish(ctx, 3, 0);
  // Both errors are taken as a connect still under way; any other ends the call at once.
  if (error != wsa::kWouldBlock && error != wsa::kConnectionReset) return Fail(ctx, 3, error);
  if (e.nonBlocking) return Fail(ctx, 3, wsa::kWouldBlock);
  // Waits in slices like every blocking call, so a close by another thread
  // ends the connect with "not a socket" instead of a wait on a dead number.
  BlockingWait wait;
  wait.capMs = kConnectTimeoutMs;
  for (;;) {
    const WaitResult waited = WaitBlocking(e.socket, true, wait);
    if (waited == WaitResult::TimedOut) return Fail(ctx, 3, wsa::kTimedOut);
    // Comparing the sockets, rather than only testing for an open one, also catches a handle that
    // has come to name another socket during the wait.
    if (LookupSocket(handle).socket != e.socket) return Fail(ctx, 3, wsa::kNotSocket);
    if (waited == WaitResult::NotReady) continue;
    // Writable means only that the attempt has ended. The pending error tells whether it
    // succeeded: 0 is connected, anything else is the reason it failed.
    const int pending = platform::PendingSocketError(int64_t(e.socket));
    if (pending != 0) return Fail(ctx, 3, pending);
    return Finish(ctx, 3, 0);
  }
}

void listen(X86Context& ctx, uint8_t*) {
  const SocketEntry e = LookupSocket(Arg(ctx, 0));
  if (!IsOpen(e)) return Fail(ctx, 2, wsa::kNotSocket);
  int error = 0;
  if (platform::ListenSocket(int64_t(e.socket), int(Arg(ctx, 1)), error) != 0) return Fail(ctx, 2, error);
  Finish(ctx, 2, 0);
}

void accept(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0), address = Arg(ctx, 1), length = Arg(ctx, 2);
  // Checked before anything is accepted, because a connection taken off the queue could not be put
  // back after a fault.
  if (!WritableOrNull(address, 16) || !WritableOrNull(length, 4)) return Fail(ctx, 3, wsa::kFault);
  BlockingWait wait;
  for (;;) {
    // Looked up afresh each round, so a close or a switch to non-blocking by another thread takes
    // effect after at most one slice.
    const SocketEntry e = LookupSocket(handle);
    if (!IsOpen(e)) return Fail(ctx, 3, wsa::kNotSocket);
    platform::SockAddr16 peer;
    int error = 0;
    const platform::SocketHandle s = platform::AcceptSocket(int64_t(e.socket), peer, error);
    if (s != platform::kInvalidSocket) {
      WriteSockAddr(address, length, peer);
      app::LogPrint(1, "xnet: accept %X from %s", handle, FormatSockAddr(peer).c_str());
      return Finish(ctx, 3, RegisterSocket(uint64_t(s), false));
    }
    if (error != wsa::kWouldBlock) return Fail(ctx, 3, error);
    if (e.nonBlocking) return Fail(ctx, 3, wsa::kWouldBlock);
    // Ready and NotReady both lead back to another accept. Ready is no promise, as another thread
    // may take the connection first.
    if (WaitBlocking(e.socket, false, wait) == WaitResult::TimedOut) return Fail(ctx, 3, wsa::kTimedOut);
  }
}

namespace {
// Constructing these entries puts the hooks into the hook table; nothing here reads the array
// afterwards. The slot numbers must match those in the header.
const guest::HookInstaller kInstallers[] = {
    {289, "xnet::accept", &accept},           {290, "xnet::bind", &bind},
    {291, "xnet::closesocket", &closesocket}, {292, "xnet::connect", &connect},
    {300, "xnet::getsockname", &getsockname}, {301, "xnet::getsockopt", &getsockopt},
    {302, "xnet::ioctlsocket", &ioctlsocket}, {303, "xnet::listen", &listen},
    {304, "xnet::recv", &recv},               {305, "xnet::recvfrom", &recvfrom},
    {306, "xnet::select", &select},           {307, "xnet::send", &send},
    {308, "xnet::sendto", &sendto},           {309, "xnet::setsockopt", &setsockopt},
    {310, "xnet::shutdown", &shutdown},       {311, "xnet::socket", &socket},
};
}  // namespace

}  // namespace xnet
