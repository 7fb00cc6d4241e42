// Lateness of the "vertical blank" tick as a waiter of
// d3d::VerticalBlankSignal sees it, against a plain thread that sleeps to the
// same deadlines and wakes its waiter through a condition variable, measured
// in the same run. Lateness of tick k is its wake-up time minus (origin + k
// periods), the origin chosen so that the earliest tick is 0 late. Also
// checks the tick count: 600 +/- 1 over the full 10 s.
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

#include "d3d/DeviceHooks.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;
double g_seconds = 10.0;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Figures {
  double p50Us = 0, p99Us = 0;
  uint64_t ticks = 0;
};

// Percentiles of the lateness of wake-up times on the period grid.
Figures Lateness(const std::vector<int64_t>& wakes) {
  Figures f;
  if (wakes.empty()) return f;
  int64_t origin = wakes[0];
  for (size_t k = 0; k < wakes.size(); ++k) origin = std::min(origin, wakes[k] - int64_t(k) * d3d::kVerticalBlankPeriodNs);
  std::vector<int64_t> late;
  for (size_t k = 0; k < wakes.size(); ++k) late.push_back(wakes[k] - origin - int64_t(k) * d3d::kVerticalBlankPeriodNs);
  std::sort(late.begin(), late.end());
  f.p50Us = late[late.size() / 2] / 1000.0;
  f.p99Us = late[std::min(late.size() - 1, late.size() * 99 / 100)] / 1000.0;
  return f;
}

// Waits on (mutex, cv, counter) for `seconds` and records each wake-up.
template <typename Counter>
std::vector<int64_t> Observe(std::mutex& mutex, std::condition_variable& cv, Counter& counter, double seconds,
                             uint64_t& ticks) {
  std::vector<int64_t> wakes;
  const int64_t end = NowNs() + int64_t(seconds * 1e9);
  std::unique_lock<std::mutex> lock(mutex);
  const uint64_t first = counter;
  uint64_t seen = first;
  while (NowNs() < end) {
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return counter != seen; });
    if (counter == seen) continue;
    wakes.push_back(NowNs());
    seen = counter;
  }
  ticks = seen - first;
  return wakes;
}

// The same-run baseline: sleep to each deadline, bump, notify.
Figures PlainConditionVariable(double seconds) {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t counter = 0;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    int64_t deadline = NowNs();
    while (!stop.load()) {
      deadline = d3d::NextVerticalBlankDeadline(deadline, NowNs());
      std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(deadline)));
      std::lock_guard<std::mutex> lock(mutex);
      ++counter;
      cv.notify_all();
    }
  });
  uint64_t ticks = 0;
  Figures f = Lateness(Observe(mutex, cv, counter, seconds, ticks));
  f.ticks = ticks;
  stop = true;
  ticker.join();
  return f;
}

Figures VerticalBlank(double seconds) {
  d3d::VerticalBlankSignalRecord& signal = d3d::VerticalBlankSignal();
  uint64_t ticks = 0;
  Figures f = Lateness(Observe(signal.mutex, signal.ticked, signal.ticks, seconds, ticks));
  f.ticks = ticks;
  return f;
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
    state.counters["plain_p50_us"] = plain.p50Us;
    state.counters["plain_p99_us"] = plain.p99Us;
    state.counters["vblank_p50_us"] = tick.p50Us;
    state.counters["vblank_p99_us"] = tick.p99Us;
    state.counters["p99_ratio"] = plain.p99Us > 0 ? tick.p99Us / plain.p99Us : 0;
    state.counters["ticks"] = double(tick.ticks);
    const double expected = g_seconds * 1e9 / double(d3d::kVerticalBlankPeriodNs);
    state.counters["ticks_expected"] = expected;
    const bool countOk = std::abs(double(tick.ticks) - expected) <= 1.0;
    state.counters["tick_count_ok"] = countOk ? 1 : 0;
    if (!countOk)
      std::fprintf(stderr, "vertical blank: %llu ticks in %.1f s, expected %.1f +/- 1\n",
                   static_cast<unsigned long long>(tick.ticks), g_seconds, expected);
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
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
