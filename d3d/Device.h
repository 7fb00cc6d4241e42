#pragma once
// The Direct3D layer's globals: the one GpuState, d3d::DeviceMutex, the
// renderer mode, the back end, the fixed guest addresses of the title
// library's records that several hooks share, and the hook installation.
//
// d3d::DeviceMutex is a plain mutex held by every hook that binds resources,
// handles shaders, lights or targets, for its whole body (guest AddRef and
// Release calls included). The simple state setters do not take it: they
// store into GpuState and mark its dirty masks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "gpu/Backend.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"
#include "kernel/X86Context.h"

namespace d3d {

// The title library's own records (addresses of this title's image).
constexpr uint32_t kLibraryStageStates = 0x25B910;   // 4 stages x 32 u32
constexpr uint32_t kLibraryRenderStates = 0x25BB10;  // 166 u32
constexpr uint32_t kDeviceDirtyFlags = 0x25B908;
constexpr uint32_t kLibraryTransforms = 0x25CA10;  // 10 x 64 bytes
constexpr uint32_t kLibraryTextures = 0x25CD38;    // 4 u32
constexpr uint32_t kLibraryPalettes = 0x25CD48;    // 4 u32
constexpr uint32_t kLibraryStreams = 0x25E268;     // 16 x {stride, -, buffer}
constexpr uint32_t kEncodingTable = 0x2ADA18;      // NV2A method of render states 0-91
constexpr uint32_t kDeviceRecord = 0x25BDB0;
constexpr uint32_t kViewportCopy = 0x25CC90;       // {x, y, width, height}
constexpr uint32_t kViewportDepthCopy = 0x25CCA0;  // {minZ, maxZ}
constexpr uint32_t kRenderTargetField = 0x25D7B4;
constexpr uint32_t kDepthSurfaceField = 0x25D7B8;
constexpr uint32_t kBackBufferField = 0x25D7C4;
// The library's resource reference functions (one stdcall argument each).
constexpr uint32_t kAddRef = 0x24E4F0;
constexpr uint32_t kRelease = 0x24E720;

// Error codes the hooks return in eax.
constexpr uint32_t kInvalidCall = 0x8876086C;
constexpr uint32_t kMoreData = 0x88760867;
constexpr uint32_t kOutOfMemory = 0x8007000E;

extern std::mutex DeviceMutex;

// The layer's one GpuState: made on first use, never destroyed (the back
// end's render thread may read copies of its shader references until exit).
GpuState& State();

// The guest back buffer of the current renderer initialisation. Written by
// renderer initialisation under d3d::DeviceMutex; read with relaxed loads.
struct RendererModeRecord {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frameBufferCount = 0;
  uint32_t multisampleScaleX = 1;
  uint32_t multisampleScaleY = 1;
};
extern RendererModeRecord RendererMode;

// The back end the layer drives; null until renderer initialisation made one.
gpu::Backend* CurrentBackend();
// Renderer initialisation makes its back end through this factory when one is
// set (tests put a recording back end here); null restores the product's.
using BackendFactory = std::function<std::unique_ptr<gpu::Backend>()>;
void SetBackendFactory(BackendFactory factory);
// The factory's back end, or null when no factory is set.
std::unique_ptr<gpu::Backend> MakeBackendFromFactory();
// Stores the back end renderer initialisation made (the layer keeps it for the
// life of the process; tests replace it, null to drop it).
void SetCurrentBackend(std::unique_ptr<gpu::Backend> backend);

// Installs the layer's hooks in their hook-table slots; false when a slot
// refused one (logged). Before the guest module is bound.
bool InstallHooks();

// Stack argument n (0 = the first, at esp + 4) of a hook; 0 when unreadable.
inline uint32_t HookArg(const X86Context& ctx, uint32_t n) { return kernel::ReadU32(ctx.esp + 4 + 4 * n); }
// The first N stack arguments with one bounds check (the setters' hot path);
// each is 0 when the stack cannot be read.
template <size_t N>
void HookArgs(const X86Context& ctx, uint32_t (&out)[N]) {
  if (!kernel::ReadGuest(ctx.esp + 4, out, sizeof out))
    for (size_t i = 0; i < N; ++i) out[i] = HookArg(ctx, uint32_t(i));
}
// Sets eax and removes the return address and `arguments` stack words.
inline void HookReturn(X86Context& ctx, uint32_t eax, uint32_t arguments) {
  ctx.eax = eax;
  ctx.esp += 4 + 4 * arguments;
}

// True for the first `limit` calls of the process (capped log lines).
bool Within(std::atomic<int>& counter, int limit);

// --- Device, swap, vertical blank, targets ---

// The title's device record (kDeviceRecord, 9376 bytes) and the word that
// points at it; the fields the layer uses, by guest address.
constexpr uint32_t kDevicePointer = 0x25BDA8;
constexpr uint32_t kDeviceRecordSize = 9376;
constexpr uint32_t kDepthScaleField = 0x25C6F8;
constexpr uint32_t kMultisampleScaleField = 0x25C70C;  // x, then y
constexpr uint32_t kUnitScalesField = 0x25C71C;        // two floats 1.0
constexpr uint32_t kBackBufferCopyField = 0x25D7C8;
constexpr uint32_t kAutoDepthField = 0x25D7D0;
constexpr uint32_t kVerticalBlankCallbackField = 0x25DB68;
constexpr uint32_t kVerticalBlankEventField = 0x25DB6C;
constexpr uint32_t kDisplayFlagsField = 0x25DB8C;
constexpr uint32_t kVerticalBlankCountField = 0x25DB98;
constexpr uint32_t kGammaRampsField = 0x25DBB4;    // two ramps of 768 bytes
constexpr uint32_t kGammaPendingField = 0x25E1B4;  // two u32 flags
constexpr uint32_t kSwapCountField = 0x25E228;
// The title's own device initialisation, run on a full renderer reset.
constexpr uint32_t kDeviceInitRoutine = 0x253110;
// Reset (and CreateDevice) without presentation parameters.
constexpr uint32_t kNoParameters = 0x88760869;

// Interprets the push buffer up to `target` through the registered
// interpreter (nothing before one is registered); under d3d::DeviceMutex.
using PushBufferWalker = void (*)(uint32_t target);
void SetPushBufferWalker(PushBufferWalker walker);
void WalkPushBuffer(uint32_t target);

// The title's frame buffers as guest surfaces. Under d3d::DeviceMutex.
// surfaces[0] is the front buffer, surfaces[1] the back buffer; each is 0
// until made. The allocated mode says what they were made for.
struct FrameBuffersRecord {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t colourFormat = 0;  // linear code stored in the surfaces
  uint32_t count = 0;
  uint32_t autoDepth = 0;
  uint32_t depthFormat = 0;  // as the title asked, before its linear mapping
  uint32_t surfaces[3] = {};
  uint32_t depth = 0;
};
extern FrameBuffersRecord FrameBuffers;

// Holds d3d::DeviceMutex for a hook's body. The mutex is plain, and hooks run
// guest code under it (the title's device initialisation, AddRef, Release):
// should that code reach a hook that takes it, the thread would wait for
// itself for ever; it traps with a message instead.
class DeviceLock {
 public:
  DeviceLock();
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
};
// Whether the calling thread holds d3d::DeviceMutex through a DeviceLock.
bool DeviceLockHeldHere();

// What the shell does at a swap; registered at start-up, each entry may be
// null (nothing is done then). Called on the presenting title thread.
struct SwapServices {
  void (*waitSplashMinimum)() = nullptr;
  bool (*isHandoverPending)() = nullptr;
  void (*completeHandover)() = nullptr;
};
void SetSwapServices(const SwapServices& services);

// Installs the device, swap, vertical-blank and target hooks; false when a
// slot refused one.
bool InstallDeviceHooks();

}  // namespace d3d

