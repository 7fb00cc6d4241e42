/*
 * Serves the title's calls for render targets, clears, rectangle copies, viewport and scissors. A
 * hook reads its arguments from the guest stack and ends in HookReturn with the result and the
 * count of argument words. SetRenderTarget has the longest path: it rebinds both surfaces in the
 * library's fields, then runs RefreshTargets and ResetViewport, so it replaces the viewport as
 * well. Clear and CopyRects hand their work to the current backend, if there is one.
 */
#include "d3d/DeviceHooks.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "d3d/VertexConstants.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr uint32_t kRectBytes = 16;

// Runs the library's AddRef or Release as guest code, with the surface address as its single
// argument word.
void CallReference(X86Context& ctx, uint32_t function, uint32_t header) { guest::CallGuest(ctx, function, &header, 1); }

// Raises a surface's reference count in place (the getters hand out a
// reference without the library's AddRef).
uint32_t HandOut(uint32_t surface) {
  // The count is the surface's first word, so 1 becomes 2 here. Address 0 is returned as it is,
  // with no memory touched.
  if (surface != 0) kernel::WriteU32(surface, kernel::ReadU32(surface) + 1);
  return surface;
}

}  // namespace

void RefreshTargets(uint32_t colour, uint32_t depth) {
  GpuState& state = State();
  gpu::SetGpuStateField(state, state.renderTarget, gpu::MakeSurfaceDesc(colour));
  gpu::SetGpuStateField(state, state.depthSurface, gpu::MakeSurfaceDesc(depth));
  const uint32_t backBuffer = kernel::ReadU32(kBackBufferField);
  // Only the back buffer carries the multisample scale: with a mode of 2 x 1 it gets {2.0, 1.0},
  // while any other colour target gets {1.0, 1.0}.
  const bool device = colour == backBuffer;
  const float scale[2] = {device ? float(RendererMode.multisampleScaleX) : 1.0f,
                          device ? float(RendererMode.multisampleScaleY) : 1.0f};
  // The scale is written to guest memory and to GpuState, so the library and the host work with
  // the same pair.
  kernel::WriteGuest(kMultisampleScaleField, scale, sizeof scale);
  gpu::SetGpuStateBytes(state, gpu::GpuStatePosition(state, state.multisampleScale), scale, sizeof scale);
  gpu::UpdateTargetFormatFlag(state, backBuffer);
}

void ResetViewport(uint32_t width, uint32_t height) {
  GpuState& state = State();
  gpu::SetGpuStateField(state, state.viewport, GpuState::Viewport{0, 0, width, height, 0.0f, 1.0f});
  // This call takes no viewport argument, so the new viewport has to be in GpuState before it.
  UpdateViewportConstants();
}

void SetRenderTarget(X86Context& ctx, uint8_t*) {
  uint32_t colour = HookArg(ctx, 0);
  // Depth has no fallback like the one for colour: 0 unbinds the depth surface.
  const uint32_t depth = HookArg(ctx, 1);
  {
    const DeviceLock lock;
    const uint32_t oldColour = kernel::ReadU32(kRenderTargetField);
    const uint32_t oldDepth = kernel::ReadU32(kDepthSurfaceField);
    if (colour == 0) colour = oldColour;  // the current target stays
    // References are taken before they are dropped, so setting the current
    // target again cannot free it on the way.
    if (colour != 0) CallReference(ctx, kAddRef, colour);
    kernel::WriteU32(kRenderTargetField, colour);
    kernel::WriteU32(kDepthSurfaceField, depth);
    if (depth != 0) CallReference(ctx, kAddRef, depth);
    // The old addresses were read before the store. Setting the current target again takes its
    // count from 1 to 2 and back to 1; a colour argument of 0 ends the same way.
    if (oldColour != 0) CallReference(ctx, kRelease, oldColour);
    if (oldDepth != 0) CallReference(ctx, kRelease, oldDepth);
    RefreshTargets(colour, depth);
    uint32_t width = 0, height = 0;
    // The viewport becomes the whole colour surface on every call, even when the target did not
    // change, so a title's own viewport must be set after the target.
    gpu::GetSurfaceExtent(gpu::MakeSurfaceDesc(colour), width, height);
    ResetViewport(width, height);
  }
  HookReturn(ctx, 0, 2);
}

void GetBackBuffer2(X86Context& ctx, uint8_t*) {
  const int32_t index = int32_t(HookArg(ctx, 0));
  // The cap of 3 keeps the slot below within 0-2.
  const uint32_t count = std::min<uint32_t>(FrameBuffers.count, 3);
  uint32_t surface = 0;
  // Without frame buffers there is nothing to hand out and nothing to touch.
  if (count != 0) {
    // A negative index means slot 0 and the others are shifted by one, then clamped. With three
    // buffers, -1 gives 0, 0 gives 1, and 1 or more gives 2; with one buffer every index gives 0.
    const uint32_t slot = index < 0 ? 0 : std::min<uint32_t>(uint32_t(index) + 1, count - 1);
    surface = HandOut(FrameBuffers.surfaces[slot]);
  }
  HookReturn(ctx, surface, 1);
}

void GetRenderTarget2(X86Context& ctx, uint8_t*) { HookReturn(ctx, HandOut(kernel::ReadU32(kRenderTargetField)), 0); }

void GetDepthStencilSurface2(X86Context& ctx, uint8_t*) {
  HookReturn(ctx, HandOut(kernel::ReadU32(kDepthSurfaceField)), 0);
}

void Clear(X86Context& ctx, uint8_t*) {
  uint32_t a[6];
  HookArgs(ctx, a);
  const uint32_t count = a[0], rects = a[1], flags = a[2], colour = a[3], stencil = a[5];
  float z;
  // The depth arrives as raw float bits in an integer word, so it is copied, not converted:
  // 0x3F800000 becomes 1.0.
  std::memcpy(&z, &a[4], sizeof z);
  static std::atomic<int> refused{0};
  {
    const DeviceLock lock;
    gpu::Backend* backend = CurrentBackend();
    if (backend) {
      const void* pointer = nullptr;
      bool ok = true;
      // With a count or an address of 0 the clear still goes ahead, and the backend receives a
      // null rectangle pointer.
      if (count != 0 && rects != 0) {
        // The count is checked before the span is requested, and the byte size is computed in 64
        // bits so it cannot wrap.
        pointer = count <= kMaxClearRects ? kernel::GuestSpan(rects, uint64_t(count) * kRectBytes) : nullptr;
        ok = pointer != nullptr;
      }
      if (ok)
        backend->Clear(&State(), count, pointer, flags, colour, z, stencil);
      else if (Within(refused, 8))
        app::LogPrint(2, "d3d: Clear of %u rectangles at %08X refused", count, rects);
    }
  }
  // The title gets 0 even when the clear was refused or no backend exists.
  HookReturn(ctx, 0, 6);
}

void CopyRects(X86Context& ctx, uint8_t*) {
  uint32_t a[5];
  HookArgs(ctx, a);
  const uint32_t source = a[0], rects = a[1], count = a[2], destination = a[3], points = a[4];
  static std::atomic<int> refused{0};
  {
    const DeviceLock lock;
    if (gpu::Backend* backend = CurrentBackend()) {
      if (count <= kMaxCopyRects) {
        const gpu::SurfaceDesc from = gpu::MakeSurfaceDesc(source);
        const gpu::SurfaceDesc to = gpu::MakeSurfaceDesc(destination);
        // Unlike in Clear, the rectangles and points are passed on as guest addresses; only their
        // count is checked here.
        backend->CopyRects(&from, &to, count, rects, points);
      } else if (Within(refused, 8)) {
        app::LogPrint(2, "d3d: CopyRects of %u rectangles refused", count);
      }
    }
  }
  HookReturn(ctx, 0, 5);
}

void SetViewport(X86Context& ctx, uint8_t*) {
  GpuState::Viewport viewport{};
  const bool readable = kernel::ReadGuest(HookArg(ctx, 0), &viewport, sizeof viewport);
  if (readable) {
    const DeviceLock lock;
    GpuState& state = State();
    gpu::SetGpuStateField(state, state.viewport, viewport);
    gpu::SetGpuStateField(state, state.scissorCount, 0u);  // a new viewport drops the scissors
    UpdateViewportConstants();
  }
  HookReturn(ctx, readable ? 0 : kInvalidCall, 1);
}

void SetScissors(X86Context& ctx, uint8_t*) {
  // Clamped to the size of the local array, so a request for 9 keeps the first 8. The second
  // argument is not read.
  const uint32_t count = std::min<uint32_t>(HookArg(ctx, 0), 8);
  GpuState::ScissorRect rects[8] = {};
  // A count of 0 never touches the address, so turning scissors off works with a null array.
  const bool readable = count == 0 || kernel::ReadGuest(HookArg(ctx, 2), rects, uint64_t(count) * kRectBytes);
  if (readable) {
    const DeviceLock lock;
    GpuState& state = State();
    // With a count of 0 the old rectangles stay in GpuState, so scissorCount alone tells which
    // entries hold.
    gpu::SetGpuStateField(state, state.scissorCount, count);
    if (count != 0)
      gpu::SetGpuStateBytes(state, gpu::GpuStatePosition(state, state.scissorRects), rects, count * kRectBytes);
  }
  HookReturn(ctx, readable ? 0 : kInvalidCall, 3);
}

}  // namespace d3d
