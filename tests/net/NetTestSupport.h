#pragma once
// Shared fixture of the network suite: a fresh guest space and log sink per
// test, the network layer in loopback-instance mode 2 (127.0.0.2) with no
// sockets, peers or join host left from an earlier test, and helpers that
// call the hooks through the hook table as the title does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/services/Settings.h"
#include "kernel/GuestMemory.h"
#include "net/Engine.h"
#include "net/XNetHooks.h"
#include "platform/Sockets.h"
#include "tests/fixtures/GuestHarness.h"

namespace nettest {

// Hook slots.
enum Slot : size_t {
  kWSACancelOverlappedIO = 268, kWSAGetLastError, kWSAGetOverlappedResult, kWSARecv, kWSARecvFrom,
  kWSASend, kWSASendTo, kWSAStartup, kXNetCreateKey, kXNetDnsLookup, kXNetDnsRelease,
  kXNetGetEthernetLinkStatus, kXNetGetTitleXnAddr, kXNetInAddrToXnAddr, kXNetRandom, kXNetRegisterKey,
  kXNetStartup, kXNetUnregisterKey, kXNetXnAddrToInAddr, kXOnlineCleanup, kXOnlineStartup,
  kAccept = 289, kBind, kCloseSocket, kConnect,
  kGetSockName = 300, kGetSockOpt, kIoctlSocket, kListen, kRecv, kRecvFrom, kSelect, kSend, kSendTo,
  kSetSockOpt, kShutdown, kSocket,
};

constexpr uint32_t kSocketError = 0xFFFFFFFFu;
constexpr uint32_t kStream = 1, kDatagram = 2, kInet = 2;

// Network-order IPv4 of a.b.c.d, and a network-order port.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }
constexpr uint16_t Port(uint16_t p) { return uint16_t(p >> 8 | p << 8); }

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xnet::SetInstanceNumber(2);
    xnet::Initialize();
    xnet::SetAddressModeForTests(2, Ip(127, 0, 0, 2));
    xnet::CloseAllSockets();
    xnet::ResetPeersForTests();
    xnet::ResetAddressMapForTests();
    xnet::SetResolver(nullptr);
    app::GetSettings().join_ip = std::string();
  }
  void TearDown() override {
    CloseFillers();
    xnet::CloseAllSockets();
    xnet::SetResolver(nullptr);
    app::GetSettings().join_ip = std::string();
  }

  fixtures::HookResult Call(size_t slot, std::initializer_list<uint32_t> args) { return guest.CallHook(slot, args); }
  int32_t LastError() { return int32_t(Call(kWSAGetLastError, {}).eax); }

  // A guest sockaddr_in for address and port (both network order).
  uint32_t GuestAddr(uint32_t address, uint16_t port) {
    const platform::SockAddr16 a = platform::MakeSockAddr(address, port);
    return guest.Put(a.bytes, 16);
  }
  platform::SockAddr16 ReadAddr(uint32_t at) {
    platform::SockAddr16 a;
    kernel::ReadGuest(at, a.bytes, 16);
    return a;
  }

  uint32_t NewSocket(uint32_t type) {
    const uint32_t h = Call(kSocket, {kInet, type, 0}).eax;
    EXPECT_NE(h, kSocketError);
    return h;
  }
  // Binds a guest socket to address:port and returns the bound port (network order).
  uint16_t BindTo(uint32_t h, uint32_t address, uint16_t port = 0) {
    EXPECT_EQ(Call(kBind, {h, GuestAddr(address, port), 16}).eax, 0u) << LastError();
    const uint32_t out = guest.Alloc(16), len = guest.Alloc(4);
    EXPECT_EQ(Call(kGetSockName, {h, out, len}).eax, 0u);
    return platform::SockAddrPort(ReadAddr(out));
  }

  // A listener on 127.0.0.2 whose accept queue is full, so that a connect to
  // it gets no answer; false when the listener kept answering.
  bool UnansweringListener(uint16_t& port) {
    const uint32_t server = NewSocket(kStream);
    port = BindTo(server, Ip(127, 0, 0, 2));
    EXPECT_EQ(Call(kListen, {server, 0}).eax, 0u);
    // Plain connections fill the accept queue until one stays unanswered.
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
      int e = 0;
      platform::SocketHandle s = platform::OpenSocket(2, 1, 6, e);
      fillers.push_back(s);
      platform::ConnectSocket(s, platform::MakeSockAddr(Ip(127, 0, 0, 2), port), e);
      platform::PollEntry p;
      p.socket = s;
      p.wantWrite = true;
      full = platform::PollSockets(&p, 1, 300, e) == 0;
    }
    return full;
  }
  void CloseFillers() {
    for (platform::SocketHandle s : fillers) platform::CloseSocket(s);
    fillers.clear();
  }

  fixtures::GuestHarness guest;
  testlog::Capture& log = guest.log;  // every level, while the test runs
  std::vector<platform::SocketHandle> fillers;  // plain connections that fill a listener's queue
};

// Log lines of a level: exactly `text`, or counted by prefix.
inline bool HasLine(const testlog::Capture& log, int level, const std::string& text) {
  return log.Has(std::to_string(level) + "|" + text);
}
inline size_t CountLines(const testlog::Capture& log, int level, const std::string& prefix) {
  const std::string head = std::to_string(level) + "|" + prefix;
  size_t n = 0;
  for (const std::string& line : log.Lines()) n += line.compare(0, head.size(), head) == 0;
  return n;
}

// A plain host UDP socket bound to address:port, for the other side of a test.
inline platform::SocketHandle PlainUdp(uint32_t address, uint16_t port, uint16_t* bound = nullptr) {
  int e = 0;
  platform::SocketHandle s = platform::OpenSocket(2, 2, 17, e);
  if (platform::BindSocket(s, platform::MakeSockAddr(address, port), e) != 0) {
    platform::CloseSocket(s);
    return platform::kInvalidSocket;
  }
  platform::SockAddr16 name;
  platform::SocketName(s, name, e);
  if (bound) *bound = platform::SockAddrPort(name);
  return s;
}

// Sends `text` from 127.0.0.1 to 127.0.0.2:port after delayMs, on a thread of
// its own, while the test blocks in a receive.
inline std::thread SendLater(uint16_t port, std::string text, int delayMs) {
  return std::thread([port, text, delayMs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    platform::SocketHandle s = PlainUdp(Ip(127, 0, 0, 1), 0);
    int e = 0;
    platform::SendToSocket(s, text.data(), text.size(), platform::MakeSockAddr(Ip(127, 0, 0, 2), port), e);
    platform::CloseSocket(s);
  });
}

// Receives one datagram from a plain socket within timeoutMs; -1 when none.
inline int64_t PlainReceive(platform::SocketHandle s, void* buffer, size_t size, int timeoutMs,
                            platform::SockAddr16* from = nullptr) {
  platform::PollEntry p;
  p.socket = s;
  p.wantRead = true;
  int e = 0;
  if (platform::PollSockets(&p, 1, timeoutMs, e) <= 0) return -1;
  platform::SockAddr16 source;
  const int64_t n = platform::ReceiveFromSocket(s, buffer, size, source, e);
  if (from) *from = source;
  return n;
}

}  // namespace nettest
