#pragma once
// What the crash handlers need of the guest runtime, and the F3 capture flag.
// The kernel registers the hooks once it exists; the shell's crash handlers
// and the GPU back end's present read them. Until registration every thread
// counts as a host thread.
#include <atomic>
#include <cstdint>

namespace app {

// Set by the F3 dump; the GPU back end's present exchanges it with false and
// writes a frame capture when it was set.
extern std::atomic<bool> FrameCaptureRequested;

// All entries are optional and may be called from a signal handler.
struct CrashHooks {
  // True when the calling thread is a kernel thread with a guest register
  // file; fills its thread id.
  bool (*currentGuestThread)(uint32_t* threadId) = nullptr;
  // Logs (level 3) the calling guest thread's register line and the return
  // addresses among up to `words` stack words.
  void (*dumpCurrentGuestThread)(int words) = nullptr;
  // Host address of guest address 0, to report a fault as a guest address.
  uintptr_t (*guestMemoryBase)() = nullptr;
  // F3: for each running guest thread, "thread %X" (level 1) and its dump.
  void (*dumpAllGuestThreads)(int words) = nullptr;
};
void SetCrashHooks(const CrashHooks& hooks);

// The registered hooks, read with lock-free loads (safe in a signal handler).
CrashHooks GetCrashHooks();

}  // namespace app
