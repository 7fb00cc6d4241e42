#include "d3d/DeviceHooks.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "gpu/VideoTrace.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"
#include "kernel/ObjectBinding.h"
#include "kernel/Thread.h"

namespace d3d {
namespace {

// A waiter gives up after this many periods without a tick (a stalled tick
// thread, a callback that never returns) instead of hanging the title.
constexpr int64_t kWaitPeriods = 4;

std::atomic<bool> g_started{false};
// A process that ends through exit() (not the product's orderly exit, which
// runs no destructors) destroys the kernel's state under a thread that never
// stops: the tick thread is parked first.
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_parked{false};
std::atomic<uint32_t> g_callbackBlock{0};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepUntilNs(int64_t deadline) {
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
}

// Parks the tick thread for good once the process is ending.
void ParkIfEnding() {
  if (!g_stopping.load()) return;
  g_parked.store(true);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs before the destructors of the state the thread uses (registered after
// that state was made): asks the thread to park and waits for it a while.
void ParkAtExit() {
  g_stopping.store(true);
  const int64_t give = NowNs() + 10 * kVerticalBlankPeriodNs;
  while (!g_parked.load() && NowNs() < give) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool VideoTraceOn() {
  static const bool on = std::getenv("XBE_VIDEO_TRACE") != nullptr;
  return on;
}

}  // namespace

VerticalBlankSignalRecord& VerticalBlankSignal() {
  static VerticalBlankSignalRecord* signal = new VerticalBlankSignalRecord;  // the tick thread outlives statics
  return *signal;
}

bool VerticalBlankRunning() { return g_started.load(); }

void StartVerticalBlank() {
  bool expected = false;
  if (!g_started.compare_exchange_strong(expected, true)) return;
  // {vertical-blank count, swap count, swapped}, the callback's argument.
  const uint32_t block = kernel::AllocateSystemMemory(12, 16);
  g_callbackBlock.store(block);
  if (!kernel::StartHostThread("vertical blank", [](X86Context& ctx) { VerticalBlankThread(ctx); })) {
    kernel::FreeSystemMemory(block);
    g_started.store(false);  // logged by the kernel; a later bring-up tries again
    return;
  }
  // What the thread uses is made before the exit handler is registered, so
  // the handler runs before any of it is destroyed.
  if (const kernel::ObjectPtr event = kernel::ObjectFromGuest(kVerticalBlankEventField)) event->SetEvent();
  VideoTraceOn();
  std::atexit(ParkAtExit);
}

void VerticalBlankThread(X86Context& ctx) {
  VerticalBlankSignalRecord& signal = VerticalBlankSignal();
  const uint32_t block = g_callbackBlock.load();
  int64_t deadline = NowNs();
  uint32_t previous = 0;
  for (;;) {
    deadline = NextVerticalBlankDeadline(deadline, NowNs());
    SleepUntilNs(deadline);
    const int64_t woke = NowNs();
    ParkIfEnding();
    const uint32_t swaps = kernel::ReadU32(kSwapCountField);
    const uint32_t count = kernel::ReadU32(kVerticalBlankCountField) + 1;
    kernel::WriteU32(kVerticalBlankCountField, count);
    const kernel::ObjectPtr event = kernel::ObjectFromGuest(kVerticalBlankEventField);
    if (event) event->SetEvent();
    uint64_t ticks;
    {
      std::lock_guard<std::mutex> lock(signal.mutex);
      ticks = ++signal.ticks;
      signal.deadlineNs = deadline;
      signal.wokeNs = woke;
      signal.ticked.notify_all();
    }
    if (VideoTraceOn()) gpu::WriteVideoTraceRow("vblank_tick", ticks, count, 0, 0);
    const uint32_t callback = kernel::ReadU32(kVerticalBlankCallbackField);
    if (callback != 0 && block != 0) {
      const uint32_t words[3] = {count, swaps, swaps != previous ? 1u : 0u};
      kernel::WriteGuest(block, words, sizeof words);
      guest::CallGuest(ctx, callback, &block, 1);
    }
    previous = swaps;
    SleepUntilNs(NowNs() + kVerticalBlankEventHoldNs);  // the event stays set for about a millisecond
    ParkIfEnding();
    if (event) event->ResetEvent();
  }
}

void BlockUntilVerticalBlank(X86Context& ctx, uint8_t*) {
  const uint32_t returnAddress = kernel::ReadU32(ctx.esp);
  if (VideoTraceOn()) gpu::WriteVideoTraceRow("vblank_wait_begin", returnAddress, 0, 0, 0);
  const kernel::ObjectPtr event = kernel::ObjectFromGuest(kVerticalBlankEventField);
  kernel::ParkIfSuspended();
  // Before the device exists no tick will come: nothing to wait for.
  if (VerticalBlankRunning()) {
    VerticalBlankSignalRecord& signal = VerticalBlankSignal();
    uint64_t noted;
    {
      std::lock_guard<std::mutex> lock(signal.mutex);
      noted = signal.ticks;
    }
    if (event) event->ResetEvent();
    std::unique_lock<std::mutex> lock(signal.mutex);
    signal.ticked.wait_for(lock, std::chrono::nanoseconds(kWaitPeriods * kVerticalBlankPeriodNs),
                           [&] { return signal.ticks != noted; });
  }
  kernel::ParkIfSuspended();
  if (VideoTraceOn()) gpu::WriteVideoTraceRow("vblank_wait_end", returnAddress, 0, 0, 0);
  HookReturn(ctx, 0, 0);
}

}  // namespace d3d
