#pragma once
// Host IPv4 sockets with Winsock meaning: every call takes and gives Winsock
// numbers (platform/WinsockTranslation.h) and reports failure as -1 with the
// Winsock error in `error`. Sockets are made non-blocking and close-on-exec,
// so a relaunched process never inherits one; sends never raise SIGPIPE; an
// interrupted call is retried, never reported. Addresses are the 16-byte
// `sockaddr_in` records of the console, whose layout the host shares.
//
// Callable from any thread; nothing here keeps state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using SocketHandle = int64_t;
constexpr SocketHandle kInvalidSocket = -1;

struct SockAddr16 {
  uint8_t bytes[16] = {};
};

// IPv4 `sockaddr_in` of an address and port, both in network order.
SockAddr16 MakeSockAddr(uint32_t addressNet, uint16_t portNet);
uint32_t SockAddrAddress(const SockAddr16& a);  // network order
uint16_t SockAddrPort(const SockAddr16& a);     // network order

// A new non-blocking socket; Winsock family, type and protocol numbers.
SocketHandle OpenSocket(int family, int type, int protocol, int& error);
void CloseSocket(SocketHandle s);

int BindSocket(SocketHandle s, const SockAddr16& address, int& error);
// Starts a connect; a non-blocking connect in progress gives -1 and 10035.
int ConnectSocket(SocketHandle s, const SockAddr16& address, int& error);
int ListenSocket(SocketHandle s, int backlog, int& error);
// The new connection, non-blocking and close-on-exec; its peer in `peer`.
SocketHandle AcceptSocket(SocketHandle s, SockAddr16& peer, int& error);
int ShutdownSocket(SocketHandle s, int how, int& error);
int SocketName(SocketHandle s, SockAddr16& out, int& error);

// Byte counts or -1. Flags are Winsock flags.
int64_t ReceiveSocket(SocketHandle s, void* buffer, size_t length, int flags, int& error);
int64_t ReceiveFromSocket(SocketHandle s, void* buffer, size_t length, SockAddr16& from, int& error);
int64_t SendSocket(SocketHandle s, const void* data, size_t length, int flags, int& error);
int64_t SendToSocket(SocketHandle s, const void* data, size_t length, const SockAddr16& to, int& error);

// Options by Winsock level and number. An option the host has no equivalent
// for fails with 10042 (WSAENOPROTOOPT) and `translated` false; host refusals
// come back with `translated` true.
int SetSocketOption(SocketHandle s, int level, int option, const uint8_t* value, uint32_t length,
                    bool& translated, int& error);
// `length` is the buffer's size in and the bytes written out.
int GetSocketOption(SocketHandle s, int level, int option, uint8_t* value, uint32_t& length, int& error);
// A Winsock ioctl other than FIONBIO, with its u32 argument in and out.
int IoctlSocket(SocketHandle s, uint32_t command, uint32_t& argument, int& error);

// The pending error of a socket (SO_ERROR) as a Winsock number, 0 for none.
int PendingSocketError(SocketHandle s);

// Readiness of several sockets. Each entry asks for any of the three kinds;
// the answer marks what is ready. Readable includes a closed or failed peer
// and a listening socket with a connection; writable a finished connect or
// room to send; error a failed connect or out-of-band data. Returns the count
// of entries with any readiness, 0 on time-out, -1 with the error. A negative
// timeout waits without limit.
struct PollEntry {
  SocketHandle socket = kInvalidSocket;
  bool wantRead = false, wantWrite = false, wantError = false;
  bool readable = false, writable = false, failed = false;
};
int PollSockets(PollEntry* entries, size_t count, int timeoutMs, int& error);

// IPv4 addresses (network order) of a host name, in the resolver's order;
// false when it has none.
bool ResolveHostIPv4(const std::string& name, std::vector<uint32_t>& out);

// The address the host would send from to reach `target`: a UDP socket is
// connected (nothing is sent) and asked for its name. False when there is no
// route or the address is 0.
bool ProbeOutgoingAddress(uint32_t targetNet, uint16_t portNet, uint32_t& localNet);

}  // namespace platform
