#include "d3d/DeviceHooks.h"

#include <atomic>
#include <chrono>

#include "app/services/DisplaySnapshot.h"
#include "app/services/FrameLimiter.h"
#include "app/services/Log.h"
#include "app/services/RenderTrace.h"
#include "d3d/Device.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/VideoTrace.h"
#include "kernel/Av.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr uint32_t kRampBytes = 768;

std::atomic<void (*)()> g_waitSplashMinimum{nullptr};
std::atomic<bool (*)()> g_isHandoverPending{nullptr};
std::atomic<void (*)()> g_completeHandover{nullptr};

uint64_t NowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Pending ramps, the one the title wrote for the coming frame last: ramp
// (s + 1) & 1 first, then s & 1.
void ApplyPendingGamma(gpu::Backend& backend, uint32_t swapCount) {
  for (const uint32_t ramp : {(swapCount + 1) & 1, swapCount & 1}) {
    const uint32_t flag = kGammaPendingField + 4 * ramp;
    if (kernel::ReadU32(flag) != 1) continue;
    kernel::WriteU32(flag, 0);
    uint8_t bytes[kRampBytes];
    if (kernel::ReadGuest(kGammaRampsField + kRampBytes * ramp, bytes, sizeof bytes)) backend.SetGammaRamp(bytes);
  }
}

// Moves the frame buffers' memory one place on: the Data and Lock words of
// surfaces[k] go to surfaces[k + 1] and the last one's to surfaces[0]. The
// header addresses stay, so the title keeps its surface objects. Only a full
// set of two or three buffers is rotated.
void RotateFrameBuffers() {
  const uint32_t n = RendererMode.frameBufferCount;
  if (n < 2 || n > 3) return;
  for (uint32_t i = 0; i < n; ++i)
    if (FrameBuffers.surfaces[i] == 0) return;
  uint32_t kept[2];
  kernel::ReadGuest(FrameBuffers.surfaces[n - 1] + 4, kept, sizeof kept);
  for (uint32_t k = n - 1; k-- > 0;) {
    uint32_t words[2];
    kernel::ReadGuest(FrameBuffers.surfaces[k] + 4, words, sizeof words);
    kernel::WriteGuest(FrameBuffers.surfaces[k + 1] + 4, words, sizeof words);
  }
  kernel::WriteGuest(FrameBuffers.surfaces[0] + 4, kept, sizeof kept);
}

}  // namespace

std::atomic<uint32_t> HostSwapCount{0};

void SetSwapServices(const SwapServices& services) {
  g_waitSplashMinimum.store(services.waitSplashMinimum);
  g_isHandoverPending.store(services.isHandoverPending);
  g_completeHandover.store(services.completeHandover);
}

void Swap(X86Context& ctx, uint8_t*) {
  static std::atomic<int> logged{0};
  gpu::VideoTraceEvent("swap_begin", kernel::ReadU32(ctx.esp), 0, 0, 0);
  if (const auto wait = g_waitSplashMinimum.load()) wait();
  const auto pending = g_isHandoverPending.load();
  if (pending && pending() && HostSwapCount.load() >= 2) {
    {
      const DeviceLock lock;
      if (gpu::Backend* backend = CurrentBackend()) backend->Flush();
    }
    if (const auto complete = g_completeHandover.load()) complete();
  }
  const bool trace = app::RenderTraceEnabled();
  const uint64_t t0 = trace ? NowNs() : 0;
  uint32_t result = 0;
  {
    const DeviceLock lock;
    const uint64_t t1 = trace ? NowNs() : 0;
    const uint32_t swaps = HostSwapCount.fetch_add(1) + 1;
    if (Within(logged, 8)) app::LogPrint(1, "d3d: Swap %u", swaps);
    kernel::SetSavedDisplayAddress(0);
    const uint32_t guestSwaps = kernel::ReadU32(kSwapCountField);
    if (gpu::Backend* backend = CurrentBackend()) {
      ApplyPendingGamma(*backend, guestSwaps);
      const gpu::SurfaceDesc back = gpu::MakeSurfaceDesc(FrameBuffers.surfaces[1]);
      backend->Present(&back);
    }
    gpu::VideoTraceEvent("pace_begin", HostSwapCount.load(), 0, 0, 0);
    app::LimitFrameRate();
    gpu::VideoTraceEvent("pace_end", HostSwapCount.load(), 0, 0, 0);
    RotateFrameBuffers();
    // The title's next frame draws into the memory the rotation moved into
    // its target.
    GpuState& state = State();
    gpu::SetGpuStateField(state, state.renderTarget, gpu::MakeSurfaceDesc(kernel::ReadU32(kRenderTargetField)));
    result = kernel::ReadU32(kSwapCountField) + 1;
    kernel::WriteU32(kSwapCountField, result);
    if (trace) app::RenderTraceEvent("swap_lock", HostSwapCount.load(), t1 - t0, NowNs() - t1, 0);
  }
  HookReturn(ctx, result, 1);
}

void SetGammaRamp(X86Context& ctx, uint8_t*) {
  uint8_t ramp[kRampBytes];
  // Straight to the back end, which takes it beside any other call.
  if (kernel::ReadGuest(HookArg(ctx, 1), ramp, sizeof ramp))
    if (gpu::Backend* backend = CurrentBackend()) backend->SetGammaRamp(ramp);
  HookReturn(ctx, 0, 2);
}

void PersistDisplay(X86Context& ctx, uint8_t*) {
  {
    const DeviceLock lock;
    // Without a device there is no front buffer to keep.
    if (const uint32_t front = FrameBuffers.surfaces[0]) {
      uint32_t h[5] = {};  // Common, Data, Lock, Format, Size
      kernel::ReadGuest(front, h, sizeof h);
      const uint32_t size = h[4];
      const uint32_t bytes = (((size >> 12) & 0xFFF) + 1) * (((size >> 24) & 0xFF) * 64 + 64);
      const uint32_t address = kernel::PhysicalToVirtual(h[1]);
      if (gpu::Backend* backend = CurrentBackend()) backend->ReadBack(address, bytes, front);
      if (const uint8_t* pixels = kernel::GuestSpan(address, bytes)) {
        app::WriteDisplaySnapshot(h[0], h[3], size, pixels, bytes);
        app::LogPrint(1, "d3d: PersistDisplay, %u bytes", bytes);
      }
    }
  }
  HookReturn(ctx, 0, 0);
}

}  // namespace d3d
