/*
 * Turns one draw into bindings, attributes and indices by finding the vertex range it touches,
 * collecting the registers it reads and picking one of two routes. A single register that cannot
 * be fetched as it lies sends the whole draw to CPU conversion; the routes are not mixed within a
 * draw. StreamSpan checks vertex memory for both, and GenerateMapped turns pattern entries into
 * positions within the bindings. Results may point into guest memory, the caller's index array or
 * the vectors of `out`, so they hold until those change or the next call resets them.
 */
#include "gpu/VertexAssembly.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/services/Log.h"
#include "kernel/GuestMemory.h"

namespace gpu {
namespace {

std::atomic<int> g_cpuPathLines{0};
std::atomic<int> g_skippedLines{0};
std::atomic<int> g_oversizeLines{0};

// The old value is compared, so a limit of 16 lets the first 16 calls through. Relaxed order is
// enough because the counter guards no other data.
bool Within(std::atomic<int>& counter, int limit) { return counter.fetch_add(1, std::memory_order_relaxed) < limit; }

struct UsedRegister {
  uint32_t reg;
  uint32_t stream;
  uint32_t offset;
  uint32_t type;
  uint32_t stride;
  VertexElementInfo info;
};

// The draw's vertex range in the title's numbering.
struct VertexRange {
  uint64_t first = 0;  // first vertex (base vertex index included)
  uint64_t size = 0;   // max - min + 1
  uint32_t min = 0;
};

// Old entries of attributes, bindings and gather stay behind, so readers must go by attributeMask
// and bindingCount.
void Reset(VertexAssembly& out) {
  out.converted.clear();
  out.generatedIndices.clear();
  out.attributeMask = 0;
  out.vertexCount = 0;
  out.topology = 2;
  out.strip = 0;
  out.pretransformed = 0;
  out.conversions = 0;
  out.bindingCount = 0;
  out.indexData = nullptr;
  out.indices16 = 0;
  out.indexCount = 0;
  out.drawVertexCount = 0;
  out.vertexOffset = 0;
}

void MinMax(const uint16_t* indices, uint32_t count, uint32_t& lo, uint32_t& hi) {
  uint16_t a = 0xFFFF, b = 0;
  for (uint32_t i = 0; i < count; ++i) {
    a = std::min(a, indices[i]);
    b = std::max(b, indices[i]);
  }
  lo = a;
  hi = b;
}

// Guest address of vertex 0 of a stream: the Data word of its vertex-buffer
// header, seen through the RAM window. False when the header is unreadable.
bool StreamBase(const GpuState& state, uint32_t stream, uint32_t& base) {
  uint32_t data;
  if (!kernel::TryRead(state.streams[stream].buffer + 4, data)) return false;
  base = kernel::PhysicalToVirtual(data);
  return true;
}

// Host view of `bytes` bytes at vertex `vertex` of a stream, or null when any
// of them lies outside the guest space or on an uncommitted page.
const uint8_t* StreamSpan(uint32_t base, uint64_t vertex, uint32_t stride, uint64_t bytes) {
  const uint64_t address = uint64_t{base} + vertex * stride;
  // Checked before the narrowing cast, which could otherwise wrap a far vertex round to a low
  // guest address.
  if (address >= kernel::kGuestSpaceSize) return nullptr;
  return kernel::GuestSpan(uint32_t(address), bytes);
}

void SkipLine(uint32_t stream) {
  if (Within(g_skippedLines, 16))
    app::LogPrint(1, "vertex: stream %u lies outside guest memory, draw skipped", stream);
}

// With `identity` the bindings already hold the vertices in draw order, so k is the position
// itself. Otherwise k is looked up and rebased to the first bound vertex: indices 7, 9, 8 with
// base 100 and first 107 turn k = 1 into 109 - 107 = 2.
void GenerateMapped(uint32_t primitive, uint32_t count, VertexAssembly& out, const uint16_t* indices,
                    uint32_t base, uint32_t start, bool identity, uint64_t first) {
  GenerateIndexPattern(primitive, count, out.generatedIndices);
  if (!identity) {
    for (uint32_t& k : out.generatedIndices) {
      const uint64_t v = indices ? uint64_t{indices[k]} + base : uint64_t{start} + k;
      k = uint32_t(v - first);
    }
  }
  out.indexData = out.generatedIndices.data();
  out.indices16 = 0;
  out.indexCount = uint32_t(out.generatedIndices.size());
}

bool DirectPath(const GpuState& state, uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices,
                const VertexRange& range, const UsedRegister* used, uint32_t usedCount, VertexAssembly& out) {
  // Six indices are gathered once their range exceeds 1048 vertices. Without indices range.size
  // equals count, so such a draw never gathers.
  const bool gather = uint64_t{count} * 4 + 1024 < range.size;
  if (gather && count > kMaxAssembledVertices) return false;
  const uint32_t base = state.baseVertexIndex;
  int32_t bindingOf[16];
  std::fill(std::begin(bindingOf), std::end(bindingOf), -1);
  for (uint32_t u = 0; u < usedCount; ++u) {
    const UsedRegister& r = used[u];
    if (bindingOf[r.stream] < 0) {
      // The binding reaches past the last vertex's stride by the widest
      // element that overhangs it (three-component types fetch four).
      uint32_t reach = r.stride;
      for (uint32_t v = 0; v < usedCount; ++v)
        if (used[v].stream == r.stream) reach = std::max(reach, used[v].offset + used[v].info.bytes);
      uint32_t streamBase;
      if (!StreamBase(state, r.stream, streamBase)) return SkipLine(r.stream), false;
      const uint32_t b = out.bindingCount++;
      bindingOf[r.stream] = int32_t(b);
      VertexAssembly::Binding& binding = out.bindings[b];
      binding.stride = r.stride;
      if (gather) {
        std::vector<uint8_t>& copy = out.gather[b];
        // Each vertex copies one stride, so the extra reach after the last one stays zero and its
        // fetch remains inside the buffer.
        copy.assign(size_t{count} * r.stride + (reach - r.stride), 0);
        // One check of the full range is tried first. If it fails, each vertex is checked alone,
        // so a hole between the referenced vertices does not lose the draw.
        const uint8_t* whole = StreamSpan(streamBase, range.first, r.stride, (range.size - 1) * r.stride + r.stride);
        for (uint32_t i = 0; i < count; ++i) {
          const uint64_t vertex = indices ? uint64_t{indices[i]} + base : uint64_t{start} + i;
          const uint8_t* source = whole ? whole + (vertex - range.first) * r.stride
                                        : StreamSpan(streamBase, vertex, r.stride, r.stride);
          if (!source) return SkipLine(r.stream), false;
          std::memcpy(copy.data() + size_t{i} * r.stride, source, r.stride);
        }
        binding.data = copy.data();
        binding.size = uint32_t(copy.size());
      } else {
        // The last vertex needs its reach, the others a stride: 4 vertices of stride 12 and reach
        // 16 take 3 * 12 + 16 = 52 bytes.
        const uint64_t bytes = (range.size - 1) * r.stride + reach;
        binding.data = StreamSpan(streamBase, range.first, r.stride, bytes);
        if (!binding.data || bytes > UINT32_MAX) return SkipLine(r.stream), false;
        binding.size = uint32_t(bytes);
      }
    }
    out.attributes[r.reg] = {r.info.fetchFormat, uint8_t(bindingOf[r.stream]), uint16_t(r.offset)};
    // Code 4 of register 9 lands in bits 36 to 39. The OR relies on Reset having cleared the field
    // and on codes fitting four bits.
    out.conversions |= uint64_t{r.info.conversion} << (4 * r.reg);
  }
  out.vertexCount = gather ? count : uint32_t(range.size);
  switch (primitive) {
    case 1: case 2: case 4: case 5: case 6: {
      out.topology = primitive == 1 ? 0 : primitive <= 4 ? 1 : 2;
      out.strip = primitive == 4 || primitive == 6;
      if (indices && !gather) {
        out.indexData = indices;
        out.indices16 = 1;
        out.indexCount = count;
        // The caller's indices are used in place. The binding starts at the lowest index with the
        // base vertex already included, so min alone is subtracted: with base 20 and min 500,
        // index 501 becomes 1, which is vertex 521.
        out.vertexOffset = -int32_t(range.min);
      } else {
        out.drawVertexCount = count;
      }
      // A count too small for one primitive drops the draw even though `out` has been filled in.
      const uint32_t least = primitive == 1 ? 1 : primitive <= 4 ? 2 : 3;
      return count >= least;
    }
    default:
      if (count > kMaxAssembledVertices) return false;
      out.topology = primitive == 3 ? 1 : 2;
      GenerateMapped(primitive, count, out, indices, base, start, gather, range.first);
      return out.indexCount != 0;
  }
}

bool CpuPath(uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices, const GpuState& state,
             const VertexRange& range, const UsedRegister* used, uint32_t usedCount, const UsedRegister& failed,
             VertexAssembly& out) {
  if (Within(g_cpuPathLines, 32))
    app::LogPrint(1, "vertex: converted on the CPU: v%d type %02X offset %u stride %u", int(failed.reg), failed.type,
                  failed.offset, failed.stride);
  const bool compact = uint64_t{count} * 2 + 64 < range.size;
  const uint64_t n = compact ? count : range.size;
  // count is tested as well as n because a small range can still have a very long index list to
  // expand.
  if (n > kMaxAssembledVertices || count > kMaxAssembledVertices) {
    if (Within(g_oversizeLines, 16)) app::LogPrint(1, "vertex: draw of %llu vertices skipped", (unsigned long long)n);
    return false;
  }
  const uint32_t base = state.baseVertexIndex;
  out.vertexCount = uint32_t(n);
  // The largest draw with 16 registers takes 2^22 * 16 * 16 = 2^30 bytes, so the size fits the
  // binding's 32-bit field.
  out.converted.resize(size_t(n) * usedCount * 16);
  for (uint32_t u = 0; u < usedCount; ++u) {
    const UsedRegister& r = used[u];
    uint32_t streamBase;
    if (!StreamBase(state, r.stream, streamBase)) return SkipLine(r.stream), false;
    const uint32_t bytes = ConvertedElementBytes(r.type);
    // One check for the whole range when it is read in full; vertex by vertex
    // when only the title's vertices of a wide range are read.
    const uint8_t* whole =
        compact ? nullptr : StreamSpan(streamBase, range.first, r.stride, (n - 1) * r.stride + r.offset + bytes);
    if (!compact && !whole) return SkipLine(r.stream), false;
    for (uint64_t j = 0; j < n; ++j) {
      const uint8_t* element;
      if (compact) {
        const uint64_t vertex = indices ? uint64_t{indices[j]} + base : uint64_t{start} + j;
        element = StreamSpan(streamBase, vertex, r.stride, uint64_t{r.offset} + bytes);
        if (!element) return SkipLine(r.stream), false;
        element += r.offset;
      } else {
        element = whole + j * r.stride + r.offset;
      }
      float value[4];
      ConvertVertexElement(r.type, element, value);
      // Registers are interleaved per vertex: with three in use, slot 1 of vertex 2 lands at byte
      // (2 * 3 + 1) * 16 = 112.
      std::memcpy(out.converted.data() + (j * usedCount + u) * 16, value, 16);
    }
    out.attributes[r.reg] = {kFetchR32G32B32A32Float, 0, uint16_t(16 * u)};
  }
  out.bindings[0] = {out.converted.data(), uint32_t(out.converted.size()), 16 * usedCount};
  out.bindingCount = 1;
  out.topology = primitive == 1 ? 0 : primitive <= 4 ? 1 : 2;
  // Strips are expanded into lists here too, so `strip` stays 0. Compact vertices are already in
  // draw order and need no mapping.
  GenerateMapped(primitive, count, out, indices, base, start, compact, range.first);
  return out.indexCount != 0;
}

}  // namespace

bool AssembleVertices(const GpuState& state, uint32_t primitive, uint32_t start, uint32_t count,
                      const uint16_t* indices, VertexAssembly& out) {
  Reset(out);
  if (primitive == 0 || primitive > 10 || count == 0) return false;
  VertexShader fvfDeclaration;
  const VertexShader* declaration;
  const uint32_t handle = state.vertexShaderHandle;
  if (handle & 1) {
    declaration = state.vertexShader.get();
    if (!declaration) return false;
  } else {
    FvfToDeclaration(handle, fvfDeclaration);
    declaration = &fvfDeclaration;
    out.pretransformed = (handle & 0xE) == 4;
  }

  VertexRange range;
  // `start` is ignored with indices, and the base vertex index without them. Indices 10 and 14
  // with base 100 give min 10, size 5 and first 110.
  if (indices) {
    uint32_t lo, hi;
    MinMax(indices, count, lo, hi);
    range.min = lo;
    range.size = uint64_t{hi} - lo + 1;
    range.first = uint64_t{lo} + state.baseVertexIndex;
  } else {
    range.size = count;
    range.first = start;
  }

  UsedRegister used[16];
  uint32_t usedCount = 0;
  const UsedRegister* failed = nullptr;
  for (uint32_t r = 0; r < 16; ++r) {
    const VertexShader::Register& reg = declaration->registers[r];
    if (reg.stream < 0 || reg.stream >= 16 || reg.type == 0 || reg.type == 2) continue;
    const uint32_t stream = uint32_t(reg.stream);
    // A register whose stream has no buffer stays out of attributeMask; the draw is dropped when
    // no register remains.
    if (state.streams[stream].buffer == 0) continue;
    const uint32_t stride = state.streams[stream].stride != 0 ? state.streams[stream].stride : declaration->strides[stream];
    UsedRegister& u = used[usedCount++];
    u = {r, stream, reg.offset, reg.type, stride, GetVertexElementInfo(reg.type)};
    out.attributeMask |= uint16_t(1u << r);
    // At least 1, so an unknown type with 0 bytes does not cause a modulo by zero. A two-byte
    // format may sit at offset 6, but an eight-byte one may not, as 6 % 4 is 2.
    const uint32_t alignment = std::max<uint32_t>(1, std::min<uint32_t>(u.info.bytes, 4));
    const bool direct = stride != 0 && stride % 4 == 0 && stride <= out.maxBindingStride &&
                        u.info.fetchFormat != kFetchNone && u.offset <= 0xFFFF &&
                        u.offset <= out.maxAttributeOffset && u.offset % alignment == 0;
    if (!direct && !failed) failed = &u;
  }
  if (usedCount == 0) return false;
  return failed ? CpuPath(primitive, start, count, indices, state, range, used, usedCount, *failed, out)
                : DirectPath(state, primitive, start, count, indices, range, used, usedCount, out);
}

}  // namespace gpu
