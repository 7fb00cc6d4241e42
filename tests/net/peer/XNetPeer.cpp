// xnet_peer --role a|b|lan --port P: see Peer.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/GuestMemory.h"
#include "net/Engine.h"
#include "tests/net/peer/Peer.h"

namespace xnetpeer {

// Each result is flushed at once because the alarm set in main can kill the process, and lines
// still sitting in stdio's buffer would be lost with it.
void Peer::Check(bool ok, const std::string& name, const std::string& detail) {
  if (ok) {
    ++passed_;
    std::printf("ok %s\n", name.c_str());
  } else {
    ++failed_;
    std::printf("FAIL %s: %s\n", name.c_str(), detail.c_str());
  }
  std::fflush(stdout);
}

uint32_t Peer::Socket(bool datagram) { return Call(311, {2, datagram ? 2u : 1u, 0}); }

uint32_t Peer::GuestAddr(uint32_t address, uint16_t port) {
  const platform::SockAddr16 a = platform::MakeSockAddr(address, port);
  return guest.Put(a.bytes, 16);
}

bool Peer::Bind(uint32_t socket, uint32_t address, uint16_t port) {
  return Call(290, {socket, GuestAddr(address, port), 16}) == 0;
}

// If the call fails, the caller gets the default-constructed address, with no other sign of the
// failure.
platform::SockAddr16 Peer::Name(uint32_t socket) {
  const uint32_t out = guest.Alloc(16), length = guest.Alloc(4);
  platform::SockAddr16 a;
  if (Call(300, {socket, out, length}) == 0) kernel::ReadGuest(out, a.bytes, 16);
  return a;
}

int32_t Peer::SendTo(uint32_t socket, const std::string& data, uint32_t address, uint16_t port) {
  const uint32_t buffer = guest.Put(data.data(), uint32_t(data.size()));
  return int32_t(Call(308, {socket, buffer, uint32_t(data.size()), 0, GuestAddr(address, port), 16}));
}

// The guest set is a count of 1 followed by the socket handle. The timeout is split into seconds
// and microseconds, so 1500 ms is stored as 1 and 500000.
bool Peer::WaitReadable(uint32_t socket, int timeoutMs) {
  const uint32_t set = guest.Alloc(260), timeout = guest.Alloc(8);
  kernel::WriteU32(set, 1);
  kernel::WriteU32(set + 4, socket);
  kernel::WriteU32(timeout, uint32_t(timeoutMs / 1000));
  kernel::WriteU32(timeout + 4, uint32_t(timeoutMs % 1000) * 1000);
  return Call(306, {0, set, 0, 0, timeout}) == 1;
}

// A timeout, a failed receive and a datagram with no bytes all return an empty string. The
// sender's address is filled in only when the receive succeeds.
std::string Peer::ReceiveFrom(uint32_t socket, int timeoutMs, platform::SockAddr16* from) {
  if (!WaitReadable(socket, timeoutMs)) return std::string();
  const uint32_t buffer = guest.Alloc(2048), source = guest.Alloc(16), length = guest.Alloc(4);
  kernel::WriteU32(length, 16);  // the size of the address buffer, as Winsock wants it
  const uint32_t n = Call(305, {socket, buffer, 2048, 0, source, length});
  // This test must come before n is used as a length, or the error value would ask for a string of
  // almost 4 GiB.
  if (n == 0xFFFFFFFFu) return std::string();
  if (from) kernel::ReadGuest(source, from->bytes, 16);
  std::string out(n, '\0');
  kernel::ReadGuest(buffer, out.data(), n);
  return out;
}

}  // namespace xnetpeer

int main(int argc, char** argv) {
  xnetpeer::Options options;
  // Arguments are taken in pairs. A last flag without a value is ignored, as is a pair with an
  // unknown flag.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--role") == 0) options.role = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0) options.port = uint16_t(std::atoi(argv[i + 1]));
  }
  // Port 0 covers both a missing --port and text that atoi cannot read.
  if ((options.role != "a" && options.role != "b" && options.role != "lan") || options.port == 0) {
    std::fprintf(stderr, "usage: xnet_peer --role a|b|lan --port P\n");
    return 2;
  }
  // A hard limit: a peer that hangs fails the suite instead of stalling it.
  alarm(options.role == "lan" ? 20 : 14);
  options.instance = options.role == "a" ? 2 : options.role == "b" ? 3 : 0;
  xnetpeer::Peer peer(options);
  xnet::SetInstanceNumber(options.instance);
  if (options.role == "lan") xnetpeer::RunLanScenarios(peer);
  else xnetpeer::RunInstanceScenarios(peer);
  std::printf("%d passed, %d failed\n", peer.Passes(), peer.Failures());
  std::fflush(stdout);
  xnet::CloseAllSockets();
  // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
  // flush and socket close before it.
  std::_Exit(peer.Failures() == 0 ? 0 : 1);
}
