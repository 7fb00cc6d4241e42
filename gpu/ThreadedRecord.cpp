// The recorder's slots on title threads: commands into the batch being
// recorded, publishing, waiting, fences and busy queries.
#include "gpu/Threaded.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/services/Log.h"
#include "app/services/RenderTrace.h"
#include "gpu/VideoTrace.h"
#include "kernel/GuestMemory.h"
#include "platform/Clock.h"

namespace gpu {
namespace {

bool PerfEnabled() {
  static const bool enabled = std::getenv("XBE_PERF") != nullptr;
  return enabled;
}

// Ring bytes a slot may write, each item counted twice for the tail a new
// lap may skip: a state capture's 26 snapshots, a present's one; a copy's two
// arrays and two snapshots come from StagedRingBytes.
constexpr uint64_t kCaptureRingBytes = 27 * 32 + 32;
constexpr uint64_t kPresentRingBytes = 64;
uint64_t StagedRingBytes(uint32_t count, uint32_t source, uint32_t elementSize) {
  const uint64_t size = (uint64_t(count) * elementSize + 31) & ~uint64_t{31};
  return count == 0 || source == 0 || size > kMaxStagedBytes ? 0 : 2 * size;
}

constexpr size_t kRenderTarget = 12928;
constexpr size_t kDepthSurface = 12944;

uint32_t LiveWord(const GpuState& s, size_t position) {
  typedef uint32_t __attribute__((may_alias)) StateWord;
  return __atomic_load_n(reinterpret_cast<const StateWord*>(reinterpret_cast<const char*>(&s) + position),
                         __ATOMIC_RELAXED);
}

// Measures one slot's recording time under XBE_PERF.
class PerfTimer {
 public:
  explicit PerfTimer(std::atomic<uint64_t>& sink) : sink_(PerfEnabled() ? &sink : nullptr) {
    if (sink_) start_ = platform::MonotonicNanoseconds();
  }
  // The draw path decides once whether it measures.
  PerfTimer(bool enabled, std::atomic<uint64_t>& (*sink)()) : sink_(enabled ? &sink() : nullptr) {
    if (sink_) start_ = platform::MonotonicNanoseconds();
  }
  ~PerfTimer() {
    if (sink_) sink_->fetch_add(uint64_t(platform::MonotonicNanoseconds() - start_));
  }

 private:
  std::atomic<uint64_t>* sink_;
  int64_t start_ = 0;
};

std::atomic<uint32_t> gNoCopyLogs{0};
std::atomic<uint32_t> gWaitLogs{0};

}  // namespace

RecorderCounters& GetRecorderCounters() {
  static RecorderCounters* counters = new RecorderCounters;  // read until exit
  return *counters;
}

Threaded::Threaded(std::unique_ptr<Backend> inner)
    : inner_(std::move(inner)), shadow_(std::make_unique<GpuState>()), queue_(std::make_shared<RenderQueue>()) {
  verify_ = std::getenv("XBE_STATE_VERIFY") != nullptr;
  compareAll_ = verify_ || std::getenv("XBE_NO_STATE_DIRTY") != nullptr;
  const GpuState& defaults = DefaultGpuState();
  CopyGpuState(defaults, *shadow_);
  CopyGpuState(defaults, queue_->renderState);

  pieces_ = TrackedStatePieces();
  for (size_t p = 0; p < pieces_.size(); ++p) {
    uint16_t* range = pieceIndex_[pieces_[p].offset / GpuState::kPieceBytes];
    if (range[0] == range[1]) range[0] = uint16_t(p);
    range[1] = uint16_t(p + 1);
  }
  reported_.assign(pieces_.size(), 0);
  if (verify_) {
    app::LogPrint(4, "render thread: XBE_STATE_VERIFY, all %zu state pieces compared on every command, a change no "
                     "write marked is logged", pieces_.size());
  } else if (compareAll_) {
    app::LogPrint(4, "render thread: XBE_NO_STATE_DIRTY, all %zu state pieces compared on every command",
                  pieces_.size());
  }

  ringBase_ = kernel::AllocateSystemMemory(kStagingRingBytes, 64);
  if (ringBase_ != 0) {
    ringHost_ = kernel::GuestSpan(ringBase_, kStagingRingBytes);
    if (ringHost_ == nullptr) ringBase_ = 0;
  }
  queue_->inner = inner_.get();
  NewBatch();
  std::thread(RenderThreadMain, queue_).detach();
}

Threaded::~Threaded() { Shutdown(); }

std::unique_ptr<Backend> MakeThreaded(std::unique_ptr<Backend> inner) {
  return std::make_unique<Threaded>(std::move(inner));
}

bool Threaded::Init(uint32_t width, uint32_t height) { return inner_ ? inner_->Init(width, height) : false; }

RenderBatch* Threaded::TakeFreeBatch() {
  RenderQueue& queue = *queue_;
  if (!queue.freeList.empty()) {
    RenderBatch* batch = queue.freeList.back();
    queue.freeList.pop_back();
    return batch;
  }
  queue.batches.push_back(std::make_unique<RenderBatch>());
  return queue.batches.back().get();
}

void Threaded::NewBatch() {
  // The title records into a batch only it ever touches; a publish copies it
  // into a batch from the free list (the spare, taken at the publish before).
  // Recording in place into a batch the render thread had read made each
  // store of a draw wait for the render core to give up its copy of the
  // line: the setters' and the capture's locked instructions drain the store
  // buffer once a draw, so those waits could not overlap. One copy per batch
  // pays for the lines in a single burst instead.
  RenderBatch* batch = current_;
  if (batch == nullptr) {
    std::unique_lock<std::mutex> lock(queue_->mutex, std::defer_lock);
    LockQueue(lock);
    batch = TakeFreeBatch();
    spare_ = TakeFreeBatch();
  }
  // Room for a full batch of draws with small changes; kept from then on.
  if (batch->commands.capacity() == 0) batch->commands.reserve(2 * (kCommandsBeforePublish + 1));
  if (batch->payload.capacity() == 0) batch->payload.reserve(kInitialPayloadBytes);
  batch->commands.clear();
  batch->payload.clear();
  batch->sequence = ++lastSequence_;
  batch->lowestRingUse = UINT64_MAX;
  current_ = batch;
}

uint32_t Threaded::AppendPayload(const void* bytes, size_t length) {
  const size_t at = (current_->payload.size() + 3) & ~size_t{3};
  current_->payload.resize(at + length);
  if (length != 0) std::memcpy(current_->payload.data() + at, bytes, length);
  return uint32_t(at);
}

void Threaded::AppendSurfaces(RenderCommand& command, const SurfaceDesc* surfaces, uint32_t count) {
  command.payloadLength = uint32_t(count * sizeof(SurfaceDesc));
  command.payloadOffset = AppendPayload(surfaces, command.payloadLength);
}

void Threaded::RecordPendingGamma() {
  if (!gammaPending_.load(std::memory_order_acquire)) return;
  RenderCommand command;
  {
    std::lock_guard<std::mutex> lock(gammaMutex_);
    command.payloadOffset = AppendPayload(gammaRamp_, sizeof gammaRamp_);
    gammaPending_.store(false, std::memory_order_relaxed);
  }
  command.type = RenderCommandType::Gamma;
  command.payloadLength = sizeof gammaRamp_;
  current_->commands.push_back(command);
}

void Threaded::SetGammaRamp(const uint8_t* ramp) {
  if (ramp == nullptr) return;
  // Comes without d3d::DeviceMutex: the ramp waits here for the next
  // serialised slot, which records it; a later ramp replaces an unrecorded one.
  std::lock_guard<std::mutex> lock(gammaMutex_);
  std::memcpy(gammaRamp_, ramp, sizeof gammaRamp_);
  gammaPending_.store(true, std::memory_order_release);
}

void Threaded::Clear(const GpuState* state, uint32_t count, const void* rects, uint32_t flags, uint32_t colour,
                     float z, uint32_t stencil) {
  PerfTimer record(GetRecorderCounters().recordNs);
  RecordPendingGamma();
  ReserveRing(kCaptureRingBytes);
  if (state) {
    PerfTimer capture(GetRecorderCounters().captureNs);
    CaptureStateDelta(*state);
  }
  RenderCommand command;
  command.type = RenderCommandType::Clear;
  command.a = count;
  command.b = flags;
  command.c = colour;
  command.d = stencil;
  std::memcpy(&command.e, &z, 4);
  if (count != 0 && rects != nullptr) {
    command.payloadLength = count * 16;
    command.payloadOffset = AppendPayload(rects, size_t(count) * 16);
  }
  current_->commands.push_back(command);
  if (state) {
    const uint32_t target = LiveWord(*state, kRenderTarget);
    UseResource(target);
    UseResource(LiveWord(*state, kDepthSurface));
    if ((flags & 0xF0) != 0 && target != 0) MarkGpuWritten(LiveWord(*state, kRenderTarget + 4));
  }
}

void Threaded::Draw(const GpuState* state, uint32_t primitive, uint32_t start, uint32_t count,
                    const uint16_t* indices) {
  const bool perf = PerfEnabled();
  PerfTimer record(perf, [] () -> std::atomic<uint64_t>& { return GetRecorderCounters().recordNs; });
  RecordPendingGamma();
  ReserveRing(kCaptureRingBytes);
  if (state) {
    PerfTimer capture(perf, [] () -> std::atomic<uint64_t>& { return GetRecorderCounters().captureNs; });
    CaptureStateDelta(*state);
  }
  const uint32_t indexOffset = indices != nullptr ? AppendPayload(indices, size_t(count) * 2) : 0;
  // Filled where it lies (see CaptureStateDelta).
  RenderCommand& command = current_->commands.emplace_back();
  command.type = RenderCommandType::Draw;
  command.a = primitive;
  command.b = start;
  command.c = count;
  command.d = indices != nullptr ? 1 : 0;
  command.payloadOffset = indexOffset;
  // The bindings as this draw's capture read them.
  if (state) UseBoundResources();
  if (current_->commands.size() > kCommandsBeforePublish) PublishBatch();
}

void Threaded::CopyRects(const SurfaceDesc* source, const SurfaceDesc* destination, uint32_t count, uint32_t rects,
                         uint32_t points) {
  PerfTimer record(GetRecorderCounters().recordNs);
  RecordPendingGamma();
  ReserveRing(StagedRingBytes(count, rects, 16) + StagedRingBytes(count, points, 8) + 4 * 32);
  const SurfaceDesc from = source ? *source : SurfaceDesc{};
  const SurfaceDesc to = destination ? *destination : SurfaceDesc{};
  RenderCommand command;
  command.type = RenderCommandType::CopyRects;
  command.a = count;
  command.b = StageGuestArray(count, rects, 16);
  command.c = StageGuestArray(count, points, 8);
  SurfaceDesc descs[2] = {from, to};
  descs[0].header = SnapshotResource(from.header);
  descs[1].header = SnapshotResource(to.header);
  AppendSurfaces(command, descs, 2);
  current_->commands.push_back(command);
  UseResource(from.header);
  UseResource(to.header);
  if (to.header != 0) MarkGpuWritten(to.Data);
}

void Threaded::Present(const SurfaceDesc* front) {
  uint64_t published = 0;
  SurfaceDesc surface = front ? *front : SurfaceDesc{};
  {
    PerfTimer record(GetRecorderCounters().recordNs);
    RecordPendingGamma();
    ReserveRing(kPresentRingBytes);
    RenderCommand command;
    command.type = RenderCommandType::Present;
    SurfaceDesc front = surface;
    front.header = SnapshotResource(surface.header);
    AppendSurfaces(command, &front, 1);
    current_->commands.push_back(command);
    UseResource(surface.header);
    published = PublishBatch();
  }
  VideoTraceEvent("record_present", published, surface.Data, 0, 0);
  // The title stays at most one present ahead of the render thread.
  WaitForBatch(lastPresent_, WaitReason::Present, nullptr);
  lastPresent_ = published;
}

void Threaded::ReadBack(uint32_t address, uint32_t size, uint32_t header) { ReadBackRange(address, 0, size, header); }

void Threaded::ReadBackNoOverwrite(uint32_t address, uint32_t size, uint32_t header) {
  RecordPendingGamma();
  if (!inner_ || !inner_->TryAsyncReadBack(address, size, header)) {
    if (PerfEnabled() && gNoCopyLogs.fetch_add(1) < 16)
      app::LogPrint(1, "render thread: no finished copy of %08X for a NOOVERWRITE lock, reading it back now", address);
    gpuWritten_.insert(address);
    ReadBackRange(address, 1, size, header);
  }
  RenderCommand command;
  command.type = RenderCommandType::LateRecord;
  command.a = address;
  current_->commands.push_back(command);
}

void Threaded::ReadBackRange(uint32_t address, uint32_t kind, uint32_t size, uint32_t header) {
  auto found = gpuWritten_.find(address);
  if (found == gpuWritten_.end()) return;  // the title's memory is already current
  gpuWritten_.erase(found);
  if (address == lastMarked_) lastMarked_ = 0;
  RecorderCounters& counters = GetRecorderCounters();
  (kind == 1 ? counters.noOverwriteReadBacks : counters.lockReadBacks).fetch_add(1);
  if (PerfEnabled() && loggedReadBacks_.insert(uint64_t(address) * 2 + kind).second)
    app::LogPrint(1, "render thread: read-back of %08X for %s", address,
                  kind == 1 ? "a NOOVERWRITE lock without a finished copy" : "a lock / BlockOnResource");
  RecordPendingGamma();
  RenderCommand command;
  command.type = RenderCommandType::ReadBack;
  command.a = address;
  command.b = size;
  command.c = header;
  current_->commands.push_back(command);
  WaitForBatch(PublishBatch(), WaitReason::ReadBack, "read-back");
}

void Threaded::Flush() {
  RecordPendingGamma();
  RenderCommand command;
  command.type = RenderCommandType::Flush;
  current_->commands.push_back(command);
  WaitForBatch(PublishBatch(), WaitReason::Flush, "flush");
}

uint64_t Threaded::PublishBatch() {
  RenderBatch& recorded = *current_;
  RenderBatch* batch = spare_;
  const uint64_t sequence = recorded.sequence;
  const uint64_t lowestRingUse = recorded.lowestRingUse;
  batch->sequence = sequence;
  batch->lowestRingUse = lowestRingUse;
  batch->commands.assign(recorded.commands.begin(), recorded.commands.end());
  batch->payload.resize(recorded.payload.size());  // left unwritten by the allocator
  if (!recorded.payload.empty()) std::memcpy(batch->payload.data(), recorded.payload.data(), recorded.payload.size());
  // The replayed spare's shader lists are empty: the references move over.
  batch->vertexShaders.swap(recorded.vertexShaders);
  batch->pixelShaders.swap(recorded.pixelShaders);
  bool wake;
  {
    // One turn of the lock hands the batch over and takes the next spare.
    std::unique_lock<std::mutex> lock(queue_->mutex, std::defer_lock);
    LockQueue(lock);
    if (app::RenderTraceEnabled()) app::RenderTraceEvent("batch_publish", sequence, batch->commands.size(), 0, 0);
    queue_->published.push_back(batch);
    wake = queue_->sleeping;
    spare_ = TakeFreeBatch();
  }
  // Told after the unlock: a render thread that sees it at once and takes the
  // lock must not find it still held, which would pull the lock's line back
  // and forth between the cores.
  queue_->publishedSequence.store(sequence, std::memory_order_release);
  // A render thread still looking for work finds the batch without a wake-up.
  if (wake) queue_->work.notify_one();
  // Batches already replayed no longer hold ring bytes; dropping them here
  // keeps the list short while the cursor stays in its first lap. (The
  // completed number is the render thread's line: read only when needed.)
  if (!ringInFlight_.empty()) {
    const uint64_t completed = queue_->completed.load();
    while (!ringInFlight_.empty() && ringInFlight_.front().first <= completed) ringInFlight_.pop_front();
  }
  if (lowestRingUse != UINT64_MAX) ringInFlight_.emplace_back(sequence, lowestRingUse);
  NewBatch();
  return sequence;
}

void Threaded::WaitForBatch(uint64_t sequence, WaitReason reason, const char* label) {
  if (sequence == 0 || queue_->completed.load() >= sequence) return;
  if (sequence >= current_->sequence) sequence = PublishBatch();
  const int64_t start = platform::MonotonicNanoseconds();
  if (app::RenderTraceEnabled()) app::RenderTraceEvent("batch_wait_begin", sequence, uint64_t(reason), 0, 0);
  {
    std::unique_lock<std::mutex> lock(queue_->mutex);
    queue_->done.wait(lock, [&] { return queue_->completed.load() >= sequence; });
  }
  const uint64_t waited = uint64_t(platform::MonotonicNanoseconds() - start);
  if (app::RenderTraceEnabled()) app::RenderTraceEvent("batch_wait_end", sequence, uint64_t(reason), waited, 0);
  RecorderCounters& counters = GetRecorderCounters();
  counters.totalWaitNs.fetch_add(waited);
  counters.waitNs[uint32_t(reason)].fetch_add(waited);
  if (label != nullptr) {
    counters.labelledWaits.fetch_add(1);
    if (PerfEnabled() && gWaitLogs.fetch_add(1) < 32)
      app::LogPrint(1, "render thread: the title waited %.2f ms for a %s", double(waited) / 1e6, label);
  }
}

uint64_t Threaded::WidenFence(uint32_t fence) const {
  // Fences are the low 32 bits of a 64-bit sequence; a fence above the batch
  // being recorded belongs to the previous epoch once the sequence passed 2^32.
  const uint64_t current = current_->sequence;
  uint64_t wide = (current & ~uint64_t{0xFFFFFFFF}) | fence;
  if (wide > current && current > 0xFFFFFFFFull) wide -= uint64_t{1} << 32;
  return wide;
}

uint32_t Threaded::InsertFence() { return uint32_t(current_->sequence); }

bool Threaded::IsFencePending(uint32_t fence) { return queue_->completed.load() < WidenFence(fence); }

void Threaded::BlockOnFence(uint32_t fence) {
  if (fence == 0) return;
  WaitForBatch(WidenFence(fence), WaitReason::Fence, "fence");
}

bool Threaded::IsResourceBusy(uint32_t address) {
  auto found = resources_.find(address);
  return found != resources_.end() && queue_->completed.load() < found->second;
}

void Threaded::BlockOnResource(uint32_t address) {
  auto found = resources_.find(address);
  if (found != resources_.end()) WaitForBatch(found->second, WaitReason::Resource, "resource");
}

}  // namespace gpu
