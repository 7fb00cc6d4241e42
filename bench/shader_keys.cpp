// The per-draw cost of the pixel shader key: BuildPixelShaderKey from a
// GpuState plus its 64-bit module key, on both paths (a bound pixel shader and
// the fixed-function cascade of four stages). The baseline copies the 340
// bytes of a key and hashes them with std::hash over a string view, the least
// any keyed lookup of that size costs; the counter "vs_copy_and_hash" is
// ours / baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "bench/BenchSupport.h"
#include "gpu/GpuState.h"
#include "gpu/shaders/ShaderKeys.h"

namespace {

double g_baselineNs = 0;  // set by the reporter from the baseline's run

std::unique_ptr<GpuState> State(bool programmable) {
  auto s = std::make_unique<GpuState>();
  for (int i = 0; i < 4; ++i) {
    s->textureStageStates[i][12] = 4;
    s->textureStageStates[i][14] = 2;
    s->textureStageStates[i][15] = 1;
    s->textureStageStates[i][16] = 2;
    s->textureStageStates[i][18] = 2;
  }
  s->renderStates[136] = 1 | 1 << 5 | 3 << 10 | 2 << 15;
  if (programmable) s->pixelShader = std::make_shared<gpu::PixelShader>();
  return s;
}

gpu::StageTextureInfo Stages() {
  gpu::StageTextureInfo stages{};
  stages.stages[0].kind = 1;
  stages.stages[2].kind = 3;
  return stages;
}

void Baseline(benchmark::State& state) {
  gpu::PixelShaderKey source{}, key{};
  source.programmable = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&source);
    std::memcpy(&key, &source, sizeof(key));
    uint64_t h = std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&key), sizeof(key)));
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(Baseline);

void PixelKey(benchmark::State& state) {
  auto gpuState = State(state.range(0) != 0);
  const gpu::StageTextureInfo stages = Stages();
  gpu::PixelShaderKey key;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gpuState.get());
    gpu::BuildPixelShaderKey(key, *gpuState, stages);
    uint64_t module = gpu::PixelShaderModuleKey(key);
    benchmark::DoNotOptimize(module);
  }
}
BENCHMARK(PixelKey)->Arg(0)->Arg(1)->ArgName("programmable");

// Reports each run's time against the baseline's, measured in the same run.
class KeyReporter : public benchsupport::RatioReporter {
 public:
  KeyReporter() : RatioReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> copy = runs;
    for (Run& run : copy) {
      if (run.error_occurred) continue;
      const double ns = run.GetAdjustedRealTime();
      if (run.benchmark_name() == "Baseline") g_baselineNs = ns;
      else if (g_baselineNs > 0) {
        run.counters["vs_copy_and_hash"] = ns / g_baselineNs;
        benchsupport::Result("shader_keys: pixel shader key, " + run.benchmark_name() + ", vs copying and hashing it",
                             ns, g_baselineNs, "ns");
      }
    }
    RatioReporter::ReportRuns(copy);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KeyReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return benchsupport::ExitCode();
}
