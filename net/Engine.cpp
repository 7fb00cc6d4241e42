#include "net/Engine.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "app/services/Log.h"
#include "app/services/Exit.h"
#include "app/services/Instance.h"
#include "app/services/Settings.h"
#include "kernel/GuestMemory.h"
#include "net/Overlapped.h"
#include "platform/WinsockTranslation.h"

namespace xnet {
namespace {

constexpr size_t kReceiveBufferSize = 65536;
constexpr size_t kMaxRecentPeers = 8;
constexpr uint32_t kFirstHandle = 0x100;
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

// The table, its lock and the pending receives are never destroyed: the
// detached overlapped worker can still touch them while the process exits.
std::unordered_map<uint32_t, SocketEntry>& SocketMap() {
  static auto* map = new std::unordered_map<uint32_t, SocketEntry>;
  return *map;
}
uint32_t g_nextHandle = kFirstHandle;  // under SocketMutex

constexpr uint32_t kFromCommandLine = 0xFFFFFFFFu;
std::atomic<uint32_t> g_instanceSetting{kFromCommandLine};
std::atomic<uint32_t> g_localAddress{0};
std::atomic<uint32_t> g_loopbackInstance{0};
std::atomic<uint32_t> g_lastPeer{0};

// Under PeerMutex.
std::vector<uint32_t> g_recentPeers;
// The source port a peer sends from, by its address and the local port it
// sends to; oldest learned first. Any host on the internet can send from
// new addresses without end, so only the newest kMaxPortMappings are kept.
struct PortMapping {
  uint32_t address = 0;
  uint16_t boundPort = 0;
  uint16_t sourcePort = 0;
};
std::vector<PortMapping> g_portMap;

// Under JoinMutex.
struct JoinCache {
  std::string text;
  uint32_t address = 0;
} g_join;

std::atomic<uint32_t> g_probeAddress{0x08080808};  // a public DNS server; nothing is sent to it
std::atomic<uint16_t> g_probePort{0x3500};          // 53 in network order
std::atomic<Resolver> g_resolver{nullptr};

std::atomic<int> g_receiveErrorsLogged{0};
std::atomic<int> g_cutDatagramsLogged{0};
std::atomic<int> g_sendErrorsLogged{0};

thread_local int32_t t_lastError = 0;
thread_local std::unique_ptr<uint8_t[]> t_receiveBuffer;

// Addresses are kept in network order; the host is little-endian.
constexpr uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

bool UnderCap(std::atomic<int>& counter, int cap) { return counter.fetch_add(1) < cap; }

uint32_t LoopbackAddress(uint32_t n) { return Swap32(0x7F000000u | n); }

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A mapping learned again becomes the newest; past the bound the oldest goes.
void LearnPortLocked(uint32_t address, uint16_t boundPort, uint16_t sourcePort) {
  std::erase_if(g_portMap, [&](const PortMapping& m) { return m.address == address && m.boundPort == boundPort; });
  g_portMap.push_back(PortMapping{address, boundPort, sourcePort});
  if (g_portMap.size() > kMaxPortMappings) g_portMap.erase(g_portMap.begin());
}

// Peer learning for a datagram from `source` on a socket bound to boundPort.
void LearnPeer(uint16_t boundPort, const platform::SockAddr16& source) {
  const uint32_t s = platform::SockAddrAddress(source);
  // A stream socket reports no source address (0): nothing to learn.
  if (s == 0 || s == g_localAddress.load() || IsPrivateAddress(s)) return;
  if (g_lastPeer.exchange(s) != s) app::LogPrint(1, "xnet: peer %s", FormatSockAddr(source).c_str());
  std::lock_guard peers(PeerMutex());
  if (boundPort != 0) LearnPortLocked(s, boundPort, platform::SockAddrPort(source));
  g_recentPeers.erase(std::remove(g_recentPeers.begin(), g_recentPeers.end(), s), g_recentPeers.end());
  g_recentPeers.push_back(s);
  if (g_recentPeers.size() > kMaxRecentPeers) g_recentPeers.erase(g_recentPeers.begin());
}

uint16_t MappedPortLocked(uint32_t address, uint16_t port) {
  for (const PortMapping& m : g_portMap)
    if (m.address == address && m.boundPort == port) return m.sourcePort;
  return 0;
}

void LogSendFailure(uint32_t handle, int32_t error) {
  if (UnderCap(g_sendErrorsLogged, 20)) app::LogPrint(1, "xnet: send %X failed (%d)", handle, error);
}

}  // namespace

std::mutex& SocketMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::mutex& PeerMutex() {
  static std::mutex m;
  return m;
}
std::mutex& JoinMutex() {
  static std::mutex m;
  return m;
}

std::vector<PendingReceive>& PendingReceives() {
  static auto* list = new std::vector<PendingReceive>;
  return *list;
}

uint32_t LocalAddress() { return g_localAddress.load(); }
uint32_t LoopbackInstance() { return g_loopbackInstance.load(); }
uint32_t LastPeer() { return g_lastPeer.load(); }

std::vector<uint32_t> RecentPeers() {
  std::lock_guard peers(PeerMutex());
  return g_recentPeers;
}

bool IsPrivateAddress(uint32_t addressNet) {
  const uint32_t a = Swap32(addressNet);
  return (a >> 24) == 10 || (a >> 24) == 127 || (a & 0xFFF00000u) == 0xAC100000u ||
         (a & 0xFFFF0000u) == 0xA9FE0000u || (a & 0xFFFF0000u) == 0xC0A80000u;
}

std::string FormatDottedQuad(uint32_t addressNet) {
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", addressNet & 0xFF, (addressNet >> 8) & 0xFF,
                (addressNet >> 16) & 0xFF, addressNet >> 24);
  return text;
}

std::string FormatSockAddr(const platform::SockAddr16& address) {
  const uint16_t port = platform::SockAddrPort(address);
  return FormatDottedQuad(platform::SockAddrAddress(address)) + ":" +
         std::to_string(unsigned((port >> 8) | ((port & 0xFF) << 8)));
}

void SetInstanceNumber(uint32_t instance) { g_instanceSetting.store(instance > 8 ? 8 : instance); }

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    uint32_t instance = g_instanceSetting.load();
    if (instance == kFromCommandLine) instance = uint32_t(app::InstanceNumber());
    g_loopbackInstance.store(instance);
    if (instance != 0) {
      g_localAddress.store(LoopbackAddress(instance));
    } else {
      g_localAddress.store(LoopbackAddress(1));
      uint32_t lan = 0;
      if (platform::ProbeOutgoingAddress(g_probeAddress.load(), g_probePort.load(), lan)) g_localAddress.store(lan);
    }
    app::LogPrint(1, "xnet: %s address %s", instance != 0 ? "loopback instance" : "LAN",
                  FormatDottedQuad(g_localAddress.load()).c_str());
    // Sockets are closed before the process ends, whichever thread ends it.
    app::AddExitHook(&CloseAllSockets);
    StartOverlappedWorker();
  });
}

uint32_t RegisterSocket(uint64_t hostSocket, bool datagram) {
  // Host sockets are made non-blocking and close-on-exec when created, and a
  // Linux datagram socket that is not connected never sees ICMP resets.
  std::lock_guard lock(SocketMutex());
  const uint32_t handle = g_nextHandle;
  g_nextHandle += 4;
  SocketEntry entry;
  entry.socket = hostSocket;
  entry.datagram = datagram;
  SocketMap()[handle] = entry;
  return handle;
}

SocketEntry LookupSocketLocked(uint32_t handle) {
  auto it = SocketMap().find(handle);
  return it == SocketMap().end() ? SocketEntry{} : it->second;
}

SocketEntry LookupSocket(uint32_t handle) {
  std::lock_guard lock(SocketMutex());
  return LookupSocketLocked(handle);
}

bool SetSocketNonBlockingLocked(uint32_t handle, bool nonBlocking) {
  auto it = SocketMap().find(handle);
  if (it == SocketMap().end()) return false;
  it->second.nonBlocking = nonBlocking;
  return true;
}

bool SetBoundPort(uint32_t handle, uint16_t portNet) {
  std::lock_guard lock(SocketMutex());
  auto it = SocketMap().find(handle);
  if (it == SocketMap().end()) return false;
  it->second.boundPort = portNet;
  return true;
}

int64_t TakeSocketLocked(uint32_t handle) {
  auto it = SocketMap().find(handle);
  if (it == SocketMap().end()) return platform::kInvalidSocket;
  const int64_t socket = int64_t(it->second.socket);
  // Out of the table first: while the wait below lets the mutex go, nothing
  // can reach the socket through its handle.
  SocketMap().erase(it);
  WaitOutPollLocked(socket);
  return socket;
}

void CloseAllSockets() {
  std::vector<int64_t> sockets;
  {
    std::lock_guard lock(SocketMutex());
    for (auto& [handle, entry] : SocketMap()) sockets.push_back(int64_t(entry.socket));
    SocketMap().clear();
    PendingReceives().clear();
    for (int64_t socket : sockets) WaitOutPollLocked(socket);
  }
  // Closed without the mutex, as in closesocket: each may linger.
  for (int64_t socket : sockets) platform::CloseSocket(socket);
}

int32_t ReceiveDatagram(uint32_t handle, uint64_t hostSocket, const std::vector<GuestBuffer>& buffers,
                        uint32_t fromAddress, uint32_t fromLength, int32_t* error, bool* cut) {
  // Every guest range is checked before the datagram is taken off the socket,
  // so a bad pointer costs the title an error and no data.
  for (const GuestBuffer& b : buffers) {
    if (!kernel::GuestSpan(b.address, b.length)) {
      *error = platform::wsa::kFault;
      return -1;
    }
  }
  if ((fromAddress != 0 && !kernel::GuestSpan(fromAddress, 16)) || (fromLength != 0 && !kernel::GuestSpan(fromLength, 4))) {
    *error = platform::wsa::kFault;
    return -1;
  }
  if (!t_receiveBuffer) t_receiveBuffer = std::make_unique<uint8_t[]>(kReceiveBufferSize);
  // A datagram is taken whole (what the buffers cannot hold is cut off, as
  // in Winsock); a stream gives only what the buffers hold, and the rest
  // stays queued for the next call.
  size_t want = kReceiveBufferSize;
  if (!LookupSocketLocked(handle).datagram) {
    uint64_t room = 0;
    for (const GuestBuffer& b : buffers) room += b.length;
    want = size_t(std::min<uint64_t>(room, kReceiveBufferSize));
  }
  platform::SockAddr16 source;
  int e = 0;
  const int64_t n = platform::ReceiveFromSocket(int64_t(hostSocket), t_receiveBuffer.get(), want, source, e);
  if (n < 0) {
    if (e != platform::wsa::kConnectionReset && e != platform::wsa::kWouldBlock &&
        UnderCap(g_receiveErrorsLogged, 20))
      app::LogPrint(1, "xnet: recv %X failed (%d)", handle, e);
    *error = ResetAsWouldBlock(e);
    return -1;
  }
  uint64_t copied = 0;
  for (const GuestBuffer& b : buffers) {
    const uint64_t take = std::min<uint64_t>(b.length, uint64_t(n) - copied);
    if (take == 0) break;
    kernel::WriteGuest(b.address, t_receiveBuffer.get() + copied, take);
    copied += take;
  }
  if (cut) *cut = copied < uint64_t(n);
  if (copied < uint64_t(n) && UnderCap(g_cutDatagramsLogged, 10))
    app::LogPrint(1, "xnet: %d byte datagram cut to %d", int(n), int(copied));
  LearnPeer(LookupSocketLocked(handle).boundPort, source);
  if (fromAddress != 0) kernel::WriteGuest(fromAddress, source.bytes, 16);
  if (fromLength != 0) kernel::WriteU32(fromLength, 16);
  return int32_t(copied);
}

bool AddressBufferFits(uint32_t fromAddress, uint32_t fromLength) {
  if (fromAddress == 0 || fromLength == 0) return true;
  int32_t capacity = 0;
  return kernel::TryRead(fromLength, capacity) && capacity >= 16;
}

int32_t SendDatagram(uint32_t handle, uint64_t hostSocket, const uint8_t* data, int32_t length,
                     const platform::SockAddr16* destination, int32_t* error) {
  const int64_t s = int64_t(hostSocket);
  const size_t size = length < 0 ? 0 : size_t(length);
  int e = 0;
  int64_t result;
  if (!destination) {
    result = platform::SendSocket(s, data, size, 0, e);
  } else if (platform::SockAddrAddress(*destination) != kBroadcast) {
    const uint32_t address = platform::SockAddrAddress(*destination);
    uint16_t port = platform::SockAddrPort(*destination);
    {
      std::lock_guard peers(PeerMutex());
      if (uint16_t mapped = MappedPortLocked(address, port)) port = mapped;
    }
    result = platform::SendToSocket(s, data, size, platform::MakeSockAddr(address, port), e);
  } else {
    const uint16_t port = platform::SockAddrPort(*destination);
    // The join host is resolved before any lock is taken: a lookup can take
    // seconds and must not hold up receivers.
    std::vector<platform::SockAddr16> targets;
    if (uint32_t join = ResolveJoinHost()) targets.push_back(platform::MakeSockAddr(join, port));
    {
      std::lock_guard peers(PeerMutex());
      for (uint32_t peer : g_recentPeers) {
        const uint16_t mapped = MappedPortLocked(peer, port);
        targets.push_back(platform::MakeSockAddr(peer, mapped ? mapped : port));
      }
    }
    int ignored = 0;
    for (const platform::SockAddr16& t : targets) platform::SendToSocket(s, data, size, t, ignored);
    const uint32_t instance = g_loopbackInstance.load();
    if (instance != 0) {
      for (uint32_t n = 1; n <= 8; ++n) {
        if (n != instance) platform::SendToSocket(s, data, size, platform::MakeSockAddr(LoopbackAddress(n), port), ignored);
      }
      result = length;
    } else {
      result = platform::SendToSocket(s, data, size, *destination, e);
    }
  }
  if (result < 0) {
    LogSendFailure(handle, e);
    *error = e;
    return -1;
  }
  return int32_t(result);
}

uint32_t ResolveJoinHost() {
  const std::string text = Trim(app::GetSettings().join_ip.get());
  std::lock_guard lock(JoinMutex());
  if (text != g_join.text) {
    g_join.text = text;
    g_join.address = 0;
    if (!text.empty()) {
      std::vector<uint32_t> found;
      if (Resolve(text, found) && !found.empty()) g_join.address = found.front();
      app::LogPrint(1, "xnet: join %s -> %s", text.c_str(),
                    g_join.address ? FormatDottedQuad(g_join.address).c_str() : "not found");
    }
  }
  return g_join.address;
}

int32_t ResetAsWouldBlock(int32_t error) {
  return error == platform::wsa::kConnectionReset ? platform::wsa::kWouldBlock : error;
}

int32_t LastSocketError() { return t_lastError; }
void SetLastSocketError(int32_t error) { t_lastError = error; }

void SetLanProbeTarget(uint32_t addressNet, uint16_t portNet) {
  g_probeAddress.store(addressNet);
  g_probePort.store(portNet);
}

void SetResolver(Resolver resolver) { g_resolver.store(resolver); }

bool Resolve(const std::string& name, std::vector<uint32_t>& out) {
  if (Resolver r = g_resolver.load()) return r(name, out);
  return platform::ResolveHostIPv4(name, out);
}

void SetAddressModeForTests(uint32_t instance, uint32_t localAddressNet) {
  g_loopbackInstance.store(instance);
  g_localAddress.store(localAddressNet);
}

void ResetPeersForTests() {
  {
    std::lock_guard peers(PeerMutex());
    g_recentPeers.clear();
    g_portMap.clear();
  }
  g_lastPeer.store(0);
  std::lock_guard lock(JoinMutex());
  g_join = JoinCache{};
}

void LearnPeerForTests(uint32_t boundPortNet, const platform::SockAddr16& source) {
  LearnPeer(uint16_t(boundPortNet), source);
}

uint16_t MappedPortForTests(uint32_t addressNet, uint16_t portNet) {
  std::lock_guard peers(PeerMutex());
  return MappedPortLocked(addressNet, portNet);
}

}  // namespace xnet
