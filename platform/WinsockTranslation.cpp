/*
 * Converts socket numbers by scanning constant tables, and option values by a switch on
 * OptionValue. TranslateSocketOption comes first: the SocketOption it yields carries the kind that
 * OptionToHost and OptionFromHost need to pick a layout, and HostOptionValue holds the host side's
 * bytes for both. The functions keep no state between calls. A pending socket error read as an
 * option value goes through WsaErrorFromErrno.
 */
#include "platform/WinsockTranslation.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace platform {
namespace {

struct ErrnoRow {
  int host;
  int wsa;
};

// Several host numbers share one Winsock number, so the table can only be read from host to
// Winsock. EWOULDBLOCK needs no row because on Linux it equals EAGAIN.
constexpr ErrnoRow kErrnoRows[] = {
    {EAGAIN, wsa::kWouldBlock},
    {EINPROGRESS, wsa::kWouldBlock},
    {EALREADY, wsa::kAlready},
    {EBADF, wsa::kNotSocket},
    {ENOTSOCK, wsa::kNotSocket},
    {EDESTADDRREQ, wsa::kDestinationRequired},
    {EMSGSIZE, wsa::kMessageSize},
    {EPROTOTYPE, wsa::kProtocolType},
    {ENOPROTOOPT, wsa::kNoProtocolOption},
    {EPROTONOSUPPORT, wsa::kProtocolNotSupported},
    {ESOCKTNOSUPPORT, wsa::kSocketTypeNotSupported},
    {EOPNOTSUPP, wsa::kOperationNotSupported},
    {EAFNOSUPPORT, wsa::kFamilyNotSupported},
    {EADDRINUSE, wsa::kAddressInUse},
    {EADDRNOTAVAIL, wsa::kAddressNotAvailable},
    {ENETDOWN, wsa::kNetworkDown},
    {ENETUNREACH, wsa::kNetworkUnreachable},
    {ENETRESET, wsa::kNetworkReset},
    {ECONNABORTED, wsa::kConnectionAborted},
    {ECONNRESET, wsa::kConnectionReset},
    {ECONNREFUSED, wsa::kConnectionRefused},
    {ENOBUFS, wsa::kNoBuffers},
    {ENOMEM, wsa::kNoBuffers},
    {EISCONN, wsa::kIsConnected},
    {ENOTCONN, wsa::kNotConnected},
    // A send after this side's shutdown, or after the peer went away.
    {EPIPE, wsa::kShutdown},
    {ESHUTDOWN, wsa::kShutdown},
    {ETIMEDOUT, wsa::kTimedOut},
    {ENAMETOOLONG, wsa::kNameTooLong},
    {EHOSTDOWN, wsa::kHostDown},
    {EHOSTUNREACH, wsa::kHostUnreachable},
    {EINVAL, wsa::kInvalid},
    {EACCES, wsa::kAccessDenied},
    {EPERM, wsa::kAccessDenied},
    {EFAULT, wsa::kFault},
    {EMFILE, wsa::kTooManyFiles},
    {ENFILE, wsa::kTooManyFiles},
    {EINTR, wsa::kInterrupted},
};

struct OptionRow {
  int wsaLevel;
  int wsaOption;
  SocketOption host;
};

// The levels equal the IP protocol numbers, but the option numbers under them differ: Winsock's 4
// is IP_TTL, while 4 on Linux is IP_OPTIONS.
constexpr int kWsaIpLevel = 0;
constexpr int kWsaTcpLevel = 6;

// Two rows lead to SO_LINGER and differ only in their value kind, so a caller must keep the kind
// along with the host numbers.
const OptionRow kOptionRows[] = {
    {wsa::kSolSocket, 0x0001, {SOL_SOCKET, SO_DEBUG, OptionValue::Int}},
    {wsa::kSolSocket, 0x0002, {SOL_SOCKET, SO_ACCEPTCONN, OptionValue::Int}},
    {wsa::kSolSocket, 0x0004, {SOL_SOCKET, SO_REUSEADDR, OptionValue::Int}},
    {wsa::kSolSocket, 0x0008, {SOL_SOCKET, SO_KEEPALIVE, OptionValue::Int}},
    {wsa::kSolSocket, 0x0010, {SOL_SOCKET, SO_DONTROUTE, OptionValue::Int}},
    {wsa::kSolSocket, 0x0020, {SOL_SOCKET, SO_BROADCAST, OptionValue::Int}},
    {wsa::kSolSocket, 0x0080, {SOL_SOCKET, SO_LINGER, OptionValue::Linger}},
    {wsa::kSolSocket, 0x0100, {SOL_SOCKET, SO_OOBINLINE, OptionValue::Int}},
    {wsa::kSolSocket, 0xFF7F, {SOL_SOCKET, SO_LINGER, OptionValue::DontLinger}},
    {wsa::kSolSocket, 0x1001, {SOL_SOCKET, SO_SNDBUF, OptionValue::Int}},
    {wsa::kSolSocket, 0x1002, {SOL_SOCKET, SO_RCVBUF, OptionValue::Int}},
    {wsa::kSolSocket, 0x1003, {SOL_SOCKET, SO_SNDLOWAT, OptionValue::Int}},
    {wsa::kSolSocket, 0x1004, {SOL_SOCKET, SO_RCVLOWAT, OptionValue::Int}},
    {wsa::kSolSocket, 0x1005, {SOL_SOCKET, SO_SNDTIMEO, OptionValue::Millis}},
    {wsa::kSolSocket, 0x1006, {SOL_SOCKET, SO_RCVTIMEO, OptionValue::Millis}},
    {wsa::kSolSocket, 0x1007, {SOL_SOCKET, SO_ERROR, OptionValue::Error}},
    {wsa::kSolSocket, 0x1008, {SOL_SOCKET, SO_TYPE, OptionValue::Int}},
    {kWsaIpLevel, 1, {IPPROTO_IP, IP_OPTIONS, OptionValue::Bytes}},
    {kWsaIpLevel, 2, {IPPROTO_IP, IP_HDRINCL, OptionValue::Int}},
    {kWsaIpLevel, 3, {IPPROTO_IP, IP_TOS, OptionValue::Int}},
    {kWsaIpLevel, 4, {IPPROTO_IP, IP_TTL, OptionValue::Int}},
    {kWsaIpLevel, 9, {IPPROTO_IP, IP_MULTICAST_IF, OptionValue::Bytes}},
    {kWsaIpLevel, 10, {IPPROTO_IP, IP_MULTICAST_TTL, OptionValue::Int}},
    {kWsaIpLevel, 11, {IPPROTO_IP, IP_MULTICAST_LOOP, OptionValue::Int}},
    {kWsaIpLevel, 12, {IPPROTO_IP, IP_ADD_MEMBERSHIP, OptionValue::Bytes}},
    {kWsaIpLevel, 13, {IPPROTO_IP, IP_DROP_MEMBERSHIP, OptionValue::Bytes}},
    {kWsaTcpLevel, 1, {IPPROTO_TCP, TCP_NODELAY, OptionValue::Int}},
};

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. Bytes 2C 01 with n = 2 give 0x012C, or 300; bytes past the fourth are ignored.
uint32_t ReadLe(const uint8_t* p, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n && i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

int WsaErrorFromErrno(int errnoValue, bool datagram) {
  // Must precede the scan, whose ECONNREFUSED row gives the stream answer, kConnectionRefused.
  if (errnoValue == ECONNREFUSED && datagram) return wsa::kConnectionReset;
  for (const ErrnoRow& row : kErrnoRows) {
    if (row.host == errnoValue) return row.wsa;
  }
  // An unlisted number ends here, and so does 0, so callers must rule out success first.
  return wsa::kSystemCallFailure;
}

// Leaves out untouched when no row matches.
bool TranslateSocketOption(int wsaLevel, int wsaOption, SocketOption& out) {
  for (const OptionRow& row : kOptionRows) {
    if (row.wsaLevel == wsaLevel && row.wsaOption == wsaOption) {
      out = row.host;
      return true;
    }
  }
  return false;
}

bool TranslateIoctl(uint32_t wsaCommand, unsigned long& hostRequest) {
  switch (wsaCommand) {
    case wsa::kFionread: hostRequest = FIONREAD; return true;
    case wsa::kSiocatmark: hostRequest = SIOCATMARK; return true;
    default: return false;
  }
}

int TranslateReceiveFlags(int wsaFlags) {
  // These three flags have the same values on both sides, so a mask is enough. Winsock's
  // MSG_WAITALL is 0x8, which is a different flag on Linux; 0xA therefore becomes MSG_PEEK |
  // MSG_WAITALL.
  int host = wsaFlags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE);
  if (wsaFlags & 0x8) host |= MSG_WAITALL;
  return host;
}

int TranslateSendFlags(int wsaFlags) {
  return (wsaFlags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL;
}

bool OptionToHost(OptionValue kind, const uint8_t* wsaValue, uint32_t length, HostOptionValue& out) {
  // Cleared first, so a rejected value leaves length 0 and no bytes from an earlier call.
  out = HostOptionValue{};
  switch (kind) {
    case OptionValue::Int:
    case OptionValue::Error: {
      // A one-byte BOOL is accepted as well as a full int.
      if (length < 1) return false;
      int v = int(ReadLe(wsaValue, length));
      std::memcpy(out.bytes, &v, sizeof v);
      out.length = sizeof v;
      return true;
    }
    case OptionValue::Linger: {
      if (length < 4) return false;
      linger l{};
      // The two 16-bit fields widen to ints: bytes 01 00 1E 00 give l_onoff 1 and l_linger 30.
      l.l_onoff = int(ReadLe(wsaValue, 2));
      l.l_linger = int(ReadLe(wsaValue + 2, 2));
      std::memcpy(out.bytes, &l, sizeof l);
      out.length = sizeof l;
      return true;
    }
    case OptionValue::DontLinger: {
      if (length < 1) return false;
      linger l{};
      // The sense is inverted: a nonzero guest value turns lingering off, zero turns it on.
      l.l_onoff = ReadLe(wsaValue, length) == 0 ? 1 : 0;
      l.l_linger = 0;
      std::memcpy(out.bytes, &l, sizeof l);
      out.length = sizeof l;
      return true;
    }
    case OptionValue::Millis: {
      if (length < 4) return false;
      const uint32_t ms = ReadLe(wsaValue, 4);
      timeval tv{};
      // 1500 ms becomes 1 s and 500000 us. Zero stays zero, which means no timeout on both sides.
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
      std::memcpy(out.bytes, &tv, sizeof tv);
      out.length = sizeof tv;
      return true;
    }
    case OptionValue::Bytes: {
      // A value larger than the 64-byte buffer is refused, not cut short.
      if (length > sizeof out.bytes) return false;
      // An empty value (an empty IP options list clears them) may come with
      // no buffer at all: there is nothing to copy.
      if (length != 0) std::memcpy(out.bytes, wsaValue, length);
      out.length = length;
      return true;
    }
  }
  return false;
}

bool OptionFromHost(OptionValue kind, const HostOptionValue& host, uint8_t* wsaValue, uint32_t capacity,
                    uint32_t& length) {
  switch (kind) {
    case OptionValue::Int:
    case OptionValue::Error: {
      if (capacity < 4) return false;
      // The fixed layouts read host.bytes without looking at host.length, so the caller must have
      // filled the whole host value; only Bytes uses the length.
      int v = 0;
      std::memcpy(&v, host.bytes, sizeof v);
      // Zero means no pending error and must stay 0, since the lookup would turn it into
      // kSystemCallFailure.
      if (kind == OptionValue::Error && v != 0) v = WsaErrorFromErrno(v, false);
      WriteLe32(wsaValue, uint32_t(v));
      length = 4;
      return true;
    }
    case OptionValue::Linger:
    case OptionValue::DontLinger: {
      linger l{};
      std::memcpy(&l, host.bytes, sizeof l);
      if (kind == OptionValue::DontLinger) {
        if (capacity < 4) return false;
        // Mirrors the inversion in OptionToHost: lingering off on the host reads back as 1.
        WriteLe32(wsaValue, l.l_onoff ? 0 : 1);
        length = 4;
        return true;
      }
      if (capacity < 4) return false;
      const uint16_t onoff = l.l_onoff ? 1 : 0;
      // Clamps to what 16 bits hold: 70000 becomes 65535 where a bare cast would wrap to 4464, and
      // a negative time becomes 0.
      const uint16_t seconds = uint16_t(l.l_linger < 0 ? 0 : (l.l_linger > 0xFFFF ? 0xFFFF : l.l_linger));
      wsaValue[0] = uint8_t(onoff);
      wsaValue[1] = uint8_t(onoff >> 8);
      wsaValue[2] = uint8_t(seconds);
      wsaValue[3] = uint8_t(seconds >> 8);
      length = 4;
      return true;
    }
    case OptionValue::Millis: {
      if (capacity < 4) return false;
      timeval tv{};
      std::memcpy(&tv, host.bytes, sizeof tv);
      // Computed in 64 bits so that long timeouts saturate at 0xFFFFFFFF below instead of
      // wrapping. Parts of a millisecond are dropped: 1 s and 500999 us give 1500.
      const uint64_t ms = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
      WriteLe32(wsaValue, ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms));
      length = 4;
      return true;
    }
    case OptionValue::Bytes: {
      // Checked before copying, so a short buffer receives no partial value and length keeps its
      // old content.
      if (capacity < host.length) return false;
      std::memcpy(wsaValue, host.bytes, host.length);
      length = host.length;
      return true;
    }
  }
  return false;
}

}  // namespace platform
