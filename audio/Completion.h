#pragma once
// Finished stream packets and the title's completion callbacks.
//
// Packets finish in the mixer (played) or in a stream hook (flushed), always
// under StateMutex. A finished packet gets its completed size and status
// written, then either queues a callback (the stream has one) or sets its
// event. Queued callbacks reach the title on exactly one of three threads,
// never with StateMutex held: the thread of a stream hook whose flush moved
// them to that thread, the title thread calling DirectSoundDoWork, or the
// "dsound" service thread once DoWork has been idle for 250 ms.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "audio/DirectSound.h"
#include "kernel/X86Context.h"

namespace dsound {

struct CompletedCallback {
  uint32_t stream = 0;
  uint32_t callback = 0;
  uint32_t callbackContext = 0;
  uint32_t packetContext = 0;
  uint32_t status = 0;
};

constexpr uint64_t kDoWorkIdleMs = 250;
constexpr uint64_t kCallbackWaitMs = 50;

// In completion order; guarded by StateMutex.
std::deque<CompletedCallback>& CompletedQueue();
// Notified once per queued completion; waited on with StateMutex.
std::condition_variable_any& CallbackSignal();
// The calling thread's completions moved here by a flush.
std::vector<CompletedCallback>& PendingCallbacks();
// Steady-clock ms of the last DirectSoundDoWork, 0 before the first.
std::atomic<uint64_t>& LastDoWorkMs();
uint64_t SteadyNowMs();

// Caller holds StateMutex. The packet is already off the voice's queue or is
// being cleared with it.
void CompletePacket(Voice& voice, const StreamPacket& packet, uint32_t status);
// Caller holds StateMutex: aborts every queued packet of the stream and moves
// the stream's waiting callbacks to this thread's PendingCallbacks.
void FlushStreamPackets(Voice& voice);

// Caller holds StateMutex once, through `lock`. Takes the thread's pending
// callbacks, releases the lock, runs them in order, then sets eax = result and
// pops the return address and `argumentDwords` arguments.
void RunPendingCallbacks(X86Context& ctx, std::unique_lock<std::recursive_mutex>& lock, uint32_t result,
                         uint32_t argumentDwords);

// Runs each callback on ctx: callback(callback context, packet context, status).
// Caller holds no DirectSound lock.
void DeliverCallbacks(X86Context& ctx, const std::vector<CompletedCallback>& callbacks);

// Empties the queue into the returned list. Caller holds StateMutex.
std::vector<CompletedCallback> TakeCompletedQueue();

// Body of the "dsound" host service thread; never returns.
void CallbackThreadMain(X86Context& ctx);

}  // namespace dsound
