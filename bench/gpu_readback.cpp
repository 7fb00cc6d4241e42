// The Vulkan back end on lavapipe: a synchronous read-back of a drawn 640x480
// surface into guest memory (GPU copy, wait, rows written at the 64-byte
// pitch) against a plain memcpy of the same bytes in the same run, at render
// scale 1 and 2 (the scaled one includes the resolve to guest size).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool kLavapipe = [] {
  if (!std::getenv("VK_ICD_FILENAMES")) setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  return true;
}();

constexpr uint32_t kHeader = 0x00400000;
constexpr uint32_t kData = 0x00600000;  // physical
constexpr uint32_t kWidth = 640, kHeight = 480;
constexpr uint32_t kBytes = kWidth * 4 * kHeight;  // the pitch is exactly 2560

void BM_ReadBack640x480(benchmark::State& state) {
  if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(kHeader, 0x1000)) {
    state.SkipWithError("guest memory");
    return;
  }
  gpu::VulkanBackend backend;
  if (!backend.Init(kWidth, kHeight)) {
    state.SkipWithError("Init failed");
    return;
  }
  backend.renderScale_ = float(state.range(0));
  const uint32_t words[5] = {0x40001, kData, 0, 0x1200, (kWidth - 1) | (kHeight - 1) << 12 | (kWidth * 4 / 64 - 1) << 24};
  kernel::WriteGuest(kHeader, words, sizeof words);
  const uint32_t address = kernel::PhysicalToVirtual(kData);
  kernel::FillGuest(address, 0, kBytes);
  GpuState gpuState{};
  gpuState.renderTarget = gpu::MakeSurfaceDesc(kHeader);
  gpuState.viewport = {0, 0, kWidth, kHeight, 0.0f, 1.0f};

  std::vector<uint8_t> source(kBytes), destination(kBytes, 1);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 13);
  double readNs = 0, memcpyNs = 0;
  uint32_t colour = 0xFF000000u;
  for (auto _ : state) {
    // Untimed: the surface is drawn again, so the read-back has work to do.
    backend.Clear(&gpuState, 0, nullptr, 0xF0, ++colour, 0.0f, 0);
    auto t0 = Clock::now();
    backend.ReadBack(address, kBytes);
    readNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    t0 = Clock::now();
    std::memcpy(destination.data(), source.data(), kBytes);
    benchmark::DoNotOptimize(destination.data());
    memcpyNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (kernel::ReadU32(address) != colour) state.SkipWithError("read-back did not land");
  }
  const double n = double(state.iterations());
  state.counters["readback_ms"] = readNs / n / 1e6;
  state.counters["memcpy_ms"] = memcpyNs / n / 1e6;
  state.counters["ratio_vs_memcpy"] = memcpyNs / readNs;
  backend.Shutdown();
}
BENCHMARK(BM_ReadBack640x480)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
