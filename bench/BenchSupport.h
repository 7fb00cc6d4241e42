#pragma once
// Shared pieces of the benchmark programs: a console reporter that keeps
// each benchmark's adjusted real time per iteration so that main can print
// the ratio against the native baseline measured in the same run, and a
// back end that does no GPU work.
#include <benchmark/benchmark.h>

#include <algorithm>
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

// What a ratio is held to: at most or at least a bound, or nothing stated.
struct Goal {
  enum Kind { None, AtMost, AtLeast } kind = None;
  double bound = 0;
};
inline Goal AtMost(double bound) { return {Goal::AtMost, bound}; }
inline Goal AtLeast(double bound) { return {Goal::AtLeast, bound}; }

// One row of scripts/bench.sh's table: our figure and the native baseline's,
// measured in the same run in the same unit, their ratio ours / baseline and
// the goal that ratio is held to. A benchmark that runs more than once prints
// a row each time; the script keeps the last. The row is one line:
// "result: NAME | OURS UNIT | BASELINE UNIT | RATIO | GOAL | VERDICT".
inline void Result(const std::string& name, double ours, double baseline, const char* unit, Goal goal = {}) {
  const double ratio = baseline != 0 ? ours / baseline : 0;
  char goalText[48] = "none stated";
  const char* verdict = "-";
  if (goal.kind != Goal::None) {
    std::snprintf(goalText, sizeof goalText, "%s %.3g", goal.kind == Goal::AtMost ? "<=" : ">=", goal.bound);
    const bool met = baseline != 0 && (goal.kind == Goal::AtMost ? ratio <= goal.bound : ratio >= goal.bound);
    verdict = Quick() ? "not judged (quick)" : met ? "met" : "not met";
  }
  std::printf("result: %s | %.4g %s | %.4g %s | %.3g | %s | %s\n", name.c_str(), ours, unit, baseline, unit, ratio,
              goalText, verdict);
  std::fflush(stdout);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time is in the benchmark's own unit.
    for (const auto& r : runs)
      ns[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;  // nanoseconds per iteration, by benchmark name
  // The time of the first benchmark whose name starts with prefix (the rest
  // of a name carries its options, which the quick mode changes); 0 if none.
  double Find(const std::string& prefix) const {
    auto it = ns.lower_bound(prefix);
    return it != ns.end() && it->first.compare(0, prefix.size(), prefix) == 0 ? it->second : 0;
  }
};

// Reads what a real back end reads first and nothing more, so that a
// benchmark measures the recording and replay in front of the GPU.
class NullBackend : public gpu::Backend {
 public:
  bool Init(uint32_t, uint32_t) override { return true; }
  void Clear(const GpuState*, uint32_t, const void*, uint32_t, uint32_t, float, uint32_t) override {}
  void Draw(const GpuState* state, uint32_t, uint32_t, uint32_t, const uint16_t*) override {
    benchmark::DoNotOptimize(state->renderStates[7]);
  }
  void CopyRects(const gpu::SurfaceDesc*, const gpu::SurfaceDesc*, uint32_t, uint32_t, uint32_t) override {}
  void Present(const gpu::SurfaceDesc*) override {}
  void ReadBack(uint32_t, uint32_t) override {}
  void ReadBackNoOverwrite(uint32_t, uint32_t) override {}
  void Flush() override {}
  void SetGammaRamp(const uint8_t*) override {}
  bool HasAspectOverride() override { return false; }
};

}  // namespace benchsupport
