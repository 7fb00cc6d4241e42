// Draws per second through record, replay and submit on lavapipe, into a
// 64 x 64 target with LP_NUM_THREADS fixed at 2, for four state-churn
// scenarios; the same scenarios with a null inner back end (the recorder's
// share alone); and, in the same run, the native baseline: the Vulkan back
// end's Draw called directly on this thread, without the recorder.
//
// Scenarios: 0 the same state every draw; 1 the blend factors cycle through
// four values (pipeline hits after the first round); 2 sixteen vertex
// constants change per draw (constants only); 3 stride and cull mode cycle
// (pipeline key churn over four records).
// Counters: "draws_per_s"; "vs_direct" = draws/s through the recorder over
// draws/s of direct calls; "pipeline_hit_rate" and "shader_hit_rate" of the
// back end's maps over the timed draws.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "gpu/GpuState.h"
#include "gpu/Threaded.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool kLavapipe = [] {
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  setenv("LP_NUM_THREADS", "2", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  return true;
}();

constexpr int kDraws = 512;

using benchsupport::NullBackend;

// A 64 x 64 colour surface, one vertex buffer of a full-surface triangle
// pair (screen-space positions and colours, 32-byte vertices) and the state
// that draws it.
struct Scene {
  std::unique_ptr<GpuState> state = std::make_unique<GpuState>();
  bool ok = false;
  Scene() {
    if (!kernel::ReserveGuestSpace()) return;
    const uint32_t headers = kernel::AllocateContiguousMemory(4096, 0, 0x03FFFFFF, 0);
    const uint32_t surface = kernel::AllocateContiguousMemory(64 * 256, 0, 0x03FFFFFF, 0);
    const uint32_t vertices = kernel::AllocateContiguousMemory(4096, 0, 0x03FFFFFF, 0);
    if (!headers || !surface || !vertices) return;
    const uint32_t rt[5] = {0x40001, kernel::VirtualToPhysical(surface), 0, 0x1200, 63 | 63 << 12 | 3u << 24};
    const uint32_t vb[2] = {1, kernel::VirtualToPhysical(vertices)};
    kernel::WriteGuest(headers, rt, sizeof rt);
    kernel::WriteGuest(headers + 64, vb, sizeof vb);
    struct V {
      float x, y, z, rhw;
      uint32_t colour, pad[3];
    };
    const V quad[6] = {{0, 0, 0, 1, 0xFF00FF00, {}},  {64, 0, 0, 1, 0xFF00FF00, {}}, {0, 64, 0, 1, 0xFF00FF00, {}},
                       {64, 0, 0, 1, 0xFF0000FF, {}}, {64, 64, 0, 1, 0xFF0000FF, {}}, {0, 64, 0, 1, 0xFF0000FF, {}}};
    kernel::WriteGuest(vertices, quad, sizeof quad);
    GpuState& s = *state;
    gpu::SetGpuStateField(s, s.renderTarget, gpu::MakeSurfaceDesc(headers));
    gpu::SetGpuStateField(s, s.viewport, GpuState::Viewport{0, 0, 64, 64, 0.0f, 1.0f});
    gpu::SetGpuStateField(s, s.vertexShaderHandle, 0x044u);
    gpu::SetGpuStateField(s, s.streams[0], GpuState::Stream{headers + 64, 32});
    gpu::SetGpuMethod(s, 0x0358, 0x01010101);
    ok = true;
  }
  // The churn of `scenario` before draw i.
  void Churn(int scenario, int i) {
    GpuState& s = *state;
    static const float constants[16][4] = {};
    switch (scenario) {
      case 1:
        gpu::SetGpuMethod(s, 0x0304, 1);
        gpu::SetGpuMethod(s, 0x0344, 0x302 + (i & 1));
        gpu::SetGpuMethod(s, 0x0348, 0x303 - ((i >> 1) & 1));
        break;
      case 2:
        gpu::SetGpuStateBytes(s, gpu::GpuStatePosition(s, s.vertexConstants[(i * 16) % 176]), constants,
                              sizeof constants);
        break;
      case 3:
        gpu::SetGpuStateField(s, s.streams[0], GpuState::Stream{s.streams[0].buffer, (i & 1) ? 32u : 24u});
        gpu::SetGpuStateField(s, s.renderStates[147], (i & 2) ? 0x900u : 0u);
        break;
      default:
        break;
    }
  }
};

struct Rates {
  double draws = 0, ns = 0;
};

// kDraws draws through `backend`, then Flush (replay and submit, waited for).
Rates Run(gpu::Backend& backend, Scene& scene, int scenario) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kDraws; ++i) {
    scene.Churn(scenario, i);
    backend.Draw(scene.state.get(), 5, 0, 6, nullptr);
  }
  backend.Flush();
  return {double(kDraws), std::chrono::duration<double, std::nano>(Clock::now() - t0).count()};
}

// Direct calls of the back end, no recorder: the baseline of every scenario.
double DirectDrawsPerSecond(int scenario) {
  Scene scene;
  gpu::VulkanBackend backend;
  if (!scene.ok || !backend.Init(64, 64)) return 0;
  backend.renderScale_ = 1.0f;
  Run(backend, scene, scenario);  // shaders and pipelines made once
  Rates total;
  for (int round = 0; round < 4; ++round) {
    const Rates r = Run(backend, scene, scenario);
    total.draws += r.draws;
    total.ns += r.ns;
  }
  backend.Shutdown();
  return total.draws * 1e9 / total.ns;
}

void BM_DrawThroughRecorder(benchmark::State& state) {
  const int scenario = int(state.range(0));
  const bool null = state.range(1) != 0;
  // The baseline runs first: one back end at a time owns the device.
  const double direct = DirectDrawsPerSecond(scenario);
  Scene scene;
  if (!scene.ok) {
    state.SkipWithError("guest memory");
    return;
  }
  gpu::VulkanBackend* vulkan = nullptr;
  std::unique_ptr<gpu::Backend> inner;
  if (null) {
    inner = std::make_unique<NullBackend>();
  } else {
    auto v = std::make_unique<gpu::VulkanBackend>();
    vulkan = v.get();
    inner = std::move(v);
  }
  auto recorder = gpu::MakeThreaded(std::move(inner));
  if (!recorder->Init(64, 64)) {
    state.SkipWithError("Init failed");
    return;
  }
  if (vulkan) vulkan->renderScale_ = 1.0f;
  Run(*recorder, scene, scenario);  // warm: shaders and pipelines made once
  gpu::VulkanBackend::DrawCounters before{};
  if (vulkan) before = vulkan->drawCounters_;
  Rates total;
  for (auto _ : state) {
    const Rates r = Run(*recorder, scene, scenario);
    total.draws += r.draws;
    total.ns += r.ns;
  }
  const double perSecond = total.draws * 1e9 / total.ns;
  state.counters["draws_per_s"] = perSecond;
  if (vulkan) {
    const auto& after = vulkan->drawCounters_;
    const double pipelineLookups = double(after.pipelineHits + after.pipelineMisses - before.pipelineHits -
                                          before.pipelineMisses);
    const double shaderLookups =
        double(after.shaderHits + after.shaderMisses - before.shaderHits - before.shaderMisses);
    state.counters["pipeline_hit_rate"] =
        pipelineLookups > 0 ? double(after.pipelineHits - before.pipelineHits) / pipelineLookups : 0;
    state.counters["shader_hit_rate"] =
        shaderLookups > 0 ? double(after.shaderHits - before.shaderHits) / shaderLookups : 0;
    state.counters["skipped"] = double(after.skipped - before.skipped);
  }
  state.counters["direct_draws_per_s"] = direct;
  state.counters["vs_direct"] = direct > 0 ? perSecond / direct : 0;
}
BENCHMARK(BM_DrawThroughRecorder)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"scenario", "null_inner"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
