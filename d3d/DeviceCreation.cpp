#include "d3d/DeviceHooks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "d3d/Device.h"
#include "d3d/PushBuffer.h"
#include "d3d/Shaders.h"
#include "d3d/VertexConstants.h"
#include "gpu/GpuState.h"
#include "gpu/TextureFormats.h"
#include "gpu/Threaded.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "kernel/Thread.h"

namespace gpu {
// The product's back end (gpu/vulkan). Declared here so that the layer stays
// clear of the Vulkan headers; it only ever sees a gpu::Backend.
std::unique_ptr<Backend> CreateVulkanBackend();
}  // namespace gpu

namespace d3d {
namespace {

constexpr uint32_t kSurfaceCommon = 0x000D0001;  // surface, one internal reference, count 1
constexpr uint32_t kSurfaceHeaderBytes = 24;

thread_local bool t_deviceHeld = false;
std::atomic<PushBufferWalker> g_walker{nullptr};

RendererRequest ReadParameters(uint32_t address) {
  uint32_t w[13] = {};
  kernel::ReadGuest(address, w, sizeof w);
  RendererRequest p{w[0], w[1], w[2], w[3], w[4], w[8], w[9], w[10], w[11], w[12]};
  if (p.width == 0) p.width = 640;
  if (p.height == 0) p.height = 480;
  if (p.backBuffers == 0) p.backBuffers = 1;
  return p;
}

uint32_t Pitch(uint32_t width, uint32_t bytesPerPixel) {
  return uint32_t((uint64_t(width) * bytesPerPixel + 63) & ~uint64_t(63));
}

// One guest surface: pixels from contiguous memory, a 24-byte header from the
// pool. 0 (nothing left allocated) when either allocation fails or the size
// does not fit the guest space.
uint32_t MakeSurface(uint32_t width, uint32_t height, uint32_t pitch, uint32_t code) {
  const uint64_t bytes = uint64_t(pitch) * height;
  if (bytes == 0 || bytes > 0xFFFFFFFFull) return 0;
  const uint32_t pixels = kernel::AllocateContiguousMemory(uint32_t(bytes), 0, 0xFFFFFFFF, 4096);
  if (pixels == 0) return 0;
  const uint32_t header = kernel::AllocateSystemMemory(kSurfaceHeaderBytes, 16);
  if (header == 0) {
    kernel::FreeContiguousMemory(pixels);
    return 0;
  }
  const uint32_t words[6] = {kSurfaceCommon, kernel::VirtualToPhysical(pixels), 0, 0x00010021u | (code << 8),
                             ((width - 1) & 0xFFF) | ((height - 1) & 0xFFF) << 12 | ((pitch / 64 - 1) & 0xFF) << 24,
                             0};
  kernel::WriteGuest(header, words, sizeof words);
  return header;
}

void FreeSurface(uint32_t header) {
  if (header == 0) return;
  kernel::FreeContiguousMemory(kernel::PhysicalToVirtual(kernel::ReadU32(header + 4)));
  kernel::FreeSystemMemory(header);
}

// Frees a set that was made but never put in use.
void ReleaseFrameBuffers(FrameBuffersRecord& made) {
  for (uint32_t s : made.surfaces) FreeSurface(s);
  FreeSurface(made.depth);
  made = FrameBuffersRecord{};
}

// Makes a full set for a new mode into `made`; on failure frees what it made.
bool MakeFrameBuffers(FrameBuffersRecord& made, uint32_t width, uint32_t height, uint32_t colour, uint32_t count,
                      uint32_t autoDepth, uint32_t depthFormat) {
  made = FrameBuffersRecord{};
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) ok = (made.surfaces[i] = MakeSurface(width, height, Pitch(width, 4), colour));
  if (ok && autoDepth != 0) {
    const uint32_t code = gpu::ToLinearDepthFormat(depthFormat);
    const uint32_t bytes = code == 0x30 || code == 0x31 ? 2 : 4;
    ok = (made.depth = MakeSurface(width, height, Pitch(width, bytes), code)) != 0;
  }
  if (!ok) {
    ReleaseFrameBuffers(made);
    return false;
  }
  made.width = width;
  made.height = height;
  made.colourFormat = colour;
  made.count = count;
  made.autoDepth = autoDepth;
  made.depthFormat = depthFormat;
  return true;
}

void WriteFloat(uint32_t address, float value) { kernel::Write(address, value); }

void CreateBackendOnce(uint32_t width, uint32_t height) {
  if (CurrentBackend()) return;
  std::unique_ptr<gpu::Backend> backend = MakeBackendFromFactory();
  const bool product = !backend;
  if (product) backend = gpu::CreateVulkanBackend();
  if (!backend->Init(width, height)) app::LogPrint(3, "d3d: renderer init failed");
  backend->HasAspectOverride();  // asked once at bring-up; the answer is not needed here
  // The product's back end is driven through the recorder and its render
  // thread; it is kept for the life of the process and never torn down
  // under that thread.
  if (product) backend = gpu::MakeThreaded(std::move(backend));
  SetCurrentBackend(std::move(backend));
}

// Device-record fields of a fresh bring-up.
void WriteDeviceTargets() {
  const uint32_t back = FrameBuffers.surfaces[1];
  const uint32_t depth = FrameBuffers.depth;
  kernel::WriteU32(kRenderTargetField, back);
  kernel::WriteU32(kDepthSurfaceField, depth);
  kernel::WriteU32(kBackBufferField, back);
  kernel::WriteU32(kBackBufferCopyField, back);
  kernel::WriteU32(kAutoDepthField, depth);
  const bool sixteenBit = depth != 0 && ((kernel::ReadU32(depth + 12) >> 8) & 0xFF) == 0x30;
  WriteFloat(kDepthScaleField, sixteenBit ? 65535.0f : 16777215.0f);
  WriteFloat(kUnitScalesField, 1.0f);
  WriteFloat(kUnitScalesField + 4, 1.0f);
  kernel::WriteU32(kDisplayFlagsField, ((app::IsWidescreen() ? 1u : 0u) | 0x40u) << 16);
  kernel::WriteU32(kVerticalBlankEventField, 0x00040000);
  kernel::WriteU32(kVerticalBlankEventField + 4, 1);
}

}  // namespace

FrameBuffersRecord FrameBuffers;

// --- The device lock ------------------------------------------------------------

DeviceLock::DeviceLock() {
  if (t_deviceHeld) {
    X86Context* ctx = kernel::CurrentContext();
    X86Context none{};
    X86Context& c = ctx ? *ctx : none;
    guest::Trap(c, kernel::ReadU32(c.esp),
                "a Direct3D hook was entered from guest code run under the device mutex (would deadlock)");
  }
  DeviceMutex.lock();
  t_deviceHeld = true;
}

DeviceLock::~DeviceLock() {
  t_deviceHeld = false;
  DeviceMutex.unlock();
}

bool DeviceLockHeldHere() { return t_deviceHeld; }

// --- The push buffer ---------------------------------------------------------------

void SetPushBufferWalker(PushBufferWalker walker) { g_walker.store(walker); }

void WalkPushBuffer(uint32_t target) {
  if (const PushBufferWalker walker = g_walker.load()) walker(target);
}

// --- Creation and reset ------------------------------------------------------------

uint32_t FrameBufferCountFor(uint32_t backBufferCount) { return std::clamp(backBufferCount, 1u, 2u) + 1; }

uint32_t PrepareRenderer(const char* hook, const RendererRequest& r, FrameBuffersRecord& made) {
  made = FrameBuffersRecord{};
  // The Size word of a surface holds 12 bits of each side: a larger side would
  // describe other pixels than those allocated.
  if (r.width > kMaxFrameBufferSide || r.height > kMaxFrameBufferSide) {
    app::LogPrint(3, "d3d: %s refuses a %ux%u frame buffer, the largest side is %u", hook, r.width, r.height,
                  kMaxFrameBufferSide);
    return kInvalidCall;
  }
  const uint32_t colour = gpu::ToLinearFormat(r.format);
  const uint32_t count = FrameBufferCountFor(r.backBuffers);
  const FrameBuffersRecord& fb = FrameBuffers;
  if (fb.surfaces[0] == 0 || fb.width != r.width || fb.height != r.height || fb.colourFormat != colour ||
      fb.count != count || fb.autoDepth != r.autoDepth || fb.depthFormat != r.depthFormat) {
    if (!MakeFrameBuffers(made, r.width, r.height, colour, count, r.autoDepth, r.depthFormat)) {
      app::LogPrint(3, "d3d: cannot allocate %u frame buffers of %ux%u, the device keeps its earlier ones", count,
                    r.width, r.height);
      return kOutOfMemory;
    }
  }
  // Made after the frame buffers, so that they are the ones given back when
  // it fails; an existing buffer of 64 KiB is kept as it is.
  if (PushBuffer.size < kMinPushBufferBytes && !GrowPushBuffer(kMinPushBufferBytes)) {
    ReleaseFrameBuffers(made);
    return kOutOfMemory;
  }
  return 0;
}

void InitRenderer(X86Context& ctx, const RendererRequest& r, const FrameBuffersRecord& made, bool fullReset) {
  if (made.surfaces[0] != 0) {
    // The surfaces of an earlier mode stay allocated: the title may still hold them.
    FrameBuffers = made;
    RendererMode.frameBufferCount = made.count;
  }
  RendererMode.width = r.width;
  RendererMode.height = r.height;
  const bool scaled = (r.multisample & 0x2000) != 0;
  RendererMode.multisampleScaleX = scaled ? std::max((r.multisample >> 4) & 0xFu, 1u) : 1;
  RendererMode.multisampleScaleY = scaled ? std::max(r.multisample & 0xFu, 1u) : 1;

  CreateBackendOnce(r.width, r.height);
  GpuState& state = State();
  if (fullReset) gpu::ResetGpuState(state);
  WriteDeviceTargets();
  StartVerticalBlank();
  RefreshTargets(FrameBuffers.surfaces[1], FrameBuffers.depth);
  ResetViewport(r.width, r.height);
  if (fullReset) guest::CallGuest(ctx, kDeviceInitRoutine, nullptr, 0);
}

namespace {

// Both entry points take the device lock, refuse a null parameter block, log
// the parameters, and check and allocate everything that can fail before they
// change anything; `apply` then does the bring-up and what differs between them.
template <typename Log, typename Apply>
uint32_t WithParameters(const char* hook, uint32_t parameters, Log&& log, Apply&& apply) {
  const DeviceLock lock;
  if (parameters == 0) return kNoParameters;
  const RendererRequest request = ReadParameters(parameters);
  log(request);
  FrameBuffersRecord made;
  if (const uint32_t refused = PrepareRenderer(hook, request, made)) return refused;
  apply(request, made);
  return 0;
}

}  // namespace

void CreateDevice(X86Context& ctx, uint8_t*) {
  const uint32_t parameters = HookArg(ctx, 4);
  const uint32_t out = HookArg(ctx, 5);
  const auto log = [](const RendererRequest& p) {
    app::LogPrint(1, "d3d: CreateDevice %ux%u format %X buffers %u multisample %X depth %u format %X interval %X "
                  "flags %X", p.width, p.height, p.format, p.backBuffers, p.multisample, p.autoDepth,
                  p.depthFormat, p.interval, p.flags);
  };
  const uint32_t result = WithParameters("CreateDevice", parameters, log, [&](const RendererRequest& p,
                                                                              const FrameBuffersRecord& made) {
    kernel::FillGuest(kDeviceRecord, 0, kDeviceRecordSize);
    kernel::WriteU32(kDevicePointer, kDeviceRecord);
    ArmPushBuffer();
    InitRenderer(ctx, p, made, true);
    if (out != 0) kernel::WriteU32(out, kDeviceRecord);
  });
  HookReturn(ctx, result, 6);
}

void Reset(X86Context& ctx, uint8_t*) {
  const uint32_t parameters = HookArg(ctx, 0);
  const auto log = [](const RendererRequest& p) {
    app::LogPrint(1, "d3d: Reset %ux%u format %X buffers %u multisample %X depth %u format %X flags %X refresh %u "
                  "interval %X", p.width, p.height, p.format, p.backBuffers, p.multisample, p.autoDepth,
                  p.depthFormat, p.flags, p.refresh, p.interval);
  };
  const uint32_t result = WithParameters("Reset", parameters, log, [&](const RendererRequest& p,
                                                                       const FrameBuffersRecord& made) {
    if (gpu::Backend* backend = CurrentBackend()) backend->Flush();
    WalkPushBuffer(kernel::ReadU32(kDevicePut));
    ArmPushBuffer();
    InitRenderer(ctx, p, made, false);
    if (gpu::Backend* backend = CurrentBackend()) backend->Clear(&State(), 0, nullptr, 3, 0, 1.0f, 0);
  });
  HookReturn(ctx, result, 1);
}

bool QueryVertexShaderSize(uint32_t handle, uint32_t* count) {
  static std::atomic<int> unknown{0};
  const std::shared_ptr<gpu::VertexShader> shader = FindVertexShader(handle);
  if (!shader) {
    if (Within(unknown, 8)) app::LogPrint(1, "d3d: program size requested for unknown handle %08X", handle);
    return false;
  }
  if (count) *count = uint32_t(shader->program.size() / 4);
  return true;
}

void SetPaletteSlot(uint32_t index, uint32_t value) {
  if (index > 3) return;
  const DeviceLock lock;
  GpuState& state = State();
  gpu::SetGpuStateField(state, state.palettes[index], value);
}

bool InstallDeviceHooks() {
  struct Entry {
    size_t slot;
    const char* name;
    guest::HostFunction function;
  };
  static const Entry kEntries[] = {
      {89, "d3d::BlockUntilVerticalBlank", &BlockUntilVerticalBlank},
      {92, "d3d::SetRenderTarget", &SetRenderTarget},
      {93, "d3d::GetBackBuffer2", &GetBackBuffer2},
      {94, "d3d::CopyRects", &CopyRects},
      {95, "d3d::GetDepthStencilSurface2", &GetDepthStencilSurface2},
      {96, "d3d::SetViewport", &SetViewport},
      {100, "d3d::SetScissors", &SetScissors},
      {111, "d3d::Clear", &Clear},
      {112, "d3d::CreateDevice", &CreateDevice},
      {113, "d3d::Swap", &Swap},
      {230, "d3d::GetRenderTarget2", &GetRenderTarget2},
      {235, "d3d::PersistDisplay", &PersistDisplay},
      {237, "d3d::SetGammaRamp", &SetGammaRamp},
      {312, "d3d::Reset", &Reset},
  };
  bool ok = true;
  for (const Entry& e : kEntries) ok = guest::InstallHook(e.slot, e.name, e.function) && ok;
  return ok;
}

}  // namespace d3d
