#pragma once
// gpu::Backend: the interface through which the Direct3D layer drives the GPU.
// Implemented by the Vulkan back end and by the threaded recorder that wraps
// it; never sees a Vulkan type. The virtual slots keep this order.
//
// Callers: title threads only, one at a time (d3d::DeviceMutex held), except
// SetGammaRamp, which comes without the mutex and may run beside any other
// call. Draw, Clear, CopyRects and the fence and busy queries never wait for
// the GPU; Flush, the read-backs and the two Block calls wait for the work they
// concern; Present may wait until the previous present has been carried out.
//
// Data lifetime: every operation copies what it needs from the GpuState and
// from host-pointer arguments (rectangles, indices, ramp) before it returns;
// the caller changes or reuses them right after. Guest memory an operation
// refers to (vertex and index data, textures, surfaces) may still be read after
// the call returned, until a fence inserted after that call has passed.
#include <cstdint>

struct GpuState;

namespace gpu {

struct SurfaceDesc;

class Backend {
 public:
  virtual ~Backend() = default;
  // Brings the device up for a guest back buffer of width x height; false when
  // it is not ready (the layer logs and goes on with this back end).
  virtual bool Init(uint32_t width, uint32_t height) = 0;
  // Clears the current targets. `rects` is null (the whole target) or `rectCount`
  // 16-byte rectangles {i32 x1, y1, x2, y2}; flags, colour, z and stencil are
  // the title's arguments.
  virtual void Clear(const GpuState* state, uint32_t rectCount, const void* rects, uint32_t flags,
                     uint32_t colour, float z, uint32_t stencil) = 0;
  // Draws `count` vertices from `startVertex`, or, with `indices`, `count` u16
  // indices (start 0). `primitive` is numbered as the NV2A begin method.
  virtual void Draw(const GpuState* state, uint32_t primitive, uint32_t startVertex,
                    uint32_t count, const uint16_t* indices) = 0;
  // The title's CopyRects: guest addresses of `count` source rectangles and
  // destination points, either possibly 0 as the title passed them.
  virtual void CopyRects(const SurfaceDesc* source, const SurfaceDesc* destination,
                         uint32_t count, uint32_t sourceRects, uint32_t destinationPoints) = 0;
  virtual void Present(const SurfaceDesc* surface) = 0;
  // On return, guest memory [address, address + size) holds what the GPU
  // rendered into the surface whose data starts there. `header` is the guest
  // address of the header the title locked the surface through (0: none):
  // the surface as it describes it now bounds what is written. Every
  // override declares the same default.
  virtual void ReadBack(uint32_t address, uint32_t size, uint32_t header = 0) = 0;
  // The same for a lock that promises not to overwrite data still in use; may
  // be satisfied from an earlier asynchronous copy.
  virtual void ReadBackNoOverwrite(uint32_t address, uint32_t size, uint32_t header = 0) = 0;
  virtual bool TryAsyncReadBack(uint32_t, uint32_t, uint32_t = 0) { return false; }
  virtual void RecordLate(unsigned) {}
  // On return, all work issued before has been handed to the GPU.
  virtual void Flush() = 0;
  // 768 bytes: 256 red, 256 green, 256 blue; copied before returning.
  virtual void SetGammaRamp(const uint8_t* ramp) = 0;
  virtual bool HasAspectOverride() = 0;
  // A number ordering all work issued before; never smaller than an earlier one.
  virtual uint32_t InsertFence() { return ++fenceCounter_; }
  // Whether work issued before the InsertFence that returned `fence` is unfinished.
  virtual bool IsFencePending(uint32_t) { return false; }
  // Returns once that work has finished; fence 0 returns at once.
  virtual void BlockOnFence(uint32_t) {}
  // Whether (and wait until no) unfinished work reads or writes the resource
  // whose header is at the guest address.
  virtual bool IsResourceBusy(uint32_t) { return false; }
  virtual void BlockOnResource(uint32_t) {}

 private:
  uint32_t fenceCounter_ = 0;
};

}  // namespace gpu
