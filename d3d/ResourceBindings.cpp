/*
 * Binds textures, palettes and vertex streams by keeping two records in step: the library's
 * binding words in guest memory and the matching GpuState fields. SetTexture and SetPalette share
 * Rebind for the guest side, while SetStreamSource does the same steps on a wider record.
 * SwitchTexture goes another way and points GpuState at a private header per stage, leaving the
 * library's binding alone.
 */
#include "d3d/ResourceBindings.h"

#include "d3d/Device.h"
#include "gpu/GpuState.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr uint32_t kTextureDirtyFlags = 0x4800;
constexpr uint32_t kHeaderBytes = 20;

// Guest addresses of the private headers; under d3d::DeviceMutex.
uint32_t g_switchHeaders[4] = {};

void CallReference(X86Context& ctx, uint32_t function, uint32_t header) {
  guest::CallGuest(ctx, function, &header, 1);
}

// Swaps the library's binding word at `binding` from its old header to `next`:
// AddRef of the new one first, Release of the old one after the store.
void Rebind(X86Context& ctx, uint32_t binding, uint32_t next) {
  // The old header must be read before the store overwrites it. A next of 0 unbinds: nothing is
  // added and the old header is released.
  const uint32_t old = kernel::ReadU32(binding);
  if (next != 0) CallReference(ctx, kAddRef, next);
  kernel::WriteU32(binding, next);
  if (old != 0) CallReference(ctx, kRelease, old);
}

}  // namespace

void SetTexture(X86Context& ctx, uint8_t*) {
  const uint32_t stage = HookArg(ctx, 0) & 3;
  const uint32_t texture = HookArg(ctx, 1);
  {
    const DeviceLock lock;
    Rebind(ctx, kLibraryTextures + 4 * stage, texture);
    GpuState& state = State();
    gpu::SetGpuStateField(state, state.textures[stage], texture);
    // The bits are or-ed in so that flags already pending survive.
    kernel::WriteU32(kDeviceDirtyFlags, kernel::ReadU32(kDeviceDirtyFlags) | kTextureDirtyFlags);
  }
  HookReturn(ctx, 0, 2);
}

void SetPalette(X86Context& ctx, uint8_t*) {
  const uint32_t stage = HookArg(ctx, 0) & 3;
  const uint32_t palette = HookArg(ctx, 1);
  {
    const DeviceLock lock;
    Rebind(ctx, kLibraryPalettes + 4 * stage, palette);
    GpuState& state = State();
    gpu::SetGpuStateField(state, state.palettes[stage], palette);
  }
  HookReturn(ctx, 0, 2);
}

void SwitchTexture(X86Context& ctx, uint8_t*) {
  // Methods 0x40 apart select neighbouring stages: 0x1B40 >> 6 is 0x6D, whose low two bits give
  // stage 1.
  const uint32_t stage = (ctx.ecx >> 6) & 3;
  const uint32_t data = ctx.edx;
  const uint32_t format = HookArg(ctx, 0);
  uint32_t eax = 0;
  {
    const DeviceLock lock;
    uint32_t& header = g_switchHeaders[stage];
    // Allocated on first use and then reused for the stage. After a failure the entry stays 0, so
    // the next call tries again.
    if (header == 0) header = kernel::AllocateSystemMemory(kHeaderBytes, 16);
    if (header == 0) {
      eax = kOutOfMemory;
    } else {
      GpuState& state = State();
      const uint32_t bound = gpu::GetGpuStateWord(state, gpu::GpuStatePosition(state, state.textures[stage]));
      // After one switch the bound header is the private one, which already holds the copied
      // fields, so there is nothing to copy.
      if (bound != 0 && bound != header) {
        uint8_t copy[kHeaderBytes] = {};
        kernel::ReadGuest(bound, copy, sizeof copy);  // an unreadable header leaves a zeroed copy
        kernel::WriteGuest(header, copy, sizeof copy);
      }
      // Data and Format are written after the copy, which would otherwise overwrite them.
      kernel::WriteU32(header + 4, data);
      kernel::WriteU32(header + 12, format);
      gpu::SetGpuStateField(state, state.textures[stage], header);
    }
  }
  HookReturn(ctx, eax, 1);
}

void SetStreamSource(X86Context& ctx, uint8_t*) {
  const uint32_t stream = HookArg(ctx, 0) & 15;
  const uint32_t buffer = HookArg(ctx, 1);
  const uint32_t stride = HookArg(ctx, 2);
  {
    const DeviceLock lock;
    // A record is 12 bytes, with the stride at +0 and the buffer at +8: stream 2 starts at +24 and
    // has its buffer at +32. The word at +4 is left alone.
    const uint32_t record = kLibraryStreams + 12 * stream;
    const uint32_t old = kernel::ReadU32(record + 8);
    if (buffer != 0) CallReference(ctx, kAddRef, buffer);
    kernel::WriteU32(record, stride);
    kernel::WriteU32(record + 8, buffer);
    if (old != 0) CallReference(ctx, kRelease, old);
    GpuState& state = State();
    gpu::SetGpuStateField(state, state.streams[stream], GpuState::Stream{buffer, stride});
  }
  HookReturn(ctx, 0, 3);
}

uint32_t SwitchTextureHeader(uint32_t stage) {
  const DeviceLock lock;
  return g_switchHeaders[stage & 3];
}

}  // namespace d3d
