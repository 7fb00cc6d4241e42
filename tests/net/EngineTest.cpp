// The socket table's shared routines: address classes and formatting, peer
// learning, the join host, the receive scatter and the broadcast fan-out.
#include "tests/net/NetTestSupport.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "app/services/Exit.h"
#include "net/Overlapped.h"

namespace nettest {
namespace {

class Engine : public NetTest {};

TEST_F(Engine, AddressClassesAndFormatting) {
  struct Row {
    uint32_t address;
    bool isPrivate;
    const char* text;
  };
  const Row rows[] = {
      {Ip(10, 0, 0, 1), true, "10.0.0.1"},         {Ip(127, 0, 0, 8), true, "127.0.0.8"},
      {Ip(172, 16, 0, 1), true, "172.16.0.1"},     {Ip(172, 31, 255, 255), true, "172.31.255.255"},
      {Ip(172, 32, 0, 1), false, "172.32.0.1"},    {Ip(172, 15, 255, 255), false, "172.15.255.255"},
      {Ip(169, 254, 3, 4), true, "169.254.3.4"},   {Ip(169, 253, 3, 4), false, "169.253.3.4"},
      {Ip(192, 168, 1, 7), true, "192.168.1.7"},   {Ip(192, 169, 1, 7), false, "192.169.1.7"},
      {Ip(203, 0, 113, 5), false, "203.0.113.5"},  {Ip(11, 0, 0, 0), false, "11.0.0.0"},
      {Ip(255, 255, 255, 255), false, "255.255.255.255"}, {0, false, "0.0.0.0"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(xnet::IsPrivateAddress(r.address), r.isPrivate) << r.text;
    EXPECT_EQ(xnet::FormatDottedQuad(r.address), r.text);
  }
  EXPECT_EQ(xnet::FormatSockAddr(platform::MakeSockAddr(Ip(127, 0, 0, 3), Port(3074))), "127.0.0.3:3074");
}

TEST_F(Engine, PeersAreLearnedFromPublicSourcesOnly) {
  const uint16_t bound = Port(3074);
  xnet::LearnPeerForTests(bound, platform::MakeSockAddr(Ip(192, 168, 1, 7), Port(1000)));
  xnet::LearnPeerForTests(bound, platform::MakeSockAddr(Ip(127, 0, 0, 2), Port(1000)));
  xnet::LearnPeerForTests(bound, platform::MakeSockAddr(0, 0));  // what a stream socket reports
  EXPECT_EQ(xnet::LastPeer(), 0u);
  EXPECT_TRUE(xnet::RecentPeers().empty());
  for (uint32_t i = 1; i <= 9; ++i)
    xnet::LearnPeerForTests(bound, platform::MakeSockAddr(Ip(203, 0, 113, i), Port(uint16_t(5000 + i))));
  std::vector<uint32_t> expected;
  for (uint32_t i = 2; i <= 9; ++i) expected.push_back(Ip(203, 0, 113, i));
  EXPECT_EQ(xnet::RecentPeers(), expected);  // the ninth pushed out the first
  EXPECT_EQ(xnet::LastPeer(), Ip(203, 0, 113, 9));
  EXPECT_EQ(xnet::MappedPortForTests(Ip(203, 0, 113, 4), bound), Port(5004));
  EXPECT_EQ(xnet::MappedPortForTests(Ip(203, 0, 113, 4), Port(9)), 0);
  // A known peer moves to the end instead of appearing twice.
  xnet::LearnPeerForTests(0, platform::MakeSockAddr(Ip(203, 0, 113, 3), Port(7)));
  expected.erase(expected.begin() + 1);
  expected.push_back(Ip(203, 0, 113, 3));
  EXPECT_EQ(xnet::RecentPeers(), expected);
  EXPECT_EQ(xnet::MappedPortForTests(Ip(203, 0, 113, 3), bound), Port(5003));  // unbound: no mapping learned
  EXPECT_TRUE(HasLine(log, 1, "xnet: peer 203.0.113.1:5001"));
  EXPECT_EQ(CountLines(log, 1, "xnet: peer "), 10u);
}

// Every public source teaches a port mapping; a flood of sources keeps only
// the most recently learned ones, so the map stays bounded and a peer that
// keeps talking keeps its mapping.
TEST_F(Engine, PortMapKeepsOnlyTheNewestMappings) {
  const uint16_t bound = Port(3074);
  const size_t capacity = xnet::kMaxPortMappings;
  auto source = [](size_t i) { return Ip(198, 51, uint32_t(100 + i / 250), uint32_t(1 + i % 250)); };
  auto learn = [&](size_t i) {
    xnet::LearnPeerForTests(bound, platform::MakeSockAddr(source(i), Port(uint16_t(20000 + i))));
  };
  auto mapped = [&](size_t i) { return xnet::MappedPortForTests(source(i), bound) == Port(uint16_t(20000 + i)); };
  const size_t peer = 0;
  learn(peer);
  for (size_t i = 1; i < capacity; ++i) learn(i);  // full
  for (size_t i = 0; i < capacity; ++i) EXPECT_TRUE(mapped(i)) << i;
  learn(peer);          // the peer talks again: newest
  learn(capacity);      // one more pushes out the oldest, which is no longer the peer
  EXPECT_TRUE(mapped(peer));
  EXPECT_FALSE(mapped(1));
  for (size_t i = 2; i <= capacity; ++i) EXPECT_TRUE(mapped(i)) << i;
  // A long flood leaves exactly the newest `capacity` mappings.
  const size_t last = 4 * capacity;
  for (size_t i = capacity + 1; i <= last; ++i) learn(i);
  size_t kept = 0;
  for (size_t i = 0; i <= last; ++i) kept += mapped(i);
  EXPECT_EQ(kept, capacity);
  for (size_t i = last + 1 - capacity; i <= last; ++i) EXPECT_TRUE(mapped(i)) << i;
  EXPECT_FALSE(mapped(peer));
}

std::atomic<int> g_lookups{0};
bool CountingResolver(const std::string& name, std::vector<uint32_t>& out) {
  ++g_lookups;
  static const std::map<std::string, uint32_t> known = {{"127.0.0.7", Ip(127, 0, 0, 7)}, {"peer.test", Ip(127, 0, 0, 9)}};
  auto it = known.find(name);
  if (it == known.end()) return false;
  out = {it->second};
  return true;
}

TEST_F(Engine, JoinHostIsTrimmedAndResolvedOncePerText) {
  xnet::SetResolver(&CountingResolver);
  g_lookups = 0;
  EXPECT_EQ(xnet::ResolveJoinHost(), 0u);
  EXPECT_EQ(g_lookups, 0);  // empty text: no lookup
  app::GetSettings().join_ip = std::string(" \t127.0.0.7  ");
  EXPECT_EQ(xnet::ResolveJoinHost(), Ip(127, 0, 0, 7));
  EXPECT_EQ(xnet::ResolveJoinHost(), Ip(127, 0, 0, 7));
  EXPECT_EQ(g_lookups, 1);
  EXPECT_TRUE(HasLine(log, 1, "xnet: join 127.0.0.7 -> 127.0.0.7"));
  app::GetSettings().join_ip = std::string("nowhere.test");
  EXPECT_EQ(xnet::ResolveJoinHost(), 0u);
  EXPECT_EQ(xnet::ResolveJoinHost(), 0u);
  EXPECT_EQ(g_lookups, 2);  // a failed text is not tried again until it changes
  EXPECT_EQ(CountLines(log, 1, "xnet: join nowhere.test -> not found"), 1u);
}

// As in Winsock, a datagram longer than the buffer fills the buffer and the
// call fails with WSAEMSGSIZE; the rest of the datagram is gone.
TEST_F(Engine, LongDatagramFillsTheBufferAndFailsWithMessageSize) {
  const uint32_t h = NewSocket(kDatagram);
  const uint16_t port = BindTo(h, Ip(127, 0, 0, 2));
  platform::SocketHandle s = PlainUdp(Ip(127, 0, 0, 1), 0);
  std::vector<uint8_t> data(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  int e = 0;
  ASSERT_EQ(platform::SendToSocket(s, data.data(), data.size(), platform::MakeSockAddr(Ip(127, 0, 0, 2), port), e), 1500);
  ASSERT_EQ(platform::SendToSocket(s, "next", 4, platform::MakeSockAddr(Ip(127, 0, 0, 2), port), e), 4);
  const uint32_t buffer = guest.Alloc(1000), from = guest.Alloc(16), fromLen = guest.Alloc(4);
  kernel::WriteU32(fromLen, 16);
  EXPECT_EQ(Call(kRecvFrom, {h, buffer, 1000, 0, from, fromLen}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10040);
  EXPECT_EQ(guest.Get(buffer, 1000), std::vector<uint8_t>(data.begin(), data.begin() + 1000));
  EXPECT_EQ(platform::SockAddrAddress(ReadAddr(from)), Ip(127, 0, 0, 1));
  EXPECT_EQ(guest.U32(fromLen), 16u);
  EXPECT_TRUE(HasLine(log, 1, "xnet: 1500 byte datagram cut to 1000"));
  // The next receive gets the next datagram, not the cut one's tail.
  EXPECT_EQ(Call(kRecvFrom, {h, buffer, 1000, 0, from, fromLen}).eax, 4u);
  EXPECT_EQ(guest.Get(buffer, 4), (std::vector<uint8_t>{'n', 'e', 'x', 't'}));
  platform::CloseSocket(s);
}

// The source address goes only into an address buffer the title says is big
// enough (16 bytes); a smaller one fails with WSAEFAULT before anything is
// taken off the socket, so the datagram waits for the next call.
TEST_F(Engine, RecvFromHonoursTheTitlesAddressLength) {
  const uint32_t h = NewSocket(kDatagram);
  const uint16_t port = BindTo(h, Ip(127, 0, 0, 2));
  // A receive time-out: a datagram lost by a refused call fails the test in
  // seconds instead of leaving the next receive waiting for ever.
  const uint32_t timeout = guest.Alloc(4);
  kernel::WriteU32(timeout, 3000);
  ASSERT_EQ(Call(kSetSockOpt, {h, 0xFFFF, 0x1006, timeout, 4}).eax, 0u);
  uint16_t senderPort = 0;
  platform::SocketHandle s = PlainUdp(Ip(127, 0, 0, 1), 0, &senderPort);
  struct Row {
    uint32_t length;
    int32_t error;  // 0 = received
  };
  const Row rows[] = {{4, 10014}, {0, 10014}, {15, 10014}, {16, 0}, {64, 0}};
  const uint32_t buffer = guest.Alloc(64), from = guest.Alloc(64), fromLen = guest.Alloc(4);
  int e = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    ASSERT_EQ(platform::SendToSocket(s, "dgram", 5, platform::MakeSockAddr(Ip(127, 0, 0, 2), port), e), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kernel::FillGuest(from, 0xCC, 64);
    kernel::WriteU32(fromLen, r.length);
    uint32_t result = Call(kRecvFrom, {h, buffer, 64, 0, from, fromLen}).eax;
    if (r.error != 0) {
      EXPECT_EQ(result, kSocketError);
      EXPECT_EQ(LastError(), r.error);
      EXPECT_EQ(guest.Get(from, 64), std::vector<uint8_t>(64, 0xCC));  // not a byte written
      EXPECT_EQ(guest.U32(fromLen), r.length);
      // Nothing lost: a call with room for the address gets the datagram.
      kernel::WriteU32(fromLen, 16);
      result = Call(kRecvFrom, {h, buffer, 64, 0, from, fromLen}).eax;
    }
    EXPECT_EQ(result, 5u) << LastError();
    EXPECT_EQ(guest.Get(buffer, 5), (std::vector<uint8_t>{'d', 'g', 'r', 'a', 'm'}));
    EXPECT_EQ(guest.U32(fromLen), 16u);
    EXPECT_EQ(ReadAddr(from).bytes[0] | ReadAddr(from).bytes[1] << 8, 2);  // AF_INET
    EXPECT_EQ(platform::SockAddrPort(ReadAddr(from)), senderPort);
    EXPECT_EQ(guest.Get(from + 16, 48), std::vector<uint8_t>(48, 0xCC));
  }
  platform::CloseSocket(s);
}

// Instance 3's broadcast goes to every other instance address and the join
// host, and its result is the title's length: the broadcast address itself
// (which this socket may not even send to) is never used.
TEST_F(Engine, InstanceBroadcastReachesEveryOtherInstanceAndTheJoinHost) {
  xnet::SetAddressModeForTests(3, Ip(127, 0, 0, 3));
  xnet::SetResolver(&CountingResolver);
  app::GetSettings().join_ip = std::string("peer.test");
  std::map<uint32_t, platform::SocketHandle> listeners;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && listeners.size() < 8; ++attempt) {
    for (auto& [a, s] : listeners) platform::CloseSocket(s);
    listeners.clear();
    platform::SocketHandle first = PlainUdp(Ip(127, 0, 0, 9), 0, &port);
    if (first == platform::kInvalidSocket) continue;
    listeners[9] = first;
    for (uint32_t n = 1; n <= 8; ++n) {
      if (n == 3) continue;
      platform::SocketHandle s = PlainUdp(Ip(127, 0, 0, n), port);
      if (s == platform::kInvalidSocket) break;
      listeners[n] = s;
    }
  }
  ASSERT_EQ(listeners.size(), 8u) << "no port free on every loopback address";
  const uint32_t h = NewSocket(kDatagram);
  BindTo(h, 0);
  const uint32_t text = guest.PutString("hello");
  EXPECT_EQ(Call(kSendTo, {h, text, 5, 0, GuestAddr(0xFFFFFFFFu, port), 16}).eax, 5u) << LastError();
  for (auto& [n, s] : listeners) {
    char buffer[16] = {};
    platform::SockAddr16 from;
    EXPECT_EQ(PlainReceive(s, buffer, sizeof buffer, 1000, &from), 5) << "127.0.0." << n;
    EXPECT_EQ(std::string(buffer), "hello");
    EXPECT_EQ(platform::SockAddrAddress(from), Ip(127, 0, 0, 3));
    EXPECT_EQ(PlainReceive(s, buffer, sizeof buffer, 20), -1) << "one copy only";
    platform::CloseSocket(s);
  }
}

}  // namespace
}  // namespace nettest

namespace nettest {
namespace {

TEST_F(Engine, CloseAllSocketsEmptiesTheTableButKeepsCounting) {
  const uint32_t a = NewSocket(kDatagram), b = NewSocket(kStream);
  const uint16_t port = BindTo(a, Ip(127, 0, 0, 2));
  const uint32_t buffer = guest.Alloc(16), wsabuf = guest.Alloc(8), overlapped = guest.Alloc(20);
  kernel::WriteU32(wsabuf, 16);
  kernel::WriteU32(wsabuf + 4, buffer);
  EXPECT_EQ(Call(kWSARecv, {a, wsabuf, 1, 0, 0, overlapped, 0}).eax, kSocketError);
  xnet::CloseAllSockets();
  EXPECT_EQ(int64_t(xnet::LookupSocket(a).socket), platform::kInvalidSocket);
  EXPECT_EQ(int64_t(xnet::LookupSocket(b).socket), platform::kInvalidSocket);
  {
    std::lock_guard lock(xnet::SocketMutex());
    EXPECT_TRUE(xnet::PendingReceives().empty());
  }
  const uint32_t c = NewSocket(kDatagram);
  EXPECT_EQ(c, b + 4);
  EXPECT_EQ(BindTo(c, Ip(127, 0, 0, 2), port), port);  // the host socket really went
}

// The worker polls the sockets of pending receives without the socket mutex,
// and the host keeps a polled socket, port and all, until the poll returns.
// closesocket and CloseAllSockets wait that out, so the port is free for the
// next bind at once, whenever in the worker's round the close falls.
TEST_F(Engine, AClosedSocketThePollWatchedFreesItsPortAtOnce) {
  const uint32_t buffer = guest.Alloc(16), wsabuf = guest.Alloc(8), overlapped = guest.Alloc(20);
  kernel::WriteU32(wsabuf, 16);
  kernel::WriteU32(wsabuf + 4, buffer);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool all = round % 2 == 1;
    const uint32_t a = NewSocket(kDatagram);
    const uint16_t port = BindTo(a, Ip(127, 0, 0, 2));
    ASSERT_EQ(Call(kWSARecv, {a, wsabuf, 1, 0, 0, overlapped, 0}).eax, kSocketError);
    // Two rounds of the worker: it has begun watching the socket.
    const uint64_t rounds = xnet::OverlappedWorkerRounds();
    while (xnet::OverlappedWorkerRounds() < rounds + 2) std::this_thread::yield();
    if (all)
      xnet::CloseAllSockets();
    else
      EXPECT_EQ(Call(kCloseSocket, {a}).eax, 0u);
    const uint32_t b = NewSocket(kDatagram);
    EXPECT_EQ(BindTo(b, Ip(127, 0, 0, 2), port), port);
    Call(kCloseSocket, {b});
  }
}

// An ICMP port-unreachable on a connected datagram socket is a reset, which
// the datagram receive reports as would-block and does not log.
TEST_F(Engine, ResetOnADatagramSocketReadsAsWouldBlock) {
  const uint32_t closed = NewSocket(kDatagram);
  const uint16_t deadPort = BindTo(closed, Ip(127, 0, 0, 2));
  Call(kCloseSocket, {closed});
  const uint32_t h = NewSocket(kDatagram);
  BindTo(h, Ip(127, 0, 0, 2));
  const uint32_t arg = guest.Alloc(4);
  kernel::WriteU32(arg, 1);
  Call(kIoctlSocket, {h, 0x8004667E, arg});
  EXPECT_EQ(Call(kConnect, {h, GuestAddr(Ip(127, 0, 0, 2), deadPort), 16}).eax, 0u);
  EXPECT_EQ(Call(kSend, {h, guest.PutString("x"), 1, 0}).eax, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Call(kRecvFrom, {h, guest.Alloc(16), 16, 0, 0, 0}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10035);
  EXPECT_EQ(CountLines(log, 1, "xnet: recv "), 0u);
}

}  // namespace
}  // namespace nettest

namespace nettest {
namespace {

// The layer closes its sockets through the shell's exit hooks once it started.
TEST_F(Engine, ExitHooksCloseEverySocket) {
  const uint32_t h = NewSocket(kDatagram);
  ASSERT_NE(int64_t(xnet::LookupSocket(h).socket), platform::kInvalidSocket);
  app::RunExitHooks();
  EXPECT_EQ(int64_t(xnet::LookupSocket(h).socket), platform::kInvalidSocket);
}

}  // namespace
}  // namespace nettest
