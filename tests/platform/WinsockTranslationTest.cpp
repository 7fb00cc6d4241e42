/*
 * Checks the translation between Winsock's numbers and the Linux host's, then the socket calls
 * built around it. The first tests are tables and byte layouts for errors, options, ioctls, flags
 * and option values, with the Winsock side written as plain numbers. The later ones open real
 * sockets on loopback, provoke failures and compare the Winsock error handed back through the last
 * argument. Name lookup is compared with the host's own answer and, in a forked child, with a
 * hosts file the test supplies.
 */
#include "platform/WinsockTranslation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/Sockets.h"
#include "tests/fixtures/HostNames.h"

namespace {

using namespace platform;

// The mapping is not one to one: several host errors share a Winsock number, and ECONNREFUSED
// gives 10061 on a stream but 10054 on a datagram socket. EDOM, which is no socket error, shows
// the fallback of 10107.
TEST(WinsockTranslation, ErrnoTable) {
  struct Row {
    int host;
    bool datagram;
    int wsa;
  };
  const Row rows[] = {
      {EAGAIN, false, 10035},      {EINPROGRESS, false, 10035},  {EALREADY, false, 10037},
      {EBADF, false, 10038},       {ENOTSOCK, false, 10038},     {EMSGSIZE, false, 10040},
      {ENOPROTOOPT, false, 10042}, {EPROTONOSUPPORT, false, 10043}, {EOPNOTSUPP, false, 10045},
      {EAFNOSUPPORT, false, 10047}, {EADDRINUSE, false, 10048},  {EADDRNOTAVAIL, false, 10049},
      {ENETDOWN, false, 10050},    {ENETUNREACH, false, 10051},  {ECONNABORTED, false, 10053},
      {ECONNRESET, false, 10054},  {ECONNREFUSED, false, 10061}, {ECONNREFUSED, true, 10054},
      {ENOBUFS, false, 10055},     {EISCONN, false, 10056},      {ENOTCONN, false, 10057},
      {ESHUTDOWN, false, 10058},   {EPIPE, false, 10058},        {ETIMEDOUT, false, 10060},
      {EHOSTUNREACH, false, 10065}, {EINVAL, false, 10022},      {EACCES, false, 10013},
      {EFAULT, false, 10014},      {EMFILE, false, 10024},       {EDOM, false, 10107},
  };
  for (const Row& r : rows) EXPECT_EQ(WsaErrorFromErrno(r.host, r.datagram), r.wsa) << r.host;
}

TEST(WinsockTranslation, OptionTable) {
  struct Row {
    int wsaLevel, wsaOption;
    bool known;
    SocketOption host;
  };
  // Options 0x0080 and 0xFF7F are 16-bit complements and both land on SO_LINGER, so only the value
  // kind tells them apart. Among the refused rows, level 1 with option 6 would be SO_BROADCAST on
  // Linux if it were passed through.
  const Row rows[] = {
      {0xFFFF, 0x0004, true, {SOL_SOCKET, SO_REUSEADDR, OptionValue::Int}},
      {0xFFFF, 0x0008, true, {SOL_SOCKET, SO_KEEPALIVE, OptionValue::Int}},
      {0xFFFF, 0x0020, true, {SOL_SOCKET, SO_BROADCAST, OptionValue::Int}},
      {0xFFFF, 0x0080, true, {SOL_SOCKET, SO_LINGER, OptionValue::Linger}},
      {0xFFFF, 0xFF7F, true, {SOL_SOCKET, SO_LINGER, OptionValue::DontLinger}},
      {0xFFFF, 0x1001, true, {SOL_SOCKET, SO_SNDBUF, OptionValue::Int}},
      {0xFFFF, 0x1002, true, {SOL_SOCKET, SO_RCVBUF, OptionValue::Int}},
      {0xFFFF, 0x1006, true, {SOL_SOCKET, SO_RCVTIMEO, OptionValue::Millis}},
      {0xFFFF, 0x1007, true, {SOL_SOCKET, SO_ERROR, OptionValue::Error}},
      {0xFFFF, 0x1008, true, {SOL_SOCKET, SO_TYPE, OptionValue::Int}},
      {0, 4, true, {IPPROTO_IP, IP_TTL, OptionValue::Int}},
      {0, 12, true, {IPPROTO_IP, IP_ADD_MEMBERSHIP, OptionValue::Bytes}},
      {6, 1, true, {IPPROTO_TCP, TCP_NODELAY, OptionValue::Int}},
      // Numbers that mean other options on the host must not pass through.
      {0xFFFF, 0x0040, false, {}},
      {0xFFFF, 0x5001, false, {}},
      {1, 6, false, {}},
      {6, 2, false, {}},
  };
  for (const Row& r : rows) {
    SocketOption got;
    EXPECT_EQ(TranslateSocketOption(r.wsaLevel, r.wsaOption, got), r.known) << r.wsaLevel << "/" << r.wsaOption;
    // For an unknown option only the false return counts, and what is left in got is not examined.
    if (!r.known) continue;
    EXPECT_EQ(got.level, r.host.level);
    EXPECT_EQ(got.name, r.host.name);
    EXPECT_EQ(got.value, r.host.value);
  }
}

TEST(WinsockTranslation, IoctlsAndFlags) {
  unsigned long request = 0;
  EXPECT_TRUE(TranslateIoctl(0x4004667F, request));
  EXPECT_EQ(request, static_cast<unsigned long>(FIONREAD));
  EXPECT_TRUE(TranslateIoctl(0x40047307, request));
  EXPECT_EQ(request, static_cast<unsigned long>(SIOCATMARK));
  EXPECT_FALSE(TranslateIoctl(0x8004667E, request));  // FIONBIO is the network layer's own
  EXPECT_FALSE(TranslateIoctl(0x12345678, request));
  struct Row {
    int wsa, receive, send;
  };
  // Peek and wait-all concern receiving only, so the send column drops them. MSG_NOSIGNAL is in
  // each send result, even for flags 0, to get an error instead of a signal when the peer is gone.
  // The unknown bit 0x8000 is dropped both ways.
  const Row rows[] = {
      {0, 0, MSG_NOSIGNAL},
      {1, MSG_OOB, MSG_OOB | MSG_NOSIGNAL},
      {2, MSG_PEEK, MSG_NOSIGNAL},
      {4, MSG_DONTROUTE, MSG_DONTROUTE | MSG_NOSIGNAL},
      {8, MSG_WAITALL, MSG_NOSIGNAL},
      {0x8000, 0, MSG_NOSIGNAL},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TranslateReceiveFlags(r.wsa), r.receive) << r.wsa;
    EXPECT_EQ(TranslateSendFlags(r.wsa), r.send) << r.wsa;
  }
}

TEST(WinsockTranslation, ValueLayouts) {
  HostOptionValue host;
  // Winsock's linger is two 16-bit little-endian fields, here on and 30 seconds, while the host's
  // struct has two ints. The value therefore grows from 4 bytes to sizeof(linger) and must shrink
  // back to the same 4.
  const uint8_t lingerOn[4] = {1, 0, 30, 0};
  ASSERT_TRUE(OptionToHost(OptionValue::Linger, lingerOn, 4, host));
  linger l{};
  std::memcpy(&l, host.bytes, sizeof l);
  EXPECT_EQ(host.length, sizeof(linger));
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 30);
  uint8_t back[8] = {};
  uint32_t length = 0;
  ASSERT_TRUE(OptionFromHost(OptionValue::Linger, host, back, sizeof back, length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::memcmp(back, lingerOn, 4), 0);
  // One byte short of the structure is refused, not padded.
  EXPECT_FALSE(OptionToHost(OptionValue::Linger, lingerOn, 3, host));

  // The meaning is inverted: a nonzero "don't linger" becomes l_onoff 0 in the host's struct.
  const uint8_t dontLinger[4] = {1, 0, 0, 0};
  ASSERT_TRUE(OptionToHost(OptionValue::DontLinger, dontLinger, 4, host));
  std::memcpy(&l, host.bytes, sizeof l);
  EXPECT_EQ(l.l_onoff, 0);

  // The bytes read as 0x05DC, which is 1500. The host takes a timeval, so this becomes 1 second
  // and 500000 microseconds, and the way back must join both parts again.
  const uint8_t millis[4] = {0xDC, 0x05, 0, 0};  // 1500 ms
  ASSERT_TRUE(OptionToHost(OptionValue::Millis, millis, 4, host));
  timeval tv{};
  std::memcpy(&tv, host.bytes, sizeof tv);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  ASSERT_TRUE(OptionFromHost(OptionValue::Millis, host, back, 4, length));
  EXPECT_EQ(std::memcmp(back, millis, 4), 0);

  // A single byte is accepted and widened to the host's int, but no bytes at all are refused. On
  // the way back, 3 bytes of room are too few for the 4-byte result.
  const uint8_t oneByte[1] = {1};
  ASSERT_TRUE(OptionToHost(OptionValue::Int, oneByte, 1, host));
  int v = 0;
  std::memcpy(&v, host.bytes, sizeof v);
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(OptionToHost(OptionValue::Int, oneByte, 0, host));
  EXPECT_FALSE(OptionFromHost(OptionValue::Int, host, back, 3, length));

  // Only the bytes of host are replaced. The Error kind must translate the errno stored in them as
  // well as copy it: 10061 is 0x274D, so back starts with 0x4D, 0x27.
  v = ECONNREFUSED;
  std::memcpy(host.bytes, &v, sizeof v);
  ASSERT_TRUE(OptionFromHost(OptionValue::Error, host, back, 4, length));
  EXPECT_EQ(back[0] | back[1] << 8, 10061);
}

// The socket calls on loopback: Winsock errors, no SIGPIPE.
TEST(HostSockets, LoopbackCallsReportWinsockErrors) {
  int e = 0;
  // Family 23 is Winsock's number for IPv6 and type 3 is a raw socket. Each is refused with an
  // error of its own.
  EXPECT_EQ(OpenSocket(23, 1, 6, e), kInvalidSocket);
  EXPECT_EQ(e, 10047);
  EXPECT_EQ(OpenSocket(2, 3, 0, e), kInvalidSocket);
  EXPECT_EQ(e, 10044);

  // Addresses are held in network byte order, so on a little-endian machine this value lies in
  // memory as 127, 0, 0, 1.
  const uint32_t loop = 0x0100007F;
  SocketHandle a = OpenSocket(2, 2, 17, e), b = OpenSocket(2, 2, 17, e);
  ASSERT_EQ(BindSocket(a, MakeSockAddr(loop, 0), e), 0);
  SockAddr16 name;
  ASSERT_EQ(SocketName(a, name, e), 0);
  char buffer[8];
  SockAddr16 from;
  // Nothing was sent to this socket. The call must return at once with "would block", which shows
  // that opened sockets do not block.
  EXPECT_EQ(ReceiveFromSocket(a, buffer, sizeof buffer, from, e), -1);
  EXPECT_EQ(e, 10035);
  // A datagram socket connected to a closed port sees the ICMP reply as a reset.
  SocketHandle closed = OpenSocket(2, 2, 17, e);
  // Binding to port 0 lets the system pick a free port. Once the socket is closed, its recorded
  // name is an address where nobody should be listening.
  BindSocket(closed, MakeSockAddr(loop, 0), e);
  SockAddr16 closedName;
  SocketName(closed, closedName, e);
  CloseSocket(closed);
  ASSERT_EQ(ConnectSocket(b, closedName, e), 0);
  // The send itself succeeds, because the refusal comes back only afterwards. The poll gives it up
  // to 500 ms to arrive, and the receive then reports it.
  EXPECT_EQ(SendSocket(b, "x", 1, 0, e), 1);
  PollEntry p;
  p.socket = b;
  p.wantRead = true;
  PollSockets(&p, 1, 500, e);
  EXPECT_EQ(ReceiveSocket(b, buffer, sizeof buffer, 0, e), -1);
  EXPECT_EQ(e, 10054);
  // The failed receive has already consumed the pending error, so none is left.
  EXPECT_EQ(PendingSocketError(b), 0);
  CloseSocket(a);
  CloseSocket(b);

  // A send into a closed TCP connection fails instead of raising SIGPIPE.
  SocketHandle server = OpenSocket(2, 1, 6, e), client = OpenSocket(2, 1, 6, e);
  BindSocket(server, MakeSockAddr(loop, 0), e);
  ListenSocket(server, 1, e);
  SocketName(server, name, e);
  const int r = ConnectSocket(client, name, e);
  // A connect that does not block may finish at once on loopback or still be in progress, so both
  // outcomes are accepted.
  EXPECT_TRUE(r == 0 || e == 10035);
  p = PollEntry{};
  p.socket = server;
  p.wantRead = true;
  // The connection must be waiting before the accept, which would otherwise fail with "would
  // block".
  ASSERT_EQ(PollSockets(&p, 1, 1000, e), 1);
  SockAddr16 peer;
  SocketHandle accepted = AcceptSocket(server, peer, e);
  ASSERT_NE(accepted, kInvalidSocket);
  CloseSocket(accepted);
  int64_t sent = 0;
  // The first sends may still succeed, since the client learns of the close only when the reset
  // arrives, so the loop repeats until one fails. Without the signal suppressed, a later send
  // could end the whole test process.
  for (int i = 0; i < 50 && sent >= 0; ++i) sent = SendSocket(client, "data", 4, 0, e);
  EXPECT_EQ(sent, -1);
  // Which error shows up depends on timing: a reset gives 10054, while a broken pipe gives 10058.
  EXPECT_TRUE(e == 10054 || e == 10058) << e;
  CloseSocket(client);
  CloseSocket(server);
}

TEST(HostSockets, ResolvesNumericAndLocalNames) {
  std::vector<uint32_t> out;
  EXPECT_TRUE(ResolveHostIPv4("127.0.0.5", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], 0x0500007Fu);
  // A name gives what the host itself gives for it: every IPv4 address once,
  // in the host's order, and a miss where the host has none.
  const std::vector<uint32_t> host = fixtures::HostIPv4Addresses("localhost");
  EXPECT_EQ(ResolveHostIPv4("localhost", out), !host.empty());
  EXPECT_EQ(out, host);
  uint32_t local = 0;
  EXPECT_TRUE(ProbeOutgoingAddress(0x0700007F, 0x3500, local));
  EXPECT_EQ(local, 0x0100007Fu);
}

// Debian's standard hosts file lists localhost for 127.0.0.1 and for ::1, and
// glibc answers an IPv4 question with 127.0.0.1 for both lines. The test reads
// that file through a mount namespace of its own, in a child, where the
// process may make one.
TEST(HostSockets, AHostsFileNamingLocalhostTwiceGivesItOnce) {
  char hosts[] = "/tmp/hosts-XXXXXX";
  const int fd = mkstemp(hosts);
  ASSERT_GE(fd, 0);
  const char text[] = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  // The terminating zero is left out, as it is not part of a hosts file.
  ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  // The mount namespace is changed in a child so that the test process and the tests after it keep
  // the real /etc/hosts.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: mounts are first made private in the new namespace, or the bind over
    // /etc/hosts could spread to the rest of the system. Exit code 77 tells the parent that the
    // setup was not possible.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    std::vector<uint32_t> out;
    const bool found = ResolveHostIPv4("localhost", out);
    // _exit leaves the child without running the test framework's cleanup or flushing stdio
    // buffers copied by the fork. The exit code is its only report.
    _exit(found && out == std::vector<uint32_t>{0x0100007Fu} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The file is removed once the child is done with it and before the checks below, which may
  // leave the test early.
  unlink(hosts);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace, or no /etc/hosts to lay a hosts file of the test's own over";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "localhost did not resolve to 127.0.0.1 exactly once";
}

}  // namespace
