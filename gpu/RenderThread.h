#pragma once
// What crosses from the recorder on title threads to the "render" thread:
// recorded commands in batches, and the queue both sides share. Only the
// render thread reads a published batch; only the recording side touches the
// batch being recorded.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "gpu/Backend.h"
#include "gpu/GpuState.h"
#include "gpu/ShaderRecords.h"
#include "gpu/SurfaceDesc.h"

namespace gpu {

enum class RenderCommandType : uint8_t {
  StatePatch = 0, Draw = 1, Clear = 2, CopyRects = 3, Present = 4, ReadBack = 5, LateRecord = 6, Flush = 7,
  Gamma = 8,
};

// One recorded operation. Operands per type: draw {a primitive, b start, c
// count, d 1 when indexed}; clear {a rectangle count, b flags, c colour, d
// stencil, e z bits}; copy rects {a count, b staged RECTs, c staged POINTs};
// read-back {a address, b size, c header}; late record {a address}.
//
// The surface descriptors of copy rects (source, destination) and present
// (front) travel in the payload rather than in every command: a draw records
// two commands, and 40 bytes each instead of 72 leave the title fewer lines to
// write and the render thread fewer to read.
struct RenderCommand {
  RenderCommandType type = RenderCommandType::StatePatch;
  uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  uint32_t payloadOffset = 0;
  uint32_t payloadLength = 0;  // 0 for draws: their indices are c x 2 bytes
  int32_t vertexShaderIndex = -1;
  int32_t pixelShaderIndex = -1;
};
static_assert(sizeof(RenderCommand) == 40);

// Leaves bytes a resize adds unwritten: the recorder fills them at once, and
// zeroing them first would double the stores of every patch and index copy.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// The bytes of a batch: patch records, indices, rectangles, gamma ramps.
using PayloadBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// A patch record in the payload: {u32 offset into GpuState, u32 length, bytes}.
struct RenderBatch {
  uint64_t sequence = 0;
  std::vector<RenderCommand> commands;
  PayloadBytes payload;
  std::vector<std::shared_ptr<VertexShader>> vertexShaders;
  std::vector<std::shared_ptr<PixelShader>> pixelShaders;
  uint64_t lowestRingUse = UINT64_MAX;  // lowest staging-ring cursor its commands read
};

// What the recorder and its render thread share. Held by both through a
// shared_ptr, so a render thread that outlives a timed-out shutdown never
// touches freed memory.
struct RenderQueue {
  std::mutex mutex;
  std::condition_variable work;  // the render thread waits for batches
  std::condition_variable done;  // title threads wait for completions
  std::deque<RenderBatch*> published;
  std::vector<RenderBatch*> freeList;
  std::vector<std::unique_ptr<RenderBatch>> batches;  // every batch ever made
  // The two sequence numbers sit on lines of their own: each is written by
  // one thread and polled by the other, and must not share a line with the
  // mutex or with each other.
  alignas(64) std::atomic<uint64_t> completed{0};  // every batch up to it has been replayed
  alignas(64) std::atomic<uint64_t> publishedSequence{0};  // the last batch handed over
  alignas(64) bool stop = false;
  bool exited = false;
  bool sleeping = false;  // the render thread waits on "work"; a publish must wake it
  Backend* inner = nullptr;
  GpuState renderState;  // the render-side copy; the render thread alone after start
};

// Takes the queue mutex, spinning briefly first: its holders keep it for a
// few instructions, and blocking in the kernel would cost far more.
inline void LockQueue(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 100; ++i) {
    if (lock.try_lock()) return;
    __builtin_ia32_pause();
  }
  lock.lock();
}

// The render thread's body: replays batches until stopped with none left.
int RenderThreadMain(std::shared_ptr<RenderQueue> queue);

// Replays one batch on the queue's inner back end against its render state.
void ReplayBatch(RenderQueue& queue, RenderBatch& batch);

}  // namespace gpu
