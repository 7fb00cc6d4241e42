// A benchmark program for scripts/bench-run.sh's own test: the variable
// KESTREL_BENCH_FIXTURE_CASE picks what it does, in the ways real benchmark
// programs report (a row printed in a benchmark's body, rows from the
// reporter's times in main, the plain console reporter).
//   ok               two variants, each prints its row
//   errored-variant  the second variant reports an error after its loop
//   missing-lookup   main looks up a benchmark that did not run
//   errored-lookup   main looks up a benchmark that reported an error
//   plain-reporter   the console reporter; one benchmark reports an error
//   abort-after-row  one variant prints its row, then the program aborts
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/fixtures/NoCoreFile.h"

namespace {

std::string Case() {
  const char* chosen = std::getenv("KESTREL_BENCH_FIXTURE_CASE");
  return chosen ? chosen : "ok";
}

double SpinNs(int rounds) {
  const auto t0 = std::chrono::steady_clock::now();
  unsigned sum = 0;
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(sum += unsigned(i));
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Variant(benchmark::State& state) {
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    ours += SpinNs(2000);
    baseline += SpinNs(1000);
  }
  if (state.range(0) == 1 && Case() == "errored-variant")
    state.SkipWithError("variant 1 lost its frame");
  benchsupport::Result(state, "fixture: variant " + std::to_string(state.range(0)), ours, baseline, "ns");
}
BENCHMARK(BM_Variant)->Arg(0)->Arg(1)->Iterations(3);

void BM_Spin(benchmark::State& state) {
  for (auto _ : state) SpinNs(1000);
}
BENCHMARK(BM_Spin)->Iterations(3);

void BM_Broken(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("the baseline program exited 2");
}
BENCHMARK(BM_Broken)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const std::string which = Case();
  std::vector<char*> args(argv, argv + argc);
  std::string filter = "--benchmark_filter=";
  filter += which == "ok" || which == "errored-variant" ? "BM_Variant"
            : which == "plain-reporter"                 ? "BM_Variant/0|BM_Broken"
            : which == "abort-after-row"                ? "BM_Variant/0"
                                                        : "BM_Spin|BM_Broken";
  args.push_back(filter.data());
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (which == "plain-reporter") {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A crash after every row is out: nothing but the exit status tells. The
  // crash is the case; a core file of it is not.
  if (which == "abort-after-row") {
    fixtures::NoCoreFile();
    std::abort();
  }
  if (which == "missing-lookup")
    benchsupport::Result("fixture: a lookup", reporter.Find("BM_Spin"), reporter.Find("BM_NoSuchBenchmark"), "ns");
  if (which == "errored-lookup")
    benchsupport::Result("fixture: a lookup", reporter.Find("BM_Spin"), reporter.Find("BM_Broken"), "ns");
  return benchsupport::ExitCode();
}
