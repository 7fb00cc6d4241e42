// The Vulkan back end on lavapipe: one frame of a title that uses one surface
// address at two sizes, a 640x480 and a 320x240 colour surface, each cleared
// whole once a frame. Colour Targets are found by address, so every switch
// makes the Target again; the title wrote that memory by hand once, before
// the timed span. The baseline, in the same run: the same two clears on two
// stable Targets at addresses of their own. Each frame ends with a Flush, so
// the time covers the GPU finishing its work on both sides.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/BenchSupport.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "kernel/GuestMemory.h"

namespace {

const bool kLavapipe = [] {
  if (!std::getenv("VK_ICD_FILENAMES")) setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  return true;
}();

constexpr uint32_t kHeaders = 0x00400000;
constexpr uint32_t kShared = 0x00600000, kOther = 0x00A00000;  // physical
constexpr uint32_t kBigW = 640, kBigH = 480, kSmallW = 320, kSmallH = 240;
constexpr uint32_t kBigColour = 0xFF2040C0u, kSmallColour = 0xFFC04020u;

void Describe(GpuState& state, uint32_t slot, uint32_t data, uint32_t w, uint32_t h) {
  const uint32_t pitch = (w * 4 + 63) & ~63u;
  const uint32_t words[5] = {0x40001, data, 0, 0x1200, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24};
  kernel::WriteGuest(kHeaders + slot * 32, words, sizeof words);
  state.renderTarget = gpu::MakeSurfaceDesc(kHeaders + slot * 32);
  state.viewport = {0, 0, w, h, 0.0f, 1.0f};
}

// Whether the guest-size picture of the surface is `colour` everywhere (read
// back outside the timed span).
bool ShowsColour(gpu::VulkanBackend& backend, const GpuState& state, uint32_t colour) {
  const gpu::TargetLookup found = backend.FindTarget(state.renderTarget, false);
  if (!found.target || !found.sameSize) return false;
  backend.ReadBack(found.guestAddress, 0);
  const uint32_t pitch = (found.guestWidth * 4 + 63) & ~63u;
  for (uint32_t y = 0; y < found.guestHeight; ++y)
    for (uint32_t x = 0; x < found.guestWidth; ++x)
      if (kernel::ReadU32(found.guestAddress + y * pitch + x * 4) != colour) return false;
  return true;
}

// range(0): 1 = both surfaces at one address, 0 = at addresses of their own.
void BM_TwoClearsPerFrame(benchmark::State& state) {
  const bool shared = state.range(0) == 1;
  if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(kHeaders, 0x1000)) {
    state.SkipWithError("guest memory");
    return;
  }
  gpu::VulkanBackend backend;
  if (!backend.Init(kBigW, kBigH)) {
    state.SkipWithError("Init failed");
    return;
  }
  backend.renderScale_ = 1.0f;
  GpuState big, small;
  Describe(big, 0, kShared, kBigW, kBigH);
  Describe(small, 1, shared ? kShared : kOther, kSmallW, kSmallH);
  // The title wrote both surfaces' memory by hand once, long before.
  for (uint32_t data : {kShared, kOther}) kernel::FillGuest(kernel::PhysicalToVirtual(data), 0x7F, kBigW * 4 * kBigH);
  gpu::BumpTextureGeneration(big.renderTarget.header);
  gpu::BumpTextureGeneration(small.renderTarget.header);
  // One untimed frame makes the Targets and the pipelines.
  backend.Clear(&big, 0, nullptr, 0xF0, kBigColour, 0.0f, 0);
  backend.Clear(&small, 0, nullptr, 0xF0, kSmallColour, 0.0f, 0);
  backend.Flush();

  const uint64_t createdBefore = backend.targetsCreated_;
  const uint64_t uploadsBefore = gpu::GetPerfFigures().targetUploads.load();
  uint64_t frames = 0;
  for (auto _ : state) {
    backend.Clear(&big, 0, nullptr, 0xF0, kBigColour, 0.0f, 0);
    backend.Clear(&small, 0, nullptr, 0xF0, kSmallColour, 0.0f, 0);
    backend.Flush();
    ++frames;
  }
  const uint64_t created = backend.targetsCreated_ - createdBefore;
  const uint64_t uploads = gpu::GetPerfFigures().targetUploads.load() - uploadsBefore;
  if ((shared ? created != 2 * frames : created != 0) || !ShowsColour(backend, small, kSmallColour)) {
    const std::string error = "the clears did not land as described (Targets made " + std::to_string(created) +
                              " in " + std::to_string(frames) + " frames)";
    state.SkipWithError(error.c_str());
  }
  backend.Shutdown();
  char label[96];
  std::snprintf(label, sizeof label, "%s, %.2f Targets made and %.2f uploaded per frame",
                shared ? "one address" : "two addresses", frames ? double(created) / double(frames) : 0.0,
                frames ? double(uploads) / double(frames) : 0.0);
  state.SetLabel(label);
}
BENCHMARK(BM_TwoClearsPerFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(60));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double switching = reporter.Find("BM_TwoClearsPerFrame/1"), stable = reporter.Find("BM_TwoClearsPerFrame/0");
  benchsupport::Result("gpu_target_switch: a frame clearing a 640x480 and a 320x240 surface at one address (Targets "
                       "made again on every switch) vs the same clears on two stable Targets",
                       switching / 1e6, stable / 1e6, "ms");
  return benchsupport::ExitCode();
}
