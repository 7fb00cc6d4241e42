/*
 * Settles for the title whether the GPU is done with a piece of memory, by waiting, reading back
 * or just answering. Resource hooks read the guest header, choose a path from its type and
 * reference bits, and call the back end under the device mutex. The fence hooks and KickOff share
 * WithBackend for the lock and for the answer when there is no back end. The remaining hooks
 * return constants.
 */
#include "d3d/Locks.h"

#include <cstdlib>
#include <unordered_set>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "d3d/Draws.h"
#include "gpu/TextureFormats.h"
#include "gpu/VideoTrace.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

// Bits 19 to 22 of the common word; they are only tested for being nonzero, never extracted as a
// count.
constexpr uint32_t kInternalReferences = 0x780000;

// Filled by one 20-byte guest read, so the order and size of these words must match the guest
// layout.
struct Header {
  uint32_t common = 0, data = 0, lock = 0, format = 0, size = 0;
};
Header ReadHeader(uint32_t address) {
  Header h;
  if (address != 0) kernel::ReadGuest(address, &h, sizeof h);
  return h;
}
// A surface header has a fourth word pair: +20 the texture it belongs to.
uint32_t Parent(uint32_t surface) { return kernel::ReadU32(surface + 20); }
// Bit 16 is left out of the mask, so type bits 0x40000 and 0x50000 both match; ResourceIsBusy
// treats the second as a surface.
bool IsTextureOrSurface(const Header& h) { return (h.common & 0x60000) == 0x40000; }

void Trace(const char* event, uint32_t header, uint32_t data, uint32_t from) {
  static const bool enabled = std::getenv("XBE_VIDEO_TRACE") != nullptr;
  if (enabled) gpu::WriteVideoTraceRow(event, header, data, from, 0);
}

// The first four words among the 32 stack words from esp that lie in the
// translated code range (return addresses), 0 for missing ones; the scan
// stops at the first word on an uncommitted page.
void CallerWords(const X86Context& ctx, uint32_t out[4]) {
  const GuestBinding& binding = guest::KeptBinding();
  uint32_t found = 0;
  for (uint32_t i = 0; i < 32 && found < 4; ++i) {
    uint32_t word;
    if (!kernel::TryRead(ctx.esp + 4 * i, word)) break;
    // Data that happens to fall in the code range is taken too, so the result is a hint and not an
    // exact call stack.
    if (word >= binding.low && word < binding.high) out[found++] = word;
  }
}

void LogSurfaceBlock(const X86Context& ctx, uint32_t address) {
  static std::unordered_set<uint32_t>* logged = new std::unordered_set<uint32_t>;
  // PerfEnabled is tested first, so an address met while reporting is off is not used up. The
  // caller holds the device mutex, which guards the set.
  if (!PerfEnabled() || !logged->insert(address).second) return;
  // CallerWords writes only what it finds; these zeros stand for the rest.
  uint32_t w[4] = {};
  CallerWords(ctx, w);
  app::LogPrint(1, "d3d: BlockOnResource on surface %08X, stack %08X %08X %08X %08X", address, w[0], w[1], w[2],
                w[3]);
}

// eax for the fence hooks: the back end's answer under the mutex, 0 without one.
template <typename F>
uint32_t WithBackend(F&& f) {
  DeviceLock lock;
  gpu::Backend* backend = CurrentBackend();
  return backend ? f(*backend) : 0;
}

}  // namespace

// Bits 12 to 23 hold height minus one, the top byte holds pitch / 64 minus one. For 0x271DF000
// that is (479 + 1) * (39 * 64 + 64) = 480 * 2560 = 1228800 bytes. The largest result, 4096 *
// 16384, still fits 32 bits.
uint32_t SurfaceBytes(uint32_t size) {
  if (size == 0) return 0;
  return (((size >> 12) & 0xFFF) + 1) * ((size >> 24) * 64 + 64);
}

void BlockOnResource(X86Context& ctx, uint8_t*) {
  const uint32_t address = HookArg(ctx, 0);
  const Header h = ReadHeader(address);
  Trace("resource_lock_begin", address, h.data, kernel::ReadU32(ctx.esp));
  if (address != 0) {
    {
      DeviceLock lock;
      if (gpu::Backend* backend = CurrentBackend()) {
        if (!IsTextureOrSurface(h)) {
          backend->BlockOnResource(address);
        } else {
          // The header's data word is a physical address, while the read-back is given a virtual
          // one.
          const uint32_t data = kernel::PhysicalToVirtual(h.data);
          LogSurfaceBlock(ctx, data);
          backend->ReadBack(data, SurfaceBytes(h.size), address);
        }
      }
    }
    // Done after the wait, outside the mutex and also without a back end, since the title may
    // change the bytes once this hook returns.
    gpu::BumpTextureGeneration(address);
  }
  Trace("resource_lock_end", address, h.data, 0);
  HookReturn(ctx, 0, 1);
}

// There is no HookReturn here: the library's routine gets the context with its arguments still on
// the stack and returns to the title itself.
void LockSurface(X86Context& ctx, uint8_t* mem) {
  const uint32_t address = HookArg(ctx, 0);
  const uint32_t flags = HookArg(ctx, 5);
  if (address != 0 && (flags & 0x20)) {
    const Header h = ReadHeader(address);
    // Released at the end of this block, before the library's routine runs.
    DeviceLock lock;
    if (gpu::Backend* backend = CurrentBackend())
      backend->ReadBackNoOverwrite(kernel::PhysicalToVirtual(h.data), SurfaceBytes(h.size), address);
  }
  // The library locks the surface itself, with the arguments as they came.
  guest::sub_00254660(ctx, mem);
}

// Waits on textures and surfaces like any other resource and reads nothing back, unlike
// BlockOnResource.
void BlockUntilNotBusy(X86Context& ctx, uint8_t*) {
  const uint32_t address = HookArg(ctx, 0);
  if (address != 0) {
    {
      DeviceLock lock;
      if (gpu::Backend* backend = CurrentBackend()) backend->BlockOnResource(address);
    }
    gpu::BumpTextureGeneration(address);
  }
  HookReturn(ctx, 0, 1);
}

void ResourceIsBusy(X86Context& ctx, uint8_t*) {
  const uint32_t address = HookArg(ctx, 0);
  uint32_t busy = 0;
  if (address != 0) {
    DeviceLock lock;
    const Header h = ReadHeader(address);
    // Header bits decide first, so the back end is asked only when neither the resource nor its
    // parent is referenced. A surface with common 0x50001 whose parent has 0xC0001 is busy,
    // because 0xC0001 & 0x780000 is 0x80000.
    if (h.common & kInternalReferences) {
      busy = 1;
    } else if ((h.common & 0x70000) == 0x50000 && Parent(address) != 0 &&
               (ReadHeader(Parent(address)).common & kInternalReferences)) {
      busy = 1;  // a surface of a texture the library still references
    } else if (gpu::Backend* backend = CurrentBackend()) {
      busy = backend->IsResourceBusy(address) ? 1 : 0;
    }
  }
  HookReturn(ctx, busy, 1);
}

void InsertFence(X86Context& ctx, uint8_t*) {
  HookReturn(ctx, WithBackend([](gpu::Backend& b) { return b.InsertFence(); }), 0);
}

void GetCurrentFence(X86Context& ctx, uint8_t*) {
  HookReturn(ctx, WithBackend([](gpu::Backend& b) { return b.InsertFence(); }), 1);
}

// Without a back end the answer is 0, so a title polling the fence stops waiting.
void IsFencePending(X86Context& ctx, uint8_t*) {
  const uint32_t fence = HookArg(ctx, 0);
  HookReturn(ctx, WithBackend([fence](gpu::Backend& b) { return b.IsFencePending(fence) ? 1u : 0u; }), 1);
}

void BlockOnFence(X86Context& ctx, uint8_t*) {
  const uint32_t fence = HookArg(ctx, 0);
  WithBackend([fence](gpu::Backend& b) {
    // The mutex stays held during the wait, so draw hooks on other threads wait as well.
    b.BlockOnFence(fence);
    return 0u;
  });
  HookReturn(ctx, 0, 1);
}

void KickOff(X86Context& ctx, uint8_t*) {
  WithBackend([](gpu::Backend& b) {
    b.Flush();
    return 0u;
  });
  HookReturn(ctx, 0, 0);
}

// The stubs differ in the value returned and the words popped; a wrong pop count would leave the
// title's stack pointer off after the call.
void Stub236(X86Context& ctx, uint8_t*) { HookReturn(ctx, 1, 0); }
void Stub124(X86Context& ctx, uint8_t*) { HookReturn(ctx, 0, 0); }
void Stub229(X86Context& ctx, uint8_t*) { HookReturn(ctx, 0, 0); }
void Stub90(X86Context& ctx, uint8_t*) { HookReturn(ctx, 0, 1); }
void Stub91(X86Context& ctx, uint8_t*) { HookReturn(ctx, 0, 1); }
void Stub227(X86Context& ctx, uint8_t*) { HookReturn(ctx, 0, 1); }
void Stub126(X86Context& ctx, uint8_t*) { HookReturn(ctx, 0, 2); }

}  // namespace d3d
