// Vertex element formats, FVF layouts, the CPU conversion of one element and
// the generated index patterns of vertex assembly.
#include <algorithm>
#include <cstring>

#include "gpu/VertexAssembly.h"

namespace gpu {
namespace {

// Signed normalized data has one code below -1: -32768 / 32767 is about -1.00003 and is raised to
// -1. The positive end stops at 1 by itself.
float Max1(float v) { return v < -1.0f ? -1.0f : v; }

// Flipping the sign bit and then subtracting it turns an 11-bit 0x7FF into 0x3FF - 0x400 = -1.
// Higher bits are masked off first, so the caller may pass a word that still holds other fields.
int32_t SignExtend(uint32_t value, unsigned bits) {
  const uint32_t sign = 1u << (bits - 1);
  value &= (1u << bits) - 1;
  return int32_t(value ^ sign) - int32_t(sign);
}

template <typename T>
T Load(const uint8_t* p, uint32_t i) {
  T v;
  std::memcpy(&v, p + sizeof(T) * i, sizeof(T));
  return v;
}

}  // namespace

// Three-component 8-bit and 16-bit types are fetched as four, so `bytes` can exceed
// ConvertedElementBytes: type 0x31 fetches 8 against 6. An unknown type returns kFetchNone, which
// forces the CPU path.
VertexElementInfo GetVertexElementInfo(uint32_t type) {
  switch (type) {
    case 0x11: return {kFetchR16Snorm, 0, 2};
    case 0x21: return {kFetchR16G16Snorm, 0, 4};
    case 0x31: return {kFetchR16G16B16A16Snorm, 1, 8};
    case 0x41: return {kFetchR16G16B16A16Snorm, 0, 8};
    case 0x12: return {kFetchR32Float, 0, 4};
    case 0x22: return {kFetchR32G32Float, 0, 8};
    case 0x32: return {kFetchR32G32B32Float, 0, 12};
    case 0x42: return {kFetchR32G32B32A32Float, 0, 16};
    case 0x14: return {kFetchR8Unorm, 0, 1};
    case 0x24: return {kFetchR8G8Unorm, 0, 2};
    case 0x34: return {kFetchR8G8B8A8Unorm, 1, 4};
    case 0x44: return {kFetchR8G8B8A8Unorm, 0, 4};
    case 0x15: return {kFetchR16Sint, 2, 2};
    case 0x25: return {kFetchR16G16Sint, 2, 4};
    case 0x35: return {kFetchR16G16B16A16Sint, 3, 8};
    case 0x45: return {kFetchR16G16B16A16Sint, 2, 8};
    case 0x16: return {kFetchR32Uint, 4, 4};
    case 0x40: return {kFetchB8G8R8A8Unorm, 0, 4};
    case 0x72: return {kFetchR32G32B32Float, 5, 12};
    default: return {};
  }
}

void FvfToDeclaration(uint32_t fvf, VertexShader& out) {
  for (VertexShader::Register& r : out.registers) r = {-1, 0, 0};
  uint32_t offset = 0;
  // Elements are packed without gaps, so the order of the put calls is the vertex layout. FVF
  // 0x142 places registers 0, 3 and 9 at offsets 0, 12 and 16, with a stride of 24.
  const auto put = [&](uint32_t reg, uint32_t type, uint32_t bytes) {
    out.registers[reg] = {0, offset, type};
    offset += bytes;
  };
  const uint32_t position = fvf & 0xE;
  if (position == 2) {
    put(0, 0x32, 12);
  } else if (position == 4) {
    put(0, 0x42, 16);
  } else if (position >= 6 && position <= 12) {
    // Position codes 6, 8, 10 and 12 carry one to four weights, and the formula below gives types
    // 0x12, 0x22, 0x32 and 0x42.
    const uint32_t weights = (position - 4) / 2;
    put(0, 0x32, 12);
    put(1, 8 * position - 30, 4 * weights);
  }
  if (fvf & 0x10) put(2, 0x32, 12);
  if (fvf & 0x20) put(6, 0x12, 4);
  if (fvf & 0x40) put(3, 0x40, 4);
  if (fvf & 0x80) put(4, 0x40, 4);
  const uint32_t sets = std::min<uint32_t>((fvf >> 8) & 0xF, 4);
  static constexpr uint32_t kTypes[4] = {0x22, 0x32, 0x42, 0x12};
  static constexpr uint32_t kBytes[4] = {8, 12, 16, 4};
  for (uint32_t i = 0; i < sets; ++i) {
    const uint32_t code = (fvf >> (16 + 2 * i)) & 3;
    put(9 + i, kTypes[code], kBytes[code]);
  }
  std::fill(std::begin(out.strides), std::end(out.strides), 0u);
  out.strides[0] = offset;
}

// Must cover what ConvertVertexElement reads, since callers check memory by this size. Type 0x72
// is handled before the switch, which would report 16 bytes for it.
uint32_t ConvertedElementBytes(uint32_t type) {
  const uint32_t c = std::min<uint32_t>(type >> 4, 4);
  if (type == 0x72) return 12;
  switch (type & 0xF) {
    case 0: return 4;
    case 1: return 2 * c;
    case 2: return 4 * c;
    case 4: return c;
    case 5: return 2 * c;
    case 6: return 4;
    default: return 0;
  }
}

void ConvertVertexElement(uint32_t type, const uint8_t* e, float out[4]) {
  out[0] = 0.0f;
  out[1] = 0.0f;
  out[2] = 0.0f;
  out[3] = 1.0f;
  const uint32_t c = std::min<uint32_t>(type >> 4, 4);
  if (type == 0x72) {
    out[0] = Load<float>(e, 0);
    out[1] = Load<float>(e, 1);
    // The third float goes to w, leaving z at its default of 0.
    out[3] = Load<float>(e, 2);
    return;
  }
  switch (type & 0xF) {
    case 0:
      out[0] = e[2] / 255.0f;
      out[1] = e[1] / 255.0f;
      out[2] = e[0] / 255.0f;
      out[3] = e[3] / 255.0f;
      break;
    case 1:
      for (uint32_t i = 0; i < c; ++i) out[i] = Max1(Load<int16_t>(e, i) / 32767.0f);
      break;
    case 2:
      for (uint32_t i = 0; i < c; ++i) out[i] = Load<float>(e, i);
      break;
    case 4:
      for (uint32_t i = 0; i < c; ++i) out[i] = e[i] / 255.0f;
      break;
    case 5:
      for (uint32_t i = 0; i < c; ++i) out[i] = float(Load<int16_t>(e, i));
      break;
    // x takes bits 0 to 10, y bits 11 to 21 and z the ten bits above, hence the smaller divisor
    // for z.
    case 6: {
      const uint32_t v = Load<uint32_t>(e, 0);
      out[0] = Max1(float(SignExtend(v, 11)) / 1023.0f);
      out[1] = Max1(float(SignExtend(v >> 11, 11)) / 1023.0f);
      out[2] = Max1(float(SignExtend(v >> 22, 10)) / 511.0f);
      break;
    }
    default:
      break;
  }
}

// The loop bounds add to k instead of subtracting from count, so a count of 0 yields nothing.
// Leftover vertices of an incomplete primitive are dropped.
void GenerateIndexPattern(uint32_t primitive, uint32_t count, std::vector<uint32_t>& out) {
  const auto add = [&out](std::initializer_list<uint32_t> ks) { out.insert(out.end(), ks); };
  switch (primitive) {
    case 1:
      for (uint32_t k = 0; k < count; ++k) add({k});
      break;
    case 2:
      for (uint32_t k = 0; k + 1 < count; k += 2) add({k, k + 1});
      break;
    case 3:
      if (count < 2) break;
      for (uint32_t k = 0; k + 1 < count; ++k) add({k, k + 1});
      // With two vertices the closing edge would repeat the single segment already added.
      if (count != 2) add({count - 1, 0});
      break;
    case 4:
      for (uint32_t k = 0; k + 1 < count; ++k) add({k, k + 1});
      break;
    case 5:
      for (uint32_t k = 0; k + 2 < count; k += 3) add({k, k + 1, k + 2});
      break;
    case 6:
      for (uint32_t k = 0; k + 2 < count; ++k) {
        // Odd triangles swap their first two vertices to keep the winding of the even ones: k = 1
        // gives 2, 1, 3.
        if (k % 2 == 0) add({k, k + 1, k + 2});
        else add({k + 1, k, k + 2});
      }
      break;
    case 7:
    case 10:
      for (uint32_t k = 1; k + 1 < count; ++k) add({0, k, k + 1});
      break;
    case 8:
      for (uint32_t k = 0; k + 3 < count; k += 4) add({k, k + 1, k + 2, k, k + 2, k + 3});
      break;
    case 9:
      // Each step of two adds one quad that shares an edge with the previous one; vertices 0 to 3
      // give 0, 1, 2 and 1, 3, 2.
      for (uint32_t k = 0; k + 3 < count; k += 2) add({k, k + 1, k + 2, k + 1, k + 3, k + 2});
      break;
    default:
      break;
  }
}

}  // namespace gpu
