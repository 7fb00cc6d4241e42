// The Vulkan back end on lavapipe: CopyRects of many small rectangles from a
// surface the title wrote by hand onto a drawn 640x480 Target at render scale
// 1. The copy runs in guest memory and only the rectangles go up to the
// Target; the time covers the call and the GPU finishing its work. The
// baseline, in the same run on the same driver: the same rectangles' rows
// copied between two host buffers of the surface's size and pitch, packed
// into a mapped buffer and copied into a 640x480 image by one
// vkCmdCopyBufferToImage, submitted and waited for. The two sides take turns
// call by call.
//
// Both sides copy from two pictures in turn, different at every pixel, so
// each call changes what the rectangles show. One call on each side is
// checked before the timing, and the pictures the timed calls left at the
// end: every pixel of the destination read back from the GPU must be the
// last source's inside the rectangles and the clear colour outside. A copy
// that does not reach the GPU fails the benchmark.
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

constexpr uint32_t kHeaders = 0x00400000;
constexpr uint32_t kRects = 0x00410000;  // up to 65,536 RECTs (1 MiB)
constexpr uint32_t kSourceData[2] = {0x00600000, 0x00A00000}, kDestinationData = 0x00800000;  // physical
constexpr uint32_t kWidth = 640, kHeight = 480, kPitch = kWidth * 4;
constexpr uint32_t kSide = 4;  // every rectangle is 4 x 4 pixels
constexpr uint32_t kClear = 0xFF0000FFu;  // the destination's drawn colour, as a guest word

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

// Pixel i of source picture 0 or 1: opaque, and the two differ everywhere.
uint32_t SourcePixel(int which, uint32_t i) { return 0xFF000000u | (which ? 0xFFFFFFu ^ i : i); }

// The destination after copies whose last came from picture `which`.
std::vector<uint32_t> Expected(int which, const std::vector<Rect>& rects) {
  std::vector<uint32_t> pixels(size_t(kWidth) * kHeight, kClear);
  for (const Rect& r : rects)
    for (int32_t y = r.top; y < r.bottom; ++y)
      for (int32_t x = r.left; x < r.right; ++x) pixels[size_t(y) * kWidth + size_t(x)] = SourcePixel(which, uint32_t(y) * kWidth + uint32_t(x));
  return pixels;
}

// Empty when `pixels` equals Expected(which, rects), else where it differs.
std::string Check(const char* side, const std::vector<uint32_t>& pixels, int which, const std::vector<Rect>& rects) {
  const std::vector<uint32_t> wanted = Expected(which, rects);
  if (pixels.size() != wanted.size()) return std::string(side) + ": the picture could not be read back";
  for (size_t i = 0; i < wanted.size(); ++i)
    if (pixels[i] != wanted[i]) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: pixel (%zu,%zu) is %08X after a copy from picture %d, wanted %08X", side,
                    i % kWidth, i / kWidth, pixels[i], which, wanted[i]);
      return text;
    }
  return {};
}

gpu::SurfaceDesc Surface(uint32_t slot, uint32_t data) {
  const uint32_t words[5] = {0x40001, data, 0, 0x1200, (kWidth - 1) | (kHeight - 1) << 12 | (kPitch / 64 - 1) << 24};
  kernel::WriteGuest(kHeaders + slot * 32, words, sizeof words);
  return gpu::MakeSurfaceDesc(kHeaders + slot * 32);
}

// The baseline: two host pictures and a host destination of the guest
// surface's size and pitch, a device with a 640x480 image, a mapped buffer
// the rectangles are packed into, and one for reading the image back.
class NativeCopy {
 public:
  explicit NativeCopy(const std::vector<Rect>& rects) : rects_(rects) {
    for (int which = 0; which < 2; ++which) {
      source_[which].resize(size_t(kWidth) * kHeight);
      for (uint32_t i = 0; i < kWidth * kHeight; ++i) source_[which][i] = SourcePixel(which, i);
    }
    destination_.assign(size_t(kWidth) * kHeight, 0);
    if (!nativevk::CreateDevice(d_, {}, false)) return;
    image_ = nativevk::CreateImage(d_, kWidth, kHeight, VK_FORMAT_B8G8R8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    uint64_t packed = 0;
    for (const Rect& r : rects) packed += uint64_t(r.right - r.left) * uint64_t(r.bottom - r.top) * 4;
    staging_ = nativevk::CreateBuffer(d_, packed ? packed : 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    readBack_ = nativevk::CreateBuffer(d_, VkDeviceSize(kPitch) * kHeight, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ok_ = image_.view && staging_.mapped && readBack_.mapped;
  }
  ~NativeCopy() {
    if (d_.device) {
      vkDeviceWaitIdle(d_.device);
      nativevk::DestroyBuffer(d_, readBack_);
      nativevk::DestroyBuffer(d_, staging_);
      nativevk::DestroyImage(d_, image_);
    }
    nativevk::DestroyDevice(d_);
  }
  bool ok() const { return ok_; }

  // The image drawn in one colour (0xAARRGGBB), as ours is before the copies.
  bool Clear(uint32_t argb) {
    nativevk::Begin(d_);
    nativevk::Transition(d_.commands, image_.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue colour{};
    const int shifts[4] = {16, 8, 0, 24};  // red, green, blue, alpha
    for (int i = 0; i < 4; ++i) colour.float32[i] = float((argb >> shifts[i]) & 0xFF) / 255.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(d_.commands, image_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    return nativevk::SubmitAndWait(d_);
  }

  // The timed part: the rectangles' rows from picture `which` into the host
  // destination, then into the mapped buffer, one copy into the image with a
  // region per rectangle, submitted and waited for.
  bool Copy(int which) {
    const uint32_t* from = source_[which].data();
    uint32_t* to = destination_.data();
    for (const Rect& r : rects_)
      for (int32_t y = r.top; y < r.bottom; ++y)
        std::memcpy(to + size_t(y) * kWidth + size_t(r.left), from + size_t(y) * kWidth + size_t(r.left),
                    size_t(r.right - r.left) * 4);
    regions_.clear();
    auto* packed = static_cast<uint8_t*>(staging_.mapped);
    VkDeviceSize at = 0;
    for (const Rect& r : rects_) {
      const uint32_t width = uint32_t(r.right - r.left), height = uint32_t(r.bottom - r.top);
      for (uint32_t y = 0; y < height; ++y)
        std::memcpy(packed + at + VkDeviceSize(y) * width * 4, to + size_t(uint32_t(r.top) + y) * kWidth + size_t(r.left),
                    size_t(width) * 4);
      VkBufferImageCopy c{};
      c.bufferOffset = at;
      c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      c.imageOffset = {r.left, r.top, 0};
      c.imageExtent = {width, height, 1};
      regions_.push_back(c);
      at += VkDeviceSize(width) * height * 4;
    }
    nativevk::Begin(d_);
    vkCmdCopyBufferToImage(d_.commands, staging_.buffer, image_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           uint32_t(regions_.size()), regions_.data());
    return nativevk::SubmitAndWait(d_);
  }

  // The image's pixels, row by row; empty when the read failed.
  std::vector<uint32_t> Pixels() {
    nativevk::Begin(d_);
    nativevk::Transition(d_.commands, image_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    nativevk::RecordCopyToHost(d_.commands, image_.image, readBack_.buffer, kWidth, kHeight);
    nativevk::Transition(d_.commands, image_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    if (!nativevk::SubmitAndWait(d_)) return {};
    std::vector<uint32_t> pixels(size_t(kWidth) * kHeight);
    std::memcpy(pixels.data(), readBack_.mapped, pixels.size() * 4);
    return pixels;
  }

 private:
  const std::vector<Rect>& rects_;
  std::vector<uint32_t> source_[2], destination_;
  std::vector<VkBufferImageCopy> regions_;
  bool ok_ = false;
  nativevk::Device d_;
  nativevk::Image image_;
  nativevk::Buffer staging_, readBack_;
};

void BM_CopyRects(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(kHeaders, 0x110000)) {
    state.SkipWithError("guest memory");
    return;
  }
  const std::vector<Rect> rects = Rectangles(n);
  NativeCopy native(rects);
  if (!native.ok()) {
    state.SkipWithError("the native baseline's device did not start");
    return;
  }
  gpu::VulkanBackend backend;
  if (!backend.Init(kWidth, kHeight)) {
    state.SkipWithError("Init failed");
    return;
  }
  backend.renderScale_ = 1.0f;
  const gpu::SurfaceDesc sources[2] = {Surface(0, kSourceData[0]), Surface(2, kSourceData[1])};
  const gpu::SurfaceDesc destination = Surface(1, kDestinationData);
  for (int which = 0; which < 2; ++which) {
    const uint32_t from = kernel::PhysicalToVirtual(kSourceData[which]);
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) kernel::WriteU32(from + i * 4, SourcePixel(which, i));
  }
  const uint32_t to = kernel::PhysicalToVirtual(kDestinationData);
  kernel::FillGuest(to, 0, kPitch * kHeight);
  kernel::WriteGuest(kRects, rects.data(), rects.size() * sizeof(Rect));
  GpuState gpuState{};
  gpuState.renderTarget = destination;
  gpuState.viewport = {0, 0, kWidth, kHeight, 0.0f, 1.0f};
  const auto drawDestination = [&] {
    backend.Clear(&gpuState, 0, nullptr, 0xF0, kClear, 0.0f, 0);
    backend.Flush();
  };
  const auto ours = [&] {
    backend.ReadBack(to, kPitch * kHeight);
    std::vector<uint32_t> pixels(size_t(kWidth) * kHeight);
    kernel::ReadGuest(to, pixels.data(), pixels.size() * 4);
    return pixels;
  };

  // One checked call on each side, outside the timing, onto a drawn
  // destination as the timed ones are; the destination is drawn again after
  // it, since a read-back leaves ours in guest memory only.
  drawDestination();
  backend.CopyRects(&sources[1], &destination, n, kRects, 0);
  backend.Flush();
  std::string problem = Check("ours", ours(), 1, rects);
  if (problem.empty()) problem = native.Clear(kClear) && native.Copy(1) ? Check("the baseline", native.Pixels(), 1, rects)
                                                                         : "the baseline's copy failed";
  if (!problem.empty()) {
    backend.Shutdown();
    state.SkipWithError(("a checked copy before the timing: " + problem).c_str());
    return;
  }
  drawDestination();
  if (!native.Clear(kClear)) {
    backend.Shutdown();
    state.SkipWithError("the baseline's clear failed");
    return;
  }

  double oursNs = 0, nativeNs = 0;
  int which = 1;
  bool nativeFailed = false;
  for (auto _ : state) {
    which ^= 1;
    const bool oursFirst = which == 0;
    for (int side = 0; side < 2; ++side) {
      const auto t0 = Clock::now();
      if ((side == 0) == oursFirst) {
        backend.CopyRects(&sources[which], &destination, n, kRects, 0);
        backend.Flush();
        oursNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      } else {
        nativeFailed |= !native.Copy(which);
        nativeNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      }
    }
  }
  // What the timed calls left: the last source's rectangles on both sides.
  problem = nativeFailed ? "a copy of the baseline failed" : Check("ours", ours(), which, rects);
  if (problem.empty()) problem = Check("the baseline", native.Pixels(), which, rects);
  backend.Shutdown();
  if (!problem.empty()) {
    state.SkipWithError(("after the timed copies: " + problem).c_str());
    return;
  }
  const double calls = double(state.iterations());
  state.counters["copy_ms"] = oursNs / calls / 1e6;
  state.counters["native_ms"] = nativeNs / calls / 1e6;
  state.SetLabel(std::to_string(n) + " rectangles of 4x4");
  benchsupport::Result(state,
                       "gpu_copy_rects: CopyRects of 1,024 4x4 rectangles onto a drawn 640x480 Target vs a CPU "
                       "copy and vkCmdCopyBufferToImage of the same rectangles, waited for",
                       oursNs / calls / 1e6, nativeNs / calls / 1e6, "ms");
}
BENCHMARK(BM_CopyRects)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(benchsupport::Iterations(20));

}  // namespace

BENCHMARK_MAIN();
