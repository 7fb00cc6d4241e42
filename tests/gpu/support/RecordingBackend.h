#pragma once
// gpu::RecordingBackend: a test back end that records every call with its
// arguments and copies of the host data it was given, and answers with values
// a test sets. Layer tests use it in place of the Vulkan back end.
//
// Calls may come from several threads (SetGammaRamp runs beside the others);
// recording takes a mutex. `onCall` runs on the calling thread after the call
// is recorded and before it returns, so it can look at the live GpuState.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "gpu/Backend.h"
#include "gpu/SurfaceDesc.h"

namespace gpu {

class RecordingBackend : public Backend {
 public:
  enum class Op {
    Init, Clear, Draw, CopyRects, Present, ReadBack, ReadBackNoOverwrite, TryAsyncReadBack, RecordLate,
    Flush, SetGammaRamp, HasAspectOverride, InsertFence, IsFencePending, BlockOnFence, IsResourceBusy,
    BlockOnResource,
  };
  struct Call {
    Op op = Op::Init;
    const GpuState* state = nullptr;
    // The u32 arguments in order (Clear: count, flags, colour, stencil; Draw:
    // primitive, start, count; CopyRects: count, rects, points; ReadBack*:
    // address, size, header; fences and resources: the value; results of InsertFence).
    uint32_t args[4] = {};
    float z = 0;
    bool pointer = false;         // the host-pointer argument was non-null
    std::vector<uint8_t> bytes;   // Clear rectangles, Draw indices (u16), the gamma ramp
    SurfaceDesc surfaces[2] = {};  // CopyRects source and destination; Present's surface
  };

  // Answers.
  bool initResult = true;
  bool aspectOverride = false;
  bool asyncReadBackResult = false;
  std::set<uint32_t> pendingFences;    // IsFencePending; BlockOnFence(f) finishes fences <= f
  std::set<uint32_t> busyResources;    // IsResourceBusy; BlockOnResource clears the entry
  std::function<void(const Call&)> onCall;

  std::vector<Call> Calls() const;
  size_t Count(Op op) const;
  void ClearCalls();
  static const char* Name(Op op);

  bool Init(uint32_t width, uint32_t height) override;
  void Clear(const GpuState* state, uint32_t rectCount, const void* rects, uint32_t flags, uint32_t colour,
             float z, uint32_t stencil) override;
  void Draw(const GpuState* state, uint32_t primitive, uint32_t startVertex, uint32_t count,
            const uint16_t* indices) override;
  void CopyRects(const SurfaceDesc* source, const SurfaceDesc* destination, uint32_t count,
                 uint32_t sourceRects, uint32_t destinationPoints) override;
  void Present(const SurfaceDesc* surface) override;
  void ReadBack(uint32_t address, uint32_t size, uint32_t header = 0) override;
  void ReadBackNoOverwrite(uint32_t address, uint32_t size, uint32_t header = 0) override;
  bool TryAsyncReadBack(uint32_t address, uint32_t size, uint32_t header = 0) override;
  void RecordLate(unsigned address) override;
  void Flush() override;
  void SetGammaRamp(const uint8_t* ramp) override;
  bool HasAspectOverride() override;
  uint32_t InsertFence() override;
  bool IsFencePending(uint32_t fence) override;
  void BlockOnFence(uint32_t fence) override;
  bool IsResourceBusy(uint32_t address) override;
  void BlockOnResource(uint32_t address) override;

 private:
  void Record(Call call);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace gpu
