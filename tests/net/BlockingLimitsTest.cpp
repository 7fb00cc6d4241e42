// How long blocking calls may hold a title thread: the title's receive and
// send time-outs end them with WSAETIMEDOUT, and a close that lingers over
// unsent data holds up no other call.
#include "tests/net/NetTestSupport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kernel/HookTable.h"
#include "net/Overlapped.h"

namespace nettest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSolSocket = 0xFFFF;
constexpr uint32_t kSendTimeout = 0x1005, kReceiveTimeout = 0x1006, kLinger = 0x0080;
constexpr uint32_t kSendBuffer = 0x1001, kReceiveBuffer = 0x1002;

int64_t MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

class BlockingLimits : public NetTest {
 protected:
  // A TCP connection on 127.0.0.2: the connecting end and the accepted end.
  // Small fixed buffers on both ends (the accepted end takes the listener's)
  // keep the host from growing them while a test fills them.
  void Connect(uint32_t& client, uint32_t& accepted) {
    const uint32_t server = NewSocket(kStream);
    const uint16_t port = BindTo(server, Ip(127, 0, 0, 2));
    SetInt(server, kReceiveBuffer, 4096);
    ASSERT_EQ(Call(kListen, {server, 4}).eax, 0u);
    client = NewSocket(kStream);
    SetInt(client, kSendBuffer, 4096);
    ASSERT_EQ(Call(kConnect, {client, GuestAddr(Ip(127, 0, 0, 2), port), 16}).eax, 0u) << LastError();
    accepted = Call(kAccept, {server, 0, 0}).eax;
    ASSERT_NE(accepted, kSocketError);
  }
  // Sends on the host socket until neither it nor the peer, which reads
  // nothing, takes another byte: a blocking send on it then has to wait.
  void FillSendPath(uint32_t h) {
    const platform::SocketHandle s = int64_t(xnet::LookupSocket(h).socket);
    std::vector<uint8_t> chunk(65536, 0x5A);
    int e = 0;
    for (int quiet = 0; quiet < 3;) {
      if (platform::SendSocket(s, chunk.data(), chunk.size(), 0, e) > 0) {
        quiet = 0;
        continue;
      }
      ASSERT_EQ(e, 10035);
      ++quiet;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let loopback move what it can
    }
  }
  void SetOption(uint32_t h, uint32_t option, std::vector<uint8_t> value) {
    const uint32_t at = guest.Put(value.data(), uint32_t(value.size()));
    ASSERT_EQ(Call(kSetSockOpt, {h, kSolSocket, option, at, uint32_t(value.size())}).eax, 0u) << LastError();
  }
  // A bound datagram socket nothing is sent to, with a receive time-out.
  uint32_t IdleReceiver(uint32_t timeoutMs) {
    const uint32_t h = NewSocket(kDatagram);
    BindTo(h, Ip(127, 0, 0, 2));
    SetInt(h, kReceiveTimeout, timeoutMs);
    return h;
  }
  // A connected stream socket whose send path is full, with a send time-out.
  uint32_t BlockedSender(uint32_t timeoutMs) {
    uint32_t client = 0, accepted = 0;
    Connect(client, accepted);
    FillSendPath(client);
    SetInt(client, kSendTimeout, timeoutMs);
    return client;
  }
  // A 32-bit value: a number of bytes or milliseconds.
  void SetInt(uint32_t h, uint32_t option, uint32_t v) {
    SetOption(h, option, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
};

// Each blocking call with the title's time-out set fails with WSAETIMEDOUT
// once the time has passed, not before. A call still waiting after five
// seconds is ended by a close, so a missing time-out fails the test instead
// of hanging it.
TEST_F(BlockingLimits, TitleTimeoutsEndBlockingCallsWithTimedOut) {
  constexpr uint32_t kTimeoutMs = 300;
  struct Row {
    const char* name;
    size_t slot;
    // Prepares the socket to block on; returns it and the call's arguments.
    std::function<uint32_t(std::vector<uint32_t>&)> prepare;
  };
  const std::vector<Row> rows = {
      {"recv", kRecv,
       [this](std::vector<uint32_t>& args) {
         const uint32_t h = IdleReceiver(kTimeoutMs);
         args = {h, guest.Alloc(64), 64, 0};
         return h;
       }},
      {"recvfrom", kRecvFrom,
       [this](std::vector<uint32_t>& args) {
         const uint32_t h = IdleReceiver(kTimeoutMs);
         args = {h, guest.Alloc(64), 64, 0, guest.Alloc(16), guest.Alloc(4)};
         kernel::WriteU32(args[5], 16);
         return h;
       }},
      {"WSARecv without overlapped", kWSARecv,
       [this](std::vector<uint32_t>& args) {
         const uint32_t h = IdleReceiver(kTimeoutMs);
         const uint32_t wsabuf = guest.Alloc(8);
         kernel::WriteU32(wsabuf, 64);
         kernel::WriteU32(wsabuf + 4, guest.Alloc(64));
         args = {h, wsabuf, 1, guest.Alloc(4), guest.Alloc(4), 0, 0};
         return h;
       }},
      {"accept", kAccept,
       [this](std::vector<uint32_t>& args) {
         const uint32_t h = NewSocket(kStream);
         BindTo(h, Ip(127, 0, 0, 2));
         EXPECT_EQ(Call(kListen, {h, 4}).eax, 0u);
         SetInt(h, kReceiveTimeout, kTimeoutMs);
         args = {h, 0, 0};
         return h;
       }},
      {"send", kSend,
       [this](std::vector<uint32_t>& args) {
         const uint32_t client = BlockedSender(kTimeoutMs);
         args = {client, guest.Alloc(4096), 4096, 0};
         return client;
       }},
      {"sendto", kSendTo,
       [this](std::vector<uint32_t>& args) {
         const uint32_t client = BlockedSender(kTimeoutMs);
         args = {client, guest.Alloc(4096), 4096, 0, 0, 0};
         return client;
       }},
      {"connect", kConnect,
       [this](std::vector<uint32_t>& args) {
         uint16_t port = 0;
         EXPECT_TRUE(UnansweringListener(port)) << "the listener kept answering";
         const uint32_t h = NewSocket(kStream);
         SetInt(h, kSendTimeout, kTimeoutMs);
         args = {h, GuestAddr(Ip(127, 0, 0, 2), port), 16};
         return h;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint32_t> args;
    const uint32_t h = row.prepare(args);
    X86Context ctx = guest.MakeThreadContext();
    std::atomic<bool> done{false};
    uint32_t result = 0;
    int32_t error = 0;
    Clock::time_point started, ended;
    std::thread caller([&] {
      // The host may still take a few bytes into a full send path now and
      // then (a window probe lets the peer squeeze them in); each such send
      // succeeds, and the call after it blocks again.
      for (int attempt = 0; attempt < 50; ++attempt) {
        started = Clock::now();
        result = fixtures::GuestHarness::CallOn(ctx, guest::HookTableEntries()[row.slot], args).eax;
        if (result == kSocketError) break;
      }
      error = xnet::LastSocketError();
      ended = Clock::now();
      done = true;
    });
    const auto guard = Clock::now() + std::chrono::seconds(5);
    while (!done && Clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) Call(kCloseSocket, {h});
    caller.join();
    EXPECT_EQ(result, kSocketError);
    EXPECT_EQ(error, 10060);
    EXPECT_GE(MsBetween(started, ended), int64_t(kTimeoutMs));
    CloseFillers();
    xnet::CloseAllSockets();
  }
}

// A time-out is a limit, not a delay: data that comes in time is received.
TEST_F(BlockingLimits, DataInTimeIsReceivedDespiteATimeout) {
  const uint32_t h = NewSocket(kDatagram);
  const uint16_t port = BindTo(h, Ip(127, 0, 0, 2));
  SetInt(h, kReceiveTimeout, 5000);
  std::thread sender = SendLater(port, "late", 100);
  const uint32_t buffer = guest.Alloc(64);
  EXPECT_EQ(Call(kRecv, {h, buffer, 64, 0}).eax, 4u) << LastError();
  EXPECT_EQ(guest.Get(buffer, 4), (std::vector<uint8_t>{'l', 'a', 't', 'e'}));
  sender.join();
}

// A close that lingers over unsent data takes its time in the host, but holds
// up neither the other hooks nor the overlapped worker meanwhile.
TEST_F(BlockingLimits, ALingeringCloseHoldsUpNoOtherCall) {
  constexpr int kLingerSeconds = 5;
  uint32_t client = 0, accepted = 0;
  Connect(client, accepted);
  SetOption(client, kLinger, {1, 0, kLingerSeconds, 0});
  FillSendPath(client);
  // An overlapped receive on another socket, for the worker to complete.
  const uint32_t other = NewSocket(kDatagram);
  const uint16_t otherPort = BindTo(other, Ip(127, 0, 0, 2));
  const uint32_t buffer = guest.Alloc(16), wsabuf = guest.Alloc(8), overlapped = guest.Alloc(20);
  kernel::WriteU32(wsabuf, 16);
  kernel::WriteU32(wsabuf + 4, buffer);
  ASSERT_EQ(Call(kWSARecv, {other, wsabuf, 1, 0, 0, overlapped, 0}).eax, kSocketError);
  ASSERT_EQ(LastError(), 997);

  X86Context ctx = guest.MakeThreadContext();
  std::atomic<bool> closing{false};
  Clock::time_point closeStarted, closeEnded;
  uint32_t closeResult = 1;
  std::thread closer([&] {
    closeStarted = Clock::now();
    closing = true;
    closeResult = fixtures::GuestHarness::CallOn(ctx, guest::HookTableEntries()[kCloseSocket], {client}).eax;
    closeEnded = Clock::now();
  });
  while (!closing) std::this_thread::yield();
  // The handle is gone at once; new sockets, sends and overlapped
  // completions go on while the host close lingers.
  while (int64_t(xnet::LookupSocket(client).socket) != platform::kInvalidSocket) std::this_thread::yield();
  const uint32_t fresh = NewSocket(kDatagram);
  EXPECT_NE(fresh, kSocketError);
  platform::SocketHandle s = PlainUdp(Ip(127, 0, 0, 1), 0);
  int e = 0;
  platform::SendToSocket(s, "wake", 4, platform::MakeSockAddr(Ip(127, 0, 0, 2), otherPort), e);
  platform::CloseSocket(s);
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (guest.U32(overlapped) == 259 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto othersDone = Clock::now();
  closer.join();
  EXPECT_EQ(closeResult, 0u);
  EXPECT_EQ(guest.U32(overlapped), 0u);
  EXPECT_EQ(guest.U32(overlapped + 4), 4u);
  // The close really lingered (the host held it), and the rest was done
  // while it did: seconds before it could end, however busy the machine.
  EXPECT_GE(MsBetween(closeStarted, closeEnded), 1000 * kLingerSeconds - 500);
  EXPECT_LT(MsBetween(closeStarted, othersDone), 1000 * kLingerSeconds - 1500);
}

}  // namespace
}  // namespace nettest
