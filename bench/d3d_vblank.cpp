// Lateness of the "vertical blank" tick against a plain thread that sleeps to
// the same deadlines (the same rule) and wakes its waiter through a condition
// variable, measured in the same run, one after the other. Two figures each:
// the tick's lateness (when the ticking thread woke minus its deadline) and
// the waiter's (when a waiter of the condition variable woke minus that
// deadline). Also checks the tick count, 600 +/- 1 over the full 10 s: any
// other count fails the benchmark.
//
//   d3d_vblank [--seconds=N]   (default 10; a shorter run scales the count)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "d3d/DeviceHooks.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;
double g_seconds = 10.0;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Figures {
  double tickP50Us = 0, tickP99Us = 0, waiterP50Us = 0, waiterP99Us = 0;
  uint64_t ticks = 0;
};

void Percentiles(std::vector<int64_t> late, double& p50Us, double& p99Us) {
  if (late.empty()) return;
  std::sort(late.begin(), late.end());
  p50Us = late[late.size() / 2] / 1000.0;
  p99Us = late[std::min(late.size() - 1, late.size() * 99 / 100)] / 1000.0;
}

// The fields a ticking thread publishes under its mutex.
struct Signal {
  std::mutex& mutex;
  std::condition_variable& cv;
  uint64_t& ticks;
  int64_t& deadlineNs;
  int64_t& wokeNs;
};

// Waits on the signal for `seconds` and records both latenesses of every tick.
Figures Observe(const Signal& s, double seconds) {
  Figures f;
  std::vector<int64_t> tickLate, waiterLate;
  const int64_t start = NowNs();
  const int64_t end = start + int64_t(seconds * 1e9);
  std::unique_lock<std::mutex> lock(s.mutex);
  uint64_t seen = s.ticks;
  uint64_t firstInWindow = 0, lastInWindow = 0;
  while (NowNs() < end + 2 * d3d::kVerticalBlankPeriodNs) {
    s.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.ticks != seen; });
    if (s.ticks == seen) continue;
    const int64_t now = NowNs();
    // The count covers the ticks whose deadlines fall in [start, end).
    if (s.deadlineNs >= start && s.deadlineNs < end) {
      if (firstInWindow == 0) firstInWindow = s.ticks;
      lastInWindow = s.ticks;
    }
    if (s.ticks == seen + 1 && s.deadlineNs < end) {  // a missed tick has no wake-up of its own
      tickLate.push_back(s.wokeNs - s.deadlineNs);
      waiterLate.push_back(now - s.deadlineNs);
    }
    seen = s.ticks;
  }
  f.ticks = firstInWindow == 0 ? 0 : lastInWindow - firstInWindow + 1;
  Percentiles(tickLate, f.tickP50Us, f.tickP99Us);
  Percentiles(waiterLate, f.waiterP50Us, f.waiterP99Us);
  return f;
}

// The same-run baseline: sleep to each deadline, publish, notify.
Figures PlainConditionVariable(double seconds) {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t ticks = 0;
  int64_t deadlineNs = 0, wokeNs = 0;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    int64_t deadline = NowNs();
    while (!stop.load()) {
      deadline = d3d::NextVerticalBlankDeadline(deadline, NowNs());
      std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(deadline)));
      const int64_t woke = NowNs();
      std::lock_guard<std::mutex> lock(mutex);
      ++ticks;
      deadlineNs = deadline;
      wokeNs = woke;
      cv.notify_all();
    }
  });
  const Figures f = Observe({mutex, cv, ticks, deadlineNs, wokeNs}, seconds);
  stop = true;
  ticker.join();
  return f;
}

Figures VerticalBlank(double seconds) {
  d3d::VerticalBlankSignalRecord& s = d3d::VerticalBlankSignal();
  return Observe({s.mutex, s.ticked, s.ticks, s.deadlineNs, s.wokeNs}, seconds);
}

void BM_VerticalBlankLateness(benchmark::State& state) {
  static const bool ready = kernel::ReserveGuestSpace() && kernel::CommitGuestPages(0x10000, 0x2A0000);
  if (!ready) {
    state.SkipWithError("no guest space");
    return;
  }
  d3d::StartVerticalBlank();
  for (auto _ : state) {
    const Figures plain = PlainConditionVariable(g_seconds);
    const Figures tick = VerticalBlank(g_seconds);
    state.SetIterationTime(2 * g_seconds);
    state.counters["plain_tick_p50_us"] = plain.tickP50Us;
    state.counters["plain_tick_p99_us"] = plain.tickP99Us;
    state.counters["plain_waiter_p99_us"] = plain.waiterP99Us;
    state.counters["vblank_tick_p50_us"] = tick.tickP50Us;
    state.counters["vblank_tick_p99_us"] = tick.tickP99Us;
    state.counters["vblank_waiter_p50_us"] = tick.waiterP50Us;
    state.counters["vblank_waiter_p99_us"] = tick.waiterP99Us;
    state.counters["tick_p99_ratio"] = plain.tickP99Us > 0 ? tick.tickP99Us / plain.tickP99Us : 0;
    state.counters["waiter_p99_ratio"] = plain.waiterP99Us > 0 ? tick.waiterP99Us / plain.waiterP99Us : 0;
    state.counters["ticks"] = double(tick.ticks);
    const double expected = g_seconds * 1e9 / double(d3d::kVerticalBlankPeriodNs);
    state.counters["ticks_expected"] = expected;
    // A tick lost or doubled is a fault of the tick, not a slow figure: the
    // run fails and prints no figure.
    if (std::abs(double(tick.ticks) - std::round(expected)) > 1.0) {
      char why[96];
      std::snprintf(why, sizeof why, "vertical blank: %llu ticks in %.1f s, expected %.1f +/- 1",
                    static_cast<unsigned long long>(tick.ticks), g_seconds, expected);
      state.SkipWithError(why);
      break;
    }
    benchsupport::Result(state, "d3d_vblank: tick lateness p99 vs a plain sleeping thread", tick.tickP99Us,
                         plain.tickP99Us, "us");
    benchsupport::Result(state, "d3d_vblank: waiter lateness p99 vs a plain condition variable", tick.waiterP99Us,
                         plain.waiterP99Us, "us");
  }
}
BENCHMARK(BM_VerticalBlankLateness)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      g_seconds = std::max(0.5, std::atof(argv[i] + 10));
    else
      rest.push_back(argv[i]);
  }
  if (benchsupport::Quick()) g_seconds = 0.5;
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return benchsupport::ExitCode();
}
