#pragma once
// gpu::Backend: the interface through which the Direct3D layer drives the GPU.
// Implemented by the Vulkan back end and by the threaded recorder that wraps
// it; never sees a Vulkan type. The slots keep this order.
#include <cstdint>

struct GpuState;

namespace gpu {

struct SurfaceDesc;

class Backend {
 public:
  virtual ~Backend() = default;
  // Brings the device up for a guest back buffer of width x height.
  virtual bool Init(uint32_t width, uint32_t height) = 0;
  virtual void Clear(const GpuState* state, uint32_t rectCount, const void* rects, uint32_t flags,
                     uint32_t colour, float z, uint32_t stencil) = 0;
  virtual void Draw(const GpuState* state, uint32_t primitive, uint32_t startVertex,
                    uint32_t count, const uint16_t* indices) = 0;
  virtual void CopyRects(const SurfaceDesc* source, const SurfaceDesc* destination,
                         uint32_t count, uint32_t sourceRects, uint32_t destinationPoints) = 0;
  virtual void Present(const SurfaceDesc* surface) = 0;
  virtual void ReadBack(uint32_t address, uint32_t size) = 0;
  virtual void ReadBackNoOverwrite(uint32_t address, uint32_t size) = 0;
  virtual bool TryAsyncReadBack(uint32_t, uint32_t) { return false; }
  virtual void RecordLate(unsigned) {}
  virtual void Flush() = 0;
  // 768 bytes: 256 red, 256 green, 256 blue.
  virtual void SetGammaRamp(const uint8_t* ramp) = 0;
  virtual bool HasAspectOverride() = 0;
  virtual uint32_t InsertFence() { return ++fenceCounter_; }
  virtual bool IsFencePending(uint32_t) { return false; }
  virtual void BlockOnFence(uint32_t) {}
  virtual bool IsResourceBusy(uint32_t) { return false; }
  virtual void BlockOnResource(uint32_t) {}

 private:
  uint32_t fenceCounter_ = 0;
};

}  // namespace gpu
