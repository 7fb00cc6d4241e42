#pragma once
// Shared pieces of the benchmark programs: a console reporter that keeps
// each benchmark's adjusted real time per iteration so that main can print
// the ratio against the native baseline measured in the same run, and a
// back end that does no GPU work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gpu/Backend.h"
#include "gpu/GpuState.h"

namespace benchsupport {

// scripts/bench.sh's quick mode (KESTREL_BENCH_QUICK set): a few iterations
// of each benchmark, only to show that it still runs and yields its ratio.
inline bool Quick() {
  static const bool quick = std::getenv("KESTREL_BENCH_QUICK") != nullptr;
  return quick;
}

// A benchmark's fixed iteration count or least time, cut in the quick mode.
inline int Iterations(int full) { return Quick() ? std::min(full, 2) : full; }
inline double MinTime(double seconds) { return Quick() ? 0.01 : seconds; }

// A benchmark error that is not a Google Benchmark run's own (a lookup that
// found nothing, a figure that is not a number): one line "error: MESSAGE"
// on standard output, and the program exits 1 (ExitCode). scripts/bench.sh
// fails an executable that prints such a line, or whose run reports
// "ERROR OCCURRED", and names the message.
inline int& ErrorCount() {
  static int count = 0;
  return count;
}
inline void Error(const std::string& message) {
  ++ErrorCount();
  std::printf("error: %s\n", message.c_str());
  std::fflush(stdout);
}
// What main returns: 1 once any error was reported (by Error or, through
// RatioReporter, by a run), else 0.
inline int ExitCode() { return ErrorCount() ? 1 : 0; }

// What a ratio is held to: at most or at least a bound, or nothing stated.
// OursAtLeast holds our own figure, not the ratio, to a bound in its unit
// (a rate stated for ours alone, such as draws per second).
struct Goal {
  enum Kind { None, AtMost, AtLeast, OursAtLeast } kind = None;
  double bound = 0;
};
inline Goal AtMost(double bound) { return {Goal::AtMost, bound}; }
inline Goal AtLeast(double bound) { return {Goal::AtLeast, bound}; }
inline Goal OursAtLeast(double bound) { return {Goal::OursAtLeast, bound}; }

// One row of scripts/bench.sh's table: our figure and the native baseline's,
// measured in the same run in the same unit, their ratio ours / baseline and
// the goal it is held to. A benchmark that runs more than once prints a row
// each time; the script keeps the last. The row is one line:
// "result: NAME | OURS UNIT | BASELINE UNIT | RATIO | GOAL | VERDICT".
// Both figures must be positive numbers: a figure that is not (a lookup that
// found nothing, a division by a zero count) is an error, and no row is
// printed.
inline void Result(const std::string& name, double ours, double baseline, const char* unit, Goal goal = {}) {
  if (!(ours > 0 && ours < HUGE_VAL) || !(baseline > 0 && baseline < HUGE_VAL)) {
    Error(name + ": no figure (ours " + std::to_string(ours) + ", baseline " + std::to_string(baseline) + ")");
    return;
  }
  const double ratio = ours / baseline;
  char goalText[64] = "none stated";
  const char* verdict = "-";
  if (goal.kind != Goal::None) {
    const bool onOurs = goal.kind == Goal::OursAtLeast;
    const bool atMost = goal.kind == Goal::AtMost;
    std::snprintf(goalText, sizeof goalText, "%s %.3g%s%s", atMost ? "<=" : ">=", goal.bound, onOurs ? " " : "",
                  onOurs ? unit : "");
    const double judged = onOurs ? ours : ratio;
    const bool met = atMost ? judged <= goal.bound : judged >= goal.bound;
    verdict = Quick() ? "not judged (quick)" : met ? "met" : "not met";
  }
  std::printf("result: %s | %.4g %s | %.4g %s | %.3g | %s | %s\n", name.c_str(), ours, unit, baseline, unit, ratio,
              goalText, verdict);
  std::fflush(stdout);
}

// The same inside a benchmark's body: nothing is printed for a run that
// reported an error (its message is the run's, on the run's line).
inline void Result(const benchmark::State& state, const std::string& name, double ours, double baseline,
                   const char* unit, Goal goal = {}) {
  if (!state.error_occurred()) Result(name, ours, baseline, unit, goal);
}

// The display reporter of every benchmark program: the console's table, each
// benchmark's adjusted real time per iteration for main's ratios, and every
// run that reported an error counted (ExitCode).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() = default;
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) {
        ++ErrorCount();
        errors_[r.benchmark_name()] = r.error_message;
        continue;
      }
      // The adjusted time is in the benchmark's own unit.
      ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time in nanoseconds per iteration of the first benchmark whose name
  // starts with prefix (the rest of a name carries its options, which the
  // quick mode changes). None ran, or it reported an error: an error, and
  // NaN, which Result refuses.
  double Find(const std::string& prefix) const {
    auto it = ns_.lower_bound(prefix);
    if (it != ns_.end() && it->first.compare(0, prefix.size(), prefix) == 0) return it->second;
    auto failed = errors_.lower_bound(prefix);
    if (failed != errors_.end() && failed->first.compare(0, prefix.size(), prefix) == 0)
      Error("no figure for " + failed->first + ": it failed (" + failed->second + ")");
    else
      Error("no figure for " + prefix + ": no benchmark of that name ran");
    return std::nan("");
  }

 private:
  std::map<std::string, double> ns_;            // by benchmark name
  std::map<std::string, std::string> errors_;  // the message, by benchmark name
};

// Runs the benchmarks the command line selects with a RatioReporter; what
// main returns (ExitCode).
inline int RunAll(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return ExitCode();
}

// Reads what a real back end reads first and nothing more, so that a
// benchmark measures the recording and replay in front of the GPU. It counts
// the draws that reach it, so a benchmark can tell that its draws were
// replayed at all.
class NullBackend : public gpu::Backend {
 public:
  bool Init(uint32_t, uint32_t) override { return true; }
  void Clear(const GpuState*, uint32_t, const void*, uint32_t, uint32_t, float, uint32_t) override {}
  void Draw(const GpuState* state, uint32_t, uint32_t, uint32_t, const uint16_t*) override {
    benchmark::DoNotOptimize(state->renderStates[7]);
    ++draws;
  }
  void CopyRects(const gpu::SurfaceDesc*, const gpu::SurfaceDesc*, uint32_t, uint32_t, uint32_t) override {}
  void Present(const gpu::SurfaceDesc*) override {}
  void ReadBack(uint32_t, uint32_t, uint32_t = 0) override {}
  void ReadBackNoOverwrite(uint32_t, uint32_t, uint32_t = 0) override {}
  void Flush() override {}
  void SetGammaRamp(const uint8_t*) override {}
  bool HasAspectOverride() override { return false; }

  // Draw calls received; read it once a flush that waits for the replay has
  // returned.
  uint64_t draws = 0;
};

}  // namespace benchsupport
