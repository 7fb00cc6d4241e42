// The socket hooks on real loopback sockets: creation, binding, options,
// blocking emulation, select, and a TCP exchange.
#include "tests/net/NetTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kernel/HookTable.h"
#include "net/SocketHooks.h"
#include "tests/fixtures/BoundedWait.h"

namespace nettest {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class SocketHooks : public NetTest {};

TEST_F(SocketHooks, SocketChecksFamilyAndType) {
  struct Row {
    uint32_t family, type;
    int32_t error;  // 0 = a socket
  };
  const Row rows[] = {{2, 1, 0}, {2, 2, 0}, {23, 1, 10047}, {0, 2, 10047}, {2, 3, 10044}, {2, 0, 10044}, {2, 5, 10044}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.family << "/" << r.type);
    const uint32_t h = Call(kSocket, {r.family, r.type, 0}).eax;
    if (r.error == 0) {
      EXPECT_NE(h, kSocketError);
      EXPECT_EQ(xnet::LookupSocket(h).datagram, r.type == 2);
    } else {
      EXPECT_EQ(h, kSocketError);
      EXPECT_EQ(LastError(), r.error);
    }
  }
}

TEST_F(SocketHooks, HandlesStepByFourAndAreNeverReused) {
  const uint32_t a = NewSocket(kDatagram), b = NewSocket(kStream);
  EXPECT_EQ(b, a + 4);
  EXPECT_EQ(Call(kCloseSocket, {a}).eax, 0u);
  const uint32_t c = NewSocket(kDatagram);
  EXPECT_EQ(c, b + 4);
  EXPECT_EQ(Call(kBind, {a, GuestAddr(0, 0), 16}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10038);
  EXPECT_EQ(Call(kCloseSocket, {a}).eax, kSocketError);
}

TEST_F(SocketHooks, BindAnyStandsOnTheInstanceAddressAndRecordsThePort) {
  const uint32_t h = NewSocket(kDatagram);
  const uint32_t out = guest.Alloc(16), len = guest.Alloc(4);
  EXPECT_EQ(Call(kBind, {h, GuestAddr(0, 0), 16}).eax, 0u);
  EXPECT_EQ(Call(kGetSockName, {h, out, len}).eax, 0u);
  const platform::SockAddr16 name = ReadAddr(out);
  EXPECT_EQ(platform::SockAddrAddress(name), Ip(127, 0, 0, 2));
  EXPECT_NE(platform::SockAddrPort(name), 0);
  EXPECT_EQ(guest.U32(len), 16u);
  EXPECT_EQ(xnet::LookupSocket(h).boundPort, platform::SockAddrPort(name));
  EXPECT_EQ(CountLines(log, 1, "xnet: bind " + [&] { char t[16]; snprintf(t, sizeof t, "%X", h); return std::string(t); }() +
                             " to 127.0.0.2:0"),
            1u);
  // A second bind of the same address fails and says so at level 2.
  const uint32_t other = NewSocket(kDatagram);
  EXPECT_EQ(Call(kBind, {other, GuestAddr(0, platform::SockAddrPort(name)), 16}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10048);
  EXPECT_EQ(CountLines(log, 2, "xnet: bind "), 1u);
}

TEST_F(SocketHooks, FionbioMakesReceivesFailAtOnceAndBlockingReceivesWaitForData) {
  const uint32_t h = NewSocket(kDatagram);
  const uint16_t port = BindTo(h, Ip(127, 0, 0, 2));
  const uint64_t host = xnet::LookupSocket(h).socket;
  const uint32_t arg = guest.Alloc(4), buffer = guest.Alloc(64);
  kernel::WriteU32(arg, 1);
  EXPECT_EQ(Call(kIoctlSocket, {h, 0x8004667E, arg}).eax, 0u);
  EXPECT_TRUE(xnet::LookupSocket(h).nonBlocking);
  EXPECT_EQ(xnet::LookupSocket(h).socket, host);
  for (size_t slot : {kRecv, kRecvFrom}) {
    // A wait slice lasts 50 ms; load may lengthen a call that takes none,
    // but not the shortest of three by that much.
    int64_t shortest = INT64_MAX;
    for (int i = 0; i < 3; ++i) {
      const auto t = Clock::now();
      const uint32_t r =
          slot == kRecv ? Call(kRecv, {h, buffer, 64, 0}).eax : Call(kRecvFrom, {h, buffer, 64, 0, 0, 0}).eax;
      shortest = std::min(shortest, MsSince(t));
      EXPECT_EQ(r, kSocketError);
      EXPECT_EQ(LastError(), 10035);
    }
    EXPECT_LT(shortest, xnet::kWaitSliceMs) << "a wait slice was taken";
  }
  kernel::WriteU32(arg, 0);
  EXPECT_EQ(Call(kIoctlSocket, {h, 0x8004667E, arg}).eax, 0u);
  std::thread sender = SendLater(port, "ping", 30);
  const auto t = Clock::now();
  EXPECT_EQ(Call(kRecv, {h, buffer, 64, 0}).eax, 4u);
  EXPECT_LT(MsSince(t), 10000);
  sender.join();
  // FIONREAD goes to the host: the size of the waiting datagram.
  platform::SocketHandle s = PlainUdp(Ip(127, 0, 0, 1), 0);
  int e = 0;
  platform::SendToSocket(s, "12345", 5, platform::MakeSockAddr(Ip(127, 0, 0, 2), port), e);
  platform::CloseSocket(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Call(kIoctlSocket, {h, 0x4004667F, arg}).eax, 0u);
  EXPECT_EQ(guest.U32(arg), 5u);
  EXPECT_EQ(Call(kIoctlSocket, {h, 0x12345678, arg}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10022);
}

// A blocking call on a socket that another thread closes ends with 10038 at
// its next wait slice, for every kind of blocking call. A machine whose every
// core is busy wakes the caller a second late and more, so the bound is 10 s:
// it catches a call that the close never ends.
TEST_F(SocketHooks, BlockingCallsEndWhenAnotherThreadCloses) {
  struct Row {
    const char* name;
    bool stream;
    std::function<std::vector<uint32_t>(uint32_t h, fixtures::GuestHarness&)> args;
    size_t slot;
  };
  const std::vector<Row> rows = {
      {"recv", false, [](uint32_t h, fixtures::GuestHarness& g) { return std::vector<uint32_t>{h, g.Alloc(64), 64, 0}; }, kRecv},
      {"recvfrom", false, [](uint32_t h, fixtures::GuestHarness& g) { return std::vector<uint32_t>{h, g.Alloc(64), 64, 0, 0, 0}; }, kRecvFrom},
      {"accept", true, [](uint32_t h, fixtures::GuestHarness&) { return std::vector<uint32_t>{h, 0, 0}; }, kAccept},
      {"select without a time-out", false,
       [](uint32_t h, fixtures::GuestHarness& g) {
         const uint32_t set = g.Alloc(260);
         kernel::WriteU32(set, 1);
         kernel::WriteU32(set + 4, h);
         return std::vector<uint32_t>{0, set, 0, 0, 0};
       },
       kSelect},
      {"WSARecv without overlapped", false,
       [](uint32_t h, fixtures::GuestHarness& g) {
         const uint32_t buf = g.Alloc(64), wsabuf = g.Alloc(8);
         kernel::WriteU32(wsabuf, 64);
         kernel::WriteU32(wsabuf + 4, buf);
         return std::vector<uint32_t>{h, wsabuf, 1, g.Alloc(4), g.Alloc(4), 0, 0};
       },
       kWSARecv},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t h = NewSocket(row.stream ? kStream : kDatagram);
    BindTo(h, Ip(127, 0, 0, 2));
    if (row.stream) { EXPECT_EQ(Call(kListen, {h, 4}).eax, 0u); }
    const std::vector<uint32_t> args = row.args(h, guest);
    X86Context ctx = guest.MakeThreadContext();
    uint32_t result = 0;
    int32_t error = 0;
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread caller([&] {
      result = fixtures::GuestHarness::CallOn(ctx, guest::HookTableEntries()[row.slot], args).eax;
      error = xnet::LastSocketError();
      returned.set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(Call(kCloseSocket, {h}).eax, 0u);
    fixtures::AwaitOrEnd(done, std::chrono::seconds(10), std::string(row.name) + " did not end at the close");
    caller.join();
    EXPECT_EQ(result, kSocketError);
    EXPECT_EQ(error, 10038);
  }
}

// A select with no socket to watch fails at once, as Winsock's does: with
// WSAENOTSOCK when the sets name only handles that are not open, with
// WSAEINVAL when they name nothing. The title's sets stay as they were.
TEST_F(SocketHooks, SelectWithNoUsableSocketFailsAtOnce) {
  const uint32_t h = NewSocket(kDatagram);
  EXPECT_EQ(Call(kCloseSocket, {h}).eax, 0u);
  struct Row {
    const char* name;
    std::vector<uint32_t> reads, writes;  // handles; empty = no set passed
    bool emptySet;                        // a read set with a count of 0
    int32_t seconds;                      // -1 = no time-out
    int32_t error;
  };
  const Row rows[] = {
      {"closed handle, time-out", {h}, {}, false, 20, 10038},
      {"closed handle, no time-out", {h}, {}, false, -1, 10038},
      {"handles never opened in two sets", {0xDEAD}, {0xBEEF, h}, false, 20, 10038},
      {"no sets", {}, {}, false, 20, 10022},
      {"an empty set", {}, {}, true, 20, 10022},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto makeSet = [&](const std::vector<uint32_t>& handles, bool empty) -> uint32_t {
      if (handles.empty() && !empty) return 0;
      const uint32_t set = guest.Alloc(260);
      kernel::WriteU32(set, uint32_t(handles.size()));
      for (size_t i = 0; i < handles.size(); ++i) kernel::WriteU32(set + 4 + 4 * uint32_t(i), handles[i]);
      return set;
    };
    const uint32_t reads = makeSet(r.reads, r.emptySet), writes = makeSet(r.writes, false);
    uint32_t timeout = 0;
    if (r.seconds >= 0) {
      timeout = guest.Alloc(8);
      kernel::WriteU32(timeout, uint32_t(r.seconds));
      kernel::WriteU32(timeout + 4, 500000);
    }
    // On a thread of its own, so that a select that does not return fails
    // the test in seconds instead of hanging it (the thread is then left
    // behind: nothing can end a wait that has no socket).
    struct Outcome {
      uint32_t eax = 0;
      int32_t error = 0;
      int64_t ms = 0;
    };
    auto outcome = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> done = outcome->get_future();
    X86Context* other = new X86Context(guest.MakeThreadContext());  // outlives a stuck call
    std::thread([outcome, other, reads, writes, timeout] {
      const auto t = Clock::now();
      Outcome o;
      o.eax = fixtures::GuestHarness::CallOn(*other, guest::HookTableEntries()[kSelect], {0, reads, writes, 0, timeout}).eax;
      o.error = int32_t(fixtures::GuestHarness::CallOn(*other, guest::HookTableEntries()[kWSAGetLastError], {}).eax);
      o.ms = MsSince(t);
      outcome->set_value(o);
      delete other;
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "select did not return";
    const Outcome o = done.get();
    EXPECT_EQ(o.eax, kSocketError);
    EXPECT_EQ(o.error, r.error);
    EXPECT_LT(o.ms, 10000);  // at once: well before the time-out, however busy the machine
    if (reads != 0) { EXPECT_EQ(guest.U32(reads), uint32_t(r.reads.size())); }
    if (writes != 0) { EXPECT_EQ(guest.U32(writes), uint32_t(r.writes.size())); }
  }
}

TEST_F(SocketHooks, SelectRewritesSetsWithReadyHandlesInTheTitlesOrder) {
  const uint32_t a = NewSocket(kDatagram), b = NewSocket(kDatagram);
  BindTo(a, Ip(127, 0, 0, 2));
  const uint16_t pb = BindTo(b, Ip(127, 0, 0, 2));
  platform::SocketHandle s = PlainUdp(Ip(127, 0, 0, 1), 0);
  int e = 0;
  platform::SendToSocket(s, "x", 1, platform::MakeSockAddr(Ip(127, 0, 0, 2), pb), e);
  platform::CloseSocket(s);
  const uint32_t reads = guest.Alloc(260), writes = guest.Alloc(260), timeout = guest.Alloc(8);
  kernel::WriteU32(reads, 3);
  kernel::WriteU32(reads + 4, a);
  kernel::WriteU32(reads + 8, 0xDEAD);  // not open: left out
  kernel::WriteU32(reads + 12, b);
  kernel::WriteU32(writes, 2);
  kernel::WriteU32(writes + 4, b);
  kernel::WriteU32(writes + 8, a);
  kernel::WriteU32(timeout, 1);
  EXPECT_EQ(Call(kSelect, {0, reads, writes, 0, timeout}).eax, 3u);
  EXPECT_EQ(guest.U32(reads), 1u);
  EXPECT_EQ(guest.U32(reads + 4), b);
  EXPECT_EQ(guest.U32(writes), 2u);
  EXPECT_EQ(guest.U32(writes + 4), b);
  EXPECT_EQ(guest.U32(writes + 8), a);
  // A time-out with nothing ready empties the sets and returns 0.
  kernel::WriteU32(reads, 1);
  kernel::WriteU32(reads + 4, a);
  kernel::WriteU32(timeout, 0);
  kernel::WriteU32(timeout + 4, 100000);
  const auto t = Clock::now();
  EXPECT_EQ(Call(kSelect, {0, reads, 0, 0, timeout}).eax, 0u);
  EXPECT_GE(MsSince(t), 95);
  EXPECT_EQ(guest.U32(reads), 0u);
}

TEST_F(SocketHooks, OptionsAreTranslatedAndRealRefusalsReported) {
  const uint32_t h = NewSocket(kDatagram), t = NewSocket(kStream);
  const uint32_t value = guest.Alloc(16), length = guest.Alloc(4);
  struct Row {
    uint32_t socket, level, option;
    std::vector<uint8_t> set;
    uint32_t eax;
    int32_t error;
    std::vector<uint8_t> get;  // what getsockopt gives back afterwards; empty = not read
  };
  const std::vector<Row> rows = {
      {h, 0xFFFF, 0x0020, {1, 0, 0, 0}, 0, 0, {1, 0, 0, 0}},          // SO_BROADCAST
      {h, 0xFFFF, 0x0004, {1}, 0, 0, {1, 0, 0, 0}},                   // SO_REUSEADDR, one-byte BOOL
      {t, 0xFFFF, 0x0080, {1, 0, 7, 0}, 0, 0, {1, 0, 7, 0}},          // SO_LINGER {on, 7 s}
      {t, 0xFFFF, 0xFF7F, {1, 0, 0, 0}, 0, 0, {1, 0, 0, 0}},          // SO_DONTLINGER
      {t, 6, 1, {1, 0, 0, 0}, 0, 0, {1, 0, 0, 0}},                    // TCP_NODELAY
      {h, 0, 4, {9, 0, 0, 0}, 0, 0, {9, 0, 0, 0}},                    // IP_TTL
      {h, 0xFFFF, 0x1006, {0xE8, 3, 0, 0}, 0, 0, {0xE8, 3, 0, 0}},    // SO_RCVTIMEO 1000 ms
      {h, 0xFFFF, 0x5001, {1, 0, 0, 0}, 0, 0, {}},                    // console-only: ignored
      {h, 0xFFFF, 0x0020, {}, kSocketError, 10014, {}},               // no value
      {h, 0, 12, {1, 2, 3, 4, 0, 0, 0, 0}, kSocketError, 10022, {}},  // join a group that is not multicast
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.level << "/" << r.option);
    if (!r.set.empty()) kernel::WriteGuest(value, r.set.data(), r.set.size());
    EXPECT_EQ(Call(kSetSockOpt, {r.socket, r.level, r.option, value, uint32_t(r.set.size())}).eax, r.eax);
    if (r.error) { EXPECT_EQ(LastError(), r.error); }
    if (r.get.empty()) continue;
    kernel::FillGuest(value, 0xCC, 16);
    kernel::WriteU32(length, 16);
    EXPECT_EQ(Call(kGetSockOpt, {r.socket, r.level, r.option, value, length}).eax, 0u);
    EXPECT_EQ(guest.U32(length), r.get.size());
    EXPECT_EQ(guest.Get(value, uint32_t(r.get.size())), r.get);
  }
  // The console-only option, the missing value and the refused group join.
  EXPECT_EQ(CountLines(log, 1, "xnet: setsockopt "), 3u);
  // SO_TYPE and SO_ERROR read back as Winsock values.
  kernel::WriteU32(length, 4);
  EXPECT_EQ(Call(kGetSockOpt, {h, 0xFFFF, 0x1008, value, length}).eax, 0u);
  EXPECT_EQ(guest.U32(value), 2u);
  EXPECT_EQ(Call(kGetSockOpt, {h, 0xFFFF, 0x1007, value, length}).eax, 0u);
  EXPECT_EQ(guest.U32(value), 0u);
  EXPECT_EQ(Call(kGetSockOpt, {h, 0xFFFF, 0x5001, value, length}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10042);
}

TEST_F(SocketHooks, TcpExchangeEndsCleanlyWhenThePeerCloses) {
  const uint32_t server = NewSocket(kStream), client = NewSocket(kStream);
  const uint16_t port = BindTo(server, Ip(127, 0, 0, 2));
  EXPECT_EQ(Call(kListen, {server, 4}).eax, 0u);
  EXPECT_EQ(Call(kConnect, {client, GuestAddr(Ip(127, 0, 0, 2), port), 16}).eax, 0u) << LastError();
  const uint32_t peer = guest.Alloc(16), peerLen = guest.Alloc(4);
  const uint32_t accepted = Call(kAccept, {server, peer, peerLen}).eax;
  ASSERT_NE(accepted, kSocketError);
  EXPECT_EQ(guest.U32(peerLen), 16u);
  // An unbound socket connects from the host's choice of loopback address.
  EXPECT_EQ(platform::SockAddrAddress(ReadAddr(peer)) & 0xFF, 127u);
  const uint32_t text = guest.PutString("hello"), buffer = guest.Alloc(64);
  EXPECT_EQ(Call(kSend, {client, text, 5, 0}).eax, 5u);
  EXPECT_EQ(Call(kRecv, {accepted, buffer, 64, 0}).eax, 5u);
  EXPECT_EQ(guest.Get(buffer, 5), guest.Get(text, 5));
  // MSG_WAITALL waits for the whole buffer even when it arrives in pieces.
  std::thread pieces([&] {
    X86Context other = guest.MakeThreadContext();
    const uint32_t first = guest.PutString("abc"), second = guest.PutString("de");
    fixtures::GuestHarness::CallOn(other, guest::HookTableEntries()[kSend], {client, first, 3, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    fixtures::GuestHarness::CallOn(other, guest::HookTableEntries()[kSend], {client, second, 2, 0});
  });
  EXPECT_EQ(Call(kRecv, {accepted, buffer, 5, 8}).eax, 5u);
  EXPECT_EQ(guest.Get(buffer, 5), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  pieces.join();
  EXPECT_EQ(Call(kShutdown, {client, 1}).eax, 0u);
  EXPECT_EQ(Call(kRecv, {accepted, buffer, 64, 0}).eax, 0u);
  EXPECT_EQ(Call(kCloseSocket, {client}).eax, 0u);
  // Sending into a connection the peer closed fails; it never raises SIGPIPE.
  uint32_t last = 0;
  for (int i = 0; i < 20 && last != kSocketError; ++i) {
    last = Call(kSend, {accepted, text, 5, 0}).eax;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(last, kSocketError);
  const int32_t e = LastError();
  EXPECT_TRUE(e == 10054 || e == 10058) << e;
}

// On a stream every receive takes only what the title's buffers hold; the
// rest stays queued for the next call, and no stream receive fails with
// WSAEMSGSIZE, which Winsock gives on datagram sockets only.
TEST_F(SocketHooks, StreamReceivesLeaveWhatTheBufferCannotHoldForTheNextCall) {
  struct Row {
    const char* name;
    size_t slot;
  } rows[] = {{"recvfrom", kRecvFrom}, {"WSARecv", kWSARecv}, {"WSARecvFrom", kWSARecvFrom}};
  std::vector<uint8_t> data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 256);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint32_t server = NewSocket(kStream), client = NewSocket(kStream);
    const uint16_t port = BindTo(server, Ip(127, 0, 0, 2));
    ASSERT_EQ(Call(kListen, {server, 4}).eax, 0u);
    ASSERT_EQ(Call(kConnect, {client, GuestAddr(Ip(127, 0, 0, 2), port), 16}).eax, 0u) << LastError();
    const uint32_t accepted = Call(kAccept, {server, 0, 0}).eax;
    ASSERT_NE(accepted, kSocketError);
    // A receive time-out, so a lost tail fails the test in seconds.
    const uint32_t timeout = guest.Alloc(4);
    kernel::WriteU32(timeout, 3000);
    ASSERT_EQ(Call(kSetSockOpt, {accepted, 0xFFFF, 0x1006, timeout, 4}).eax, 0u);
    const uint32_t sent = guest.Put(data.data(), uint32_t(data.size()));
    ASSERT_EQ(Call(kSend, {client, sent, uint32_t(data.size()), 0}).eax, uint32_t(data.size()));

    const uint32_t buffer = guest.Alloc(100), from = guest.Alloc(16), fromLen = guest.Alloc(4);
    const uint32_t array = guest.Alloc(8), bytes = guest.Alloc(4), flags = guest.Alloc(4);
    kernel::WriteU32(fromLen, 16);
    kernel::WriteU32(array, 100);
    kernel::WriteU32(array + 4, buffer);
    uint32_t got = 0;
    if (r.slot == kRecvFrom) {
      got = Call(kRecvFrom, {accepted, buffer, 100, 0, from, fromLen}).eax;
    } else if (r.slot == kWSARecv) {
      ASSERT_EQ(Call(kWSARecv, {accepted, array, 1, bytes, flags, 0, 0}).eax, 0u) << LastError();
      got = guest.U32(bytes);
    } else {
      ASSERT_EQ(Call(kWSARecvFrom, {accepted, array, 1, bytes, flags, from, fromLen, 0, 0}).eax, 0u) << LastError();
      got = guest.U32(bytes);
    }
    ASSERT_EQ(got, 100u) << LastError();
    EXPECT_EQ(guest.Get(buffer, 100), std::vector<uint8_t>(data.begin(), data.begin() + 100));

    // The other 1,900 bytes come with the next receives, in order.
    std::vector<uint8_t> rest;
    const uint32_t big = guest.Alloc(4096);
    while (rest.size() < 1900) {
      const uint32_t n = Call(kRecv, {accepted, big, 4096, 0}).eax;
      ASSERT_NE(n, kSocketError) << LastError() << " after " << rest.size() << " bytes";
      ASSERT_NE(n, 0u);
      const std::vector<uint8_t> piece = guest.Get(big, n);
      rest.insert(rest.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(rest, std::vector<uint8_t>(data.begin() + 100, data.end()));
    for (uint32_t h : {accepted, client, server}) Call(kCloseSocket, {h});
  }
}

TEST_F(SocketHooks, ConnectToAClosedPortIsRefusedAtOnce) {
  const uint32_t probe = NewSocket(kStream);
  const uint16_t port = BindTo(probe, Ip(127, 0, 0, 2));
  Call(kCloseSocket, {probe});
  const uint32_t client = NewSocket(kStream);
  const auto t = Clock::now();
  EXPECT_EQ(Call(kConnect, {client, GuestAddr(Ip(127, 0, 0, 2), port), 16}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10061);
  EXPECT_LT(MsSince(t), 5000);  // at once: not the 10 s time-out of an unanswered connect
}

TEST_F(SocketHooks, BadGuestPointersGiveFaultsNotCrashes) {
  const uint32_t h = NewSocket(kDatagram);
  BindTo(h, Ip(127, 0, 0, 2));
  const uint32_t unmapped = 0x7F000000;
  const uint32_t top = 0xFFFFFFF0;
  EXPECT_EQ(Call(kRecv, {h, unmapped, 64, 0}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10014);
  EXPECT_EQ(Call(kRecvFrom, {h, top, 64, 0, 0, 0}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10014);
  EXPECT_EQ(Call(kSendTo, {h, guest.Alloc(4), 4, 0, unmapped, 16}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10014);
  EXPECT_EQ(Call(kSend, {h, unmapped, 0x80000000u, 0}).eax, kSocketError);
  EXPECT_EQ(Call(kBind, {h, unmapped, 16}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10014);
  EXPECT_EQ(Call(kSelect, {0, unmapped, 0, 0, 0}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10014);
  EXPECT_EQ(Call(kGetSockName, {h, unmapped, 0}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10014);
}

// Slow group: a connect to a listener whose queue is full gets no answer.
TEST_F(SocketHooks, SlowBlockingConnectTimesOutAfterTenSeconds) {
  uint16_t port = 0;
  ASSERT_TRUE(UnansweringListener(port)) << "the listener kept answering";
  const uint32_t client = NewSocket(kStream);
  const auto t = Clock::now();
  EXPECT_EQ(Call(kConnect, {client, GuestAddr(Ip(127, 0, 0, 2), port), 16}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10060);
  const int64_t took = MsSince(t);
  EXPECT_GE(took, 10000);
  EXPECT_LT(took, 20000);  // the hook's time-out ends it, not the host's (minutes)
}

}  // namespace
}  // namespace nettest
