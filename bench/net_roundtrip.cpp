// Datagram round trips between two instances on loopback through the network
// hooks, against the same exchange on plain host sockets in the same run.
// The process forks: the child is instance 3 and echoes every datagram, once
// through the hooks (127.0.0.3:P) and once on a plain socket (127.0.0.3:P+1);
// the parent is instance 2 and measures. The ratio is printed after the table.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "net/Engine.h"
#include "platform/Sockets.h"

namespace {

constexpr uint32_t kArea = 0x00400000;     // scratch guest memory
constexpr uint32_t kStackTop = 0x004F0000;
constexpr uint32_t kPayload = 32;
constexpr uint32_t kError = 0xFFFFFFFFu;

enum : size_t { kBind = 290, kRecvFrom = 305, kSelect = 306, kSendTo = 308, kSocket = 311, kXNetStartup = 284 };

uint16_t g_port = 0;  // host order
X86Context g_ctx;
uint32_t g_socket = 0;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }
constexpr uint16_t Net16(uint16_t p) { return uint16_t(p >> 8 | p << 8); }

uint32_t Hook(size_t slot, std::initializer_list<uint32_t> args) {
  const uint32_t esp = g_ctx.esp;
  const uint32_t* a = args.begin();
  for (size_t i = args.size(); i-- > 0;) {
    g_ctx.esp -= 4;
    kernel::WriteU32(g_ctx.esp, a[i]);
  }
  g_ctx.esp -= 4;
  kernel::WriteU32(g_ctx.esp, 0x0001ABC0);
  guest::HookTableEntries()[slot](g_ctx, GuestMemoryBase);
  g_ctx.esp = esp;
  return g_ctx.eax;
}

// Guest layout: +0 payload buffer, +0x100 destination address, +0x200 source, +0x210 length,
// +0x300 select set, +0x500 time-out.
constexpr uint32_t kBuffer = kArea, kTo = kArea + 0x100, kFrom = kArea + 0x200, kFromLength = kArea + 0x210;
constexpr uint32_t kSet = kArea + 0x300, kTimeout = kArea + 0x500;

bool SetUpGuest(uint32_t instance) {
  if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(kArea, 0x100000)) return false;
  g_ctx.esp = kStackTop;
  xnet::SetInstanceNumber(instance);
  Hook(kXNetStartup, {0});
  g_socket = Hook(kSocket, {2, 2, 0});
  const platform::SockAddr16 any = platform::MakeSockAddr(0, Net16(g_port));
  kernel::WriteGuest(kTo, any.bytes, 16);
  return Hook(kBind, {g_socket, kTo, 16}) == 0;
}

void SetDestination(uint32_t address, uint16_t port) {
  const platform::SockAddr16 to = platform::MakeSockAddr(address, port);
  kernel::WriteGuest(kTo, to.bytes, 16);
}

// The child: both echo servers until "quit" arrives on the hook socket.
[[noreturn]] void Echo() {
  alarm(600);
  if (!SetUpGuest(3)) _exit(1);
  std::thread([] {
    int e = 0;
    platform::SocketHandle s = platform::OpenSocket(2, 2, 17, e);
    platform::BindSocket(s, platform::MakeSockAddr(Ip(127, 0, 0, 3), Net16(uint16_t(g_port + 1))), e);
    char buffer[256];
    for (;;) {
      platform::PollEntry p;
      p.socket = s;
      p.wantRead = true;
      platform::PollSockets(&p, 1, -1, e);
      platform::SockAddr16 from;
      const int64_t n = platform::ReceiveFromSocket(s, buffer, sizeof buffer, from, e);
      if (n > 0) platform::SendToSocket(s, buffer, size_t(n), from, e);
    }
  }).detach();
  for (;;) {
    kernel::WriteU32(kFromLength, 16);  // Winsock refuses an address buffer it is not told can hold one
    const uint32_t n = Hook(kRecvFrom, {g_socket, kBuffer, 256, 0, kFrom, kFromLength});
    if (n == kError) continue;
    if (n == 4 && std::memcmp(kernel::GuestSpan(kBuffer, 4), "quit", 4) == 0) _exit(0);
    Hook(kSendTo, {g_socket, kBuffer, n, 0, kFrom, 16});
  }
}

// One round trip through the hooks; false when the echo did not answer within a second.
bool HookRoundTrip() {
  if (Hook(kSendTo, {g_socket, kBuffer, kPayload, 0, kTo, 16}) != kPayload) return false;
  kernel::WriteU32(kSet, 1);
  kernel::WriteU32(kSet + 4, g_socket);
  kernel::WriteU32(kTimeout, 1);
  kernel::WriteU32(kTimeout + 4, 0);
  if (Hook(kSelect, {0, kSet, 0, 0, kTimeout}) != 1) return false;
  kernel::WriteU32(kFromLength, 16);
  return Hook(kRecvFrom, {g_socket, kBuffer, 256, 0, kFrom, kFromLength}) == kPayload;
}

void BM_HookRoundTrip(benchmark::State& state) {
  SetDestination(Ip(127, 0, 0, 3), Net16(g_port));
  for (auto _ : state) {
    if (!HookRoundTrip()) {
      state.SkipWithError("echo did not answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookRoundTrip)->UseRealTime()->MinTime(benchsupport::MinTime(1.0));

void BM_PlainRoundTrip(benchmark::State& state) {
  int e = 0;
  platform::SocketHandle s = platform::OpenSocket(2, 2, 17, e);
  platform::BindSocket(s, platform::MakeSockAddr(Ip(127, 0, 0, 2), 0), e);
  const platform::SockAddr16 to = platform::MakeSockAddr(Ip(127, 0, 0, 3), Net16(uint16_t(g_port + 1)));
  char buffer[256] = {};
  for (auto _ : state) {
    platform::SendToSocket(s, buffer, kPayload, to, e);
    platform::PollEntry p;
    p.socket = s;
    p.wantRead = true;
    platform::SockAddr16 from;
    if (platform::PollSockets(&p, 1, 1000, e) != 1 ||
        platform::ReceiveFromSocket(s, buffer, sizeof buffer, from, e) != kPayload) {
      state.SkipWithError("echo did not answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  platform::CloseSocket(s);
}
BENCHMARK(BM_PlainRoundTrip)->UseRealTime()->MinTime(benchsupport::MinTime(1.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_port = uint16_t(20000 + (getpid() * 7) % 20000);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) Echo();
  if (!SetUpGuest(2)) return 1;
  // Wait until the echo answers through the hooks.
  SetDestination(Ip(127, 0, 0, 3), Net16(g_port));
  bool ready = false;
  for (int i = 0; i < 50 && !ready; ++i) ready = HookRoundTrip();
  benchsupport::RatioReporter reporter;
  if (ready) benchmark::RunSpecifiedBenchmarks(&reporter);
  kernel::WriteGuest(kBuffer, "quit", 4);
  Hook(kSendTo, {g_socket, kBuffer, 4, 0, kTo, 16});
  int status = 0;
  waitpid(child, &status, 0);
  if (!ready) {
    benchsupport::Error("round trips could not be measured: the echo did not answer through the hooks");
  } else {
    benchsupport::Result("net_roundtrip: datagram round trips through the hooks vs plain sockets",
                         1e9 / reporter.Find("BM_HookRoundTrip"), 1e9 / reporter.Find("BM_PlainRoundTrip"), "per s");
  }
  benchmark::Shutdown();
  return benchsupport::ExitCode();
}
