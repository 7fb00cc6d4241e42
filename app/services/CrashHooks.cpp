/*
 * Keeps the guest runtime's crash callbacks in separate atomics, so a handler can fetch them
 * without taking a lock. SetCrashHooks stores each pointer and GetCrashHooks gathers them into a
 * fresh struct.
 */
#include "app/services/CrashHooks.h"

namespace app {

std::atomic<bool> FrameCaptureRequested{false};

namespace {
// Plain function pointers, written once at registration and read by handlers.
std::atomic<bool (*)(uint32_t*)> g_currentGuestThread{nullptr};
std::atomic<void (*)(int)> g_dumpCurrentGuestThread{nullptr};
std::atomic<uintptr_t (*)()> g_guestMemoryBase{nullptr};
std::atomic<void (*)(int)> g_dumpAllGuestThreads{nullptr};
}  // namespace

void SetCrashHooks(const CrashHooks& hooks) {
  g_currentGuestThread.store(hooks.currentGuestThread);
  g_dumpCurrentGuestThread.store(hooks.dumpCurrentGuestThread);
  g_guestMemoryBase.store(hooks.guestMemoryBase);
  g_dumpAllGuestThreads.store(hooks.dumpAllGuestThreads);
}

CrashHooks GetCrashHooks() {
  // The four loads are not one snapshot: during registration some may still be null, so test each
  // pointer separately.
  CrashHooks hooks;
  hooks.currentGuestThread = g_currentGuestThread.load();
  hooks.dumpCurrentGuestThread = g_dumpCurrentGuestThread.load();
  hooks.guestMemoryBase = g_guestMemoryBase.load();
  hooks.dumpAllGuestThreads = g_dumpAllGuestThreads.load();
  return hooks;
}

}  // namespace app
