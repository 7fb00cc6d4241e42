// The Vulkan back end on lavapipe: a synchronous read-back of a drawn 640x480
// surface into guest memory (GPU copy, wait, rows written at the 64-byte
// pitch) at render scale 1 and 2 (the scaled one includes the resolve to guest
// size). The native baseline, in the same run on the same driver: a plain
// device with an image of the same size (the scaled size at scale 2, blitted
// with linear filtering down to a 640x480 image first, as ours resolves), then
// vkCmdCopyImageToBuffer of 640x480 into a mapped buffer, a wait, and the
// bytes copied out of the mapping. On both sides the surface is cleared before
// each read-back and the clear submitted and waited for outside the timed
// span, so the span is the read-back alone; both sides' first and last pixels
// must then show the clear colour.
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

// A plain device holding one B8G8R8A8 image of `scale` times 640x480, at
// scale 2 a 640x480 image it is blitted down to, and a mapped buffer of
// 640x480 pixels.
class NativeReadBack {
 public:
  explicit NativeReadBack(uint32_t scale) : width_(kWidth * scale), height_(kHeight * scale) {
    ok_ = nativevk::CreateDevice(d_, {}, false);
    if (!ok_) return;
    image_ = nativevk::CreateImage(d_, width_, height_, VK_FORMAT_B8G8R8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    if (scale != 1) {
      VkFormatProperties properties{};
      vkGetPhysicalDeviceFormatProperties(d_.physical, VK_FORMAT_B8G8R8A8_UNORM, &properties);
      const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                          VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
      if ((properties.optimalTilingFeatures & needed) != needed) {
        ok_ = false;
        return;
      }
      resolved_ = nativevk::CreateImage(d_, kWidth, kHeight, VK_FORMAT_B8G8R8A8_UNORM,
                                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    }
    buffer_ = nativevk::CreateBuffer(d_, VkDeviceSize(kWidth) * kHeight * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ok_ = image_.view && (scale == 1 || resolved_.view) && buffer_.mapped;
  }
  ~NativeReadBack() {
    if (d_.device) {
      vkDeviceWaitIdle(d_.device);
      nativevk::DestroyImage(d_, image_);
      if (resolved_.image) nativevk::DestroyImage(d_, resolved_);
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

  // The timed part: at scale 2 the blit down to 640x480, then the copy, the
  // wait, and the 640x480 bytes out of the mapping.
  bool Read(std::vector<uint8_t>& out) {
    nativevk::Begin(d_);
    VkImage source = image_.image;
    if (resolved_.image) {
      nativevk::Transition(d_.commands, resolved_.image, VK_IMAGE_LAYOUT_UNDEFINED,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkImageBlit blit{};
      blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      blit.srcOffsets[1] = {int32_t(width_), int32_t(height_), 1};
      blit.dstOffsets[1] = {int32_t(kWidth), int32_t(kHeight), 1};
      vkCmdBlitImage(d_.commands, image_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, resolved_.image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
      nativevk::Transition(d_.commands, resolved_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      source = resolved_.image;
    }
    nativevk::RecordCopyToHost(d_.commands, source, buffer_.buffer, kWidth, kHeight);
    if (!nativevk::SubmitAndWait(d_)) return false;
    out.resize(size_t(kWidth) * kHeight * 4);
    std::memcpy(out.data(), buffer_.mapped, out.size());
    return true;
  }

 private:
  uint32_t width_, height_;
  bool ok_ = false;
  nativevk::Device d_;
  nativevk::Image image_;
  nativevk::Image resolved_;  // scale 2 only
  nativevk::Buffer buffer_;
};

// The first and last pixels of a 640x480 picture whose clear colour is `colour`.
bool ShowsColour(const uint8_t* pixels, uint32_t colour) {
  uint32_t first, last;
  std::memcpy(&first, pixels, 4);
  std::memcpy(&last, pixels + kBytes - 4, 4);
  return first == colour && last == colour;
}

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
  NativeReadBack native(scale);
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
    const uint32_t first = kernel::ReadU32(address), last = kernel::ReadU32(address + kBytes - 4);
    if (first != colour || last != colour) {
      char text[96];
      std::snprintf(text, sizeof text, "our read-back did not land: first pixel %08X, last %08X, cleared %08X", first,
                    last, colour);
      state.SkipWithError(text);
    }
    else if (nativeBytes.size() != kBytes || !ShowsColour(nativeBytes.data(), colour))
      state.SkipWithError("the native read-back did not land");
  }
  const double n = double(state.iterations());
  state.counters["readback_ms"] = readNs / n / 1e6;
  state.counters["native_ms"] = nativeNs / n / 1e6;
  state.counters["vs_native"] = readNs / nativeNs;
  benchsupport::Result(state, "gpu_readback: 640x480 read-back at render scale " + std::to_string(scale) +
                           (scale == 1 ? " vs vkCmdCopyImageToBuffer and map of the same image"
                                       : " vs a linear vkCmdBlitImage from 1280x960, vkCmdCopyImageToBuffer and map") +
                           ", both cleared before the span",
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
