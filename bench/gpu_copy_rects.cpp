// The Vulkan back end on lavapipe: CopyRects of many small rectangles from a
// surface the title wrote by hand onto a drawn 640x480 Target at render scale
// 1. The copy runs in guest memory and only the rectangles go up to the
// Target; the time covers the call and the GPU finishing its work. The
// baseline, in the same run: memcpy of the same rectangles' rows between two
// host buffers of the surface's size and pitch.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "kernel/GuestMemory.h"

namespace {

const bool kLavapipe = [] {
  if (!std::getenv("VK_ICD_FILENAMES")) setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  return true;
}();

constexpr uint32_t kHeaders = 0x00400000;
constexpr uint32_t kRects = 0x00410000;  // up to 65,536 RECTs (1 MiB)
constexpr uint32_t kSourceData = 0x00600000, kDestinationData = 0x00800000;  // physical
constexpr uint32_t kWidth = 640, kHeight = 480, kPitch = kWidth * 4;
constexpr uint32_t kSide = 4;  // every rectangle is 4 x 4 pixels

struct Rect {
  int32_t left, top, right, bottom;
};

// n rectangles on a grid over the surface, wrapping round when there are
// more than the grid holds.
std::vector<Rect> Rectangles(uint32_t n) {
  std::vector<Rect> rects(n);
  const uint32_t across = kWidth / kSide, down = kHeight / kSide;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t x = int32_t((i % across) * kSide), y = int32_t((i / across) % down * kSide);
    rects[i] = {x, y, x + int32_t(kSide), y + int32_t(kSide)};
  }
  return rects;
}

gpu::SurfaceDesc Surface(uint32_t slot, uint32_t data) {
  const uint32_t words[5] = {0x40001, data, 0, 0x1200, (kWidth - 1) | (kHeight - 1) << 12 | (kPitch / 64 - 1) << 24};
  kernel::WriteGuest(kHeaders + slot * 32, words, sizeof words);
  return gpu::MakeSurfaceDesc(kHeaders + slot * 32);
}

void BM_CopyRects(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(kHeaders, 0x110000)) {
    state.SkipWithError("guest memory");
    return;
  }
  gpu::VulkanBackend backend;
  if (!backend.Init(kWidth, kHeight)) {
    state.SkipWithError("Init failed");
    return;
  }
  backend.renderScale_ = 1.0f;
  const gpu::SurfaceDesc source = Surface(0, kSourceData), destination = Surface(1, kDestinationData);
  const uint32_t from = kernel::PhysicalToVirtual(kSourceData), to = kernel::PhysicalToVirtual(kDestinationData);
  for (uint32_t i = 0; i < kWidth * kHeight; ++i) kernel::WriteU32(from + i * 4, 0xFF000000u | i);
  kernel::FillGuest(to, 0, kPitch * kHeight);
  const std::vector<Rect> rects = Rectangles(n);
  kernel::WriteGuest(kRects, rects.data(), rects.size() * sizeof(Rect));
  GpuState gpuState{};
  gpuState.renderTarget = destination;
  gpuState.viewport = {0, 0, kWidth, kHeight, 0.0f, 1.0f};
  backend.Clear(&gpuState, 0, nullptr, 0xF0, 0xFF0000FFu, 0.0f, 0);  // the destination is drawn
  backend.Flush();
  for (auto _ : state) {
    backend.CopyRects(&source, &destination, n, kRects, 0);
    backend.Flush();
  }
  // The last rectangle's first pixel reached the Target (read back untimed).
  backend.ReadBack(to, kPitch * kHeight);
  const Rect& last = rects.back();
  if (kernel::ReadU32(to + uint32_t(last.top) * kPitch + uint32_t(last.left) * 4) !=
      (0xFF000000u | (uint32_t(last.top) * kWidth + uint32_t(last.left))))
    state.SkipWithError("the copy did not reach the Target");
  backend.Shutdown();
  state.SetLabel(std::to_string(n) + " rectangles of 4x4");
}
BENCHMARK(BM_CopyRects)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(20));

void BM_MemcpyRects(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  const std::vector<Rect> rects = Rectangles(n);
  std::vector<uint8_t> source(size_t(kPitch) * kHeight, 0x5A), destination(size_t(kPitch) * kHeight, 0);
  for (auto _ : state) {
    for (const Rect& r : rects)
      for (int32_t y = r.top; y < r.bottom; ++y)
        std::memcpy(destination.data() + size_t(y) * kPitch + size_t(r.left) * 4,
                    source.data() + size_t(y) * kPitch + size_t(r.left) * 4, size_t(r.right - r.left) * 4);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(destination.data());
}
BENCHMARK(BM_MemcpyRects)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(benchsupport::MinTime(0.2));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.Find("BM_CopyRects/1024"), memcpyNs = reporter.Find("BM_MemcpyRects/1024");
  benchsupport::Result("gpu_copy_rects: CopyRects of 1,024 4x4 rectangles onto a drawn 640x480 Target vs memcpy of "
                       "the same rows",
                       ours / 1e6, memcpyNs / 1e6, "ms");
  return benchsupport::ExitCode();
}
