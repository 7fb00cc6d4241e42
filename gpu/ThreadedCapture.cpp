// The recording side's copies: state deltas of GpuState, snapshots of
// resource headers and staged arrays in the guest staging ring. Title thread
// only (d3d::DeviceMutex held).
#include "gpu/Threaded.h"

#include <algorithm>
#include <cstring>

#include "app/services/Log.h"
#include "kernel/GuestMemory.h"

namespace gpu {
namespace {

// State words may hold floats and are written by setters on other threads as
// relaxed atomic words, so they are read the same way.
typedef uint32_t __attribute__((may_alias)) StateWord;

inline uint32_t LiveWord(const GpuState& s, size_t position) {
  return __atomic_load_n(reinterpret_cast<const StateWord*>(reinterpret_cast<const char*>(&s) + position),
                         __ATOMIC_RELAXED);
}

constexpr size_t kTextures = 9368;
constexpr size_t kPalettes = 9384;
constexpr size_t kStreams = 9400;
constexpr size_t kRenderTarget = 12928;
constexpr size_t kDepthSurface = 12944;

// A snapshot is reused while fewer than this many ring bytes were written
// after it, so it cannot have been overwritten by a later lap.
constexpr uint64_t kReuseWindow = 0x7FFFF;
constexpr uint32_t kSlotBytes = 32;

struct Range {
  uint64_t offset, length;
};
constexpr Range kTrackedRanges[] = {{0, 9368},    {9528, 16},   {9576, 3352},  {12960, 132},
                                    {13220, 128}, {14116, 256}, {29476, 64},   {45860, 932}};

}  // namespace

std::vector<StatePiece> TrackedStatePieces() {
  std::vector<StatePiece> pieces;
  for (const Range& r : kTrackedRanges) {
    uint64_t at = r.offset;
    const uint64_t end = r.offset + r.length;
    while (at < end) {
      const uint64_t blockEnd = (at / GpuState::kPieceBytes + 1) * GpuState::kPieceBytes;
      const uint64_t stop = std::min(blockEnd, end);
      pieces.push_back({at, stop - at});
      at = stop;
    }
  }
  std::sort(pieces.begin(), pieces.end(), [](const StatePiece& a, const StatePiece& b) { return a.offset < b.offset; });
  return pieces;
}

const GpuState& DefaultGpuState() {
  static const GpuState* defaults = new GpuState;  // read until exit, never destroyed
  return *defaults;
}

void Threaded::CompareAndPatch(const GpuState& live, const StatePiece& piece) {
  uint32_t words[GpuState::kPieceBytes / 4];
  const size_t count = piece.length / 4;
  auto* shadow = reinterpret_cast<uint8_t*>(shadow_.get()) + piece.offset;
  bool differ = false;
  for (size_t i = 0; i < count; ++i) {
    words[i] = LiveWord(live, piece.offset + i * 4);
    uint32_t old;
    std::memcpy(&old, shadow + i * 4, 4);
    differ |= old != words[i];
  }
  if (!differ) return;
  std::memcpy(shadow, words, piece.length);
  std::vector<uint8_t>& payload = current_->payload;
  const uint32_t header[2] = {uint32_t(piece.offset), uint32_t(piece.length)};
  const auto* h = reinterpret_cast<const uint8_t*>(header);
  payload.insert(payload.end(), h, h + 8);
  const auto* b = reinterpret_cast<const uint8_t*>(words);
  payload.insert(payload.end(), b, b + piece.length);
}

namespace {

constexpr int kBindingWords = 48;

bool SameWords(const GpuState& shadow, size_t offset, const uint32_t* words, int count) {
  const auto* target = reinterpret_cast<const uint8_t*>(&shadow) + offset;
  uint32_t differ = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, target + i * 4, 4);
    differ |= word ^ words[i];
  }
  return differ == 0;
}

// Appends {offset, length, bytes} and stores the bytes in the shadow when they
// differ from it.
void PatchIfDiffers(GpuState& shadow, std::vector<uint8_t>& payload, uint32_t offset, const uint32_t* bytes,
                    uint32_t length) {
  if (SameWords(shadow, offset, bytes, int(length / 4))) return;
  std::memcpy(reinterpret_cast<uint8_t*>(&shadow) + offset, bytes, length);
  const uint32_t header[2] = {offset, length};
  const auto* h = reinterpret_cast<const uint8_t*>(header);
  payload.insert(payload.end(), h, h + 8);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  payload.insert(payload.end(), b, b + length);
}

}  // namespace

void Threaded::CaptureStateDelta(const GpuState& live) {
  RenderBatch& batch = *current_;
  const size_t before = batch.payload.size();
  RenderCommand command;
  command.type = RenderCommandType::StatePatch;

  // The masks are taken in every mode, so a mark never lingers into a later
  // capture; a mark set during this capture survives into the next one.
  uint64_t masks[GpuState::kMaskWords];
  TakeGpuStateMasks(const_cast<GpuState&>(live), masks);

  if (compareAll_) {
    for (size_t p = 0; p < pieces_.size(); ++p) {
      const StatePiece& piece = pieces_[p];
      const size_t block = piece.offset / GpuState::kPieceBytes;
      const bool marked = (masks[block / 64] >> (block % 64)) & 1;
      if (verify_ && !marked && !reported_[p] && reports_ < 32) {
        const auto* shadow = reinterpret_cast<const uint8_t*>(shadow_.get());
        for (size_t at = piece.offset; at < piece.offset + piece.length; at += 4) {
          const uint32_t now = LiveWord(live, at);
          uint32_t was;
          std::memcpy(&was, shadow + at, 4);
          if (now == was) continue;
          reported_[p] = 1;
          ++reports_;
          app::LogPrint(4, "render thread: state bytes %zu-%zu changed with no mark, the dword at byte %zu %08X -> %08X",
                        size_t(piece.offset), size_t(piece.offset + piece.length - 1), at, was, now);
          break;
        }
      }
      CompareAndPatch(live, piece);
    }
  } else {
    for (uint32_t word = 0; word < GpuState::kMaskWords; ++word) {
      uint64_t bits = masks[word];
      while (bits != 0) {
        const uint32_t block = word * 64 + uint32_t(__builtin_ctzll(bits));
        bits &= bits - 1;
        for (uint32_t p = pieceIndex_[block][0]; p < pieceIndex_[block][1]; ++p) CompareAndPatch(live, pieces_[p]);
      }
    }
  }

  // Bindings travel as snapshot addresses, compared whole every time: the
  // textures, palettes and streams lie together (9368-9527), as do the two
  // surface descriptors (12928-12959); unchanged spans cost one comparison.
  uint32_t words[kBindingWords];
  for (int i = 0; i < 8; ++i) words[i] = Snapshot(LiveWord(live, kTextures + i * 4));
  for (int i = 0; i < 16; ++i) {
    words[8 + i * 2] = Snapshot(LiveWord(live, kStreams + i * 8));
    words[8 + i * 2 + 1] = LiveWord(live, kStreams + i * 8 + 4);
  }
  if (!SameWords(*shadow_, kTextures, words, 40)) {
    PatchIfDiffers(*shadow_, batch.payload, kTextures, words, 16);
    PatchIfDiffers(*shadow_, batch.payload, kPalettes, words + 4, 16);
    PatchIfDiffers(*shadow_, batch.payload, kStreams, words + 8, 128);
  }
  for (int d = 0; d < 2; ++d) {
    const size_t desc = kRenderTarget + d * 16;
    words[40 + d * 4] = Snapshot(LiveWord(live, desc));
    for (int i = 1; i < 4; ++i) words[40 + d * 4 + i] = LiveWord(live, desc + i * 4);
  }
  if (!SameWords(*shadow_, kRenderTarget, words + 40, 8)) {
    PatchIfDiffers(*shadow_, batch.payload, kRenderTarget, words + 40, 16);
    PatchIfDiffers(*shadow_, batch.payload, kDepthSurface, words + 44, 16);
  }

  if (live.vertexShader.get() != shadow_->vertexShader.get()) {
    shadow_->vertexShader = live.vertexShader;
    command.vertexShaderIndex = int32_t(batch.vertexShaders.size());
    batch.vertexShaders.push_back(live.vertexShader);
  }
  if (live.pixelShader.get() != shadow_->pixelShader.get()) {
    shadow_->pixelShader = live.pixelShader;
    command.pixelShaderIndex = int32_t(batch.pixelShaders.size());
    batch.pixelShaders.push_back(live.pixelShader);
  }

  if (batch.payload.size() == before && command.vertexShaderIndex < 0 && command.pixelShaderIndex < 0) return;
  command.payloadOffset = uint32_t(before);
  command.payloadLength = uint32_t(batch.payload.size() - before);
  batch.commands.push_back(command);
}

void Threaded::NoteRingUse(uint64_t cursor) {
  if (cursor < current_->lowestRingUse) current_->lowestRingUse = cursor;
}

uint32_t Threaded::SnapshotResource(uint32_t header) {
  if (header == 0 || ringBase_ == 0) return header;
  uint8_t image[20] = {};
  uint32_t common = 0;
  if (kernel::ReadGuest(header, image, 20)) {
    std::memcpy(&common, image, 4);
  } else if (kernel::ReadGuest(header, image, 12)) {
    std::memcpy(&common, image, 4);
  } else {
    return header;  // unreadable: the inner back end meets the title's own address
  }
  const uint32_t kind = common & 0x70000;
  if (kind < 0x20000 || kind == 0x30000) {
    std::memset(image + 12, 0, 8);  // buffers and palettes: Common, Data, Lock
  } else if (!kernel::ReadGuest(header, image, 20)) {
    return header;
  }

  CacheSlot<SnapshotEntry>& slot = snapshotCache_[(header >> 3) & 63];
  if (slot.address != header || slot.entry == nullptr) {
    slot.entry = &snapshots_[header];
    slot.address = header;
  }
  SnapshotEntry& entry = *slot.entry;
  if (entry.cursor != 0 && std::memcmp(entry.image, image, 20) == 0 && ringCursor_ - entry.cursor <= kReuseWindow) {
    NoteRingUse(entry.cursor - kSlotBytes);
    return entry.snapshot;
  }
  uint64_t position = ringCursor_ % kStagingRingBytes;
  if (position > kStagingRingBytes - kSlotBytes) {
    ringCursor_ += kStagingRingBytes - position;
    position = 0;
  }
  const uint32_t snapshot = ringBase_ + uint32_t(position);
  NoteRingUse(ringCursor_);
  ringCursor_ += kSlotBytes;
  std::memcpy(ringHost_ + position, image, 20);
  entry.snapshot = snapshot;
  entry.cursor = ringCursor_;
  std::memcpy(entry.image, image, 20);
  return snapshot;
}

uint32_t Threaded::StageGuestArray(uint32_t count, uint32_t source, uint32_t elementSize) {
  if (count == 0 || source == 0) return 0;
  if (ringBase_ == 0) return source;
  const uint64_t bytes = uint64_t(count) * elementSize;
  const uint64_t size = (bytes + 31) & ~uint64_t{31};
  // An array too large to stage stays where the title put it, as when the
  // ring could not be allocated: it must never run past the ring's end.
  if (size > kMaxStagedBytes) return source;
  uint64_t position = ringCursor_ % kStagingRingBytes;
  if (position + size > kStagingRingBytes) {
    ringCursor_ += kStagingRingBytes - position;
    position = 0;
  }
  const uint32_t copy = ringBase_ + uint32_t(position);
  NoteRingUse(ringCursor_);
  ringCursor_ += size;
  if (!kernel::MoveGuest(copy, source, bytes)) return source;  // bad source: the inner back end refuses it
  return copy;
}

void Threaded::ReserveRing(uint64_t bytes) {
  if (ringBase_ == 0) return;
  const uint64_t end = ringCursor_ + bytes;
  if (end <= kStagingRingBytes) return;  // the first lap overwrites nothing
  // Writing up to `end` may overwrite what was written below `lost`; every
  // batch that reads such bytes must have been replayed first.
  const uint64_t lost = end - kStagingRingBytes;
  const uint64_t completed = queue_->completed.load();
  while (!ringInFlight_.empty() && ringInFlight_.front().first <= completed) ringInFlight_.pop_front();
  uint64_t needed = 0;
  for (const auto& [sequence, lowest] : ringInFlight_)
    if (lowest < lost) needed = sequence;
  if (current_->lowestRingUse < lost) needed = current_->sequence;
  if (needed != 0) WaitForBatch(needed, WaitReason::Present, nullptr);
}

void Threaded::UseResourceSlow(uint32_t header) {
  CacheSlot<uint64_t>& slot = resourceCache_[(header >> 3) & 63];
  if (slot.address != header || slot.entry == nullptr) {
    slot.entry = &resources_[header];
    slot.address = header;
  }
  *slot.entry = current_->sequence;
}

void Threaded::MarkGpuWritten(uint32_t data) { gpuWritten_.insert(kernel::PhysicalToVirtual(data)); }

}  // namespace gpu
