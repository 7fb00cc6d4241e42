// Cost of one render-trace event against a relaxed atomic increment of a
// shared counter (the recorder's own claim step), on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "app/services/RenderTrace.h"

namespace {

// Iterations per thread: the 8-thread run records 8 x 100,000 = 800,000 events into one recorder.
// The count is also part of the run names that main looks up.
constexpr int kIterations = 100000;  // 8 threads x this fit the recorder's slots
std::unique_ptr<app::RenderTraceRecorder> g_recorder;
std::atomic<uint64_t> g_counter{0};

// The library calls this before each run, outside the timed loop, so the 8-thread run starts with
// an empty recorder instead of one already holding the 1-thread run's 100,000 events.
void FreshRecorder(const benchmark::State&) {
  g_recorder = std::make_unique<app::RenderTraceRecorder>();
}

void BM_RelaxedIncrement(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_counter.fetch_add(1, std::memory_order_relaxed));
}
BENCHMARK(BM_RelaxedIncrement)->Iterations(kIterations)->Threads(1)->Threads(8);

void BM_RenderTraceEvent(benchmark::State& state) {
  // Local to each thread, so the threads contend on the recorder and not on this counter.
  uint64_t i = 0;
  for (auto _ : state) g_recorder->Record("swap", i++, 1, 2, 3);
}
BENCHMARK(BM_RenderTraceEvent)->Iterations(kIterations)->Threads(1)->Threads(8)->Setup(FreshRecorder);

using benchsupport::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* threads : {"1", "8"}) {
    // Must match the name the library builds from the registration, such as
    // BM_RenderTraceEvent/iterations:100000/threads:8, or Find has no run to match.
    std::string suffix = "/iterations:" + std::to_string(kIterations) + "/threads:" + threads;
    benchsupport::Result(std::string("app_render_trace: event vs relaxed increment, ") + threads + " thread(s)",
                         reporter.Find("BM_RenderTraceEvent" + suffix), reporter.Find("BM_RelaxedIncrement" + suffix),
                         "ns");
  }
  return benchsupport::ExitCode();
}
