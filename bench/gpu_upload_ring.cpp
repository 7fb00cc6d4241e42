// The Vulkan back end on lavapipe: upload-ring throughput for 64 MiB of
// texture data against a plain memcpy of the same bytes, and the time of a
// headless Init against creating a bare instance and device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/NativeVulkan.h"
#include "gpu/vulkan/VulkanBackend.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool kLavapipe = [] {
  if (!std::getenv("VK_ICD_FILENAMES")) setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  return true;
}();

constexpr uint64_t kTotal = 64ull << 20;
constexpr uint64_t kChunk = 256 * 256 * 4;  // one 256x256 BGRA texture

// Per iteration: 256 textures through UploadAlloc + memcpy into the ring,
// then the same bytes memcpy'd into a pre-touched host buffer. The segment's
// submission between iterations is not timed.
void BM_UploadRing64MiB(benchmark::State& state) {
  gpu::VulkanBackend backend;
  if (!backend.Init(640, 480)) {
    state.SkipWithError("Init failed");
    return;
  }
  std::vector<uint8_t> source(kTotal);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 31);
  std::vector<uint8_t> host(kTotal, 1);
  double ringNs = 0, memcpyNs = 0;
  uint64_t overflow = gpu::GetSegmentCounters().overflowAllocations.load();
  auto ringPass = [&] {
    for (uint64_t at = 0; at < kTotal; at += kChunk) {
      gpu::Alloc a = backend.UploadAlloc(kChunk, 256);
      std::memcpy(a.data, source.data() + at, kChunk);
      benchmark::DoNotOptimize(a.data);
    }
  };
  auto hostPass = [&] {
    for (uint64_t at = 0; at < kTotal; at += kChunk) {
      std::memcpy(host.data() + at, source.data() + at, kChunk);
      benchmark::DoNotOptimize(host.data());
    }
  };
  // One untimed pass faults the ring's pages in, as a running game has.
  ringPass();
  bool ringFirst = true;
  for (auto _ : state) {
    backend.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
    backend.BeginSegment();
    // Alternate the order so neither side profits from the other's cache.
    for (int side = 0; side < 2; ++side) {
      const bool ring = (side == 0) == ringFirst;
      const auto t0 = Clock::now();
      ring ? ringPass() : hostPass();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      (ring ? ringNs : memcpyNs) += ns;
    }
    ringFirst = !ringFirst;
  }
  const double n = double(state.iterations());
  state.counters["ring_GBps"] = double(kTotal) * n / ringNs;
  state.counters["memcpy_GBps"] = double(kTotal) * n / memcpyNs;
  state.counters["ratio_vs_memcpy"] = memcpyNs / ringNs;
  benchsupport::Result(state, "gpu_upload_ring: 64 MiB through the upload ring vs memcpy", double(kTotal) * n / ringNs,
                       double(kTotal) * n / memcpyNs, "GB/s");
  state.counters["overflow_allocs"] = double(gpu::GetSegmentCounters().overflowAllocations.load() - overflow);
}
BENCHMARK(BM_UploadRing64MiB)->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(20));

// Baseline: the least any back end must do, a bare instance and device.
double BareDeviceMs() {
  const auto t0 = Clock::now();
  VkInstance instance = nativevk::CreateInstance({});
  if (!instance) return -1;
  uint32_t count = 1;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  vkEnumeratePhysicalDevices(instance, &count, &physical);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{};
  qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  VkDeviceCreateInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  VkDevice device = VK_NULL_HANDLE;
  vkCreateDevice(physical, &di, nullptr, &device);
  const auto t1 = Clock::now();
  if (device) vkDestroyDevice(device, nullptr);
  vkDestroyInstance(instance, nullptr);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void BM_InitHeadless(benchmark::State& state) {
  double initMs = 0, bareMs = 0;
  for (auto _ : state) {
    auto backend = std::make_unique<gpu::VulkanBackend>();
    const auto t0 = Clock::now();
    const bool ok = backend->Init(640, 480);
    const auto t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("Init failed");
      return;
    }
    backend.reset();
    initMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bareMs += BareDeviceMs();
  }
  const double n = double(state.iterations());
  state.counters["init_ms"] = initMs / n;
  state.counters["bare_device_ms"] = bareMs / n;
  state.counters["ratio_vs_bare_device"] = initMs / bareMs;
  benchsupport::Result(state, "gpu_upload_ring: headless back-end Init vs a bare instance and device", initMs / n,
                       bareMs / n, "ms");
}
BENCHMARK(BM_InitHeadless)->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(10));

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
