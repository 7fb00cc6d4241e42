// The recording side's copies: state deltas of GpuState, snapshots of
// resource headers and staged arrays in the guest staging ring. Title thread
// only (d3d::DeviceMutex held).
#include "gpu/Threaded.h"

#include <emmintrin.h>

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

// Binding words are read two at a time; both spans start on 8-byte bounds.
typedef uint64_t __attribute__((may_alias)) StateWord64;

inline uint64_t LiveWord64(const GpuState& s, size_t position) {
  return __atomic_load_n(reinterpret_cast<const StateWord64*>(reinterpret_cast<const char*>(&s) + position),
                         __ATOMIC_RELAXED);
}

// Appends a patch record {offset, length, words} to the payload. Records are
// a few words long, so they are copied word by word rather than through a
// call to memcpy.
inline __attribute__((always_inline)) void AppendPatch(PayloadBytes& payload, uint32_t offset, const uint32_t* words,
                                                      uint32_t length) {
  const size_t at = payload.size();
  payload.resize(at + 8 + length);
  uint8_t* out = payload.data() + at;
  std::memcpy(out, &offset, 4);
  std::memcpy(out + 4, &length, 4);
  for (uint32_t i = 0; i < length / 4; ++i) std::memcpy(out + 8 + i * 4, words + i, 4);
}

// Loads `count` live words into `out` and returns a mask with bit i set when
// word i differs from `shadow`. Inlined, so whole pieces compare with a fixed
// count.
inline __attribute__((always_inline)) uint32_t LoadAndCompare(const GpuState& live, size_t offset,
                                                              const uint8_t* shadow, uint32_t* out, size_t count) {
  uint32_t differ = 0;
#pragma GCC unroll 32
  for (size_t i = 0; i < count; ++i) {
    const uint32_t word = LiveWord(live, offset + i * 4);
    out[i] = word;
    uint32_t old;
    std::memcpy(&old, shadow + i * 4, 4);
    differ |= uint32_t(old != word) << i;
  }
  return differ;
}

// Whole 64-byte pieces and the binding words are compared 16 bytes at a time.
// An x86-64 vector load reads each aligned 4-byte word inside it in one
// access, so a word a setter stores meanwhile is seen old or new, as the word
// loads see it. ThreadSanitizer cannot tell that, so its builds take the word
// loads.
#if defined(__SANITIZE_THREAD__)
constexpr bool kVectorCompare = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kVectorCompare = false;
#else
constexpr bool kVectorCompare = true;
#endif
#else
constexpr bool kVectorCompare = true;
#endif

// Exactly one load: the empty asm hides where the value came from, so the
// compiler cannot read the live bytes a second time for a later use (as a
// memory operand of the compare, say). With setters storing meanwhile, a
// second read could keep a word that the compare had seen unchanged, and the
// shadow would take a value the render copy never gets.
inline __m128i LoadLive16(const GpuState& live, size_t offset) {
  __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const char*>(&live) + offset));
  asm("" : "+x"(value));
  return value;
}

// LoadAndCompare for a whole piece.
inline __attribute__((always_inline)) uint32_t LoadAndCompareBlock(const GpuState& live, size_t offset,
                                                                   const uint8_t* shadow, uint32_t* out) {
  if constexpr (!kVectorCompare) return LoadAndCompare(live, offset, shadow, out, GpuState::kPieceBytes / 4);
  uint32_t same = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < GpuState::kPieceBytes / 16; ++i) {
    const __m128i now = LoadLive16(live, offset + i * 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), now);
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shadow + i * 16));
    same |= uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(now, old)))) << (i * 4);
  }
  return ~same & 0xFFFF;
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

// Inlined into the capture's loops, the only callers: most pieces compare equal
// and cost no call.
__attribute__((always_inline)) inline void Threaded::CompareAndPatch(const GpuState& live, const StatePiece& piece) {
  // Only the changed words travel: the record covers the first to the last
  // word of the piece that differs from the shadow.
  uint32_t words[GpuState::kPieceBytes / 4];
  auto* shadow = reinterpret_cast<uint8_t*>(shadow_.get()) + piece.offset;
  const uint32_t changed = piece.length == GpuState::kPieceBytes
                               ? LoadAndCompareBlock(live, piece.offset, shadow, words)
                               : LoadAndCompare(live, piece.offset, shadow, words, piece.length / 4);
  if (changed == 0) return;
  const uint32_t first = uint32_t(__builtin_ctz(changed));
  const uint32_t length = (32 - uint32_t(__builtin_clz(changed)) - first) * 4;
  // Unchanged words equal the shadow's, so a whole piece is stored back whole.
  if (piece.length == GpuState::kPieceBytes)
    std::memcpy(shadow, words, GpuState::kPieceBytes);
  else
    std::memcpy(shadow + first * 4, words + first, length);
  AppendPatch(current_->payload, uint32_t(piece.offset) + first * 4, words + first, length);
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
void PatchIfDiffers(GpuState& shadow, PayloadBytes& payload, uint32_t offset, const uint32_t* bytes, uint32_t length) {
  if (SameWords(shadow, offset, bytes, int(length / 4))) return;
  std::memcpy(reinterpret_cast<uint8_t*>(&shadow) + offset, bytes, length);
  AppendPatch(payload, offset, bytes, length);
}

}  // namespace

void Threaded::CaptureStateDelta(const GpuState& live) {
  RenderBatch& batch = *current_;
  const size_t before = batch.payload.size();
  RenderCommand command;
  command.type = RenderCommandType::StatePatch;

  // The masks are taken in every mode, so a mark never lingers into a later
  // capture; a mark set during this capture survives into the next one.
  if (compareAll_) {
    uint64_t masks[GpuState::kMaskWords];
    TakeGpuStateMasks(const_cast<GpuState&>(live), masks);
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
    // Taken word by word as they are walked: a clean word costs one plain
    // load, and blocks past the last piece have empty index ranges.
    auto& dirty = const_cast<GpuState&>(live).dirty;
#pragma GCC unroll 32
    for (uint32_t word = 0; word < GpuState::kMaskWords; ++word) {
      if (dirty[word].load(std::memory_order_relaxed) == 0) continue;
      uint64_t bits = dirty[word].exchange(0);
      while (bits != 0) {
        const uint32_t block = word * 64 + uint32_t(__builtin_ctzll(bits));
        bits &= bits - 1;
        for (uint32_t p = pieceIndex_[block][0]; p < pieceIndex_[block][1]; ++p) CompareAndPatch(live, pieces_[p]);
      }
    }
  }

  CaptureBindings(live);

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
  // Filled where it lies: a copy of a command built aside would reload, in
  // wide loads, words just stored narrow, which the store buffer cannot feed.
  RenderCommand& patch = batch.commands.emplace_back();
  patch.payloadOffset = uint32_t(before);
  patch.payloadLength = uint32_t(batch.payload.size() - before);
  patch.vertexShaderIndex = command.vertexShaderIndex;
  patch.pixelShaderIndex = command.pixelShaderIndex;
}

namespace {

// Byte position in GpuState of binding word `index` (see bindingRaw_).
constexpr size_t BindingPosition(uint32_t index) {
  return index < 40 ? kTextures + index * 4 : kRenderTarget + (index - 40) * 4;
}

}  // namespace

void Threaded::CaptureBindings(const GpuState& live) {
  if (bindingRawValid_) {
    uint64_t changed = 0;
    if constexpr (kVectorCompare) {
      __m128i same = _mm_set1_epi32(-1);
      const auto* raw = reinterpret_cast<const __m128i*>(bindingRaw_);
#pragma GCC unroll 10
      for (int i = 0; i < 10; ++i)
        same = _mm_and_si128(same, _mm_cmpeq_epi32(LoadLive16(live, kTextures + size_t(i) * 16), _mm_loadu_si128(raw + i)));
#pragma GCC unroll 2
      for (int i = 0; i < 2; ++i)
        same = _mm_and_si128(same, _mm_cmpeq_epi32(LoadLive16(live, kRenderTarget + size_t(i) * 16),
                                                   _mm_loadu_si128(raw + 10 + i)));
      changed = _mm_movemask_epi8(same) != 0xFFFF;
    } else {
      for (int i = 0; i < 20; ++i) changed |= LiveWord64(live, kTextures + size_t(i) * 8) ^ bindingRaw_[i];
      for (int i = 0; i < 4; ++i) changed |= LiveWord64(live, kRenderTarget + size_t(i) * 8) ^ bindingRaw_[20 + i];
    }
    // Unchanged words give the results the shadow already holds, except that
    // a bound header may have been rewritten in place: each bound one is
    // snapshotted again, and only a new snapshot address costs more. With no
    // ring a snapshot is the address itself.
    if (changed == 0) {
      if (boundCount_ == 0 || ringBase_ == 0) return;
      const auto* shadow = reinterpret_cast<const uint8_t*>(shadow_.get());
      const auto* raw = reinterpret_cast<const uint8_t*>(bindingRaw_);
      bool same = true;
      for (uint32_t k = 0; k < boundCount_ && same; ++k) {
        const uint32_t index = boundSlots_[k];
        uint32_t header, held;
        std::memcpy(&header, raw + index * 4, 4);
        std::memcpy(&held, shadow + BindingPosition(index), 4);
        same = SnapshotResource(header) == held;
      }
      if (same) return;
    }
  }
  uint64_t raw[kBindingRawWords];
  for (int i = 0; i < 20; ++i) raw[i] = LiveWord64(live, kTextures + size_t(i) * 8);
  for (int i = 0; i < 4; ++i) raw[20 + i] = LiveWord64(live, kRenderTarget + size_t(i) * 8);
  std::memcpy(bindingRaw_, raw, sizeof raw);
  bindingRawValid_ = true;

  // Bindings travel as snapshot addresses, compared whole: the textures,
  // palettes and streams lie together (9368-9527), as do the two surface
  // descriptors (12928-12959); unchanged spans cost one comparison.
  uint32_t words[kBindingWords];
  std::memcpy(words, raw, sizeof words);
  boundCount_ = 0;
  const auto snapshot = [&](uint32_t index) {
    if (words[index] == 0) return;
    boundSlots_[boundCount_++] = uint8_t(index);
    words[index] = Snapshot(words[index]);
  };
  for (uint32_t i = 0; i < 8; ++i) snapshot(i);  // textures, palettes
  for (uint32_t i = 0; i < 16; ++i) snapshot(8 + i * 2);  // stream buffers, not strides
  snapshot(40);  // render target
  snapshot(44);  // depth surface
  anyBound_ = boundCount_ != 0;
  PayloadBytes& payload = current_->payload;
  if (!SameWords(*shadow_, kTextures, words, 40)) {
    PatchIfDiffers(*shadow_, payload, kTextures, words, 16);
    PatchIfDiffers(*shadow_, payload, kPalettes, words + 4, 16);
    PatchIfDiffers(*shadow_, payload, kStreams, words + 8, 128);
  }
  if (!SameWords(*shadow_, kRenderTarget, words + 40, 8)) {
    PatchIfDiffers(*shadow_, payload, kRenderTarget, words + 40, 16);
    PatchIfDiffers(*shadow_, payload, kDepthSurface, words + 44, 16);
  }
}

void Threaded::UseBoundResources() {
  if (!anyBound_) return;
  const auto* raw = reinterpret_cast<const uint8_t*>(bindingRaw_);
  for (uint32_t k = 0; k < boundCount_; ++k) {
    uint32_t header;
    std::memcpy(&header, raw + boundSlots_[k] * 4, 4);
    UseResourceSlow(header);
  }
  uint32_t target[2];
  std::memcpy(target, raw + 40 * 4, 8);
  if (target[0] != 0) MarkGpuWritten(target[1]);
}

void Threaded::NoteRingUse(uint64_t cursor) {
  if (cursor < current_->lowestRingUse) current_->lowestRingUse = cursor;
}

uint32_t Threaded::SnapshotResource(uint32_t header) {
  if (header == 0 || ringBase_ == 0) return header;
  // Read through the span itself: fixed-size copies the compiler inlines.
  uint8_t image[20] = {};
  uint32_t common = 0;
  const uint8_t* host = kernel::GuestSpan(header, 20);
  const bool whole = host != nullptr;
  if (whole) {
    std::memcpy(image, host, 20);
  } else {
    host = kernel::GuestSpan(header, 12);
    if (host == nullptr) return header;  // unreadable: the inner back end meets the title's own address
    std::memcpy(image, host, 12);
  }
  std::memcpy(&common, image, 4);
  const uint32_t kind = common & 0x70000;
  if (kind < 0x20000 || kind == 0x30000) {
    std::memset(image + 12, 0, 8);  // buffers and palettes: Common, Data, Lock
  } else if (!whole) {
    return header;  // a 20-byte kind whose last 8 bytes cannot be read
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

void Threaded::MarkGpuWritten(uint32_t data) {
  // Draws into one target repeat the same mark; the set is searched once.
  const uint32_t address = kernel::PhysicalToVirtual(data);
  if (address == lastMarked_ && address != 0) return;
  gpuWritten_.insert(address);
  lastMarked_ = address;
}

}  // namespace gpu
