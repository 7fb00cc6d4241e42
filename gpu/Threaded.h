#pragma once
// gpu::Threaded: the back end the Direct3D layer drives. Title threads only
// record what each call means into batches and return; the "render" thread
// replays published batches, in order, on the inner back end it owns. Only
// copies cross between the threads: changed pieces of GpuState, snapshots of
// resource headers in a guest staging ring, copied indices, rectangles and
// gamma ramps, and shared references to shader records.
//
// Fences and busy queries are batch sequence numbers: a fence stays pending
// until the render thread has replayed that batch on the inner back end.
//
// Threads: every slot runs on the calling title thread with d3d::DeviceMutex
// held, except SetGammaRamp, which may run beside any other slot; it only
// leaves the ramp for the next serialised slot to record.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/Backend.h"
#include "gpu/GpuState.h"
#include "gpu/RenderThread.h"
#include "gpu/SurfaceDesc.h"

namespace gpu {

// One tracked byte range of GpuState inside a single 64-byte block.
struct StatePiece {
  uint64_t offset;
  uint64_t length;
};

enum class WaitReason : uint32_t { ReadBack = 0, Resource = 1, Fence = 2, Flush = 3, Copy = 4, Present = 5 };

// Process-wide figures for the performance report, which reads and resets them.
struct RecorderCounters {
  std::atomic<uint64_t> recordNs{0};        // XBE_PERF only
  std::atomic<uint64_t> captureNs{0};       // XBE_PERF only
  std::atomic<uint64_t> waitNs[6] = {};     // per WaitReason
  std::atomic<uint64_t> totalWaitNs{0};
  std::atomic<uint64_t> labelledWaits{0};
  std::atomic<uint64_t> noOverwriteReadBacks{0};
  std::atomic<uint64_t> lockReadBacks{0};
};
RecorderCounters& GetRecorderCounters();

// The state both copies start from: GpuState's defaults, every mask set.
const GpuState& DefaultGpuState();

// The tracked ranges cut at every multiple of 64 bytes (231 pieces).
std::vector<StatePiece> TrackedStatePieces();

constexpr uint32_t kStagingRingBytes = 0x100000;
constexpr uint32_t kCommandsBeforePublish = 63;
// Larger RECT or POINT arrays are not staged (CopyRects passes the title's own).
constexpr uint64_t kMaxStagedBytes = 0x10000;

class Threaded final : public Backend {
 public:
  explicit Threaded(std::unique_ptr<Backend> inner);
  ~Threaded() override;

  bool Init(uint32_t width, uint32_t height) override;
  void Clear(const GpuState* state, uint32_t count, const void* rects, uint32_t flags, uint32_t colour, float z,
             uint32_t stencil) override;
  void Draw(const GpuState* state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override;
  void CopyRects(const SurfaceDesc* source, const SurfaceDesc* destination, uint32_t count, uint32_t rects,
                 uint32_t points) override;
  void Present(const SurfaceDesc* front) override;
  void ReadBack(uint32_t address, uint32_t size, uint32_t header = 0) override;
  void ReadBackNoOverwrite(uint32_t address, uint32_t size, uint32_t header = 0) override;
  void Flush() override;
  void SetGammaRamp(const uint8_t* ramp) override;
  bool HasAspectOverride() override { return true; }
  uint32_t InsertFence() override;
  bool IsFencePending(uint32_t fence) override;
  void BlockOnFence(uint32_t fence) override;
  bool IsResourceBusy(uint32_t address) override;
  void BlockOnResource(uint32_t address) override;

  // Stops the render thread (at most 500 ms) and frees the inner back end
  // when the thread has ended; else the inner back end is left to it.
  void Shutdown();

  void NewBatch();
  void CaptureStateDelta(const GpuState& live);
  void CompareAndPatch(const GpuState& live, const StatePiece& piece);
  uint32_t SnapshotResource(uint32_t header);
  uint32_t StageGuestArray(uint32_t count, uint32_t source, uint32_t elementSize);
  uint64_t PublishBatch();
  void WaitForBatch(uint64_t sequence, WaitReason reason, const char* label);
  void ReadBackRange(uint32_t address, uint32_t kind, uint32_t size, uint32_t header);

  // Inspection for tests and benchmarks (title thread).
  const RenderBatch& Recording() const { return *current_; }
  const GpuState& Shadow() const { return *shadow_; }
  uint64_t CompletedSequence() const { return queue_->completed.load(); }
  uint32_t StagingRingBase() const { return ringBase_; }
  uint64_t StagingRingCursor() const { return ringCursor_; }
  bool IsGpuWritten(uint32_t address) const { return gpuWritten_.count(address) != 0; }
  size_t PieceCount() const { return pieces_.size(); }
  size_t RingBatchesInFlight() const { return ringInFlight_.size(); }
  const RenderQueue& Queue() const { return *queue_; }

 private:
  struct SnapshotEntry {
    uint32_t snapshot = 0;
    uint64_t cursor = 0;  // ring cursor just after the snapshot; 0 = none yet
    uint8_t image[20] = {};
  };
  template <typename Entry>
  struct CacheSlot {
    uint32_t address = 0;
    Entry* entry = nullptr;
  };

  // Zero addresses (no resource bound) are common and cost one test.
  void UseResource(uint32_t header) {
    if (header != 0) UseResourceSlow(header);
  }
  void UseResourceSlow(uint32_t header);
  uint32_t Snapshot(uint32_t header) { return header == 0 || ringBase_ == 0 ? header : SnapshotResource(header); }
  void MarkGpuWritten(uint32_t data);
  RenderCommand& Append(RenderCommandType type);
  // Copies data into the payload at its end rounded up to 4; returns the offset.
  uint32_t AppendPayload(const void* bytes, size_t length);
  // Puts the surface descriptors of a copy or present into the payload.
  void AppendSurfaces(RenderCommand& command, const SurfaceDesc* surfaces, uint32_t count);
  void RecordPendingGamma();
  void ReserveRing(uint64_t bytes);
  void NoteRingUse(uint64_t cursor);
  uint64_t WidenFence(uint32_t fence) const;

  std::unique_ptr<Backend> inner_;
  bool verify_ = false;
  bool compareAll_ = false;
  std::vector<StatePiece> pieces_;
  uint16_t pieceIndex_[GpuState::kMaskWords * 64][2] = {};
  std::vector<uint8_t> reported_;
  uint32_t reports_ = 0;
  std::unordered_map<uint32_t, SnapshotEntry> snapshots_;
  CacheSlot<SnapshotEntry> snapshotCache_[64];
  CacheSlot<uint64_t> resourceCache_[64];
  uint32_t ringBase_ = 0;
  uint8_t* ringHost_ = nullptr;
  uint64_t ringCursor_ = 0;
  std::deque<std::pair<uint64_t, uint64_t>> ringInFlight_;  // published {sequence, lowest ring use}
  RenderBatch* current_ = nullptr;  // the batch being recorded: the title's alone
  RenderBatch* spare_ = nullptr;    // from the free list; the next publish fills it
  std::unique_ptr<GpuState> shadow_;
  std::unordered_map<uint32_t, uint64_t> resources_;
  std::unordered_set<uint32_t> gpuWritten_;
  std::unordered_set<uint64_t> loggedReadBacks_;
  uint64_t lastSequence_ = 0;
  uint64_t lastPresent_ = 0;
  std::shared_ptr<RenderQueue> queue_;
  // SetGammaRamp's hand-over to the serialised slots.
  std::mutex gammaMutex_;
  std::atomic<bool> gammaPending_{false};
  uint8_t gammaRamp_[768] = {};

  // Binding fast path. The raw binding words of the last capture: bytes
  // 9368-9527 (textures, palettes, streams) then 12928-12959 (render target,
  // depth), as 64-bit words. While they are unchanged and name no resource,
  // the shadow already holds them and a capture skips the snapshots; a bound
  // resource is re-snapshotted every capture, since the title may rewrite
  // its header in place.
  static constexpr int kBindingRawWords = 24;
  static constexpr size_t kInitialPayloadBytes = 0x4000;
  void CaptureBindings(const GpuState& live);
  void UseBoundResources();
  RenderBatch* TakeFreeBatch();  // queue mutex held
  uint64_t bindingRaw_[kBindingRawWords] = {};
  bool bindingRawValid_ = false;
  bool anyBound_ = false;
  // The binding words (indices into bindingRaw_ as u32 words) that named a
  // resource at the last full capture.
  uint8_t boundSlots_[26] = {};
  uint32_t boundCount_ = 0;
  // The last address marked GPU-written, while it is still in the set.
  uint32_t lastMarked_ = 0;
};

// Takes ownership of an initialised inner back end and returns the recorder,
// its render thread running.
std::unique_ptr<Backend> MakeThreaded(std::unique_ptr<Backend> inner);

}  // namespace gpu
