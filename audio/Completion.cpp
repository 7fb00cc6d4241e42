/*
 * Finishes stream packets and carries their callbacks from the mixer or a flush to the title.
 * CompletePacket reports a packet to guest memory and queues a callback if the stream has one. The
 * queue is then emptied by DirectSoundDoWork or by CallbackThreadMain, while a flush moves its
 * stream's entries to a list of the calling thread, which RunPendingCallbacks delivers. Entries
 * are taken under StateMutex and run after it is released.
 */
#include "audio/Completion.h"

#include <chrono>

#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "platform/Clock.h"

namespace dsound {

// Never destroyed, like the rest of the shared state (see StateMutex).
std::deque<CompletedCallback>& CompletedQueue() {
  static auto* queue = new std::deque<CompletedCallback>();
  return *queue;
}

// The "_any" kind is needed because StateMutex is a recursive mutex, which std::condition_variable
// cannot wait on.
std::condition_variable_any& CallbackSignal() {
  static auto* signal = new std::condition_variable_any();
  return *signal;
}

std::vector<CompletedCallback>& PendingCallbacks() {
  thread_local std::vector<CompletedCallback> pending;
  return pending;
}

std::atomic<uint64_t>& LastDoWorkMs() {
  static auto* last = new std::atomic<uint64_t>(0);
  return *last;
}

uint64_t SteadyNowMs() { return uint64_t(platform::MonotonicNanoseconds()) / 1000000; }

// A finished packet reports its full size, any other status only what was consumed: 4096 bytes
// aborted after 1024 report 1024. With a callback, eventOrContext is passed on as the packet
// context and is not treated as an event handle.
void CompletePacket(Voice& voice, const StreamPacket& packet, uint32_t status) {
  ++GetStats().packetsCompleted;
  if (packet.completedSizeAddress)
    kernel::WriteU32(packet.completedSizeAddress, status == kOk ? packet.size : packet.consumed);
  if (packet.statusAddress) kernel::WriteU32(packet.statusAddress, status);
  if (voice.callback) {
    CompletedQueue().push_back(
        {voice.object, voice.callback, voice.callbackContext, packet.eventOrContext, status});
    CallbackSignal().notify_one();
    return;
  }
  if (packet.eventOrContext) {
    // Only an event is set: signalling a thread, mutant or semaphore through a
    // packet would corrupt that object's state.
    kernel::ObjectPtr object = kernel::LookupHandle(packet.eventOrContext);
    if (object && object->type == kernel::ObjectType::Event) object->SetEvent();
  }
}

// Packets are completed first, so the callbacks this queues are among those moved to the thread's
// list below. Entries of other streams keep their order.
void FlushStreamPackets(Voice& voice) {
  for (const StreamPacket& packet : voice.packets) CompletePacket(voice, packet, kPacketAborted);
  voice.packets.clear();
  voice.position = 0;
  std::deque<CompletedCallback>& queue = CompletedQueue();
  std::vector<CompletedCallback>& pending = PendingCallbacks();
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->stream == voice.object) {
      pending.push_back(*it);
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
  voice.deferred = 0;
  if (voice.streamStarted) {
    voice.paused = 0;
    voice.streamStarted = 0;
    voice.endOfStreamPending = 0;
  }
}

std::vector<CompletedCallback> TakeCompletedQueue() {
  std::deque<CompletedCallback>& queue = CompletedQueue();
  std::vector<CompletedCallback> taken(queue.begin(), queue.end());
  queue.clear();
  return taken;
}

void DeliverCallbacks(X86Context& ctx, const std::vector<CompletedCallback>& callbacks) {
  for (const CompletedCallback& c : callbacks) {
    const uint32_t arguments[3] = {c.callbackContext, c.packetContext, c.status};
    guest::CallGuest(ctx, c.callback, arguments, 3);
  }
}

void RunPendingCallbacks(X86Context& ctx, std::unique_lock<std::recursive_mutex>& lock, uint32_t result,
                         uint32_t argumentDwords) {
  std::vector<CompletedCallback> taken;
  // Swapping leaves the thread's list empty before guest code runs, so a callback that flushes a
  // stream again starts a fresh list and does not disturb this one.
  taken.swap(PendingCallbacks());
  lock.unlock();
  DeliverCallbacks(ctx, taken);
  // Set after the callbacks because they run on the same context and may overwrite eax.
  ctx.eax = result;
  ctx.esp += 4 + 4 * argumentDwords;
}

void CallbackThreadMain(X86Context& ctx) {
  for (;;) {
    std::vector<CompletedCallback> taken;
    {
      std::unique_lock lock(StateMutex());
      // There is no predicate: a timeout also goes on to the check, so entries left while DoWork
      // was active are found later without a new notification.
      CallbackSignal().wait_for(lock, std::chrono::milliseconds(kCallbackWaitMs));
      // While the title pumps DirectSoundDoWork, its callbacks stay on its
      // own threads.
      // The stamp is read before the clock, so a DoWork racing with this
      // check never looks as if it lay in the future.
      const uint64_t last = LastDoWorkMs().load();
      // With a last DoWork at 10000 ms, 10249 still waits and 10250 takes the queue.
      if (SteadyNowMs() < last + kDoWorkIdleMs) continue;
      taken = TakeCompletedQueue();
    }
    DeliverCallbacks(ctx, taken);
  }
}

}  // namespace dsound
