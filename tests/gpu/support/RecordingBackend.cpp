/*
 * Each back end call takes the same short path: its arguments are packed into a Call, host memory
 * behind its pointers is copied, Record logs it, and a value set by the test is returned. One
 * mutex guards the log and the two sets that answer fence and resource queries. It is not
 * recursive, so methods that use those sets release it before calling Record, which locks it
 * again.
 */
#include "tests/gpu/support/RecordingBackend.h"

#include <cstring>

namespace gpu {
namespace {

// Argument slots an operation does not use stay 0. The state is kept as a bare pointer, so a Call
// read later shows what the GpuState holds by then.
RecordingBackend::Call Make(RecordingBackend::Op op, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                            uint32_t a3 = 0, const GpuState* state = nullptr) {
  RecordingBackend::Call c;
  c.op = op;
  c.state = state;
  c.args[0] = a0;
  c.args[1] = a1;
  c.args[2] = a2;
  c.args[3] = a3;
  return c;
}

}  // namespace

void RecordingBackend::Record(Call call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Runs outside the lock, so the callback may use Calls() or Count() without deadlocking.
  if (onCall) onCall(call);
}

std::vector<RecordingBackend::Call> RecordingBackend::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t RecordingBackend::Count(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Call& c : calls_) n += c.op == op;
  return n;
}

void RecordingBackend::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

const char* RecordingBackend::Name(Op op) {
  // Indexed by the value of Op, so the order must match the enum: Op::Draw is 2 and picks the
  // third name.
  static const char* const names[] = {
      "Init", "Clear", "Draw", "CopyRects", "Present", "ReadBack", "ReadBackNoOverwrite", "TryAsyncReadBack",
      "RecordLate", "Flush", "SetGammaRamp", "HasAspectOverride", "InsertFence", "IsFencePending",
      "BlockOnFence", "IsResourceBusy", "BlockOnResource"};
  return names[static_cast<int>(op)];
}

bool RecordingBackend::Init(uint32_t width, uint32_t height) {
  Record(Make(Op::Init, width, height));
  return initResult;
}

void RecordingBackend::Clear(const GpuState* state, uint32_t rectCount, const void* rects, uint32_t flags,
                             uint32_t colour, float z, uint32_t stencil) {
  Call c = Make(Op::Clear, rectCount, flags, colour, stencil, state);
  c.z = z;
  c.pointer = rects != nullptr;
  if (rects) {
    const auto* p = static_cast<const uint8_t*>(rects);
    // Takes 16 bytes per rectangle, so 2 rectangles give 32. Widening to size_t first keeps a
    // large count from wrapping in 32 bits.
    c.bytes.assign(p, p + size_t{rectCount} * 16);
  }
  Record(std::move(c));
}

void RecordingBackend::Draw(const GpuState* state, uint32_t primitive, uint32_t startVertex, uint32_t count,
                            const uint16_t* indices) {
  Call c = Make(Op::Draw, primitive, startVertex, count, 0, state);
  c.pointer = indices != nullptr;
  if (indices) {
    const auto* p = reinterpret_cast<const uint8_t*>(indices);
    // Copies from the start of the indices at two bytes each, so a count of 6 gives 12 bytes;
    // startVertex does not shift the copy.
    c.bytes.assign(p, p + size_t{count} * 2);
  }
  Record(std::move(c));
}

void RecordingBackend::CopyRects(const SurfaceDesc* source, const SurfaceDesc* destination, uint32_t count,
                                 uint32_t sourceRects, uint32_t destinationPoints) {
  Call c = Make(Op::CopyRects, count, sourceRects, destinationPoints);
  // True only when both surfaces are given; with one missing, the other is still copied.
  c.pointer = source != nullptr && destination != nullptr;
  if (source) c.surfaces[0] = *source;
  if (destination) c.surfaces[1] = *destination;
  Record(std::move(c));
}

void RecordingBackend::Present(const SurfaceDesc* surface) {
  Call c = Make(Op::Present);
  c.pointer = surface != nullptr;
  if (surface) c.surfaces[0] = *surface;
  Record(std::move(c));
}

void RecordingBackend::ReadBack(uint32_t address, uint32_t size, uint32_t header) {
  Record(Make(Op::ReadBack, address, size, header));
}

void RecordingBackend::ReadBackNoOverwrite(uint32_t address, uint32_t size, uint32_t header) {
  Record(Make(Op::ReadBackNoOverwrite, address, size, header));
}

bool RecordingBackend::TryAsyncReadBack(uint32_t address, uint32_t size, uint32_t header) {
  Record(Make(Op::TryAsyncReadBack, address, size, header));
  return asyncReadBackResult;
}

void RecordingBackend::RecordLate(unsigned address) { Record(Make(Op::RecordLate, address)); }

void RecordingBackend::Flush() { Record(Make(Op::Flush)); }

void RecordingBackend::SetGammaRamp(const uint8_t* ramp) {
  Call c = Make(Op::SetGammaRamp);
  c.pointer = ramp != nullptr;
  // A non-null ramp must have 768 readable bytes.
  if (ramp) c.bytes.assign(ramp, ramp + 768);
  Record(std::move(c));
}

bool RecordingBackend::HasAspectOverride() {
  Record(Make(Op::HasAspectOverride));
  // Read after Record, so an onCall that changes the field changes this very answer.
  return aspectOverride;
}

uint32_t RecordingBackend::InsertFence() {
  uint32_t fence;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The base class supplies the number. It is not added to pendingFences, so a test must insert
    // it for the fence to count as pending.
    fence = Backend::InsertFence();
  }
  Record(Make(Op::InsertFence, fence));
  return fence;
}

bool RecordingBackend::IsFencePending(uint32_t fence) {
  bool pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Settled before Record, so a change made by onCall shows only in the next query.
    pending = pendingFences.count(fence) != 0;
  }
  Record(Make(Op::IsFencePending, fence));
  return pending;
}

void RecordingBackend::BlockOnFence(uint32_t fence) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // upper_bound finds the first fence above the given one: with {3, 5, 8}, blocking on 5 removes
    // 3 and 5 and leaves 8.
    pendingFences.erase(pendingFences.begin(), pendingFences.upper_bound(fence));
  }
  Record(Make(Op::BlockOnFence, fence));
}

bool RecordingBackend::IsResourceBusy(uint32_t address) {
  bool busy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy = busyResources.count(address) != 0;
  }
  Record(Make(Op::IsResourceBusy, address));
  return busy;
}

void RecordingBackend::BlockOnResource(uint32_t address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing waits here, and an address that is not in the set is simply ignored.
    busyResources.erase(address);
  }
  Record(Make(Op::BlockOnResource, address));
}

}  // namespace gpu
