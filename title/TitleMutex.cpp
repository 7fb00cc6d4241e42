/*
 * Runs six guest routines one at a time across threads. Each hook entry passes its routine's
 * address to RunUnderTitleMutex, which checks a per-thread flag, takes the lock, sets the flag and
 * calls the routine.
 */
#include "title/TitleMutex.h"

#include "kernel/Dispatch.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

// Per thread, so it needs no lock of its own and says nothing about other threads.
thread_local bool t_held = false;

// Marks the calling thread as the holder while the lock is held.
class HeldMark {
 public:
  HeldMark() { t_held = true; }
  ~HeldMark() { t_held = false; }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;
};

}  // namespace

std::mutex& TitleMutex() {
  // Built on first use, which C++ makes thread-safe.
  static std::mutex mutex;
  return mutex;
}

bool TitleMutexHeldHere() { return t_held; }

void RunUnderTitleMutex(X86Context& ctx, uint8_t* mem, uint32_t routine) {
  // Has to come before the lock: once the thread waits on its own mutex, nothing could report it.
  if (t_held) guest::Trap(ctx, routine, "title mutex taken again on the thread that holds it (would deadlock)");
  std::lock_guard lock(TitleMutex());
  // Declared after the lock and so destroyed first: the flag is cleared while the mutex is still
  // held, also when an exception passes through.
  HeldMark mark;
  CallReplaced(ctx, mem, routine);
}

void LockedCall263E34(X86Context& ctx, uint8_t* mem) { RunUnderTitleMutex(ctx, mem, 0x263E34); }
void LockedCall263E57(X86Context& ctx, uint8_t* mem) { RunUnderTitleMutex(ctx, mem, 0x263E57); }
void LockedCall263EDF(X86Context& ctx, uint8_t* mem) { RunUnderTitleMutex(ctx, mem, 0x263EDF); }
void LockedCall263F3D(X86Context& ctx, uint8_t* mem) { RunUnderTitleMutex(ctx, mem, 0x263F3D); }
void LockedCall264273(X86Context& ctx, uint8_t* mem) { RunUnderTitleMutex(ctx, mem, 0x264273); }
void LockedCall264420(X86Context& ctx, uint8_t* mem) { RunUnderTitleMutex(ctx, mem, 0x264420); }

namespace {
const guest::HookInstaller kInstallers[] = {
    {133, "title::LockedCall263E34", &LockedCall263E34}, {134, "title::LockedCall263E57", &LockedCall263E57},
    {135, "title::LockedCall263EDF", &LockedCall263EDF}, {136, "title::LockedCall263F3D", &LockedCall263F3D},
    {137, "title::LockedCall264273", &LockedCall264273}, {138, "title::LockedCall264420", &LockedCall264420},
};
}  // namespace

}  // namespace title
