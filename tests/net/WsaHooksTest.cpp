// Scatter-gather receives and sends, overlapped completion by the worker,
// cancellation and close.
#include "tests/net/NetTestSupport.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "net/Overlapped.h"

namespace nettest {
namespace {

using Clock = std::chrono::steady_clock;

class WsaHooks : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    socket_ = NewSocket(kDatagram);
    port_ = BindTo(socket_, Ip(127, 0, 0, 2));
    sender_ = PlainUdp(Ip(127, 0, 0, 1), 0, &senderPort_);
  }
  void TearDown() override {
    platform::CloseSocket(sender_);
    NetTest::TearDown();
  }
  // The send's error code is dropped, so a datagram that never left shows up only as a receive
  // that stays pending, times out or finds nothing.
  void SendToGuest(const std::string& text) {
    int e = 0;
    platform::SendToSocket(sender_, text.data(), text.size(), platform::MakeSockAddr(Ip(127, 0, 0, 2), port_), e);
  }
  // A WSABUF array over fresh buffers of the given sizes.
  uint32_t Buffers(std::vector<uint32_t> sizes, std::vector<uint32_t>& addresses) {
    // An entry takes 8 bytes, the length first and the guest address 4 bytes after it. Sizes {3,
    // 10} give a 16-byte array: entry 1 has its length at +8 and its address at +12.
    const uint32_t array = guest.Alloc(8 * uint32_t(sizes.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Addresses are appended, so the caller must pass an empty vector for at[i] to be the buffer
      // of entry i.
      addresses.push_back(guest.Alloc(sizes[i]));
      kernel::WriteU32(array + 8 * uint32_t(i), sizes[i]);
      kernel::WriteU32(array + 8 * uint32_t(i) + 4, addresses.back());
    }
    return array;
  }
  // The tests use three words of the 20-byte record: the status at +0, the byte count at +4 and
  // the event handle at +16. An event of 0 means that completion shows in the record alone.
  uint32_t NewOverlapped(uint32_t event) {
    const uint32_t o = guest.Alloc(20);
    kernel::WriteU32(o + 16, event);
    return o;
  }

  uint32_t socket_ = 0;
  uint16_t port_ = 0, senderPort_ = 0;
  platform::SocketHandle sender_ = platform::kInvalidSocket;
};

// Eight bytes into buffers of 3 and 10 fill the first and put the other five in the second. The
// send does the reverse: 2 and 3 bytes leave as one datagram of 5.
TEST_F(WsaHooks, ReceiveScattersAndSendGathers) {
  SendToGuest("abcdefgh");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<uint32_t> at;
  const uint32_t array = Buffers({3, 10}, at);
  const uint32_t bytes = guest.Alloc(4), flags = guest.Alloc(4), from = guest.Alloc(16), fromLen = guest.Alloc(4);
  kernel::WriteU32(fromLen, 16);
  // Preset to a nonzero value, so the 0 expected below must have been written by the call.
  kernel::WriteU32(flags, 0x77);
  EXPECT_EQ(Call(kWSARecvFrom, {socket_, array, 2, bytes, flags, from, fromLen, 0, 0}).eax, 0u);
  EXPECT_EQ(guest.U32(bytes), 8u);
  EXPECT_EQ(guest.U32(flags), 0u);
  EXPECT_EQ(guest.Get(at[0], 3), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(guest.Get(at[1], 5), (std::vector<uint8_t>{'d', 'e', 'f', 'g', 'h'}));
  EXPECT_EQ(platform::SockAddrPort(ReadAddr(from)), senderPort_);

  std::vector<uint32_t> out;
  const uint32_t sendArray = Buffers({2, 3}, out);
  kernel::WriteGuest(out[0], "hi", 2);
  kernel::WriteGuest(out[1], "you", 3);
  const uint32_t event = fixtures::GuestHarness::NewEvent(true, false);
  const uint32_t overlapped = NewOverlapped(event);
  // An overlapped send is expected to finish inside the call: it returns 0 instead of going
  // pending, the record already holds status 0 and 5 bytes, and the event passes a wait of 0 ms.
  EXPECT_EQ(Call(kWSASendTo, {socket_, sendArray, 2, bytes, 0, GuestAddr(Ip(127, 0, 0, 1), senderPort_), 16, overlapped, 0}).eax, 0u);
  EXPECT_EQ(guest.U32(bytes), 5u);
  EXPECT_EQ(guest.U32(overlapped), 0u);
  EXPECT_EQ(guest.U32(overlapped + 4), 5u);
  EXPECT_TRUE(fixtures::GuestHarness::WaitSignalled(event, 0));
  char text[16] = {};
  EXPECT_EQ(PlainReceive(sender_, text, sizeof text, 1000), 5);
  EXPECT_EQ(std::string(text), "hiyou");
}

TEST_F(WsaHooks, PendingReceiveIsCompletedByTheWorkerWhenDataArrives) {
  // The best of several rounds must be quick: a busy machine can delay one
  // round, a completion left to a slow poll (a tenth of a second or more)
  // delays them all. The bound holds on a machine whose every core is busy;
  // an idle one completes in well under a millisecond.
  int64_t bestUs = INT64_MAX;
  for (int round = 0; round < 5; ++round) {
    std::vector<uint32_t> at;
    const uint32_t array = Buffers({64}, at);
    // Created signalled, so the check below that it is not signalled can pass only if starting the
    // receive resets it.
    const uint32_t event = fixtures::GuestHarness::NewEvent(true, true);
    const uint32_t overlapped = NewOverlapped(event), from = guest.Alloc(16), fromLen = guest.Alloc(4);
    kernel::WriteU32(fromLen, 16);
    EXPECT_EQ(Call(kWSARecvFrom, {socket_, array, 1, 0, 0, from, fromLen, overlapped, 0}).eax, kSocketError);
    // A pending start also returns kSocketError; only the last error 997 tells it from a failure.
    // The record then holds 259 until the worker overwrites it with the final status.
    EXPECT_EQ(LastError(), 997);
    EXPECT_EQ(guest.U32(overlapped), 259u);
    EXPECT_FALSE(fixtures::GuestHarness::WaitSignalled(event, 0));  // reset while pending
    const uint32_t bytes = guest.Alloc(4), flags = guest.Alloc(4);
    // With the wait argument 0 this only polls: it returns 0 with error 996 while the receive is
    // pending, and the same call returns 1 after completion.
    EXPECT_EQ(Call(kWSAGetOverlappedResult, {socket_, overlapped, bytes, 0, flags}).eax, 0u);
    EXPECT_EQ(LastError(), 996);
    const auto sent = Clock::now();
    SendToGuest("hello");
    // The record, the buffer and the sender's address are read right after this wait, so the
    // worker must have written them all before it signals the event.
    ASSERT_TRUE(fixtures::GuestHarness::WaitSignalled(event, 5000));
    bestUs = std::min<int64_t>(bestUs, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
    EXPECT_EQ(guest.U32(overlapped), 0u);
    EXPECT_EQ(guest.U32(overlapped + 4), 5u);
    EXPECT_EQ(guest.Get(at[0], 5), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(platform::SockAddrPort(ReadAddr(from)), senderPort_);
    EXPECT_EQ(Call(kWSAGetOverlappedResult, {socket_, overlapped, bytes, 0, flags}).eax, 1u);
    EXPECT_EQ(guest.U32(bytes), 5u);
  }
  // Rounds of 300,000, 900, 800, 850 and 900 microseconds give a best of 800 and pass; five rounds
  // all above 100,000 fail.
  EXPECT_LE(bestUs, 100000);
}

// A datagram longer than the buffers fills them and the receive fails with
// WSAEMSGSIZE, blocking or overlapped (completed at once or by the worker);
// the next receive gets the next datagram.
TEST_F(WsaHooks, CutDatagramFillsTheBuffersAndFailsWithMessageSize) {
  std::vector<uint8_t> data(1500);
  // The pattern repeats only every 256 bytes, so misplaced data shows: byte 600, the first of the
  // second buffer, is 4200 mod 256 = 104, not 0.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  const std::string long_(data.begin(), data.end());
  enum Mode { kBlocking, kOverlappedAtOnce, kOverlappedLater };
  // In the first two modes both datagrams are queued before the call; in the last the receive goes
  // pending on an empty socket first. In each, 1000 of the 1500 bytes fit and 500 are dropped.
  for (Mode mode : {kBlocking, kOverlappedAtOnce, kOverlappedLater}) {
    SCOPED_TRACE(mode);
    std::vector<uint32_t> at;
    const uint32_t array = Buffers({600, 400}, at);
    const uint32_t bytes = guest.Alloc(4), flags = guest.Alloc(4), from = guest.Alloc(16), fromLen = guest.Alloc(4);
    kernel::WriteU32(fromLen, 16);
    const uint32_t event = fixtures::GuestHarness::NewEvent(true, false);
    const uint32_t overlapped = mode == kBlocking ? 0 : NewOverlapped(event);
    if (mode != kOverlappedLater) {
      SendToGuest(long_);
      SendToGuest("next");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint32_t eax = Call(kWSARecvFrom, {socket_, array, 2, bytes, flags, from, fromLen, overlapped, 0}).eax;
    EXPECT_EQ(eax, kSocketError);
    if (mode == kOverlappedLater) {
      EXPECT_EQ(LastError(), 997);
      SendToGuest(long_);
      SendToGuest("next");
      ASSERT_TRUE(fixtures::GuestHarness::WaitSignalled(event, 5000));
    } else {
      EXPECT_EQ(LastError(), 10040);
      if (mode == kBlocking) { EXPECT_EQ(guest.U32(bytes), 1000u); }
    }
    if (overlapped != 0) {
      EXPECT_TRUE(fixtures::GuestHarness::WaitSignalled(event, 0));
      EXPECT_EQ(guest.U32(overlapped), 10040u);
      EXPECT_EQ(guest.U32(overlapped + 4), 1000u);
      // The record is already complete, so the wait argument 1 does not block. A failed completion
      // returns 0 and hands its status on as the last error, yet the byte count is still stored.
      EXPECT_EQ(Call(kWSAGetOverlappedResult, {socket_, overlapped, bytes, 1, flags}).eax, 0u);
      EXPECT_EQ(LastError(), 10040);
      EXPECT_EQ(guest.U32(bytes), 1000u);
    }
    EXPECT_EQ(guest.Get(at[0], 600), std::vector<uint8_t>(data.begin(), data.begin() + 600));
    EXPECT_EQ(guest.Get(at[1], 400), std::vector<uint8_t>(data.begin() + 600, data.begin() + 1000));
    EXPECT_EQ(platform::SockAddrPort(ReadAddr(from)), senderPort_);
    // The rest of the cut datagram is gone; the next one is whole.
    EXPECT_EQ(Call(kWSARecvFrom, {socket_, array, 2, bytes, flags, from, fromLen, 0, 0}).eax, 0u) << LastError();
    EXPECT_EQ(guest.U32(bytes), 4u);
    EXPECT_EQ(guest.Get(at[0], 4), (std::vector<uint8_t>{'n', 'e', 'x', 't'}));
  }
}

// An address length under 16 fails with WSAEFAULT before anything is taken
// off the socket, blocking or overlapped: nothing is written to the address
// buffer, the record does not go pending, and the datagram waits.
TEST_F(WsaHooks, ShortAddressLengthFailsBeforeAnythingIsTaken) {
  // A receive time-out: a datagram lost by a refused call fails the test in
  // seconds instead of leaving the next receive waiting for ever.
  const uint32_t timeout = guest.Alloc(4);
  kernel::WriteU32(timeout, 3000);
  ASSERT_EQ(Call(kSetSockOpt, {socket_, 0xFFFF, 0x1006, timeout, 4}).eax, 0u);
  for (bool withOverlapped : {false, true}) {
    // 15 is the longest length that must be refused; the retry below uses 16, the shortest that is
    // enough.
    for (uint32_t length : {0u, 4u, 15u}) {
      SCOPED_TRACE(std::string(withOverlapped ? "overlapped, " : "blocking, ") + std::to_string(length));
      SendToGuest("dgram");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::vector<uint32_t> at;
      const uint32_t array = Buffers({64}, at);
      const uint32_t bytes = guest.Alloc(4), from = guest.Alloc(64), fromLen = guest.Alloc(4);
      // The buffer is larger than the 16 bytes of an address, so the fill shows both a write by
      // the refused call and, after the retry, a write past the address.
      kernel::FillGuest(from, 0xCC, 64);
      kernel::WriteU32(fromLen, length);
      const uint32_t overlapped = withOverlapped ? NewOverlapped(0) : 0;
      // A marker that is neither 0 nor the pending status 259, so either one written by the
      // refused call would show.
      if (overlapped != 0) kernel::WriteU32(overlapped, 0x1234);
      EXPECT_EQ(Call(kWSARecvFrom, {socket_, array, 1, bytes, 0, from, fromLen, overlapped, 0}).eax, kSocketError);
      EXPECT_EQ(LastError(), 10014);
      EXPECT_EQ(guest.Get(from, 64), std::vector<uint8_t>(64, 0xCC));
      EXPECT_EQ(guest.U32(fromLen), length);
      if (overlapped != 0) { EXPECT_EQ(guest.U32(overlapped), 0x1234u); }
      {
        // The pending list is shared with the worker and is read under its mutex; the braces
        // release the lock before the next hook call.
        std::lock_guard lock(xnet::SocketMutex());
        EXPECT_TRUE(xnet::PendingReceives().empty());
      }
      // Nothing lost: a call with room for the address gets the datagram.
      kernel::WriteU32(fromLen, 16);
      // This receive also empties the socket, so the next length starts with only its own datagram
      // queued.
      EXPECT_EQ(Call(kWSARecvFrom, {socket_, array, 1, bytes, 0, from, fromLen, 0, 0}).eax, 0u) << LastError();
      EXPECT_EQ(guest.U32(bytes), 5u);
      EXPECT_EQ(guest.U32(fromLen), 16u);
      EXPECT_EQ(platform::SockAddrPort(ReadAddr(from)), senderPort_);
      EXPECT_EQ(guest.Get(from + 16, 48), std::vector<uint8_t>(48, 0xCC));
    }
  }
}

// The record has no event, so the waiting call must notice the completion without one.
TEST_F(WsaHooks, WaitingForAResultReturnsWhenDataArrives) {
  std::vector<uint32_t> at;
  const uint32_t array = Buffers({64}, at);
  const uint32_t overlapped = NewOverlapped(0), bytes = guest.Alloc(4);
  EXPECT_EQ(Call(kWSARecv, {socket_, array, 1, 0, guest.Alloc(4), overlapped, 0}).eax, kSocketError);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SendToGuest("late");
  });
  EXPECT_EQ(Call(kWSAGetOverlappedResult, {socket_, overlapped, bytes, 1, 0}).eax, 1u);
  EXPECT_EQ(guest.U32(bytes), 4u);
  // The thread captures the test by reference and must be joined before the test returns;
  // destroying a joinable std::thread ends the process.
  late.join();
}

TEST_F(WsaHooks, CancelAndCloseEndPendingReceivesWithOperationAborted) {
  // Cancelling comes first because it leaves socket_ open for the second pass; closing ends its
  // use.
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closesocket" : "WSACancelOverlappedIO");
    std::vector<uint32_t> at;
    const uint32_t array = Buffers({64}, at);
    const uint32_t event = fixtures::GuestHarness::NewEvent(true, false);
    const uint32_t overlapped = NewOverlapped(event), bytes = guest.Alloc(4);
    EXPECT_EQ(Call(kWSARecv, {socket_, array, 1, 0, 0, overlapped, 0}).eax, kSocketError);
    EXPECT_EQ(LastError(), 997);
    if (close) { EXPECT_EQ(Call(kCloseSocket, {socket_}).eax, 0u); }
    else EXPECT_EQ(Call(kWSACancelOverlappedIO, {socket_}).eax, 0u);
    // A wait of 0 ms: the abort must be complete, event included, by the time the cancel or close
    // returns.
    EXPECT_TRUE(fixtures::GuestHarness::WaitSignalled(event, 0));
    EXPECT_EQ(guest.U32(overlapped), 995u);
    EXPECT_EQ(guest.U32(overlapped + 4), 0u);
    // After the close the handle is no longer open, yet the result still comes from the record:
    // 995, not the 10038 of a closed socket.
    EXPECT_EQ(Call(kWSAGetOverlappedResult, {socket_, overlapped, bytes, 1, 0}).eax, 0u);
    EXPECT_EQ(LastError(), 995);
    {
      std::lock_guard lock(xnet::SocketMutex());
      EXPECT_TRUE(xnet::PendingReceives().empty());
    }
  }
}

TEST_F(WsaHooks, NonBlockingSocketWithoutOverlappedFailsAtOnce) {
  const uint32_t arg = guest.Alloc(4);
  kernel::WriteU32(arg, 1);
  EXPECT_EQ(Call(kIoctlSocket, {socket_, 0x8004667E, arg}).eax, 0u);
  std::vector<uint32_t> at;
  const uint32_t array = Buffers({64}, at);
  EXPECT_EQ(Call(kWSARecv, {socket_, array, 1, 0, 0, 0, 0}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10035);
  // A WSABUF whose buffer is not guest memory fails before anything is taken.
  kernel::WriteU32(array + 4, 0x7F000000);
  SendToGuest("kept");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A datagram is waiting now, so the bad address must be found before the receive. With the
  // address restored, the same four bytes arrive below.
  EXPECT_EQ(Call(kWSARecv, {socket_, array, 1, 0, 0, 0, 0}).eax, kSocketError);
  EXPECT_EQ(LastError(), 10014);
  kernel::WriteU32(array + 4, at[0]);
  const uint32_t bytes = guest.Alloc(4);
  EXPECT_EQ(Call(kWSARecv, {socket_, array, 1, bytes, 0, 0, 0}).eax, 0u);
  EXPECT_EQ(guest.U32(bytes), 4u);
}

TEST_F(WsaHooks, IdleWorkerDoesNotWakeUp) {
  // Make sure the worker has run once and gone idle.
  std::vector<uint32_t> at;
  const uint32_t overlapped = NewOverlapped(0);
  // Starting a receive gives the worker something to watch, and the cancel takes it away again.
  EXPECT_EQ(Call(kWSARecv, {socket_, Buffers({8}, at), 1, 0, 0, overlapped, 0}).eax, kSocketError);
  EXPECT_EQ(Call(kWSACancelOverlappedIO, {socket_}).eax, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t before = xnet::OverlappedWorkerRounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A worker that polled every 50 ms would add about six rounds in the 300 ms; one is allowed for
  // a wake-up that comes late.
  EXPECT_LE(xnet::OverlappedWorkerRounds() - before, 1u);
}

}  // namespace
}  // namespace nettest
