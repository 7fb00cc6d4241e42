#include "net/Overlapped.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "platform/Process.h"
#include "platform/WinsockTranslation.h"

namespace xnet {
namespace {

constexpr size_t kMaxWatchedSockets = 64;
constexpr int kReadyPollMs = 2;
constexpr auto kRoundPause = std::chrono::milliseconds(1);

// Wakes the worker when the first receive arrives; waited on with SocketMutex.
// Never destroyed: the detached worker may be waiting on it while the process
// runs its exit handlers, and destroying a waited-on condition blocks.
std::condition_variable& WorkArrived() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

std::atomic<uint64_t> g_rounds{0};

// The host sockets the worker's poll is watching right now (SocketMutex). The
// poll runs without the mutex, and the host keeps a socket it watches open,
// port and all, until the poll returns; closers wait that out (below).
std::vector<int64_t>& Polled() {
  static auto* polled = new std::vector<int64_t>;
  return *polled;
}
// Told when a poll has ended. Waited on with SocketMutex itself, which the
// closers hold through a lock_guard.
std::condition_variable_any& PollEnded() {
  static auto* cv = new std::condition_variable_any;
  return *cv;
}

void OverlappedWorker() {
  platform::SetCurrentThreadName("xnet overlapped");
  for (;;) {
    std::vector<platform::PollEntry> watch;
    {
      // With nothing pending the worker sleeps until a receive is added, so
      // an idle network layer costs no wake-ups at all.
      std::unique_lock lock(SocketMutex());
      WorkArrived().wait(lock, [] { return !PendingReceives().empty(); });
      for (const PendingReceive& r : PendingReceives()) {
        const SocketEntry e = LookupSocketLocked(r.socket);
        if (int64_t(e.socket) == platform::kInvalidSocket) continue;
        bool seen = false;
        for (const platform::PollEntry& p : watch) seen = seen || p.socket == int64_t(e.socket);
        if (seen || watch.size() >= kMaxWatchedSockets) continue;
        platform::PollEntry p;
        p.socket = int64_t(e.socket);
        p.wantRead = true;
        watch.push_back(p);
      }
      for (const platform::PollEntry& p : watch) Polled().push_back(p.socket);
    }
    g_rounds.fetch_add(1, std::memory_order_relaxed);
    int error = 0;
    const int ready = watch.empty() ? 0 : platform::PollSockets(watch.data(), watch.size(), kReadyPollMs, error);
    std::unique_lock lock(SocketMutex());
    if (!Polled().empty()) {
      Polled().clear();
      PollEnded().notify_all();
    }
    std::vector<PendingReceive>& list = PendingReceives();
    bool anyClosed = false;
    for (size_t i = 0; i < list.size();) {
      const SocketEntry e = LookupSocketLocked(list[i].socket);
      const bool open = int64_t(e.socket) != platform::kInvalidSocket;
      bool readable = false;
      for (const platform::PollEntry& p : watch) readable = readable || (p.socket == int64_t(e.socket) && p.readable);
      anyClosed = anyClosed || !open;
      if (open && !readable) {
        ++i;
        continue;
      }
      if (CompletePendingReceive(list[i])) ErasePendingReceive(i);
      else ++i;
    }
    lock.unlock();
    if (ready <= 0 && !anyClosed) std::this_thread::sleep_for(kRoundPause);
  }
}

}  // namespace

void WaitOutPollLocked(int64_t hostSocket) {
  bool polled = false;
  for (int64_t s : Polled()) polled = polled || s == hostSocket;
  if (!polled) return;
  // Shutting the receive side wakes the poll at once, for stream and
  // datagram sockets alike; the socket is being closed anyway.
  int error = 0;
  platform::ShutdownSocket(hostSocket, 0, error);
  PollEnded().wait(SocketMutex(), [] { return Polled().empty(); });
}

void StartOverlappedWorker() {
  std::thread(OverlappedWorker).detach();
}

void AddPendingReceiveLocked(PendingReceive receive) {
  PendingReceives().push_back(std::move(receive));
  WorkArrived().notify_one();
}

void SignalOverlappedEvent(uint32_t overlapped, bool set) {
  const uint32_t handle = kernel::ReadU32(overlapped + 16);
  if (handle == 0) return;
  kernel::ObjectPtr object = kernel::LookupHandle(handle);
  // Only an event is signalled: setting the state of another kind of object
  // through a stale or wrong handle would corrupt it.
  if (!object || object->type != kernel::ObjectType::Event) return;
  if (set) object->SetEvent();
  else object->ResetEvent();
}

void CompleteOverlapped(uint32_t overlapped, uint32_t status, uint32_t bytes) {
  kernel::WriteU32(overlapped + 4, bytes);
  kernel::WriteU32(overlapped, status);
  SignalOverlappedEvent(overlapped, true);
}

bool CompletePendingReceive(const PendingReceive& receive) {
  const SocketEntry e = LookupSocketLocked(receive.socket);
  if (int64_t(e.socket) == platform::kInvalidSocket) {
    CompleteOverlapped(receive.overlapped, platform::wsa::kNotSocket, 0);
    return true;
  }
  int32_t error = 0;
  bool cut = false;
  const int32_t n = ReceiveDatagram(receive.socket, e.socket, receive.buffers, receive.fromAddress,
                                    receive.fromLength, &error, &cut);
  if (n < 0 && error == platform::wsa::kWouldBlock) return false;
  if (n < 0) {
    CompleteOverlapped(receive.overlapped, uint32_t(error), 0);
  } else {
    // A cut datagram fills the buffers and completes with WSAEMSGSIZE.
    CompleteOverlapped(receive.overlapped, cut ? uint32_t(platform::wsa::kMessageSize) : 0,
                       uint32_t(n));
  }
  return true;
}

void ErasePendingReceive(size_t index) {
  std::vector<PendingReceive>& list = PendingReceives();
  if (index < list.size()) list.erase(list.begin() + std::ptrdiff_t(index));
}

void AbortPendingReceivesLocked(uint32_t socket, uint32_t status) {
  std::vector<PendingReceive>& list = PendingReceives();
  for (size_t i = 0; i < list.size();) {
    if (list[i].socket == socket) {
      CompleteOverlapped(list[i].overlapped, status, 0);
      ErasePendingReceive(i);
    } else {
      ++i;
    }
  }
}

uint64_t OverlappedWorkerRounds() { return g_rounds.load(std::memory_order_relaxed); }

}  // namespace xnet
