/*
 * Turns the title's draw calls into back-end draws and installs the table of replacements for the
 * device library's functions. A draw hook takes its arguments from the guest stack, works inside
 * InDrawFrame and sets the return value once the frame is over, so a skipped draw still returns
 * normally. Draws from bound streams first catch up with the push buffer; the user-pointer draw
 * checks its guest memory and hands over to DrawVerticesUPCore. Frame times go into one shared
 * atomic sum, switched by the environment or a test override.
 */
#include "d3d/Draws.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/services/Log.h"
#include "d3d/Locks.h"
#include "d3d/PushBuffer.h"
#include "d3d/StateSetters.h"
#include "gpu/GpuState.h"
#include "gpu/vulkan/VulkanDiagnostics.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"

namespace d3d {
namespace {

// Negative leaves the choice to the environment, 0 forces timing off and any other value forces it
// on.
std::atomic<int> perfOverride{-1};
std::atomic<int> unreadIndices{0};
std::atomic<int> unreadVertices{0};

// Walks and syncs so that title commands and states set before the draw
// precede it on the back end.
void CatchUp() {
  // The put pointer is read at this moment, so everything the title has queued up to the draw is
  // walked.
  Walk(CurrentPut());
  SyncGuestStates();
}

struct Hook {
  size_t slot;
  const char* name;
  guest::HostFunction function;
};

// Each function must pop as many argument words as the title's call at that slot pushes;
// HookReturn's last argument says how many.
const Hook kHooks[] = {
    {90, "d3d::Stub90", &Stub90},
    {91, "d3d::Stub91", &Stub91},
    {102, "d3d::ResourceIsBusy", &ResourceIsBusy},
    {103, "d3d::BlockUntilNotBusy", &BlockUntilNotBusy},
    {107, "d3d::DrawVertices", &DrawVertices},
    {108, "d3d::DrawIndexedVertices", &DrawIndexedVertices},
    {109, "d3d::Begin", &Begin},
    {110, "d3d::End", &End},
    {124, "d3d::Stub124", &Stub124},
    {125, "d3d::GetCurrentFence", &GetCurrentFence},
    {126, "d3d::Stub126", &Stub126},
    {127, "d3d::MakeRequestedSpace", &MakeRequestedSpace},
    {128, "d3d::MakeSpace", &MakeSpace},
    {129, "d3d::KickOff", &KickOff},
    {130, "d3d::BlockOnResource", &BlockOnResource},
    {131, "d3d::LockSurface", &LockSurface},
    {222, "d3d::BeginPush", &BeginPush},
    {223, "d3d::BlockOnFence", &BlockOnFence},
    {226, "d3d::DrawVerticesUP", &DrawVerticesUP},
    {227, "d3d::Stub227", &Stub227},
    {228, "d3d::EndPush", &EndPush},
    {229, "d3d::Stub229", &Stub229},
    {232, "d3d::InsertFence", &InsertFence},
    {233, "d3d::IsFencePending", &IsFencePending},
    {236, "d3d::Stub236", &Stub236},
};

}  // namespace

// The back end's figure itself: its once-a-second report reads and clears it.
std::atomic<uint64_t>& DrawHookTime = gpu::GetPerfFigures().xdkDrawNs;

bool PerfEnabled() {
  // Evaluated on the first call only, so later changes to the environment have no effect. An empty
  // value counts as set.
  static const bool fromEnvironment = std::getenv("XBE_PERF") != nullptr;
  const int forced = perfOverride.load(std::memory_order_relaxed);
  return forced < 0 ? fromEnvironment : forced != 0;
}

void SetPerfForTesting(int enabled) { perfOverride.store(enabled, std::memory_order_relaxed); }

namespace detail {

// The steady clock never steps back, so the unsigned difference taken in AddDrawFrameTime cannot
// wrap.
uint64_t DrawFrameClock() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void AddDrawFrameTime(uint64_t start) {
  DrawHookTime.fetch_add(DrawFrameClock() - start, std::memory_order_relaxed);
}

}  // namespace detail

uint32_t CurrentPut() { return kernel::ReadU32(kDevicePut); }

void DrawVertices(X86Context& ctx, uint8_t*) {
  uint32_t a[3];
  HookArgs(ctx, a);
  InDrawFrame([&] {
    CatchUp();
    // Here a[1] is the start vertex and a[2] the count; the null last argument marks a draw
    // without indices.
    if (gpu::Backend* backend = CurrentBackend()) backend->Draw(&State(), a[0], a[1], a[2], nullptr);
  });
  HookReturn(ctx, 0, 3);
}

void DrawIndexedVertices(X86Context& ctx, uint8_t*) {
  uint32_t a[3];
  HookArgs(ctx, a);
  const uint32_t primitive = a[0], count = a[1], address = a[2];
  InDrawFrame([&] {
    CatchUp();
    gpu::Backend* backend = CurrentBackend();
    // Leaves only the lambda; HookReturn below still pops the three arguments.
    if (!backend) return;
    // Stays null when the title passes address 0, which makes this a plain draw of count vertices
    // from vertex 0.
    const uint16_t* indices = nullptr;
    if (address != 0) {
      // The back end reads count indices from here: a range that leaves the
      // guest space is refused rather than handed on.
      indices = reinterpret_cast<const uint16_t*>(kernel::GuestSpan(address, 2 * uint64_t{count}));
      if (!indices) {
        if (Within(unreadIndices, 8))
          app::LogPrint(3, "d3d: DrawIndexedVertices skipped, %u indices at %08X cannot be read", count, address);
        return;
      }
    }
    backend->Draw(&State(), primitive, 0, count, indices);
  });
  HookReturn(ctx, 0, 3);
}

void DrawVerticesUP(X86Context& ctx, uint8_t*) {
  uint32_t a[4];
  HookArgs(ctx, a);
  const uint32_t primitive = a[0], count = a[1], address = a[2], stride = a[3];
  InDrawFrame([&] {
    if (stride == 0 || count == 0) return;
    // Only the bytes the ring takes are read.
    const uint64_t bytes = std::min<uint64_t>(uint64_t{count} * stride, kUserRingHalf);
    // With 100000 vertices of 32 bytes, 3200000 bytes are cut to 2097152, so only the first 65536
    // vertices have to be readable.
    const uint8_t* data = address != 0 ? kernel::GuestSpan(address, bytes) : nullptr;
    if (!data) {
      if (Within(unreadVertices, 8))
        app::LogPrint(3, "d3d: DrawVerticesUP skipped, %llu bytes of vertices at %08X cannot be read",
                      static_cast<unsigned long long>(bytes), address);
      return;
    }
    DrawVerticesUPCore(primitive, count, data, stride);
  });
  HookReturn(ctx, 0, 4);
}

bool InstallDrawHooks() {
  // Reset and the device's own walks interpret the push buffer through this.
  SetPushBufferWalker(&Walk);
  bool ok = true;
  // InstallHook stands left of the && so that the remaining hooks are still installed after one
  // slot has refused.
  for (const Hook& hook : kHooks) ok = guest::InstallHook(hook.slot, hook.name, hook.function) && ok;
  return ok;
}

}  // namespace d3d
