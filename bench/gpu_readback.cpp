// The Vulkan back end on lavapipe: a synchronous read-back of a drawn 640x480
// surface into guest memory (GPU copy, wait, rows written at the 64-byte
// pitch) at render scale 1 and 2 (the scaled one includes the resolve to guest
// size). The native baseline, in the same run on the same driver: a plain
// device with an image of the same size (the scaled size at scale 2), then
// vkCmdCopyImageToBuffer into a mapped buffer, a wait, and the bytes copied
// out of the mapping. On both sides the surface is cleared before each
// read-back and the clear submitted and waited for outside the timed span, so
// the span is the read-back alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/NativeVulkan.h"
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

// A plain device holding one B8G8R8A8 image and a mapped buffer of its size.
class NativeReadBack {
 public:
  NativeReadBack(uint32_t width, uint32_t height) : width_(width), height_(height) {
    ok_ = nativevk::CreateDevice(d_, {}, false);
    if (!ok_) return;
    image_ = nativevk::CreateImage(d_, width, height, VK_FORMAT_B8G8R8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    buffer_ = nativevk::CreateBuffer(d_, VkDeviceSize(width) * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ok_ = image_.view && buffer_.mapped;
  }
  ~NativeReadBack() {
    if (d_.device) {
      vkDeviceWaitIdle(d_.device);
      nativevk::DestroyImage(d_, image_);
      nativevk::DestroyBuffer(d_, buffer_);
    }
    nativevk::DestroyDevice(d_);
  }
  bool ok() const { return ok_; }

  // Untimed, as the surface is drawn again on our side.
  bool Clear(uint32_t bgra) {
    nativevk::Begin(d_);
    nativevk::Transition(d_.commands, image_.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue colour{};
    const int shifts[4] = {16, 8, 0, 24};  // red, green, blue, alpha of a BGRA word
    for (int i = 0; i < 4; ++i) colour.float32[i] = float((bgra >> shifts[i]) & 0xFF) / 255.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(d_.commands, image_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    nativevk::Transition(d_.commands, image_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    return nativevk::SubmitAndWait(d_);
  }

  // The timed part: copy, wait, and the bytes out of the mapping.
  bool Read(std::vector<uint8_t>& out) {
    nativevk::Begin(d_);
    nativevk::RecordCopyToHost(d_.commands, image_.image, buffer_.buffer, width_, height_);
    if (!nativevk::SubmitAndWait(d_)) return false;
    out.resize(size_t(width_) * height_ * 4);
    std::memcpy(out.data(), buffer_.mapped, out.size());
    return true;
  }

 private:
  uint32_t width_, height_;
  bool ok_ = false;
  nativevk::Device d_;
  nativevk::Image image_;
  nativevk::Buffer buffer_;
};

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

  const uint32_t scale = uint32_t(state.range(0));
  NativeReadBack native(kWidth * scale, kHeight * scale);
  if (!native.ok()) {
    state.SkipWithError("the native baseline's device did not start");
    return;
  }
  std::vector<uint8_t> nativeBytes;
  double readNs = 0, nativeNs = 0;
  uint32_t colour = 0xFF000000u;
  for (auto _ : state) {
    // Untimed: the surface is drawn again, so the read-back has work to do,
    // and the clear has run before the read-back starts, as the native one has.
    backend.Clear(&gpuState, 0, nullptr, 0xF0, ++colour, 0.0f, 0);
    backend.Flush();
    auto t0 = Clock::now();
    backend.ReadBack(address, kBytes);
    readNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!native.Clear(colour)) state.SkipWithError("the native clear failed");
    t0 = Clock::now();
    if (!native.Read(nativeBytes)) state.SkipWithError("the native copy failed");
    benchmark::DoNotOptimize(nativeBytes.data());
    nativeNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (kernel::ReadU32(address) != colour) state.SkipWithError("read-back did not land");
  }
  const double n = double(state.iterations());
  state.counters["readback_ms"] = readNs / n / 1e6;
  state.counters["native_ms"] = nativeNs / n / 1e6;
  state.counters["vs_native"] = readNs / nativeNs;
  benchsupport::Result(state, "gpu_readback: 640x480 read-back at render scale " + std::to_string(scale) +
                           " vs vkCmdCopyImageToBuffer and map of the same image, both cleared before the span",
                       readNs / n / 1e6, nativeNs / n / 1e6, "ms");
  backend.Shutdown();
}
BENCHMARK(BM_ReadBack640x480)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsupport::Iterations(30));

}  // namespace

BENCHMARK_MAIN();
