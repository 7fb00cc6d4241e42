#pragma once
// The device's life and its surfaces: creation and reset with the renderer
// bring-up, the swap with its pacing and frame-buffer rotation, the "vertical
// blank" service thread and its waiters, the gamma ramp, the persisted front
// buffer, and the render-target, viewport, scissor, clear and copy hooks.
//
// Every hook is a hook-table entry (X86Context&, mem) on the calling title
// thread: stdcall arguments from esp+4, which it pops with the return address.
// The hooks that touch the device's surfaces hold d3d::DeviceMutex (through
// d3d::DeviceLock) for their whole body; SetGammaRamp, BlockUntilVerticalBlank
// and the three getters do not.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "d3d/Device.h"
#include "kernel/X86Context.h"

namespace d3d {

// --- Creation and reset ---------------------------------------------------------

// (adapter, type, window, flags, parameters, out device pointer): eax 0;
// 0x88760869 without parameters; 0x8876086C for a side above 4096;
// 0x8007000E when the frame buffers or the push buffer could not be made.
// A refused call changes nothing: the device record, the out pointer, the
// push buffer and the earlier frame buffers stay as they were.
void CreateDevice(X86Context& ctx, uint8_t* mem);
// (parameters): the same bring-up without a full reset, then a depth and
// stencil clear. eax as CreateDevice; a refused reset neither flushes nor
// clears.
void Reset(X86Context& ctx, uint8_t* mem);

// The presentation parameters the hooks read, defaults applied (0 x 0 is
// 640 x 480, a back-buffer count of 0 is 1).
struct RendererRequest {
  uint32_t width, height, format, backBuffers, multisample, autoDepth, depthFormat, flags, refresh, interval;
};
// The largest frame-buffer side: a surface's Size word holds 12 bits of each.
constexpr uint32_t kMaxFrameBufferSide = 4096;

// Checks and allocates, before anything changes, what a bring-up can fail on;
// d3d::DeviceMutex held. 0, with `made` holding the new mode's frame buffers
// (none when the current ones fit); else the hook's error (logged, with
// `hook` naming it), with nothing allocated and nothing changed: 0x8876086C
// for a side above 4096, 0x8007000E when the frame buffers or the 64 KiB push
// buffer cannot be allocated.
uint32_t PrepareRenderer(const char* hook, const RendererRequest& request, FrameBuffersRecord& made);
// The renderer bring-up with what PrepareRenderer made; it cannot fail.
// d3d::DeviceMutex held.
void InitRenderer(X86Context& ctx, const RendererRequest& request, const FrameBuffersRecord& made, bool fullReset);

// Frame-buffer count for a back-buffer count: the count is taken as 1 to 2
// (a wrapped or absurd count cannot leave the device without a back buffer),
// plus the front buffer.
uint32_t FrameBufferCountFor(uint32_t backBufferCount);

// For the title layer: the number of 16-byte instructions of a vertex-shader
// handle's program (false for an unknown handle), and a palette binding.
bool QueryVertexShaderSize(uint32_t handle, uint32_t* count);
void SetPaletteSlot(uint32_t index, uint32_t value);

// --- Swap and the vertical blank ---------------------------------------------------

// (flags): presents surfaces[1], paces, rotates; eax = the new swap count.
void Swap(X86Context& ctx, uint8_t* mem);
// (): waits for the next tick; returns at once before the tick thread runs.
void BlockUntilVerticalBlank(X86Context& ctx, uint8_t* mem);
// (flags, ramp address): hands the 768 bytes to the back end at once.
void SetGammaRamp(X86Context& ctx, uint8_t* mem);
// (): reads the front buffer back and writes display.bin; nothing without one.
void PersistDisplay(X86Context& ctx, uint8_t* mem);

// Swaps since start (host side).
extern std::atomic<uint32_t> HostSwapCount;

// Ticks of the vertical blank; every field changes only under the mutex.
// deadlineNs and wokeNs (steady clock) tell how late the latest tick was.
struct VerticalBlankSignalRecord {
  std::mutex mutex;
  std::condition_variable ticked;
  uint64_t ticks = 0;
  int64_t deadlineNs = 0;
  int64_t wokeNs = 0;
};
VerticalBlankSignalRecord& VerticalBlankSignal();

constexpr int64_t kVerticalBlankPeriodNs = 16'667'000;
constexpr int64_t kVerticalBlankEventHoldNs = 1'000'000;
// The next tick: one period after the last deadline, but never in the past,
// so a late tick does not cause a burst.
inline int64_t NextVerticalBlankDeadline(int64_t deadline, int64_t now) {
  return deadline + kVerticalBlankPeriodNs > now ? deadline + kVerticalBlankPeriodNs : now;
}
// Starts the "vertical blank" thread once per process; later calls do nothing.
void StartVerticalBlank();
bool VerticalBlankRunning();
// The body of the "vertical blank" service thread; never returns.
[[noreturn]] void VerticalBlankThread(X86Context& ctx);

// --- Targets, viewport, scissors, clear and copy --------------------------------------

void SetRenderTarget(X86Context& ctx, uint8_t* mem);          // (colour, depth)
void GetBackBuffer2(X86Context& ctx, uint8_t* mem);           // (index): 0 without frame buffers
void GetRenderTarget2(X86Context& ctx, uint8_t* mem);         // ()
void GetDepthStencilSurface2(X86Context& ctx, uint8_t* mem);  // ()
// (count, rects, flags, colour, z, stencil); a count beyond kMaxClearRects is
// dropped with a capped log line.
void Clear(X86Context& ctx, uint8_t* mem);
// (source, rects, count, destination, points); a count beyond kMaxCopyRects is
// dropped the same way.
void CopyRects(X86Context& ctx, uint8_t* mem);
void SetViewport(X86Context& ctx, uint8_t* mem);  // (viewport address)
void SetScissors(X86Context& ctx, uint8_t* mem);  // (count, exclusive, rects)

// The most rectangles one Clear or CopyRects may name: far beyond any frame's
// need, small enough that copying them is harmless.
constexpr uint32_t kMaxClearRects = 4096;
constexpr uint32_t kMaxCopyRects = 4096;

// The descriptors of the target and depth surface, the multisample scale (the
// device's own only for its back buffer) and targetFormatFlag, each stored
// and marked; d3d::DeviceMutex held.
void RefreshTargets(uint32_t colour, uint32_t depth);
// The viewport over the whole of a width x height target, then the viewport
// constants; d3d::DeviceMutex held.
void ResetViewport(uint32_t width, uint32_t height);

}  // namespace d3d
