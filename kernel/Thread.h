#pragma once
// Kernel threads: every guest thread and host service thread runs on a host
// thread of its own and has a kernel::Thread with a kernel stack, KPCR, KTHREAD
// and TLS in guest memory and an X86Context on its host stack. Suspension is
// cooperative: a suspended thread stops at its next suspension point.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/Object.h"

struct X86Context;

namespace kernel {

// A user APC: routine(argument1, argument2, argument3) on the target thread.
struct ApcEntry {
  uint32_t routine = 0;
  uint32_t argument1 = 0;
  uint32_t argument2 = 0;
  uint32_t argument3 = 0;
};

struct Thread : Object {
  Thread() : Object(ObjectType::Thread) {}
  ~Thread() override;

  uint32_t threadId = 0;     // 0x10, 0x14, ...
  uint32_t kpcr = 0;         // guest KPCR
  uint32_t kthread = 0;      // guest KTHREAD: also guest header and owner id
  uint32_t stackTop = 0;     // top of the kernel stack block
  uint32_t stackSize = 0;    // the limit is stackTop - stackSize
  uint32_t tls = 0;          // TLS area at the top of the stack block
  uint32_t exitStatus = 0;
  int32_t priority = 0;      // stored only
  std::atomic<int32_t> suspendCount{0};
  std::atomic<uint8_t> parked{0};  // 1 while stopped at a suspension point
  std::mutex mutex;                // suspend handshake, APC queue, context
  std::deque<ApcEntry> apcQueue;
  std::condition_variable resume;
  std::condition_variable parkedSignal;
  X86Context* context = nullptr;   // on the host stack; under mutex, null once ended
  bool ended = false;              // under mutex: an ended thread takes no more APCs
  bool hostService = false;        // "dpc", "vertical blank", ...
  std::vector<std::weak_ptr<Object>> ownedMutants;  // under the dispatcher lock

  // Stores the status, sets the signal state 1 (mirrored) and wakes waiters.
  void SetExitStatus(uint32_t status);

  // Adds 1 to the suspend count and returns the previous count. On the calling
  // thread itself it parks before returning.
  int32_t Suspend();
  // Subtracts 1 when positive and wakes the thread; returns the previous count.
  int32_t Resume();

  // Appends an APC and wakes waiters. An ended thread's APCs never run.
  void QueueApc(uint32_t routine, uint32_t argument1, uint32_t argument2, uint32_t argument3);
  // Runs queued APCs on the calling thread (which must be this thread); true
  // when the queue was non-empty. No kernel lock is held during the calls.
  bool DeliverApcs();
  bool HasPendingApcs();
};

using ThreadPtr = std::shared_ptr<Thread>;

// Stack sizes of host service threads.
constexpr uint32_t kServiceStackSize = 0x20000;
constexpr uint32_t kServiceTlsSize = 256;
constexpr size_t kHostThreadStackBytes = 64u << 20;

// Makes a guest thread (object, guest layout, start record) without running
// it. Empty when guest memory for its stack, KPCR or KTHREAD is exhausted.
ThreadPtr CreateGuestThread(uint32_t stackSize, uint32_t tlsSize, uint32_t systemRoutine,
                            uint32_t startRoutine, uint32_t startContext, bool suspended);

// Lays out the kernel stack, TLS, KPCR and KTHREAD; false when guest memory
// cannot supply them (nothing is left allocated then).
bool SetupGuestThreadMemory(Thread& thread, uint32_t stackSize, uint32_t tlsSize);

// Starts the host thread of a created guest thread. False (and the thread is
// ended with status 0xC0000017, signalled and its stack freed) when the host
// refuses to make a thread.
bool StartThread(const ThreadPtr& thread);

// Starts a host service thread with a guest identity; returns its kernel
// thread, empty when it could not be started (logged).
ThreadPtr StartHostThread(const char* name, std::function<void(X86Context&)> body);

// Starts a plain detached host thread with a 64 MB stack.
bool SpawnHostThread(std::function<void()> body);

Thread* CurrentThread();
ThreadPtr CurrentThreadRef();
X86Context* CurrentContext();

// Ends the calling thread: on a kernel thread with a private exception caught
// at the thread's base (host frames unwind and release their locks); on a
// plain host thread with pthread_exit.
[[noreturn]] void ExitCurrentThread(uint32_t status);

// The calling thread's suspension point.
void ParkIfSuspended();

std::vector<ThreadPtr> SnapshotRunningThreads();
void RemoveRunningThread(const Thread* thread);

// Names the calling host thread (cut to the host's 15 bytes).
void SetHostThreadName(const char* name);

// Thread events ("thread_start", "thread_park", ...) are recorded in the
// render trace when XBE_RENDER_TRACE is set, and written as video-trace rows
// through this writer, which the graphics layer (owner of that file) installs
// from a static initialiser; it is kept only when XBE_VIDEO_TRACE is set then.
// No writer: no video-trace rows.
using ThreadTraceWriter = void (*)(const char* event, uint32_t a, uint32_t b, uint32_t c,
                                   uint32_t d);
void SetThreadTraceWriter(ThreadTraceWriter writer);

// Copies a thread's registers under its mutex; false when it does not run.
bool CopyThreadContext(Thread& thread, X86Context& out);

// Test seam: called on an ending guest thread right after its waiters were
// woken (its exit status is set), before it parks for the last time; null
// for none.
using ThreadSignalledHook = void (*)(const Thread& thread);
void SetThreadSignalledHookForTests(ThreadSignalledHook hook);

}  // namespace kernel
