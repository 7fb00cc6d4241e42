// The data hooks of the socket layer: recv, send, recvfrom, sendto and select.
#include <algorithm>
#include <chrono>
#include <vector>

#include "kernel/GuestMemory.h"
#include "net/HookFrame.h"
#include "net/SocketHooks.h"
#include "platform/Sockets.h"
#include "platform/WinsockTranslation.h"

namespace xnet {
namespace {

namespace wsa = platform::wsa;

constexpr uint32_t kSetCapacity = 64;
constexpr uint32_t kWaitAll = 0x8;  // Winsock MSG_WAITALL

bool IsOpen(const SocketEntry& e) { return int64_t(e.socket) != platform::kInvalidSocket; }

// The title's buffer for a data call; null for a bad range. A zero length is
// a valid empty buffer.
uint8_t* DataSpan(uint32_t address, uint32_t length) {
  if (int32_t(length) < 0) return nullptr;
  return kernel::GuestSpan(address, length);
}

// One guest fd_set {u32 count; u32 handles[64]} as the title passed it.
struct GuestSet {
  uint32_t address = 0;
  std::vector<uint32_t> handles;
  std::vector<uint64_t> hosts;  // the host socket of each open handle, else -1
};

bool ReadSet(uint32_t address, GuestSet& set) {
  set.address = address;
  if (address == 0) return true;
  uint32_t count = 0;
  if (!kernel::TryRead(address, count)) return false;
  count = std::min(count, kSetCapacity);
  set.handles.resize(count);
  if (count != 0 && !kernel::ReadGuest(address + 4, set.handles.data(), 4ull * count)) return false;
  return kernel::GuestSpan(address, 4 + 4ull * count) != nullptr;
}

void WriteSet(const GuestSet& set, const std::vector<uint32_t>& ready) {
  if (set.address == 0) return;
  kernel::WriteU32(set.address, uint32_t(ready.size()));
  if (!ready.empty()) kernel::WriteGuest(set.address + 4, ready.data(), 4ull * ready.size());
}

}  // namespace

void recv(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0), buffer = Arg(ctx, 1), length = Arg(ctx, 2), flags = Arg(ctx, 3);
  uint8_t* span = DataSpan(buffer, length);
  if (!span) return Fail(ctx, 4, IsOpen(LookupSocket(handle)) ? wsa::kFault : wsa::kNotSocket);
  // MSG_WAITALL on a blocking guest socket waits for the whole buffer; the
  // host socket is non-blocking and would hand back only what has arrived.
  uint32_t got = 0;
  BlockingWait wait;
  for (;;) {
    const SocketEntry e = LookupSocket(handle);
    if (!IsOpen(e)) return Fail(ctx, 4, wsa::kNotSocket);
    const bool waitAll = (flags & kWaitAll) != 0 && !e.nonBlocking && !e.datagram;
    int error = 0;
    const int64_t n = platform::ReceiveSocket(int64_t(e.socket), span + got, length - got, int(flags), error);
    if (n > 0 && waitAll && got + uint32_t(n) < length) {
      got += uint32_t(n);
      continue;
    }
    if (n >= 0) return Finish(ctx, 4, got + uint32_t(n));
    if (error != wsa::kWouldBlock) return got != 0 ? Finish(ctx, 4, got) : Fail(ctx, 4, error);
    if (e.nonBlocking) return Fail(ctx, 4, wsa::kWouldBlock);
    if (WaitBlocking(e.socket, false, wait) == WaitResult::TimedOut)
      return got != 0 ? Finish(ctx, 4, got) : Fail(ctx, 4, wsa::kTimedOut);
  }
}

void send(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0), buffer = Arg(ctx, 1), length = Arg(ctx, 2), flags = Arg(ctx, 3);
  const uint8_t* span = DataSpan(buffer, length);
  if (!span) return Fail(ctx, 4, IsOpen(LookupSocket(handle)) ? wsa::kFault : wsa::kNotSocket);
  BlockingWait wait;
  for (;;) {
    const SocketEntry e = LookupSocket(handle);
    if (!IsOpen(e)) return Fail(ctx, 4, wsa::kNotSocket);
    int error = 0;
    const int64_t n = platform::SendSocket(int64_t(e.socket), span, length, int(flags), error);
    if (n >= 0) return Finish(ctx, 4, uint32_t(n));
    if (error != wsa::kWouldBlock) return Fail(ctx, 4, error);
    if (e.nonBlocking) return Fail(ctx, 4, wsa::kWouldBlock);
    if (WaitBlocking(e.socket, true, wait) == WaitResult::TimedOut) return Fail(ctx, 4, wsa::kTimedOut);
  }
}

void recvfrom(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0), buffer = Arg(ctx, 1), length = Arg(ctx, 2);
  const uint32_t from = Arg(ctx, 4), fromLength = Arg(ctx, 5);
  // The title's length says how big its address buffer is: one too small
  // for the 16-byte address fails before anything is taken off the socket.
  if (!AddressBufferFits(from, fromLength)) return Fail(ctx, 6, wsa::kFault);
  const std::vector<GuestBuffer> buffers{{buffer, length}};
  BlockingWait wait;
  for (;;) {
    SocketEntry e;
    int32_t error = 0, n = -1;
    bool cut = false;
    {
      std::lock_guard lock(SocketMutex());
      e = LookupSocketLocked(handle);
      if (!IsOpen(e)) return Fail(ctx, 6, wsa::kNotSocket);
      n = ReceiveDatagram(handle, e.socket, buffers, from, fromLength, &error, &cut);
    }
    // As in Winsock, a datagram longer than the buffer fills it and the call
    // fails; the rest of the datagram is gone. A stream is never cut: what
    // the buffer does not take waits for the next call.
    if (n >= 0 && cut) return Fail(ctx, 6, wsa::kMessageSize);
    if (n >= 0) return Finish(ctx, 6, uint32_t(n));
    if (error != wsa::kWouldBlock) return Fail(ctx, 6, error);
    if (e.nonBlocking) return Fail(ctx, 6, wsa::kWouldBlock);
    if (WaitBlocking(e.socket, false, wait) == WaitResult::TimedOut) return Fail(ctx, 6, wsa::kTimedOut);
  }
}

void sendto(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 0), buffer = Arg(ctx, 1), length = Arg(ctx, 2), address = Arg(ctx, 4);
  if (!IsOpen(LookupSocket(handle))) return Fail(ctx, 6, wsa::kNotSocket);
  const uint8_t* span = DataSpan(buffer, length);
  platform::SockAddr16 to;
  if (!span || (address != 0 && !kernel::ReadGuest(address, to.bytes, sizeof to.bytes)))
    return Fail(ctx, 6, wsa::kFault);
  // A blocking socket whose send path is full waits for room like send, up
  // to the title's send time-out.
  BlockingWait wait;
  for (;;) {
    const SocketEntry e = LookupSocket(handle);
    if (!IsOpen(e)) return Fail(ctx, 6, wsa::kNotSocket);
    int32_t error = 0;
    const int32_t n = SendDatagram(handle, e.socket, span, int32_t(length), address != 0 ? &to : nullptr, &error);
    if (n >= 0) return Finish(ctx, 6, uint32_t(n));
    error = ResetAsWouldBlock(error);
    if (error != wsa::kWouldBlock || e.nonBlocking) return Fail(ctx, 6, error);
    if (WaitBlocking(e.socket, true, wait) == WaitResult::TimedOut) return Fail(ctx, 6, wsa::kTimedOut);
  }
}

void select(X86Context& ctx, uint8_t*) {
  GuestSet sets[3];
  for (unsigned i = 0; i < 3; ++i) {
    if (!ReadSet(Arg(ctx, 1 + i), sets[i])) return Fail(ctx, 5, wsa::kFault);
  }
  const uint32_t timeoutAddress = Arg(ctx, 4);
  int32_t timeout[2] = {0, 0};
  if (timeoutAddress != 0 && !kernel::ReadGuest(timeoutAddress, timeout, sizeof timeout))
    return Fail(ctx, 5, wsa::kFault);
  const bool limited = timeoutAddress != 0;
  const int64_t timeoutMs = std::max<int64_t>(0, int64_t(timeout[0]) * 1000 + timeout[1] / 1000);

  // One poll entry per distinct host socket of each set.
  std::vector<platform::PollEntry> entries;
  std::vector<std::pair<uint32_t, uint64_t>> watched;  // handle and host socket, to notice a close
  auto entryFor = [&](uint64_t host) -> platform::PollEntry& {
    for (platform::PollEntry& p : entries)
      if (p.socket == int64_t(host)) return p;
    entries.push_back(platform::PollEntry{});
    entries.back().socket = int64_t(host);
    return entries.back();
  };
  size_t perSet[3] = {0, 0, 0};
  {
    std::lock_guard lock(SocketMutex());
    for (unsigned i = 0; i < 3; ++i) {
      std::vector<uint64_t> seen;
      for (uint32_t h : sets[i].handles) {
        const SocketEntry e = LookupSocketLocked(h);
        const bool open = IsOpen(e);
        const bool fresh = open && std::find(seen.begin(), seen.end(), e.socket) == seen.end();
        if (fresh && perSet[i] >= kSetCapacity) {
          sets[i].hosts.push_back(uint64_t(platform::kInvalidSocket));
          continue;
        }
        sets[i].hosts.push_back(open ? e.socket : uint64_t(platform::kInvalidSocket));
        if (!fresh) continue;
        seen.push_back(e.socket);
        ++perSet[i];
        watched.emplace_back(h, e.socket);
      }
    }
    for (unsigned i = 0; i < 3; ++i) {
      for (uint64_t host : sets[i].hosts) {
        if (int64_t(host) == platform::kInvalidSocket) continue;
        platform::PollEntry& p = entryFor(host);
        (i == 0 ? p.wantRead : i == 1 ? p.wantWrite : p.wantError) = true;
      }
    }
  }
  if (watched.empty()) {
    // Nothing to wait for: Winsock fails at once rather than sleeping out
    // the time-out (which the title may have set to years) for no socket.
    size_t named = 0;
    for (const GuestSet& s : sets) named += s.handles.size();
    return Fail(ctx, 5, named != 0 ? wsa::kNotSocket : wsa::kInvalid);
  }
  // Polls in slices, with or without a limit: a socket another thread closes
  // ends the call with "not a socket" instead of leaving it blocked forever
  // (or polling a host number the system may already have handed out again).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int slice = kWaitSliceMs;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      slice = int(std::clamp<int64_t>(left.count(), 0, kWaitSliceMs));
    }
    int error = 0;
    const int ready = platform::PollSockets(entries.data(), entries.size(), slice, error);
    if (ready < 0) return Fail(ctx, 5, ResetAsWouldBlock(error));
    if (ready > 0) break;
    {
      std::lock_guard lock(SocketMutex());
      for (const auto& [h, host] : watched)
        if (LookupSocketLocked(h).socket != host) return Fail(ctx, 5, wsa::kNotSocket);
    }
    if (limited && std::chrono::steady_clock::now() >= deadline) {
      for (const GuestSet& s : sets) WriteSet(s, {});
      return Finish(ctx, 5, 0);
    }
  }
  uint32_t total = 0;
  for (unsigned i = 0; i < 3; ++i) {
    std::vector<uint32_t> ready;
    std::vector<uint64_t> counted;
    for (size_t k = 0; k < sets[i].handles.size(); ++k) {
      const uint64_t host = sets[i].hosts[k];
      if (int64_t(host) == platform::kInvalidSocket) continue;
      const platform::PollEntry& p = entryFor(host);
      const bool on = i == 0 ? p.readable : i == 1 ? p.writable : p.failed;
      if (!on) continue;
      ready.push_back(sets[i].handles[k]);
      if (std::find(counted.begin(), counted.end(), host) == counted.end()) counted.push_back(host);
    }
    total += uint32_t(counted.size());
    WriteSet(sets[i], ready);
  }
  Finish(ctx, 5, total);
}

}  // namespace xnet
