// The two-instance scenarios on loopback: instance 2 ("a") and instance 3
// ("b") find each other by broadcast, talk UDP and TCP, complete an
// overlapped receive and exchange their XNADDRs.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "net/Engine.h"
#include "tests/net/peer/Peer.h"

namespace xnetpeer {
namespace {

using Clock = std::chrono::steady_clock;
// The hooks return this for a failed call and for an invalid socket alike. It has the same bits as
// the -1 that signed results show.
constexpr uint32_t kError = 0xFFFFFFFFu;

// One process puts this value in a datagram and the other subtracts it from its own reading. That
// works because both run on one machine, where the steady clock is common to all processes.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::string Hex(uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%X", v);
  return t;
}

void StartupAndAddress(Peer& p) {
  const uint32_t n = p.options.instance;
  p.Check(p.Call(284, {0}) == 0, "XNetStartup");
  const uint32_t x = p.guest.Alloc(36);
  p.Check(p.Call(280, {x}) == 6, "XNetGetTitleXnAddr returns 6");
  const std::vector<uint8_t> got = p.guest.Get(x, 36);
  // The instance number ends both the IP address and the Ethernet address. Only these 16 bytes of
  // the 36 are compared.
  const std::vector<uint8_t> head = {127, 0, 0, uint8_t(n), 0, 0, 0, 0, 0, 0, 0x00, 0x50, 0xF2, 0, 0, uint8_t(n)};
  p.Check(std::equal(head.begin(), head.end(), got.begin()), "title XNADDR is 127.0.0.N with 00 50 F2 00 00 0N");
}

// Scenario 2 and 3: broadcast discovery and the unicast reply.
void Discovery(Peer& p, uint16_t port) {
  const uint32_t u = p.Socket(true);
  // Handles start at 0x100 and go up by 4. Instance 3 later expects 0x104 and 0x108, the latter
  // after the first two were closed, so an extra socket opened earlier in the run would break
  // those checks.
  p.Check(u == 0x100, "first socket handle is 0x100", Hex(u));
  p.Check(p.Bind(u, 0, port), "bind ANY:P");
  const platform::SockAddr16 name = p.Name(u);
  // Binding to address 0 must land on the instance's own loopback address. This is what lets both
  // processes use the same port on one machine.
  p.Check(platform::SockAddrAddress(name) == Ip(127, 0, 0, p.options.instance) && platform::SockAddrPort(name) == port,
          "bound to 127.0.0.N:P");
  if (p.options.role == "b") {
    const uint32_t third = p.Socket(true);
    p.Check(third == 0x104, "second socket handle is 0x104", Hex(third));
    // This process also listens as a further instance, to show that one broadcast reaches more
    // than the first address that answers.
    p.Check(p.Bind(third, Ip(127, 0, 0, 4), port), "third listener on 127.0.0.4:P");
    platform::SockAddr16 from;
    const std::string hello = p.ReceiveFrom(u, 5000, &from);
    p.Check(hello == "hello", "instance 3 receives the broadcast", hello);
    p.Check(platform::SockAddrAddress(from) == Ip(127, 0, 0, 2) && platform::SockAddrPort(from) == port,
            "the broadcast comes from 127.0.0.2:P");
    p.Check(p.SendTo(u, "reply", Ip(127, 0, 0, 2), port) == 5, "unicast reply sent");
    // The copy was sent with the broadcast and waits in this socket's queue, so it can be read
    // after the reply has gone out.
    p.Check(p.ReceiveFrom(third, 1000) == "hello", "the fan-out also reaches 127.0.0.4");
    p.Call(291, {third});
  } else {
    bool replied = false;
    // Instance 3 may not have bound its port yet, and a datagram sent too early is lost. Fifty
    // tries with a wait of 100 ms each give about 5 seconds, the same as the other side's wait.
    for (int i = 0; i < 50 && !replied; ++i) {
      // The result must be 5, the length of "hello", however many addresses the broadcast is
      // copied to.
      if (p.SendTo(u, "hello", 0xFFFFFFFFu, port) != 5) {
        p.Check(false, "broadcast send returns the title's length", std::to_string(p.LastError()));
        break;
      }
      platform::SockAddr16 from;
      replied = p.ReceiveFrom(u, 100, &from) == "reply" && platform::SockAddrAddress(from) == Ip(127, 0, 0, 3);
    }
    p.Check(replied, "instance 2 gets the unicast reply from 127.0.0.3");
  }
  p.Call(291, {u});
}

// Scenario 4: TCP both ways; the peer's close reads as 0, a later send fails.
void Tcp(Peer& p, uint16_t port) {
  if (p.options.role == "b") {
    const uint32_t l = p.Socket(false);
    p.Check(l == 0x108, "third socket handle is 0x108", Hex(l));
    p.Check(p.Bind(l, 0, port), "TCP bind ANY:P");
    p.Check(p.Call(303, {l, 4}) == 0, "listen");
    p.Check(p.WaitReadable(l, 5000), "a connection arrives");
    const uint32_t peer = p.guest.Alloc(16), length = p.guest.Alloc(4);
    const uint32_t c = p.Call(289, {l, peer, length});
    p.Check(c != kError, "accept");
    platform::SockAddr16 from;
    kernel::ReadGuest(peer, from.bytes, 16);
    // Addresses are in network order, so the first octet is the low byte.
    p.Check((platform::SockAddrAddress(from) & 0xFF) == 127, "accepted from loopback");
    const uint32_t buffer = p.guest.Alloc(64);
    p.WaitReadable(c, 3000);
    const uint32_t n = p.Call(304, {c, buffer, 64, 0});
    p.Check(n == 9 && p.guest.Get(buffer, 9) == std::vector<uint8_t>{'t', 'c', 'p', '-', 'h', 'e', 'l', 'l', 'o'},
            "TCP receive");
    p.Check(p.Call(307, {c, p.guest.PutString("tcp-reply"), 9, 0}) == 9, "TCP send");
    // Nothing more is sent to this side, so the socket becomes readable through the peer's close,
    // and the receive then gives 0.
    p.WaitReadable(c, 3000);
    p.Check(p.Call(304, {c, buffer, 64, 0}) == 0, "peer close reads as 0");
    uint32_t sent = 0;
    // The first send after the peer's close can still succeed, since the reset only comes back in
    // answer to it. Sending again every 10 ms, up to 50 times, gives the error time to appear.
    for (int i = 0; i < 50 && sent != kError; ++i) {
      sent = p.Call(307, {c, p.guest.PutString("more"), 4, 0});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int32_t error = p.LastError();
    // Either 10054, connection reset, or 10058, socket shut down, is accepted. An unhandled
    // SIGPIPE would have ended the process before this check.
    p.Check(sent == kError && (error == 10054 || error == 10058), "send after the peer closed fails without SIGPIPE",
            std::to_string(error));
    p.Call(291, {c});
    p.Call(291, {l});
  } else {
    uint32_t t = kError;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The listener may not be up yet, so refused connects are repeated for 5 seconds, each on a
    // new socket. Setting t back to kError after a failure lets the check below tell a time-out
    // from a connection.
    while (Clock::now() < deadline) {
      t = p.Socket(false);
      if (p.Call(292, {t, p.GuestAddr(Ip(127, 0, 0, 3), port), 16}) == 0) break;
      p.Call(291, {t});
      t = kError;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.Check(t != kError, "TCP connect to 127.0.0.3:P");
    if (t == kError) return;
    p.Check(p.Call(307, {t, p.guest.PutString("tcp-hello"), 9, 0}) == 9, "TCP send");
    const uint32_t buffer = p.guest.Alloc(64);
    p.WaitReadable(t, 3000);
    const uint32_t n = p.Call(304, {t, buffer, 64, 0});
    p.Check(n == 9 && p.guest.Get(buffer, 9) == std::vector<uint8_t>{'t', 'c', 'p', '-', 'r', 'e', 'p', 'l', 'y'},
            "TCP reply received");
    // The reply has been read in full by now. Closing with unread data could send a reset, and the
    // other side would then not read 0.
    p.Check(p.Call(291, {t}) == 0, "TCP close");
  }
}

// Scenarios 5 and 7 on port P+1: an overlapped receive completed by the
// peer's datagram, then the XNADDR exchange.
void OverlappedAndXnAddr(Peer& p, uint16_t port) {
  const uint32_t o = p.Socket(true);
  p.Check(p.Bind(o, 0, port), "bind ANY:P+1");
  const uint32_t other = Ip(127, 0, 0, p.options.role == "a" ? 3 : 2);
  // Several rounds, and the best counts: one round can lose its time slice to
  // a busy machine; a completion left to a slow poll (a tenth of a second or
  // more) loses every round. The bound holds on a machine whose every core is
  // busy.
  constexpr int kRounds = 5;
  if (p.options.role == "b") {
    int64_t bestUs = INT64_MAX;
    bool allDone = true, allPending = true, allZero = true, allResults = true;
    for (int round = 0; round < kRounds; ++round) {
      const uint32_t buffer = p.guest.Alloc(64), wsabuf = p.guest.Alloc(8);
      // The buffer descriptor is the length followed by the guest address of the data.
      kernel::WriteU32(wsabuf, 64);
      kernel::WriteU32(wsabuf + 4, buffer);
      const uint32_t event = fixtures::GuestHarness::NewEvent(true, true);
      const uint32_t overlapped = p.guest.Alloc(20), from = p.guest.Alloc(16), fromLength = p.guest.Alloc(4);
      // In the 20-byte overlapped record the status is at offset 0, the byte count at 4 and the
      // event handle at 16.
      kernel::WriteU32(overlapped + 16, event);
      kernel::WriteU32(fromLength, 16);
      const uint32_t r = p.Call(272, {o, wsabuf, 1, 0, p.guest.Alloc(4), from, fromLength, overlapped, 0});
      // The peer stays silent until it gets "go", so the receive has nothing to take yet and must
      // report 997, pending, with 259 as the record's status. Sending "go" before this check would
      // let the answer race it.
      allPending = allPending && r == kError && p.LastError() == 997 && p.guest.U32(overlapped) == 259;
      p.SendTo(o, "go", other, port);
      const bool done = fixtures::GuestHarness::WaitSignalled(event, 3000);
      // Taken directly after the wait, so that reading the payload does not count towards the
      // delay.
      const int64_t completed = NowNs();
      allDone = allDone && done;
      std::string payload(p.guest.U32(overlapped + 4), '\0');
      kernel::ReadGuest(buffer, payload.data(), payload.size());
      // The text after "ovl " is the peer's send time. If it was 5000000 and completion is seen at
      // 5300000, the round counts as 300 us. Other payloads give 0 and are skipped; if every round
      // is skipped, bestUs stays at INT64_MAX and the bound fails.
      const int64_t sentAt = payload.rfind("ovl ", 0) == 0 ? std::atoll(payload.c_str() + 4) : 0;
      if (sentAt != 0) bestUs = std::min(bestUs, (completed - sentAt) / 1000);
      allZero = allZero && p.guest.U32(overlapped) == 0;
      const uint32_t bytes = p.guest.Alloc(4);
      allResults = allResults && p.Call(270, {o, overlapped, bytes, 0, 0}) == 1 && p.guest.U32(bytes) == payload.size();
    }
    p.Check(allPending, "overlapped WSARecvFrom pends with 997 and the record reads 259");
    p.Check(allDone, "the peer's datagram completes it and sets the event");
    p.Check(bestUs <= 100000, "completion woken by the send", std::to_string(bestUs) + " us after it at best");
    p.Check(allZero, "Internal 0 once done");
    p.Check(allResults, "WSAGetOverlappedResult gives TRUE and the bytes");
  } else {
    bool heard = true;
    for (int round = 0; round < kRounds && heard; ++round) {
      // One answer per "go" keeps the two processes in step. The time is read while the datagram
      // is being built, so the measured delay includes the send itself.
      heard = p.ReceiveFrom(o, 5000) == "go";
      if (heard) p.SendTo(o, "ovl " + std::to_string(NowNs()), other, port);
    }
    p.Check(heard, "instance 2 hears go in every round");
  }
  // XNADDR exchange: a sends first, b answers.
  const uint32_t mine = p.guest.Alloc(36);
  p.Call(280, {mine});
  const std::vector<uint8_t> own = p.guest.Get(mine, 36);
  // Built from iterators because the record contains zero bytes, at which a C string would end.
  // The prefix makes it 2 + 36 = 38 bytes.
  const std::string ownText = "xn" + std::string(own.begin(), own.end());
  if (p.options.role == "a") p.SendTo(o, ownText, other, port);
  std::string theirs;
  // Datagrams without the prefix are passed over, with up to five waits of one second.
  for (int i = 0; i < 5 && theirs.rfind("xn", 0) != 0; ++i) theirs = p.ReceiveFrom(o, 1000);
  p.Check(theirs.size() == 38 && theirs.rfind("xn", 0) == 0, "the peer's XNADDR arrives", std::to_string(theirs.size()));
  if (p.options.role == "b") p.SendTo(o, ownText, other, port);
  if (theirs.size() == 38) {
    const uint32_t x = p.guest.Put(theirs.data() + 2, 36), in = p.guest.Alloc(4), back = p.guest.Alloc(36);
    // This call has to come first: it ties the full record to the address, and the reverse lookup
    // below depends on that.
    p.Check(p.Call(286, {x, 0, in}) == 0 && p.guest.U32(in) == other, "XnAddrToInAddr keeps 127.0.0.N");
    p.Check(p.Call(281, {other, back, 0}) == 0 && p.guest.Get(back, 36) == p.guest.Get(x, 36),
            "InAddrToXnAddr gives the peer's XNADDR back");
  }
  if (p.options.role == "b") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.Call(291, {o});
}

// Scenario 6: a blocking recv on a socket another thread closes.
void CloseWhileBlocked(Peer& p) {
  const uint32_t s = p.Socket(true);
  p.Bind(s, 0, 0);
  // The blocked call runs on its own thread and needs its own CPU context, while the main thread
  // goes on making hook calls.
  X86Context ctx = p.guest.MakeThreadContext();
  const uint32_t buffer = p.guest.Alloc(64);
  uint32_t result = 0;
  int32_t error = 0;
  Clock::time_point ended;
  std::thread blocked([&] {
    result = fixtures::GuestHarness::CallOn(ctx, guest::HookTableEntries()[304], {s, buffer, 64, 0}).eax;
    // Read on the thread that made the call, since Winsock keeps the last error per thread.
    error = xnet::LastSocketError();
    ended = Clock::now();
  });
  // Gives the thread time to get into the receive. If the close came first, the call would fail on
  // a dead handle without ever having blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto closed = Clock::now();
  p.Call(291, {s});
  // The thread writes result, error and ended without a lock, so they may be read only after the
  // join.
  blocked.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - closed).count();
  // At its next wait slice; the bound holds on a machine whose every core is busy.
  p.Check(result == kError && error == 10038 && ms <= 10000, "blocking recv ends with 10038 after a close",
          std::to_string(error) + " after " + std::to_string(ms) + " ms");
}

}  // namespace

// Both processes run these steps in the same order, and the role picks the side each one plays.
// The steps meet through retries and timed waits alone, so a step moved or added for one role
// leaves the other waiting. The handle checks also rely on discovery coming straight before TCP.
void RunInstanceScenarios(Peer& p) {
  // One is added before the bytes are swapped. Port 0x1234 becomes 0x3412 and the next one 0x3512;
  // adding after the swap would give 0x3413, which is port 0x1334.
  const uint16_t port = Net16(p.options.port), port2 = Net16(uint16_t(p.options.port + 1));
  StartupAndAddress(p);
  Discovery(p, port);
  Tcp(p, port);
  OverlappedAndXnAddr(p, port2);
  CloseWhileBlocked(p);
}

}  // namespace xnetpeer
