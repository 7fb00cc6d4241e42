// The Vulkan back end's Present on lavapipe into a 640x480 SDL window: one
// Present of a 640x480 front surface (the picture drawn over the whole
// window) with the Dear ImGui overlay off and on. The native baseline, in the
// same run on the same display: a small program that opens its own 640x480
// SDL window and every frame clears, draws one triangle over the whole
// window sampling a 640x480 texture, and presents through Vulkan on the same
// driver (bench/NativeWindow.h). Both present without vsync, so both pay the
// window system's copy of every frame.
//
// Both windows are open together, and the two sides take turns in blocks of
// frames (each block ends with a wait for its side's frames in flight,
// untimed), so a change in how busy the X server is falls on both alike.
// Rows: wall time per frame, ours against the program's. With `idle`, each
// side first waits, untimed, for the frame it would otherwise wait for
// itself, and the rows compare the calling thread's CPU time per frame on
// both sides: recording, submission and the present call without the wait for
// lavapipe's rendering. Needs DISPLAY.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

// Vulkan's header before SDL's, which would otherwise define the handle macros.
#include "gpu/vulkan/VulkanBackend.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <chrono>
#include <cstdlib>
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
#include "gpu/vulkan/VulkanPresent.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: what a frame costs the thread that records
// and presents it, without lavapipe's rasteriser threads and the waits.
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
constexpr int kBlock = 20;  // frames per turn of each side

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

// Our window, as the shell opens it: an SDL Vulkan window of 640x480 whose
// instance and surface go to the back end (which destroys both at Shutdown).
SDL_Window* OpenOurWindow(std::string& error) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return error = SDL_GetError(), nullptr;
  SDL_Window* window = SDL_CreateWindow("Present benchmark", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kW, kH,
                                        SDL_WINDOW_VULKAN);
  if (!window) return error = SDL_GetError(), nullptr;
  unsigned count = 0;
  SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr);
  std::vector<const char*> names(count);
  SDL_Vulkan_GetInstanceExtensions(window, &count, names.data());
  gpu::SetRequiredInstanceExtensions(names.data(), count);
  VkInstance instance = gpu::GetOrCreateVulkanInstance();
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (!instance || !SDL_Vulkan_CreateSurface(window, instance, &surface)) {
    error = instance ? SDL_GetError() : "no Vulkan instance";
    SDL_DestroyWindow(window);
    return nullptr;
  }
  gpu::SetVulkanInstanceAndSurface(instance, surface);
  app::SetDrawableSize(int(kW), int(kH));
  return window;
}

// Waits for every frame of ours in flight.
void DrainOurs(gpu::VulkanBackend& backend) {
  for (gpu::CommandSegment& segment : backend.segments_)
    if (segment.pending) backend.WaitSegment(segment);
}

struct Sums {
  double wallNs = 0, cpuNs = 0;
  void Add(Clock::time_point t0, double c0) {
    cpuNs += ThreadCpuNs() - c0;
    wallNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
};

void BM_Present(benchmark::State& state) {
  const bool overlay = state.range(0) != 0;
  const bool idle = state.range(1) != 0;
  app::GetSettings().width = kW;
  app::GetSettings().height = kH;
  app::GetSettings().aspect_ratio.set("4:3");
  app::GetSettings().vsync = false;
  if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(kHeader, 0x1000)) {
    state.SkipWithError("no guest memory");
    return;
  }
  const uint32_t words[5] = {0x40001, kFrontPhysical, 0, 0x1200, (kW - 1) | (kH - 1) << 12 | (kW * 4 / 64 - 1) << 24};
  kernel::WriteGuest(kHeader, words, sizeof words);
  const gpu::SurfaceDesc front = gpu::MakeSurfaceDesc(kHeader);
  const uint32_t address = kernel::PhysicalToVirtual(kFrontPhysical);

  nativewindow::Program native;
  native.fullWindow = true;            // our picture covers the whole window
  native.textureSize = VkExtent2D{kW, kH};  // and is sampled from a 640x480 surface
  std::string error;
  if (!nativewindow::Start(native, error)) {
    nativewindow::Stop(native);
    state.SkipWithError(("the native program did not start: " + error).c_str());
    return;
  }
  SDL_Window* window = OpenOurWindow(error);
  gpu::VulkanBackend backend;
  if (!window || !backend.Init(kW, kH) || !backend.swapchain_) {
    backend.Shutdown();
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    nativewindow::Stop(native);
    state.SkipWithError(("our window did not open: " + (error.empty() ? "Init made no swapchain" : error)).c_str());
    return;
  }
  backend.pipelineCachePath_.clear();  // no cache file from a benchmark
  app::TitleProfile profile = app::Profile();
  profile.overlay = StatsWindow;
  app::SetTitleProfileForTesting(&profile);
  const bool overlayStarted = overlay && StartOverlay();
  const auto finish = [&] {
    if (overlayStarted) StopOverlay(backend);
    app::SetTitleProfileForTesting(nullptr);
    backend.Shutdown();  // destroys our surface and instance
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    app::SetDrawableSize(0, 0);
    nativewindow::Stop(native);
  };
  if (overlay && !overlayStarted) {
    finish();
    state.SkipWithError("overlay renderer did not start");
    return;
  }

  // The picture goes up once; the frames after it present a Target that did
  // not change, as most frames of a game do between draws. A few frames of
  // each side first, untimed.
  backend.Present(&front);
  for (uint32_t i = 0; i < kW * kH; ++i) kernel::WriteU32(address + i * 4, 0xFF000000u | i * 2654435761u >> 8);
  gpu::BumpTextureGeneration(kHeader);
  uint64_t nativeFrame = 0;
  bool ok = true;
  for (int i = 0; i < 5 && ok; ++i) {
    backend.Present(&front);
    ok = nativewindow::Frame(native, nativeFrame++);
  }
  DrainOurs(backend);
  if (ok) nativewindow::WaitIdle(native);

  Sums ours, theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2 && ok; ++side) {
      SDL_PumpEvents();
      if ((side == 0) == oursFirst) {
        for (int f = 0; f < kBlock; ++f) {
          if (idle) {
            gpu::CommandSegment& next = backend.segments_[(backend.frameSequence_ + 1) % 3];
            if (next.pending) backend.WaitSegment(next);
          }
          const auto t0 = Clock::now();
          const double c0 = ThreadCpuNs();
          backend.Present(&front);
          ours.Add(t0, c0);
        }
        DrainOurs(backend);
      } else {
        for (int f = 0; f < kBlock && ok; ++f) {
          if (idle) nativewindow::WaitBeforeFrame(native, nativeFrame);
          const auto t0 = Clock::now();
          const double c0 = ThreadCpuNs();
          ok = nativewindow::Frame(native, nativeFrame++);
          theirs.Add(t0, c0);
        }
        if (ok) nativewindow::WaitIdle(native);
      }
    }
    if (!ok) {
      state.SkipWithError("a frame of the native program failed");
      break;
    }
    oursFirst = !oursFirst;
  }
  if (ok && (backend.lost_ || !backend.swapchain_)) {
    state.SkipWithError("our window lost its swapchain");
    ok = false;
  }
  if (ok) {
    const double frames = double(state.iterations()) * kBlock;
    state.counters["present_wall_us"] = ours.wallNs / frames / 1000.0;
    state.counters["present_cpu_us"] = ours.cpuNs / frames / 1000.0;
    state.counters["native_frame_wall_us"] = theirs.wallNs / frames / 1000.0;
    state.counters["native_frame_cpu_us"] = theirs.cpuNs / frames / 1000.0;
    const std::string name = std::string("gpu_present: Present of a 640x480 frame into a window") +
                             (overlay ? " with the overlay" : "");
    if (idle)
      benchsupport::Result(state, name + ", GPU idle, CPU time vs a native SDL and Vulkan program's CPU time per frame",
                           ours.cpuNs / frames / 1000.0, theirs.cpuNs / frames / 1000.0, "us");
    else
      benchsupport::Result(state, name + " vs a native SDL and Vulkan program's frame, on the same display",
                           ours.wallNs / frames / 1000.0, theirs.wallNs / frames / 1000.0, "us");
  }
  finish();
}
BENCHMARK(BM_Present)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"overlay", "idle"})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchsupport::Iterations(30));

}  // namespace

BENCHMARK_MAIN();
