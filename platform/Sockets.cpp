/*
 * Runs Winsock-style socket calls on Linux sockets: numbers are translated on the way in, the
 * system call is made, and errno is translated on the way out. Most calls on an existing handle
 * start with ValidSocket and end a failed system call in Fail, which fills in the caller's error
 * and gives -1. Addresses pass through ToHost and FromHost, which copy the 16 bytes unchanged, so
 * ports and addresses stay in network order. `error` is written only on failure, so its value
 * means nothing after a success.
 */
#include "platform/Sockets.h"

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/WinsockTranslation.h"

namespace platform {
namespace {

bool IsDatagram(SocketHandle s) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(int(s), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

// -1 with the translated errno of the last call on s.
int Fail(SocketHandle s, int& error) {
  // errno is read first because IsDatagram makes a system call of its own that can overwrite it.
  // The flag passed on is true only for ECONNREFUSED on a datagram socket, and the && spares other
  // errors the extra call.
  const int e = errno;
  error = WsaErrorFromErrno(e, e == ECONNREFUSED && IsDatagram(s));
  return -1;
}

sockaddr_in ToHost(const SockAddr16& a) {
  sockaddr_in in{};
  // Copied rather than cast, which avoids reading a byte array through a sockaddr_in pointer; the
  // static_assert below holds the host record to the same 16 bytes.
  std::memcpy(&in, a.bytes, sizeof in);
  return in;
}

SockAddr16 FromHost(const sockaddr_in& in) {
  SockAddr16 a;
  std::memcpy(a.bytes, &in, sizeof a.bytes);
  return a;
}

bool ValidSocket(SocketHandle s, int& error) {
  // Handles are 64 bits wide but descriptors are int. Without the upper limit, the cast would cut
  // 0x100000003 to 3 and the call would act on an unrelated descriptor.
  if (s < 0 || s > 0x7FFFFFFF) {
    error = wsa::kNotSocket;
    return false;
  }
  return true;
}

}  // namespace

static_assert(sizeof(sockaddr_in) == 16, "the console's sockaddr_in is 16 bytes");

SockAddr16 MakeSockAddr(uint32_t addressNet, uint16_t portNet) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = portNet;
  in.sin_addr.s_addr = addressNet;
  return FromHost(in);
}

uint32_t SockAddrAddress(const SockAddr16& a) { return ToHost(a).sin_addr.s_addr; }
uint16_t SockAddrPort(const SockAddr16& a) { return ToHost(a).sin_port; }

SocketHandle OpenSocket(int family, int type, int protocol, int& error) {
  if (family != wsa::kFamilyInet) {
    error = wsa::kFamilyNotSupported;
    return kInvalidSocket;
  }
  int hostType = 0;
  if (type == wsa::kTypeStream) hostType = SOCK_STREAM;
  else if (type == wsa::kTypeDatagram) hostType = SOCK_DGRAM;
  else {
    error = wsa::kSocketTypeNotSupported;
    return kInvalidSocket;
  }
  const int fd = socket(AF_INET, hostType | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    // There is no descriptor to ask for its type here, so the requested type decides the flag that
    // Fail would get from IsDatagram.
    error = WsaErrorFromErrno(errno, hostType == SOCK_DGRAM);
    return kInvalidSocket;
  }
  return fd;
}

void CloseSocket(SocketHandle s) {
  if (s >= 0 && s <= 0x7FFFFFFF) close(int(s));
}

int BindSocket(SocketHandle s, const SockAddr16& address, int& error) {
  if (!ValidSocket(s, error)) return -1;
  sockaddr_in in = ToHost(address);
  if (bind(int(s), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return Fail(s, error);
  return 0;
}

int ConnectSocket(SocketHandle s, const SockAddr16& address, int& error) {
  if (!ValidSocket(s, error)) return -1;
  sockaddr_in in = ToHost(address);
  int r;
  do r = connect(int(s), reinterpret_cast<sockaddr*>(&in), sizeof in);
  while (r != 0 && errno == EINTR);
  if (r != 0) return Fail(s, error);
  return 0;
}

int ListenSocket(SocketHandle s, int backlog, int& error) {
  if (!ValidSocket(s, error)) return -1;
  if (listen(int(s), backlog) != 0) return Fail(s, error);
  return 0;
}

SocketHandle AcceptSocket(SocketHandle s, SockAddr16& peer, int& error) {
  if (!ValidSocket(s, error)) return kInvalidSocket;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  int fd;
  // On Linux an accepted socket does not inherit the non-blocking flag of the listening one, so
  // both flags are asked for again.
  do fd = accept4(int(s), reinterpret_cast<sockaddr*>(&in), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail(s, error);
    return kInvalidSocket;
  }
  peer = FromHost(in);
  return fd;
}

int ShutdownSocket(SocketHandle s, int how, int& error) {
  if (!ValidSocket(s, error)) return -1;
  // `how` goes through untranslated: receive, send and both are 0, 1 and 2 in Winsock and on Linux
  // alike.
  if (shutdown(int(s), how) != 0) return Fail(s, error);
  return 0;
}

int SocketName(SocketHandle s, SockAddr16& out, int& error) {
  if (!ValidSocket(s, error)) return -1;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (getsockname(int(s), reinterpret_cast<sockaddr*>(&in), &len) != 0) return Fail(s, error);
  out = FromHost(in);
  return 0;
}

int64_t ReceiveSocket(SocketHandle s, void* buffer, size_t length, int flags, int& error) {
  if (!ValidSocket(s, error)) return -1;
  ssize_t n;
  do n = recv(int(s), buffer, length, TranslateReceiveFlags(flags));
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(s, error);
  return n;
}

int64_t ReceiveFromSocket(SocketHandle s, void* buffer, size_t length, SockAddr16& from, int& error) {
  if (!ValidSocket(s, error)) return -1;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ssize_t n;
  do n = recvfrom(int(s), buffer, length, 0, reinterpret_cast<sockaddr*>(&in), &len);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(s, error);
  from = FromHost(in);
  return n;
}

int64_t SendSocket(SocketHandle s, const void* data, size_t length, int flags, int& error) {
  if (!ValidSocket(s, error)) return -1;
  ssize_t n;
  do n = send(int(s), data, length, TranslateSendFlags(flags));
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(s, error);
  return n;
}

int64_t SendToSocket(SocketHandle s, const void* data, size_t length, const SockAddr16& to, int& error) {
  if (!ValidSocket(s, error)) return -1;
  sockaddr_in in = ToHost(to);
  ssize_t n;
  // This call takes no Winsock flags, so MSG_NOSIGNAL is given directly; with it a broken
  // connection gives EPIPE instead of raising SIGPIPE.
  do n = sendto(int(s), data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&in), sizeof in);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(s, error);
  return n;
}

int SetSocketOption(SocketHandle s, int level, int option, const uint8_t* value, uint32_t length,
                    bool& translated, int& error) {
  translated = false;
  if (!ValidSocket(s, error)) return -1;
  SocketOption host;
  if (!TranslateSocketOption(level, option, host)) {
    error = wsa::kNoProtocolOption;
    return -1;
  }
  // Set before the value is converted, so false means a bad handle or an unknown option, while a
  // value that cannot be converted or a host refusal leaves it true.
  translated = true;
  HostOptionValue v;
  if (!OptionToHost(host.value, value, length, v)) {
    error = wsa::kFault;
    return -1;
  }
  if (setsockopt(int(s), host.level, host.name, v.bytes, v.length) != 0) return Fail(s, error);
  return 0;
}

int GetSocketOption(SocketHandle s, int level, int option, uint8_t* value, uint32_t& length, int& error) {
  if (!ValidSocket(s, error)) return -1;
  SocketOption host;
  if (!TranslateSocketOption(level, option, host)) {
    error = wsa::kNoProtocolOption;
    return -1;
  }
  HostOptionValue v;
  socklen_t hostLength = sizeof v.bytes;
  if (getsockopt(int(s), host.level, host.name, v.bytes, &hostLength) != 0) return Fail(s, error);
  v.length = hostLength;
  if (!OptionFromHost(host.value, v, value, length, length)) {
    error = wsa::kFault;
    return -1;
  }
  return 0;
}

int IoctlSocket(SocketHandle s, uint32_t command, uint32_t& argument, int& error) {
  if (!ValidSocket(s, error)) return -1;
  unsigned long request = 0;
  if (!TranslateIoctl(command, request)) {
    error = wsa::kInvalid;
    return -1;
  }
  // The host call works on an int, so the argument is copied in and back; after a failure the
  // caller's value is unchanged.
  int value = int(argument);
  if (ioctl(int(s), request, &value) != 0) return Fail(s, error);
  argument = uint32_t(value);
  return 0;
}

int PendingSocketError(SocketHandle s) {
  int e = 0;
  // Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has arrived.
  socklen_t len = sizeof e;
  if (s < 0 || getsockopt(int(s), SOL_SOCKET, SO_ERROR, &e, &len) != 0) return wsa::kNotSocket;
  return e == 0 ? 0 : WsaErrorFromErrno(e, e == ECONNREFUSED && IsDatagram(s));
}

int PollSockets(PollEntry* entries, size_t count, int timeoutMs, int& error) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    PollEntry& e = entries[i];
    e.readable = e.writable = e.failed = false;
    // poll skips negative descriptors and reports no events for them, so a bad handle stays not
    // ready while the other entries are still served.
    fds[i].fd = (e.socket < 0 || e.socket > 0x7FFFFFFF) ? -1 : int(e.socket);
    fds[i].events = short((e.wantRead ? POLLIN : 0) | (e.wantWrite ? POLLOUT : 0) | (e.wantError ? POLLPRI : 0));
  }
  int r;
  do r = poll(fds.data(), nfds_t(count), timeoutMs < 0 ? -1 : timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    error = WsaErrorFromErrno(errno, false);
    return -1;
  }
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    PollEntry& e = entries[i];
    const short got = fds[i].revents;
    // A descriptor that is not open is reported as POLLNVAL and, like a bad handle, counts as not
    // ready rather than failing the whole call.
    if (got & POLLNVAL) continue;
    const bool broken = (got & (POLLERR | POLLHUP)) != 0;
    // An error or hang-up counts as readable because a read would then return at once with the end
    // or the error instead of waiting. A hang-up alone makes an entry neither writable nor failed.
    // With all three kinds wanted, POLLERR alone sets all three flags but adds just one to the
    // count.
    e.readable = e.wantRead && ((got & POLLIN) || broken);
    e.writable = e.wantWrite && ((got & POLLOUT) || (got & POLLERR));
    e.failed = e.wantError && ((got & POLLPRI) || (got & POLLERR));
    if (e.readable || e.writable || e.failed) ++ready;
  }
  return ready;
}

bool ResolveHostIPv4(const std::string& name, std::vector<uint32_t>& out) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;  // one row per address instead of one per socket type
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    // glibc answers an IPv4 question about a name that /etc/hosts also lists
    // as ::1 with 127.0.0.1 once more: the title gets each address once.
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    // The linear search keeps the resolver's order, which sorting would lose: answers A, B, A
    // become A, B.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(list);
  return !out.empty();
}

bool ProbeOutgoingAddress(uint32_t targetNet, uint16_t portNet, uint32_t& localNet) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = portNet;
  to.sin_addr.s_addr = targetNet;
  bool ok = false;
  // Connecting a UDP socket makes the kernel choose a route and a local address, which getsockname
  // can then read. Failures from here on fall through to the close, and localNet stays as it was.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin_addr.s_addr != 0) {
      localNet = me.sin_addr.s_addr;
      ok = true;
    }
  }
  close(fd);
  return ok;
}

}  // namespace platform
