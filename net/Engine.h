#pragma once
// The socket table and Winsock engine shared by every network hook: guest
// socket handles mapped to non-blocking host sockets, the address this
// program stands on (127.0.0.N for side-by-side instance N, else the LAN
// address), the join host of the `join_ip` setting, the public peers learned
// from incoming datagrams, and the receive and send routines every data path
// goes through.
//
// Locks: SocketMutex guards the socket map, the pending overlapped receives
// and the address map; PeerMutex (taken inside SocketMutex, never the other
// way) the recent peers and the port map; JoinMutex the join cache alone.
// ResolveJoinHost is never called with SocketMutex or PeerMutex held, since a
// lookup can take seconds.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/XNet.h"
#include "platform/Sockets.h"

namespace xnet {

struct SocketEntry {
  uint64_t socket = uint64_t(platform::kInvalidSocket);  // host socket, always non-blocking
  bool datagram = false;
  bool nonBlocking = false;  // what the title asked for with FIONBIO
  uint16_t boundPort = 0;    // network order; 0 when not bound
};

// One guest buffer of a scatter-gather list.
struct GuestBuffer {
  uint32_t address = 0;
  uint32_t length = 0;
};

// An overlapped receive that did not complete at once.
struct PendingReceive {
  uint32_t socket = 0;
  uint32_t overlapped = 0;
  uint32_t fromAddress = 0;  // 0 = none
  uint32_t fromLength = 0;   // 0 = none
  std::vector<GuestBuffer> buffers;
};

std::mutex& SocketMutex();
std::mutex& PeerMutex();
std::mutex& JoinMutex();

// Under SocketMutex: the receives in arrival order.
std::vector<PendingReceive>& PendingReceives();

// ---- Addresses ---------------------------------------------------------
// Both set once by Initialize (network order; 0 in LAN mode, else 1..8).
uint32_t LocalAddress();
uint32_t LoopbackInstance();
// The last public source address a datagram came from (0 = none).
uint32_t LastPeer();
// Newest last, at most 8, no duplicates (copy under PeerMutex).
std::vector<uint32_t> RecentPeers();
// The port map keeps the mappings learned most recently, at most this many.
constexpr size_t kMaxPortMappings = 64;

// 10/8, 127/8, 172.16/12, 169.254/16 and 192.168/16; network order.
bool IsPrivateAddress(uint32_t addressNet);
std::string FormatDottedQuad(uint32_t addressNet);
std::string FormatSockAddr(const platform::SockAddr16& address);

// ---- Start-up -----------------------------------------------------------
// SetInstanceNumber (net/XNet.h) comes first, from the shell.
// Once per process; later and concurrent callers return when the first has
// finished. Picks the local address and starts the overlapped worker.
void Initialize();

// ---- Sockets ------------------------------------------------------------
uint32_t RegisterSocket(uint64_t hostSocket, bool datagram);
// A copy under SocketMutex; socket = -1 and everything else 0 when not open.
SocketEntry LookupSocket(uint32_t handle);
// The caller holds SocketMutex.
SocketEntry LookupSocketLocked(uint32_t handle);
// Record the title's FIONBIO choice (caller holds SocketMutex) and the bound
// port (takes SocketMutex). False when the handle is not open.
bool SetSocketNonBlockingLocked(uint32_t handle, bool nonBlocking);
bool SetBoundPort(uint32_t handle, uint16_t portNet);
// Removes the entry and hands back its host socket (-1 when the handle was not
// open) for the caller to close once it has let SocketMutex go: a close that
// lingers over unsent data takes seconds in the host, and every hook and the
// overlapped worker need the mutex meanwhile. The caller holds SocketMutex.
int64_t TakeSocketLocked(uint32_t handle);
// CloseAllSockets (net/XNet.h): closes every host socket, empties the table
// and drops the pending receives; handles, peers and addresses stay.

// ---- Data ---------------------------------------------------------------
// One non-blocking receive into guest buffers; the caller holds SocketMutex.
// Returns the bytes copied or -1 with `error` (a reset reported as
// would-block). On a datagram socket one whole datagram is taken, and `cut`,
// when given, tells whether it was longer than the buffers (its rest is
// gone); on a stream socket at most what the buffers hold is taken, and the
// rest waits for the next call. Learns public peers.
int32_t ReceiveDatagram(uint32_t handle, uint64_t hostSocket, const std::vector<GuestBuffer>& buffers,
                        uint32_t fromAddress, uint32_t fromLength, int32_t* error, bool* cut = nullptr);
// Whether the title's address buffer can take a 16-byte address: false when
// both pointers are given and the length it holds is under 16 (or is not
// readable). Checked before anything is taken off the socket.
bool AddressBufferFits(uint32_t fromAddress, uint32_t fromLength);
// One send with port translation and broadcast fan-out. `destination` null
// for a connected send. -1 with `error` set on failure.
int32_t SendDatagram(uint32_t handle, uint64_t hostSocket, const uint8_t* data, int32_t length,
                     const platform::SockAddr16* destination, int32_t* error);
// The join host's address, 0 when none. Not with SocketMutex or PeerMutex held.
uint32_t ResolveJoinHost();

// 10054 reported as 10035, everything else unchanged.
int32_t ResetAsWouldBlock(int32_t error);

// The calling guest thread's last socket error (set by failing hooks only).
int32_t LastSocketError();
void SetLastSocketError(int32_t error);

// ---- Seams for tests ----------------------------------------------------
// The LAN probe's target (network order); a test inside its own network
// namespace points it at an address of that namespace.
void SetLanProbeTarget(uint32_t addressNet, uint16_t portNet);
// Host-name lookups (join host and DNS hook) go through this function.
using Resolver = bool (*)(const std::string& name, std::vector<uint32_t>& out);
void SetResolver(Resolver resolver);  // null restores the host resolver
bool Resolve(const std::string& name, std::vector<uint32_t>& out);
// Changes the address mode after Initialize, as if started that way.
void SetAddressModeForTests(uint32_t instance, uint32_t localAddressNet);
// Forgets learned peers, port mappings and the join cache.
void ResetPeersForTests();
// Feeds one source address through the peer learning of ReceiveDatagram.
void LearnPeerForTests(uint32_t boundPortNet, const platform::SockAddr16& source);
// Port-map lookup as a send sees it; 0 when there is none.
uint16_t MappedPortForTests(uint32_t addressNet, uint16_t portNet);

}  // namespace xnet
