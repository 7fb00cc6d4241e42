#pragma once
// The title's Berkeley socket calls (hook slots 289-292 and 300-311), served
// by the non-blocking host sockets of the socket table. A guest socket blocks
// unless the title switched it with FIONBIO; blocking is emulated with waits
// of at most 50 ms, after which the handle is looked up again, so a title
// thread never sits in a host call on a socket another thread has closed.
//
// Every hook is stdcall: it pops 4 bytes plus 4 per argument and returns in
// eax; failures set the thread's last socket error and return -1.
#include <chrono>
#include <cstdint>

#include "kernel/X86Context.h"

namespace xnet {

void accept(X86Context& ctx, uint8_t* mem);       // 289
void bind(X86Context& ctx, uint8_t* mem);         // 290
void closesocket(X86Context& ctx, uint8_t* mem);  // 291
void connect(X86Context& ctx, uint8_t* mem);      // 292
void getsockname(X86Context& ctx, uint8_t* mem);  // 300
void getsockopt(X86Context& ctx, uint8_t* mem);   // 301
void ioctlsocket(X86Context& ctx, uint8_t* mem);  // 302
void listen(X86Context& ctx, uint8_t* mem);       // 303
void recv(X86Context& ctx, uint8_t* mem);         // 304
void recvfrom(X86Context& ctx, uint8_t* mem);     // 305
void select(X86Context& ctx, uint8_t* mem);       // 306
void send(X86Context& ctx, uint8_t* mem);         // 307
void sendto(X86Context& ctx, uint8_t* mem);       // 308
void setsockopt(X86Context& ctx, uint8_t* mem);   // 309
void shutdown(X86Context& ctx, uint8_t* mem);     // 310
void socket(X86Context& ctx, uint8_t* mem);       // 311

// The longest single wait of a blocking call before it looks again.
constexpr int kWaitSliceMs = 50;
// How long a blocking connect waits for the peer.
constexpr int kConnectTimeoutMs = 10000;

// The time limit of one blocking call. The title's SO_RCVTIMEO (receives and
// accept) or SO_SNDTIMEO (sends and connect) lives on the host socket, which
// never blocks and so never applies it; it is read when the call first has
// to wait. 0 there means no limit, as in Winsock. `capMs` is the call's own
// limit (connect's), 0 for none; the shorter of the two holds.
struct BlockingWait {
  int capMs = 0;
  bool started = false;
  bool limited = false;
  std::chrono::steady_clock::time_point end;
};
enum class WaitResult { Ready, NotReady, TimedOut };
// One wait of a blocking call: at most one slice and never past its limit.
// TimedOut, without waiting, once the limit has passed: the call then fails
// with WSAETIMEDOUT.
WaitResult WaitBlocking(uint64_t hostSocket, bool write, BlockingWait& wait);

}  // namespace xnet
