// The "render" thread: replays published batches in order on the inner back
// end against its own copy of GpuState, then reports them completed. Also the
// recorder's shutdown.
#include "gpu/RenderThread.h"

#include <chrono>
#include <cstring>

#include "app/services/RenderTrace.h"
#include "gpu/Threaded.h"
#include "gpu/VideoTrace.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace gpu {
namespace {

constexpr size_t kShaderReferencesBegin = 9544;
constexpr size_t kShaderReferencesEnd = 9576;
// How long the render thread looks for the next batch before it sleeps: a
// title records a batch in a few microseconds, while a wake-up through the
// kernel costs the publishing thread a system call and often its time slice.
constexpr int64_t kSpinNsBeforeSleep = 50000;
constexpr int kPausesPerClockRead = 64;

// True when a batch after `replayed` was published within the spin time.
bool SpinForWork(const RenderQueue& queue, uint64_t replayed) {
  const int64_t start = platform::MonotonicNanoseconds();
  for (;;) {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (queue.publishedSequence.load(std::memory_order_acquire) != replayed) return true;
      __builtin_ia32_pause();
    }
    if (platform::MonotonicNanoseconds() - start >= kSpinNsBeforeSleep) return false;
  }
}

// Copies the patch records of [data, data + length) into the render state.
// A record that would reach past the payload, the state bytes or into the
// shader references ends the walk: the references change only as references.
void ApplyPatches(GpuState& state, const uint8_t* data, size_t length) {
  auto* bytes = reinterpret_cast<uint8_t*>(&state);
  size_t at = 0;
  while (at + 8 <= length) {
    uint32_t header[2];
    std::memcpy(header, data + at, 8);
    const uint64_t offset = header[0], size = header[1];
    if (size > length - at - 8 || offset + size > GpuState::kStateBytes) return;
    if (offset < kShaderReferencesEnd && offset + size > kShaderReferencesBegin) return;
    if (size == GpuState::kPieceBytes)
      std::memcpy(bytes + offset, data + at + 8, GpuState::kPieceBytes);  // the usual whole block
    else
      std::memcpy(bytes + offset, data + at + 8, size);
    at += 8 + size;
  }
}

// The surface descriptors a copy or present carries in the payload; false
// when the command's payload does not hold them.
bool ReadSurfaces(const uint8_t* data, size_t available, uint32_t length, SurfaceDesc* out, uint32_t count) {
  const size_t bytes = size_t(count) * sizeof(SurfaceDesc);
  if (data == nullptr || length != bytes || available < bytes) return false;
  std::memcpy(out, data, bytes);
  return true;
}

}  // namespace

void ReplayBatch(RenderQueue& queue, RenderBatch& batch) {
  const bool trace = app::RenderTraceEnabled();
  if (trace) app::RenderTraceEvent("batch_begin", batch.sequence, 0, 0, 0);
  Backend& inner = *queue.inner;
  GpuState& state = queue.renderState;
  const uint8_t* payload = batch.payload.data();
  const size_t payloadSize = batch.payload.size();
  for (const RenderCommand& command : batch.commands) {
    const uint8_t* data = command.payloadOffset <= payloadSize ? payload + command.payloadOffset : nullptr;
    const size_t available = data ? payloadSize - command.payloadOffset : 0;
    switch (command.type) {
      case RenderCommandType::StatePatch:
        if (command.payloadLength != 0 && command.payloadLength <= available)
          ApplyPatches(state, data, command.payloadLength);
        if (command.vertexShaderIndex >= 0 && size_t(command.vertexShaderIndex) < batch.vertexShaders.size())
          state.vertexShader = batch.vertexShaders[size_t(command.vertexShaderIndex)];
        if (command.pixelShaderIndex >= 0 && size_t(command.pixelShaderIndex) < batch.pixelShaders.size())
          state.pixelShader = batch.pixelShaders[size_t(command.pixelShaderIndex)];
        break;
      case RenderCommandType::Draw: {
        const bool indexed = command.d != 0 && size_t(command.c) * 2 <= available;
        inner.Draw(&state, command.a, command.b, command.c,
                   indexed ? reinterpret_cast<const uint16_t*>(data) : nullptr);
        break;
      }
      case RenderCommandType::Clear: {
        float z;
        std::memcpy(&z, &command.e, 4);
        const bool rects = command.payloadLength != 0 && command.payloadLength <= available;
        inner.Clear(&state, command.a, rects ? data : nullptr, command.b, command.c, z, command.d);
        break;
      }
      case RenderCommandType::CopyRects: {
        SurfaceDesc surfaces[2];
        if (!ReadSurfaces(data, available, command.payloadLength, surfaces, 2)) break;
        inner.CopyRects(&surfaces[0], &surfaces[1], command.a, command.b, command.c);
        break;
      }
      case RenderCommandType::Present: {
        SurfaceDesc front;
        if (!ReadSurfaces(data, available, command.payloadLength, &front, 1)) break;
        VideoTraceEvent("execute_present", batch.sequence, front.Data, 0, 0);
        inner.Present(&front);
        break;
      }
      case RenderCommandType::ReadBack:
        inner.ReadBack(command.a, command.b, command.c);
        break;
      case RenderCommandType::LateRecord:
        inner.RecordLate(command.a);
        break;
      case RenderCommandType::Flush:
        inner.Flush();
        break;
      case RenderCommandType::Gamma:
        if (command.payloadLength >= 768 && available >= 768) inner.SetGammaRamp(data);
        break;
      default:
        break;  // unknown types are skipped
    }
  }
  if (trace) app::RenderTraceEvent("batch_end", batch.sequence, 0, 0, 0);
  batch.commands.clear();
  batch.payload.clear();
  batch.vertexShaders.clear();
  batch.pixelShaders.clear();
}

int RenderThreadMain(std::shared_ptr<RenderQueue> queue) {
  platform::SetCurrentThreadName("render");
  std::unique_lock<std::mutex> lock(queue->mutex, std::defer_lock);
  LockQueue(lock);
  for (;;) {
    if (queue->published.empty() && !queue->stop) {
      // Batches come in bursts within a frame: look for the next one a
      // little while before sleeping, so a busy title is not slowed by a
      // wake-up per batch.
      const uint64_t replayed = queue->completed.load();
      lock.unlock();
      SpinForWork(*queue, replayed);
      LockQueue(lock);
      queue->sleeping = true;
      queue->work.wait(lock, [&] { return !queue->published.empty() || queue->stop; });
      queue->sleeping = false;
    }
    if (queue->published.empty()) break;  // stopped, and every published batch replayed
    RenderBatch* batch = queue->published.front();
    queue->published.pop_front();
    lock.unlock();
    ReplayBatch(*queue, *batch);
    LockQueue(lock);
    queue->freeList.push_back(batch);
    queue->completed.exchange(batch->sequence);
    // Broadcast with the lock still held, so the next look at the deque needs
    // no second turn of the lock; with no waiter it costs next to nothing.
    queue->done.notify_all();
  }
  queue->exited = true;
  queue->done.notify_all();
  return 0;
}

void Threaded::Shutdown() {
  if (!queue_) return;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->stop = true;
  }
  queue_->work.notify_all();
  bool exited;
  {
    std::unique_lock<std::mutex> lock(queue_->mutex);
    exited = queue_->done.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(500),
                                     [&] { return queue_->exited; });
  }
  // A thread still replaying keeps the inner back end, which is never freed,
  // and the queue, which it holds itself and frees when it ends.
  if (!exited) (void)inner_.release();
  queue_.reset();
  loggedReadBacks_.clear();
  gpuWritten_.clear();
  lastMarked_ = 0;
  resources_.clear();
  shadow_->vertexShader.reset();
  shadow_->pixelShader.reset();
  snapshots_.clear();
  for (auto& slot : snapshotCache_) slot = {};
  for (auto& slot : resourceCache_) slot = {};
  reported_.clear();
  pieces_.clear();
  inner_.reset();
}

}  // namespace gpu
