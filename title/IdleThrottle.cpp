/*
 * Lets the polling routine at 0x11C14 finish its work, then decides whether the calling thread
 * sleeps. The hook entry passes the environment setting to NwfsxIdleHookWith, which tests the call
 * site, the setting and the stream records in that order. A sampled call also sends the measured
 * sleep to the render trace.
 */
#include "title/IdleThrottle.h"

#include <cerrno>
#include <cstdlib>

#include "app/services/RenderTrace.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "platform/Clock.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

constexpr uint32_t kStreamPollRoutine = 0x11C14;
constexpr uint32_t kMaxIdleUs = 250;

// Per thread, so it needs no lock. Only calls that reach the sleep count, and the first sample is
// a thread's 128th.
thread_local uint32_t t_throttledCalls = 0;

}  // namespace

uint32_t ParseNwfsxIdleUs(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // "250" gives 250, while "251", "10us" and a number too large for long all give 0.
  if (errno != 0 || end == text || *end != '\0') return 0;
  if (value < 0 || value > static_cast<long>(kMaxIdleUs)) return 0;
  return static_cast<uint32_t>(value);
}

uint32_t ReadNwfsxIdleEnv() {
  static const uint32_t setting = ParseNwfsxIdleUs(std::getenv("XBE_NWFSX_IDLE_US"));
  return setting;
}

bool AnyNwfsxStreamBusy() {
  for (uint32_t k = 0; k < kNwfsxStreamSlotCount; ++k) {
    // Slot 2, for example, starts 216 bytes in, at 0x393838.
    const uint32_t slot = kNwfsxStreamSlots + kNwfsxStreamSlotSize * k;
    const uint32_t state = kernel::ReadU32(slot);
    const uint32_t subState = kernel::ReadU32(slot + 4);
    if (state == 1 && (subState == 1 || subState == 2)) return true;
  }
  return false;
}

void NwfsxIdleHookWith(X86Context& ctx, uint8_t* mem, uint32_t idleUs) {
  // Read before the call, because the routine's return moves esp past this word.
  const uint32_t returnAddress = kernel::ReadU32(ctx.esp);
  CallReplaced(ctx, mem, kStreamPollRoutine);
  if (returnAddress != kNwfsxIdleReturn || idleUs == 0) return;
  if (kernel::ReadU32(kNwfsxStreamsOpen) == 0 || AnyNwfsxStreamBusy()) return;

  const int64_t ns = static_cast<int64_t>(idleUs) * 1000;
  // One throttled call in 128 of each thread is measured for the trace.
  const bool sample = (t_throttledCalls++ & 0x7F) == 0x7F && app::RenderTraceEnabled();
  if (!sample) {
    platform::SleepNanoseconds(ns);
    return;
  }
  const int64_t before = platform::MonotonicNanoseconds();
  platform::SleepNanoseconds(ns);
  const int64_t slept = platform::MonotonicNanoseconds() - before;
  app::RenderTraceEvent("nwfsx_idle", idleUs, static_cast<uint64_t>(slept), 0, 0);
}

void NwfsxIdleHook(X86Context& ctx, uint8_t* mem) { NwfsxIdleHookWith(ctx, mem, ReadNwfsxIdleEnv()); }

namespace {
const guest::HookInstaller kInstaller{0, "title::NwfsxIdleHook", &NwfsxIdleHook};
}  // namespace

}  // namespace title
