// The LAN group, inside a network namespace this process makes for itself:
// a veth pair carries the documentation addresses 203.0.113.1-3/24, which
// count as public peers, and limited broadcasts stay inside the namespace.
// Where no namespace can be made the process ends with 77 (skip) and says why.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/services/Settings.h"
#include "kernel/GuestMemory.h"
#include "net/Engine.h"
#include "tests/net/peer/Peer.h"

namespace xnetpeer {
namespace {

constexpr int kSkip = 77;

[[noreturn]] void Skip(const std::string& why) {
  std::printf("skip: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(kSkip);
}

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// Root makes the network namespace directly. Anyone else makes a user
// namespace with it, where this process is root over that network namespace
// alone, so the group runs wherever the kernel lets a namespace be made.
void EnterNetworkNamespace() {
  if (unshare(CLONE_NEWNET) == 0) return;
  const int direct = errno;
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    Skip(std::string("no network namespace: ") + std::strerror(direct) + ", and no user namespace: " +
         std::strerror(errno));
  if (!WriteProcFile("/proc/self/setgroups", "deny") || !WriteProcFile("/proc/self/uid_map", "0 " + uid + " 1\n") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + gid + " 1\n"))
    Skip(std::string("cannot map this user into its user namespace: ") + std::strerror(errno));
}

void MakeNamespace() {
  // The set-up commands are reaped by std::system: a SIGCHLD ignored by
  // whatever started this process would make every one of them look failed.
  std::signal(SIGCHLD, SIG_DFL);
  EnterNetworkNamespace();
  const char* commands[] = {
      "ip link set lo up",
      "ip link add kmva type veth peer name kmvb",
      "ip addr add 203.0.113.1/24 dev kmva",
      "ip addr add 203.0.113.2/24 dev kmva",
      "ip addr add 203.0.113.3/24 dev kmva",
      "ip link set kmva up",
      "ip link set kmvb up",
      "ip route add default dev kmva",
  };
  for (const char* c : commands) {
    const std::string quiet = std::string(c) + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) Skip(std::string("cannot set up the namespace: ") + c);
  }
}

platform::SocketHandle Plain(uint32_t address, uint16_t port) {
  int e = 0;
  platform::SocketHandle s = platform::OpenSocket(2, 2, 17, e);
  const uint8_t one[4] = {1, 0, 0, 0};
  bool translated = false;
  platform::SetSocketOption(s, 0xFFFF, 4, one, 4, translated, e);
  if (platform::BindSocket(s, platform::MakeSockAddr(address, port), e) != 0) return platform::kInvalidSocket;
  return s;
}

std::string PlainReceive(platform::SocketHandle s, int timeoutMs, platform::SockAddr16* from = nullptr) {
  platform::PollEntry p;
  p.socket = s;
  p.wantRead = true;
  int e = 0;
  if (platform::PollSockets(&p, 1, timeoutMs, e) <= 0) return std::string();
  char buffer[256];
  platform::SockAddr16 source;
  const int64_t n = platform::ReceiveFromSocket(s, buffer, sizeof buffer, source, e);
  if (from) *from = source;
  return n < 0 ? std::string() : std::string(buffer, size_t(n));
}

uint16_t PortOf(platform::SocketHandle s) {
  platform::SockAddr16 a;
  int e = 0;
  platform::SocketName(s, a, e);
  return platform::SockAddrPort(a);
}

}  // namespace

void RunLanScenarios(Peer& p) {
  MakeNamespace();
  const uint16_t port = Net16(p.options.port), port2 = Net16(uint16_t(p.options.port + 1)),
                 port3 = Net16(uint16_t(p.options.port + 2));
  const uint32_t me = Ip(203, 0, 113, 1), peerAddress = Ip(203, 0, 113, 2), joinAddress = Ip(203, 0, 113, 3);
  xnet::SetLanProbeTarget(Ip(203, 0, 113, 254), Net16(53));

  // The LAN probe finds the namespace's address.
  p.Check(p.Call(284, {0}) == 0, "XNetStartup");
  p.Check(xnet::LoopbackInstance() == 0 && xnet::LocalAddress() == me, "LAN mode on 203.0.113.1",
          xnet::FormatDottedQuad(xnet::LocalAddress()));
  p.Check(p.guest.log.Has("1|xnet: LAN address 203.0.113.1"), "the address is logged");
  const uint32_t x = p.guest.Alloc(36);
  p.Call(280, {x});
  const std::vector<uint8_t> mac = p.guest.Get(x + 10, 6);
  p.Check(mac == std::vector<uint8_t>{0x00, 0x50, 0xF2, 0, 113, 1}, "Ethernet address 00 50 F2 00 71 01");

  // A broadcast with no join host and no peers goes to 255.255.255.255 only.
  const platform::SocketHandle wide = Plain(0, port), unicast = Plain(peerAddress, port);
  p.Check(wide != platform::kInvalidSocket && unicast != platform::kInvalidSocket, "plain listeners");
  const uint32_t g = p.Socket(true);
  p.Bind(g, 0, 0);
  const uint32_t no = p.Socket(true);
  p.Bind(no, 0, 0);
  p.Check(p.SendTo(no, "b0", 0xFFFFFFFFu, port) == -1 && p.LastError() == 10013,
          "a broadcast without SO_BROADCAST is refused with 10013");
  const uint32_t one = p.guest.Alloc(4);
  kernel::WriteU32(one, 1);
  p.Check(p.Call(309, {g, 0xFFFF, 0x20, one, 4}) == 0, "SO_BROADCAST is set on the host socket");
  p.Check(p.SendTo(g, "b1", 0xFFFFFFFFu, port) == 2, "the broadcast's result is the real broadcast's");
  p.Check(PlainReceive(wide, 1000) == "b1", "the limited broadcast arrives");
  p.Check(PlainReceive(unicast, 200).empty(), "no unicast copy without peers");

  // A datagram from a public address teaches the peer and its port.
  const uint32_t g2 = p.Socket(true);
  p.Check(p.Bind(g2, 0, port2), "bind ANY:P+1");
  const platform::SocketHandle q = Plain(peerAddress, 0);
  const uint16_t qPort = PortOf(q);
  int e = 0;
  platform::SendToSocket(q, "hi", 2, platform::MakeSockAddr(me, port2), e);
  platform::SockAddr16 from;
  p.Check(p.ReceiveFrom(g2, 1000, &from) == "hi", "datagram from the public peer");
  p.Check(xnet::LastPeer() == peerAddress, "last peer learned");
  p.Check(xnet::RecentPeers() == std::vector<uint32_t>{peerAddress}, "recent peers learned");
  p.Check(xnet::MappedPortForTests(peerAddress, port2) == qPort, "the peer's source port is mapped");
  p.Check(p.SendTo(g2, "m", peerAddress, port2) == 1 && PlainReceive(q, 1000) == "m",
          "a unicast to the peer's title port reaches its real port");
  p.Call(309, {g2, 0xFFFF, 0x20, one, 4});
  p.Check(p.SendTo(g2, "b2", 0xFFFFFFFFu, port2) == 2 && PlainReceive(q, 1000) == "b2",
          "a broadcast reaches the recent peer at its mapped port");

  // The join host gets every broadcast and stands in for private addresses.
  app::GetSettings().join_ip = std::string(" 203.0.113.3 ");
  const platform::SocketHandle join = Plain(joinAddress, port3);
  p.Check(p.SendTo(g, "b3", 0xFFFFFFFFu, port3) == 2 && PlainReceive(join, 1000) == "b3",
          "a broadcast reaches the join host");
  std::array<uint8_t, 36> remote{};
  const uint32_t lanPeer = Ip(192, 168, 0, 10);
  std::memcpy(remote.data(), &lanPeer, 4);
  const uint32_t given = p.guest.Put(remote.data(), 36), in = p.guest.Alloc(4);
  p.Check(p.Call(286, {given, 0, in}) == 0 && p.guest.U32(in) == joinAddress, "a private address maps to the join host");
  app::GetSettings().join_ip = std::string();
  p.Check(p.Call(286, {given, 0, in}) == 0 && p.guest.U32(in) == peerAddress,
          "without a join host it maps to the last peer");
  for (platform::SocketHandle s : {wide, unicast, q, join}) platform::CloseSocket(s);
}

}  // namespace xnetpeer
