// The Vulkan back end's Present on lavapipe without a window: the time of one
// Present of a 640x480 front surface into the offscreen output, with the Dear
// ImGui overlay off and on, against a memcpy of the same 640x480 frame in the
// same run: CPU time of the calling thread (the render thread's own cost)
// and wall time (which adds the wait for the frame before last, whose GPU
// work lavapipe does on its own threads). The native baseline, in the same
// run: the frame time of a small program that opens a 640x480 SDL window and
// every frame clears, draws one textured triangle and presents through Vulkan
// on the same driver (bench/NativeWindow.h); our Present's wall time per
// frame is compared with it. Needs DISPLAY for the baseline's window.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "bench/BenchSupport.h"
#include "bench/NativeWindow.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "gpu/vulkan/Instance.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanPresent.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: what Present itself costs the render
// thread, without lavapipe's rasteriser threads and the fence waits.
double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

const bool kLavapipe = [] {
  if (!std::getenv("VK_ICD_FILENAMES")) setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  return true;
}();

constexpr uint32_t kHeader = 0x00410000;
constexpr uint32_t kFrontPhysical = 0x00700000;
constexpr uint32_t kW = 640, kH = 480;

// A small debug window, as the title's overlay draws one.
void StatsWindow(double fps) {
  ImGui::SetNextWindowPos(ImVec2(8, 8));
  ImGui::Begin("stats", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::Text("fps %.1f", fps);
  ImGui::Text("frame %d", ImGui::GetFrameCount());
  ImGui::End();
}

bool StartOverlay() {
  std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  const gpu::OverlayVulkanContext* ctx = gpu::GetOverlayVulkanContext();
  return gpu::InitOverlayRenderer(*ctx);
}

void StopOverlay(gpu::VulkanBackend& backend) {
  backend.Flush();
  std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
  ImGui_ImplVulkan_Shutdown();
  ImGui::DestroyContext();
}

// Per iteration: one Present and one memcpy of the frame's bytes, in
// alternating order, each timed on its own.
// The native program's frame time in microseconds, measured once per run
// before our first Present; 0 when it could not run.
double NativeFrameUs(std::string& error) {
  static std::string why;
  static const double us = [] {
    const double fps = nativewindow::FramesPerSecond(benchsupport::Quick() ? 0.5 : 3.0, why);
    return fps > 0 ? 1e6 / fps : 0.0;
  }();
  error = why;
  return us;
}

void BM_Present(benchmark::State& state) {
  const bool overlay = state.range(0) != 0;
  std::string nativeError;
  const double nativeUs = NativeFrameUs(nativeError);
  if (nativeUs <= 0) {
    state.SkipWithError(("the native program did not run: " + nativeError).c_str());
    return;
  }
  // With `idle`, the segment the timed Present will wait for at its end (the
  // frame before last) is waited for untimed first: the figure is then the
  // recording and submission alone, without lavapipe's rendering.
  const bool idle = state.range(1) != 0;
  app::GetSettings().width = kW;
  app::GetSettings().height = kH;
  app::GetSettings().aspect_ratio.set("4:3");
  if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(kHeader, 0x1000)) {
    state.SkipWithError("no guest memory");
    return;
  }
  const uint32_t words[5] = {0x40001, kFrontPhysical, 0, 0x1200, (kW - 1) | (kH - 1) << 12 | (kW * 4 / 64 - 1) << 24};
  kernel::WriteGuest(kHeader, words, sizeof words);
  const gpu::SurfaceDesc front = gpu::MakeSurfaceDesc(kHeader);
  const uint32_t address = kernel::PhysicalToVirtual(kFrontPhysical);
  gpu::VulkanBackend backend;
  if (!backend.Init(kW, kH)) {
    state.SkipWithError("Init failed");
    return;
  }
  backend.pipelineCachePath_.clear();  // no cache file from a benchmark
  app::TitleProfile profile = app::Profile();
  profile.overlay = StatsWindow;
  app::SetTitleProfileForTesting(&profile);
  if (overlay && !StartOverlay()) {
    state.SkipWithError("overlay renderer did not start");
    return;
  }
  // The picture goes up once; the frames after it present a Target that did
  // not change, as most frames of a game do between draws.
  backend.Present(&front);
  for (uint32_t i = 0; i < kW * kH; ++i) kernel::WriteU32(address + i * 4, 0xFF000000u | i * 2654435761u >> 8);
  gpu::BumpTextureGeneration(kHeader);
  for (int i = 0; i < 3; ++i) backend.Present(&front);

  std::vector<uint8_t> source(size_t(kW) * kH * 4, 7), frame(size_t(kW) * kH * 4, 1);
  double presentNs = 0, memcpyNs = 0, presentCpuNs = 0, memcpyCpuNs = 0;
  bool presentFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool present = (side == 0) == presentFirst;
      if (present && idle) {
        gpu::CommandSegment& next = backend.segments_[(backend.frameSequence_ + 1) % 3];
        if (next.pending) backend.WaitSegment(next);
      }
      const auto t0 = Clock::now();
      const double c0 = ThreadCpuNs();
      if (present) {
        backend.Present(&front);
      } else {
        std::memcpy(frame.data(), source.data(), frame.size());
        benchmark::DoNotOptimize(frame.data());
      }
      (present ? presentCpuNs : memcpyCpuNs) += ThreadCpuNs() - c0;
      (present ? presentNs : memcpyNs) += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    presentFirst = !presentFirst;
  }
  const double n = double(state.iterations());
  state.counters["present_cpu_us"] = presentCpuNs / n / 1000.0;
  state.counters["memcpy_cpu_us"] = memcpyCpuNs / n / 1000.0;
  state.counters["cpu_ratio_vs_memcpy"] = presentCpuNs / memcpyCpuNs;
  state.counters["present_wall_us"] = presentNs / n / 1000.0;
  state.counters["memcpy_wall_us"] = memcpyNs / n / 1000.0;
  state.counters["native_frame_us"] = nativeUs;
  state.counters["vs_native"] = presentNs / n / 1000.0 / nativeUs;
  benchsupport::Result(std::string("gpu_present: Present of a 640x480 frame") + (overlay ? " with the overlay" : "") +
                           (idle ? ", GPU idle" : "") + " vs a native SDL and Vulkan program's frame",
                       presentNs / n / 1000.0, nativeUs, "us");
  if (overlay) StopOverlay(backend);
  app::SetTitleProfileForTesting(nullptr);
  backend.Shutdown();
}
BENCHMARK(BM_Present)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"overlay", "idle"})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchsupport::Iterations(600));

}  // namespace

BENCHMARK_MAIN();
