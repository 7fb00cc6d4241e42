#pragma once
// Shared pieces of the benchmark programs: a console reporter that keeps
// each benchmark's adjusted real time per iteration so that main can print
// the ratio against the native baseline measured in the same run, and a
// back end that does no GPU work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gpu/Backend.h"
#include "gpu/GpuState.h"

namespace benchsupport {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;  // nanoseconds per iteration, by benchmark name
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
