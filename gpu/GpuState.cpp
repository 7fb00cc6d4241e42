/*
 * Keeps the GPU state record and tracks which of its 64-byte pieces have changed. Most setters
 * store words and then mark the pieces they touched; a consumer takes the marks, which clears
 * them, and copies just those pieces into another record. Plain words move as relaxed atomics,
 * while the two shader references inside the record are assigned as shared pointers and kept out
 * of every word copy. FindUnmarkedChange checks the scheme by looking for differences that no mark
 * covers.
 */
#include "gpu/GpuState.h"

#include <cstdint>
#include <cstring>

namespace {

// State words are reached by byte position and may hold floats, so the word
// type must be allowed to alias them.
typedef uint32_t __attribute__((may_alias)) StateWord;

constexpr size_t kShaderRefsBegin = 9544;
constexpr size_t kShaderRefsEnd = 9576;
constexpr uint32_t kShaderRefsPiece = kShaderRefsBegin / GpuState::kPieceBytes;  // 149
constexpr size_t kTargetFlagPosition = 46784;
static_assert(kShaderRefsEnd <= (kShaderRefsPiece + 1) * GpuState::kPieceBytes, "both references in one piece");

// Does no range check; callers pass a position already known to lie in the record.
inline StateWord* WordAt(GpuState& s, size_t position) {
  return reinterpret_cast<StateWord*>(reinterpret_cast<char*>(&s) + position);
}
inline const StateWord* WordAt(const GpuState& s, size_t position) {
  return reinterpret_cast<const StateWord*>(reinterpret_cast<const char*>(&s) + position);
}
// Relaxed access keeps a single word from tearing but orders nothing between words.
inline void StoreRelaxed(GpuState& s, size_t position, uint32_t value) {
  __atomic_store_n(WordAt(s, position), value, __ATOMIC_RELAXED);
}
inline uint32_t LoadRelaxed(const GpuState& s, size_t position) {
  return __atomic_load_n(WordAt(s, position), __ATOMIC_RELAXED);
}

// Copies the state words of [begin, end) (multiples of 4), leaving out the
// bytes of the shader references.
void CopyWords(const GpuState& source, GpuState& target, size_t begin, size_t end) {
  for (size_t p = begin; p < end; p += 4) {
    if (p >= kShaderRefsBegin && p < kShaderRefsEnd) continue;
    StoreRelaxed(target, p, LoadRelaxed(source, p));
  }
}

// Words a setter may store: whole words of the state, never the bytes of the
// shader references (a torn reference would be freed twice) or the alignment
// word, so a bad index from a caller cannot reach beyond the record.
constexpr size_t kStorableEnd = GpuState::kStateBytes - 4;
// Position is tested before the subtraction, so huge values cannot wrap. A range may touch the
// references but not overlap them: 4 bytes at 9540 pass, 8 bytes there are refused whole.
inline bool StorableWords(size_t position, size_t length) {
  if (position % 4 != 0 || length % 4 != 0 || position > kStorableEnd || length > kStorableEnd - position) return false;
  return position + length <= kShaderRefsBegin || position >= kShaderRefsEnd;
}

void SetAllMasks(GpuState& s) {
  for (auto& word : s.dirty) word.store(~uint64_t{0});
}

}  // namespace

// ResetGpuState restores these same values, so a default changed here also changes what a reset
// gives.
GpuState::GpuState()
    : methods{},
      renderStates{},
      textureStageStates{},
      textures{},
      palettes{},
      streams{},
      reserved{},
      baseVertexIndex(0),
      vertexShaderHandle(0),
      vertexConstants{},
      pixelConstants{},
      viewport{0, 0, 640, 480, 0.0f, 1.0f},
      scissorCount(0),
      scissorRects{},
      transforms{},
      material{},
      lights{},
      lightEnableMask(0),
      screenOffset{},
      depthScale(16777215.0f),
      multisampleScale{1.0f, 1.0f},
      targetFormatFlag(0),
      alignment(0) {
  // Everything starts out marked, so the first take and copy carries the whole record.
  SetAllMasks(*this);
}

namespace gpu {

// Sets one bit for each piece the range touches: 8 bytes at position 100 mark piece 1, 8 bytes at
// position 60 mark pieces 0 and 1.
void MarkGpuState(GpuState& state, size_t position, size_t length) {
  constexpr size_t kReach = GpuState::kMaskWords * 64;  // pieces the masks can name
  if (length == 0 || position / GpuState::kPieceBytes >= kReach) return;
  size_t first = position / GpuState::kPieceBytes;
  if (length <= GpuState::kPieceBytes - position % GpuState::kPieceBytes) {
    // Inside one piece, as almost every write is: one bit.
    state.dirty[first / 64].fetch_or(uint64_t{1} << (first % 64));
    return;
  }
  // Saturates instead of wrapping for an oversized length; the next line then clamps to the last
  // piece the masks can name.
  const size_t lastByte = length - 1 > SIZE_MAX - position ? SIZE_MAX : position + length - 1;
  const size_t last = lastByte / GpuState::kPieceBytes < kReach ? lastByte / GpuState::kPieceBytes : kReach - 1;
  while (first <= last) {
    const size_t word = first / 64;
    const size_t lo = first % 64;
    const size_t hi = last / 64 == word ? last % 64 : 63;
    // Bit 63 is handled apart because a shift by 64 is undefined. With lo = 2 and hi = 5, upTo is
    // 0x3F and the bits set are 0x3C.
    const uint64_t upTo = hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
    state.dirty[word].fetch_or(upTo & ~((uint64_t{1} << lo) - 1));
    first = (word + 1) * 64;
  }
}

bool SetGpuStateBytes(GpuState& state, size_t position, const void* data, size_t length) {
  if (!StorableWords(position, length)) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i + 4 <= length; i += 4) {
    uint32_t v;
    std::memcpy(&v, bytes + i, 4);
    StoreRelaxed(state, position + i, v);
  }
  // Marked after the stores: were the mark first, it could be taken and cleared before the new
  // words were there to copy, and the change would be lost.
  MarkGpuState(state, position, length);
  return true;
}

void SetGpuMethod(GpuState& state, uint32_t method, uint32_t value) {
  // The mask aligns the method and keeps it below 0x2000, short of the shader references, so no
  // further check is made: 0x2304 lands at 0x304.
  const size_t position = (method & 0x1FFC);
  StoreRelaxed(state, position, value);
  MarkGpuState(state, position, 4);
}

// Stores without marking: unless the caller marks the piece itself, a copy by masks may miss the
// change. Positions that may not be stored to are ignored.
void PutGpuStateWord(GpuState& state, size_t position, uint32_t value) {
  if (StorableWords(position, 4)) StoreRelaxed(state, position, value);
}

// A refused position reads as 0, which looks the same as a stored 0.
uint32_t GetGpuStateWord(const GpuState& state, size_t position) {
  return StorableWords(position, 4) ? LoadRelaxed(state, position) : 0;
}

// Both references lie in one piece, so marking either makes the next copy transfer both. The
// assignment is not atomic, so nothing else may read or write the reference meanwhile.
void SetGpuVertexShader(GpuState& state, std::shared_ptr<VertexShader> shader) {
  state.vertexShader = std::move(shader);
  MarkGpuState(state, kShaderRefsBegin, 16);
}

void SetGpuPixelShader(GpuState& state, std::shared_ptr<PixelShader> shader) {
  state.pixelShader = std::move(shader);
  MarkGpuState(state, kShaderRefsBegin + 16, 16);
}

// Hands the marks to the caller and clears them, so masks that are dropped lose those changes. A
// bit set during the call is either returned now or kept for the next take.
void TakeGpuStateMasks(GpuState& state, uint64_t masks[GpuState::kMaskWords]) {
  for (uint32_t i = 0; i < GpuState::kMaskWords; ++i) {
    // A plain load first keeps clean words free of a locked write.
    masks[i] = state.dirty[i].load(std::memory_order_relaxed) != 0 ? state.dirty[i].exchange(0) : 0;
  }
  // Drops bits past the last piece, which SetAllMasks also sets. This needs a piece count that is
  // not a multiple of 64, or the whole word would be masked off.
  masks[GpuState::kMaskWords - 1] &= (uint64_t{1} << (GpuState::kPieceCount % 64)) - 1;
}

void CopyGpuStatePieces(const GpuState& source, GpuState& target, const uint64_t masks[GpuState::kMaskWords]) {
  for (uint32_t i = 0; i < GpuState::kMaskWords; ++i) {
    uint64_t bits = masks[i];
    while (bits != 0) {
      const uint32_t piece = i * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      // Masks may have bits beyond the last piece, as the all-ones masks from CopyGpuState can.
      if (piece >= GpuState::kPieceCount) break;
      const size_t begin = size_t{piece} * GpuState::kPieceBytes;
      const size_t end = begin + GpuState::kPieceBytes < GpuState::kStateBytes ? begin + GpuState::kPieceBytes
                                                                               : GpuState::kStateBytes;
      CopyWords(source, target, begin, end);
      // CopyWords skipped these bytes; assigning the pointers keeps their reference counts right.
      if (piece == kShaderRefsPiece) {
        target.vertexShader = source.vertexShader;
        target.pixelShader = source.pixelShader;
      }
    }
  }
}

void CopyGpuState(const GpuState& source, GpuState& target) {
  uint64_t all[GpuState::kMaskWords];
  for (auto& w : all) w = ~uint64_t{0};
  CopyGpuStatePieces(source, target, all);
}

// Returns the byte position of the first difference in an unmarked piece, or kStateBytes if there
// is none. Words are compared as bits, so 0.0 and -0.0 count as different, and references by
// identity, not by shader content.
size_t FindUnmarkedChange(const GpuState& a, const GpuState& b, const uint64_t masks[GpuState::kMaskWords]) {
  for (size_t p = 0; p < GpuState::kStateBytes; p += 4) {
    const size_t piece = p / GpuState::kPieceBytes;
    if ((masks[piece / 64] >> (piece % 64)) & 1) continue;
    if (p >= kShaderRefsBegin && p < kShaderRefsEnd) {
      const bool same = p < kShaderRefsBegin + 16 ? a.vertexShader == b.vertexShader : a.pixelShader == b.pixelShader;
      if (!same) return p;
      continue;
    }
    if (LoadRelaxed(a, p) != LoadRelaxed(b, p)) return p;
  }
  return GpuState::kStateBytes;
}

void ResetGpuState(GpuState& state) {
  static const GpuState* defaults = new GpuState;  // never destroyed: read until exit
  CopyWords(*defaults, state, 0, GpuState::kStateBytes - 4);  // the alignment word is never written
  state.vertexShader.reset();
  state.pixelShader.reset();
  SetAllMasks(state);
}

// Gives 1 only when render state 155 is 2, a target other than the back buffer is set, and the
// second byte of its Format word is listed: 0x00001200 yields 0x12 and so 1.
uint32_t ComputeTargetFormatFlag(const GpuState& state, uint32_t backBufferHeader) {
  if (GetGpuStateWord(state, GpuStatePosition(state, state.renderStates[155])) != 2) return 0;
  const uint32_t target = GetGpuStateWord(state, GpuStatePosition(state, state.renderTarget.header));
  if (target == 0 || target == backBufferHeader) return 0;
  const uint32_t format = GetGpuStateWord(state, GpuStatePosition(state, state.renderTarget.Format));
  switch ((format >> 8) & 0xFF) {
    case 0x11: case 0x12: case 0x13: case 0x17: case 0x1C: case 0x1E:
      return 1;
    default:
      return 0;
  }
}

// No setter here recomputes the flag, so this has to be called again after one of its inputs
// changes.
void UpdateTargetFormatFlag(GpuState& state, uint32_t backBufferHeader) {
  StoreRelaxed(state, kTargetFlagPosition, ComputeTargetFormatFlag(state, backBufferHeader));
  MarkGpuState(state, kTargetFlagPosition, 4);
}

}  // namespace gpu
