#pragma once
// The title speaks Winsock numbers; the host speaks BSD sockets. These pure
// tables turn one into the other: error numbers, option levels and numbers
// with their value layouts, ioctl commands and message flags. Nothing here
// touches a socket, so every row is testable on its own.
#include <cstdint>

namespace platform {

// Winsock error numbers the network layer reports to the title.
namespace wsa {
constexpr int kInterrupted = 10004;        // WSAEINTR
constexpr int kAccessDenied = 10013;       // WSAEACCES
constexpr int kFault = 10014;              // WSAEFAULT
constexpr int kInvalid = 10022;            // WSAEINVAL
constexpr int kTooManyFiles = 10024;       // WSAEMFILE
constexpr int kWouldBlock = 10035;         // WSAEWOULDBLOCK
constexpr int kInProgress = 10036;         // WSAEINPROGRESS
constexpr int kAlready = 10037;            // WSAEALREADY
constexpr int kNotSocket = 10038;          // WSAENOTSOCK
constexpr int kDestinationRequired = 10039;
constexpr int kMessageSize = 10040;        // WSAEMSGSIZE
constexpr int kProtocolType = 10041;
constexpr int kNoProtocolOption = 10042;   // WSAENOPROTOOPT
constexpr int kProtocolNotSupported = 10043;
constexpr int kSocketTypeNotSupported = 10044;  // WSAESOCKTNOSUPPORT
constexpr int kOperationNotSupported = 10045;   // WSAEOPNOTSUPP
constexpr int kFamilyNotSupported = 10047;      // WSAEAFNOSUPPORT
constexpr int kAddressInUse = 10048;
constexpr int kAddressNotAvailable = 10049;
constexpr int kNetworkDown = 10050;
constexpr int kNetworkUnreachable = 10051;
constexpr int kNetworkReset = 10052;
constexpr int kConnectionAborted = 10053;
constexpr int kConnectionReset = 10054;    // WSAECONNRESET
constexpr int kNoBuffers = 10055;
constexpr int kIsConnected = 10056;
constexpr int kNotConnected = 10057;
constexpr int kShutdown = 10058;           // WSAESHUTDOWN
constexpr int kTimedOut = 10060;           // WSAETIMEDOUT
constexpr int kConnectionRefused = 10061;
constexpr int kNameTooLong = 10063;
constexpr int kHostDown = 10064;
constexpr int kHostUnreachable = 10065;
constexpr int kSystemCallFailure = 10107;  // WSASYSCALLFAILURE: no closer number
constexpr int kHostNotFound = 11001;       // WSAHOST_NOT_FOUND
constexpr int kOperationAborted = 995;     // WSA_OPERATION_ABORTED
constexpr int kIoIncomplete = 996;         // WSA_IO_INCOMPLETE
constexpr int kIoPending = 997;            // WSA_IO_PENDING

// Winsock constants the title passes.
constexpr int kFamilyInet = 2;
constexpr int kTypeStream = 1;
constexpr int kTypeDatagram = 2;
constexpr uint32_t kFionbio = 0x8004667E;
constexpr uint32_t kFionread = 0x4004667F;
constexpr uint32_t kSiocatmark = 0x40047307;
constexpr int kSolSocket = 0xFFFF;
}  // namespace wsa

// The Winsock number for a host errno value. ECONNREFUSED on a datagram socket
// is a reset (an ICMP port-unreachable), which the network layer then treats
// as would-block; EINPROGRESS is a would-block so connect's wait path runs.
int WsaErrorFromErrno(int errnoValue, bool datagram);

// How an option's value is laid out on each side.
enum class OptionValue : uint8_t {
  Int,        // Winsock BOOL/DWORD/int, host int
  Linger,     // Winsock {u16 onoff, u16 seconds}, host struct linger {int, int}
  DontLinger, // Winsock BOOL meaning "linger off"; host SO_LINGER with onoff = !value
  Millis,     // Winsock DWORD milliseconds, host struct timeval
  Error,      // read-only int whose value is an errno, reported as a Winsock number
  Bytes,      // the same bytes on both sides (ip_mreq, IP options)
};

struct SocketOption {
  int level = 0;   // host level
  int name = 0;    // host option number
  OptionValue value = OptionValue::Int;
};

// The host option for a Winsock level and option; false when the host has no
// equivalent (the caller then must not pass the numbers on raw, since the same
// numbers mean other options on the host).
bool TranslateSocketOption(int wsaLevel, int wsaOption, SocketOption& out);

// Host ioctl request for a Winsock command other than FIONBIO; false when none.
bool TranslateIoctl(uint32_t wsaCommand, unsigned long& hostRequest);

// Host flags for Winsock recv/send flags. MSG_OOB, MSG_PEEK and MSG_DONTROUTE
// keep their bits, MSG_WAITALL moves; bits the host does not know are dropped
// rather than passed on with another meaning. Sends add MSG_NOSIGNAL so a peer
// that closed never raises SIGPIPE.
int TranslateReceiveFlags(int wsaFlags);
int TranslateSendFlags(int wsaFlags);

// Value conversions for the layouts above. The Winsock side is little-endian
// guest bytes; `length` is its byte count. Each returns false when the Winsock
// length is too short for the layout (WSAEFAULT).
struct HostOptionValue {
  alignas(8) uint8_t bytes[64] = {};
  uint32_t length = 0;
};
bool OptionToHost(OptionValue kind, const uint8_t* wsaValue, uint32_t length, HostOptionValue& out);
// Host value back to Winsock bytes; `capacity` is the title's buffer length,
// `length` receives the bytes written. False when the buffer is too short.
bool OptionFromHost(OptionValue kind, const HostOptionValue& host, uint8_t* wsaValue, uint32_t capacity,
                    uint32_t& length);

}  // namespace platform
