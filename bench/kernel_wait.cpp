// Dispatcher costs against native baselines measured in the same run:
// - an event ping-pong between two kernel threads against a std::mutex and
//   std::condition_variable ping-pong between two std::threads;
// - an uncontended critical-section enter+leave against std::mutex;
// - timer lateness (p50/p99) of one-shot timers of 1-4 ms against a plain
//   clock_nanosleep loop to the same deadlines.
// The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <time.h>

#include "bench/BenchSupport.h"
#include "kernel/CriticalSection.h"
#include "kernel/Dispatch.h"
#include "kernel/Dispatcher.h"
#include "kernel/GuestMemory.h"
#include "kernel/Thread.h"
#include "kernel/Timer.h"

namespace {

using namespace kernel;

// ---- ping-pong -----------------------------------------------------------------

ObjectPtr gPing, gPong;
std::atomic<bool> gStopPartner{false};

void Partner(X86Context& ctx, uint8_t*) {
  while (!gStopPartner.load()) {
    if (WaitForObjects({gPing}, false, -100000, false) == 0) gPong->SetEvent();
  }
  ctx.eax = 0;
}

ObjectPtr gNever;

// An unrelated waiter: every signal in the process wakes it too.
void IdleWaiter(X86Context& ctx, uint8_t*) {
  while (!gStopPartner.load()) WaitForObjects({gNever}, false, -100000, false);
  ctx.eax = 0;
}

// Argument: number of idle dispatcher waiters besides the two players.
void BM_KernelEventPingPong(benchmark::State& state) {
  gPing = MakeEvent(false, false);
  gPong = MakeEvent(false, false);
  gNever = MakeEvent(false, false);
  gStopPartner = false;
  ThreadPtr partner = CreateGuestThread(0, 0, 0, guest::HostCallbackAddress(&Partner), 0, false);
  StartThread(partner);
  std::vector<ThreadPtr> idle;
  for (int64_t i = 0; i < state.range(0); ++i) {
    idle.push_back(CreateGuestThread(0, 0, 0, guest::HostCallbackAddress(&IdleWaiter), 0, false));
    StartThread(idle.back());
  }
  for (auto _ : state) {
    gPing->SetEvent();
    WaitForObjects({gPong}, false, kNoTimeout, false);
  }
  gStopPartner = true;
  WaitForObjects({partner}, false, kNoTimeout, false);
  for (auto& t : idle) WaitForObjects({t}, false, kNoTimeout, false);
}
BENCHMARK(BM_KernelEventPingPong)->Arg(0)->Arg(8)->UseRealTime();

void BM_NativeConditionPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  bool ping = false, pong = false, stop = false;
  std::thread partner([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return ping || stop; });
      if (stop) return;
      ping = false;
      pong = true;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(m);
    ping = true;
    cv.notify_all();
    cv.wait(lock, [&] { return pong; });
    pong = false;
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  partner.join();
}
BENCHMARK(BM_NativeConditionPingPong)->UseRealTime();

// ---- critical sections -----------------------------------------------------------

// Batches of the two alternate inside each iteration, so both sides see the
// same machine load; the ratio is taken over the summed batch times.
void BM_CriticalSectionVersusMutex(benchmark::State& state) {
  uint32_t cs = AllocateSystemMemory(kCriticalSectionSize, 16);
  InitializeCriticalSection(cs);
  std::mutex m;
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 4096;
  double sectionNs = 0, mutexNs = 0;
  uint64_t pairs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      m.lock();
      benchmark::DoNotOptimize(&m);
      m.unlock();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      EnterCriticalSection(cs);
      benchmark::DoNotOptimize(cs);
      LeaveCriticalSection(cs);
    }
    auto t2 = Clock::now();
    mutexNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    sectionNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    pairs += kBatch;
  }
  state.counters["section_ns"] = sectionNs / double(pairs);
  state.counters["mutex_ns"] = mutexNs / double(pairs);
  state.counters["ratio"] = sectionNs / mutexNs;
  benchsupport::Result(state, "kernel_wait: critical section enter and leave vs std::mutex lock and unlock",
                       sectionNs / double(pairs), mutexNs / double(pairs), "ns");
}
BENCHMARK(BM_CriticalSectionVersusMutex);

// ---- timer lateness ----------------------------------------------------------------

// Lateness percentiles in microseconds, per benchmark, for the ratios.
std::map<std::string, std::pair<double, double>> gLateness;

void RecordLateness(benchmark::State& state, const char* name, std::vector<int64_t>& lateness) {
  std::sort(lateness.begin(), lateness.end());
  if (lateness.empty()) return;
  const double p50 = double(lateness[lateness.size() / 2]) / 1000.0;
  const double p99 = double(lateness[lateness.size() * 99 / 100]) / 1000.0;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  gLateness[name] = {p50, p99};
}

// Spans of 1, 2, 3 and 4 ms in turn, the same on both sides.
int64_t SpanNs(int k) { return 1000000 + (k % 4) * 1000000; }

void BM_TimerLateness(benchmark::State& state) {
  std::vector<int64_t> lateness;
  ObjectPtr timer = MakeTimer(false);
  int k = 0;
  for (auto _ : state) {
    int64_t span = SpanNs(k++);
    int64_t deadline = SteadyNow() + span;
    SetTimer(timer, -span / 100, 0, 0, {}, 0, 0);
    WaitForObjects({timer}, false, kNoTimeout, false);
    lateness.push_back(SteadyNow() - deadline);
  }
  RecordLateness(state, "timer", lateness);
}
BENCHMARK(BM_TimerLateness)->Iterations(benchsupport::Iterations(400))->UseRealTime();

// The native baseline: the thread sleeps to the same absolute deadlines with
// clock_nanosleep on the monotonic clock (the clock SteadyNow reads).
void BM_NativeSleepLateness(benchmark::State& state) {
  std::vector<int64_t> lateness;
  int k = 0;
  for (auto _ : state) {
    int64_t deadline = SteadyNow() + SpanNs(k++);
    timespec at{time_t(deadline / 1000000000), long(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    lateness.push_back(SteadyNow() - deadline);
  }
  RecordLateness(state, "native", lateness);
}
BENCHMARK(BM_NativeSleepLateness)->Iterations(benchsupport::Iterations(400))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!ReserveGuestSpace()) return 1;
  benchsupport::RatioReporter reporter;
  // The measuring side runs on a kernel thread too, so both ends of the
  // ping-pong have a guest identity.
  // The main thread waits outside the dispatcher: an idle dispatcher waiter
  // would be woken by every signal and measured along.
  std::promise<void> done;
  ThreadPtr runner = StartHostThread("bench", [&](X86Context&) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    done.set_value();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  if (!runner) return 1;
  done.get_future().wait();
  const double native = reporter.Find("BM_NativeConditionPingPong");
  benchsupport::Result("kernel_wait: event ping-pong vs condition-variable ping-pong",
                       reporter.Find("BM_KernelEventPingPong/0/"), native, "ns");
  benchsupport::Result("kernel_wait: event ping-pong with 8 idle waiters vs condition-variable ping-pong",
                       reporter.Find("BM_KernelEventPingPong/8/"), native, "ns");
  if (gLateness.count("timer") && gLateness.count("native")) {
    const auto [timer50, timer99] = gLateness["timer"];
    const auto [native50, native99] = gLateness["native"];
    benchsupport::Result("kernel_wait: timer lateness p50 vs clock_nanosleep", timer50, native50, "us");
    benchsupport::Result("kernel_wait: timer lateness p99 vs clock_nanosleep", timer99, native99, "us");
  }
  benchmark::Shutdown();
  return benchsupport::ExitCode();
}
