// The 4 MiB user-pointer vertex ring of DrawVerticesUPCore.
#include <algorithm>
#include <cstring>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "d3d/Draws.h"
#include "d3d/PushBuffer.h"
#include "d3d/StateSetters.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr uint32_t kHeaderBytes = 20;
std::atomic<int> ringFailures{0};
std::atomic<int> oversizedVertices{0};

// The ring and its header, made on first use. False (logged) when either
// cannot be allocated; nothing is kept then, so a later draw tries again.
bool EnsureRing() {
  UserVertexRingRecord& ring = UserVertexRing;
  if (ring.ring != 0) return true;
  const uint32_t block = kernel::AllocateContiguousMemory(kUserRingBytes, 0, 0xFFFFFFFF, 4096);
  const uint32_t header = block ? kernel::AllocateSystemMemory(kHeaderBytes, 16) : 0;
  if (block == 0 || header == 0) {
    if (block) kernel::FreeContiguousMemory(block);
    if (Within(ringFailures, 8))
      app::LogPrint(3, "d3d: the user-pointer vertex ring cannot be allocated, draw skipped");
    return false;
  }
  kernel::FillGuest(header, 0, kHeaderBytes);
  kernel::WriteU32(header, 1);  // Common: a vertex buffer with one reference
  ring.ring = block;
  ring.header = header;
  return true;
}

// Where a slot of `slot` bytes goes after `cursor`: there when it fits before
// the end, else at the start; a slot that would cross the half mark starts at
// the mark, so every slot lies wholly in the half whose fence covers it.
uint32_t PlaceSlot(uint32_t cursor, uint32_t slot) {
  uint32_t offset = uint64_t{cursor} + slot <= kUserRingBytes ? cursor : 0;
  if (offset < kUserRingHalf && offset + slot > kUserRingHalf) offset = kUserRingHalf;
  return offset;
}

void SetStream0(GpuState& state, GpuState::Stream stream) {
  gpu::SetGpuStateField(state, state.streams[0], stream);
}

}  // namespace

UserVertexRingRecord UserVertexRing;

uint32_t DrawableVertices(uint32_t primitive, uint64_t bytes, uint32_t stride) {
  if (stride == 0) return 0;
  const uint64_t whole = bytes / stride;
  uint32_t group = 1;
  switch (primitive) {
    case 2: group = 2; break;  // lines
    case 5: group = 3; break;  // triangles
    case 8: group = 4; break;  // quads
    default: break;
  }
  return uint32_t(std::min<uint64_t>(whole - whole % group, UINT32_MAX));
}

void DrawVerticesUPCore(uint32_t primitive, uint32_t count, const void* data, uint32_t stride) {
  if (stride == 0 || count == 0 || data == nullptr) return;
  gpu::Backend* backend = CurrentBackend();
  if (!backend) return;
  Walk(CurrentPut());
  SyncGuestStates();

  GpuState& state = State();
  const GpuState::Stream saved = state.streams[0];
  if (!EnsureRing()) return;

  // 64-bit product: count x stride may pass 4 GiB. Only the first 2 MiB are
  // copied, and the draw asks for no vertex beyond the copy.
  const uint64_t total = uint64_t{count} * stride;
  const uint32_t length = uint32_t(std::min<uint64_t>(total, kUserRingHalf));
  uint32_t drawCount = count;
  if (total > length) {
    drawCount = DrawableVertices(primitive, length, stride);
    if (Within(oversizedVertices, 8))
      app::LogPrint(1, "d3d: user-pointer draw of %u vertices of %u bytes clamped to %u", count, stride, drawCount);
    if (drawCount == 0) return;
  }

  UserVertexRingRecord& ring = UserVertexRing;
  const uint32_t slot = (length + 63) & ~63u;
  const uint32_t offset = PlaceSlot(ring.cursor, slot);
  const uint32_t end = offset + slot;
  const uint32_t previousHalf = ring.cursor != 0 ? (ring.cursor - 1) >> 21 : 1;
  const uint32_t newHalf = (end - 1) >> 21;
  if (previousHalf != newHalf) {
    ring.fence[previousHalf] = backend->InsertFence();
    backend->BlockOnFence(ring.fence[newHalf]);
  }
  kernel::WriteGuest(ring.ring + offset, data, length);
  ring.cursor = end;

  kernel::WriteU32(ring.header + 4, kernel::VirtualToPhysical(ring.ring + offset));
  SetStream0(state, {ring.header, stride});
  // The title's binding comes back also when the back end throws.
  struct Restore {
    GpuState& state;
    GpuState::Stream saved;
    ~Restore() { SetStream0(state, saved); }
  } restore{state, saved};
  backend->Draw(&state, primitive, 0, drawCount, nullptr);
}

}  // namespace d3d
