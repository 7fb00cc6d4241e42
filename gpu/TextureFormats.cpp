/*
 * Turns a guest resource header into a description of the texture's memory, then computes how many
 * bytes each level, face and whole texture takes and where each one starts. The format table
 * drives this: the row found for a code supplies the bits and the swizzled and compressed flags
 * used in the size arithmetic. DecodeTextureHeader comes first, and the size and offset functions
 * work on its TextureInfo without reading guest memory again. The one state that keeps changing is
 * the generation registry, keyed by translated data address and guarded by its mutex.
 */
#include "gpu/TextureFormats.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "kernel/GuestMemory.h"

namespace gpu {

// Row order is free because RowIndex maps codes to rows, but each code must be below 256. The
// number of rows must equal kTextureFormatCount: a missing one would leave a zero-filled row whose
// code 0 takes over the index entry of L8.
const TextureFormatRow XboxTextureFormatTable[kTextureFormatCount] = {
    {0x00, "L8", 8, 1, 0, 0, 0},
    {0x01, "AL8", 8, 1, 0, 0, 0},
    {0x02, "A1R5G5B5", 16, 1, 0, 0, 0},
    {0x03, "X1R5G5B5", 16, 1, 0, 0, 0},
    {0x04, "A4R4G4B4", 16, 1, 0, 0, 0},
    {0x05, "R5G6B5", 16, 1, 0, 0, 0},
    {0x06, "A8R8G8B8", 32, 1, 0, 0, 0},
    {0x07, "X8R8G8B8", 32, 1, 0, 0, 0},
    {0x0B, "P8", 8, 1, 0, 0, 0},
    {0x0C, "DXT1", 8, 0, 1, 0, 1},
    {0x0E, "DXT3", 16, 0, 1, 0, 2},
    {0x0F, "DXT5", 16, 0, 1, 0, 3},
    {0x10, "LIN_A1R5G5B5", 16, 0, 0, 0, 0},
    {0x11, "LIN_R5G6B5", 16, 0, 0, 0, 0},
    {0x12, "LIN_A8R8G8B8", 32, 0, 0, 0, 0},
    {0x13, "LIN_L8", 8, 0, 0, 0, 0},
    {0x16, "LIN_R8B8", 16, 0, 0, 0, 0},
    {0x17, "LIN_G8B8", 16, 0, 0, 0, 0},
    {0x19, "A8", 8, 1, 0, 0, 0},
    {0x1A, "A8L8", 16, 1, 0, 0, 0},
    {0x1B, "LIN_AL8", 8, 0, 0, 0, 0},
    {0x1C, "LIN_X1R5G5B5", 16, 0, 0, 0, 0},
    {0x1D, "LIN_A4R4G4B4", 16, 0, 0, 0, 0},
    {0x1E, "LIN_X8R8G8B8", 32, 0, 0, 0, 0},
    {0x1F, "LIN_A8", 8, 0, 0, 0, 0},
    {0x20, "LIN_A8L8", 16, 0, 0, 0, 0},
    {0x24, "YUY2", 16, 0, 0, 0, 0},
    {0x25, "UYVY", 16, 0, 0, 0, 0},
    {0x27, "L6V5U5", 16, 1, 0, 0, 0},
    {0x28, "V8U8", 16, 1, 0, 0, 0},
    {0x29, "R8B8", 16, 1, 0, 0, 0},
    {0x2A, "D24S8", 32, 1, 0, 1, 4},
    {0x2B, "F24S8", 32, 1, 0, 1, 4},
    {0x2C, "D16", 16, 1, 0, 1, 4},
    {0x2D, "F16", 16, 1, 0, 1, 4},
    {0x2E, "LIN_D24S8", 32, 0, 0, 1, 4},
    {0x2F, "LIN_F24S8", 32, 0, 0, 1, 4},
    {0x30, "LIN_D16", 16, 0, 0, 1, 4},
    {0x31, "LIN_F16", 16, 0, 0, 1, 4},
    {0x32, "L16", 16, 1, 0, 0, 0},
    {0x33, "V16U16", 32, 1, 0, 0, 0},
    {0x35, "LIN_L16", 16, 0, 0, 0, 0},
    {0x36, "LIN_V16U16", 32, 0, 0, 0, 0},
    {0x37, "LIN_L6V5U5", 16, 0, 0, 0, 0},
    {0x38, "R5G5B5A1", 16, 1, 0, 0, 0},
    {0x39, "R4G4B4A4", 16, 1, 0, 0, 0},
    {0x3A, "A8B8G8R8", 32, 1, 0, 0, 0},
    {0x3B, "B8G8R8A8", 32, 1, 0, 0, 0},
    {0x3C, "R8G8B8A8", 32, 1, 0, 0, 0},
    {0x3D, "LIN_R5G5B5A1", 16, 0, 0, 0, 0},
    {0x3E, "LIN_R4G4B4A4", 16, 0, 0, 0, 0},
    {0x3F, "LIN_A8B8G8R8", 32, 0, 0, 0, 0},
    {0x40, "LIN_B8G8R8A8", 32, 0, 0, 0, 0},
    {0x41, "LIN_R8G8B8A8", 32, 0, 0, 0, 0},
};

namespace {

// Neither swizzled nor compressed, so a power-of-two texture with an unknown code is laid out as
// linear with 4 bytes per texel.
constexpr TextureFormatRow kUnknownFormat = {0xFFFFFFFF, "unknown", 32, 0, 0, 0, 6};
constexpr uint8_t kNoRow = 0xFF;

// Row index per code 0-255, so a lookup is one load on the per-draw path.
const std::array<uint8_t, 256>& RowIndex() {
  // Built once on first use; the language makes that initialisation safe when several threads
  // arrive together.
  static const std::array<uint8_t, 256> index = [] {
    std::array<uint8_t, 256> a{};
    a.fill(kNoRow);
    for (uint32_t i = 0; i < kTextureFormatCount; ++i) a[XboxTextureFormatTable[i].code] = static_cast<uint8_t>(i);
    return a;
  }();
  return index;
}

// `value >> shift` that stays defined for any shift, never below 1.
inline uint64_t LevelDim(uint32_t value, uint32_t level) {
  const uint64_t v = level >= 32 ? 0 : (uint64_t{value} >> level);
  return v ? v : 1;
}

// Smallest l with 2^l >= v: 5 gives 3, while 0 and 1 give 0. The 64-bit shift keeps l = 32 defined
// for values above 2^31.
inline uint32_t CeilLog2(uint32_t v) {
  uint32_t l = 0;
  while (l < 32 && (uint64_t{1} << l) < v) ++l;
  return l;
}

struct TextureGenerationRegistry {
  std::mutex mutex;
  std::unordered_map<uint32_t, uint64_t> generations;
  uint64_t counter = 0;
};

TextureGenerationRegistry& Registry() {
  static TextureGenerationRegistry* registry = new TextureGenerationRegistry;  // never destroyed: used until exit
  return *registry;
}

}  // namespace

const TextureFormatRow& GetTextureFormatInfo(uint32_t code) {
  if (code >= 256) return kUnknownFormat;
  const uint8_t i = RowIndex()[code];
  return i == kNoRow ? kUnknownFormat : XboxTextureFormatTable[i];
}

bool DecodeTextureHeader(uint32_t header, TextureInfo& out) {
  if (header == 0) return false;
  uint32_t words[5];
  if (!kernel::ReadGuest(header, words, sizeof words)) return false;
  const uint32_t common = words[0], data = words[1], format = words[3], size = words[4];
  // Bit 16 is outside the mask, so types 4 and 5 both pass.
  if ((common & 0x60000) != 0x40000) return false;
  TextureInfo t;
  t.data = kernel::PhysicalToVirtual(data);
  t.format = (format >> 8) & 0xFF;
  t.cube = (format >> 2) & 1;
  t.levels = (format >> 16) & 0xF;
  if (t.levels == 0) t.levels = 1;
  // A non-zero Size word gives explicit dimensions, each stored minus one, and a pitch in 64-byte
  // steps. 0x271DF27F gives width 0x27F + 1 = 640, height 0x1DF + 1 = 480 and pitch 39 * 64 + 64 =
  // 2560. Such a texture has one level whatever Format says.
  if (size != 0) {
    t.width = (size & 0xFFF) + 1;
    t.height = ((size >> 12) & 0xFFF) + 1;
    t.pitch = ((size >> 24) & 0xFF) * 64 + 64;
    t.depth = 1;
    t.levels = 1;
    t.linear = 1;
  } else {
    const uint32_t log2w = (format >> 20) & 0xF;
    t.width = 1u << log2w;
    t.height = 1u << ((format >> 24) & 0xF);
    // The depth exponent counts only when the dimension field is 3; otherwise its bits are ignored
    // and depth is 1.
    t.depth = ((format >> 4) & 0xF) == 3 ? 1u << ((format >> 28) & 0xF) : 1;
    const TextureFormatRow& row = GetTextureFormatInfo(t.format);
    t.linear = (!row.swizzled && !row.compressed) ? 1 : 0;
    t.pitch = (uint32_t{row.bits} << log2w) >> 3;
  }
  // Written only here, so a failed decode leaves the caller's struct untouched.
  out = t;
  return true;
}

uint64_t GetLevelSize(const TextureInfo& info, uint32_t level) {
  // Linear levels do not shrink: each takes the full height times pitch, which GetLevelOffset
  // relies on when it multiplies.
  if (info.linear) return uint64_t{info.height} * info.pitch;
  const TextureFormatRow& row = GetTextureFormatInfo(info.format);
  const uint64_t w = LevelDim(info.width, level), h = LevelDim(info.height, level);
  const uint64_t d = LevelDim(info.depth, level);
  // Partial blocks count as whole ones, so a 2x2 DXT1 level still takes 8 bytes. Here bits is
  // bytes per block, hence no division by 8.
  if (row.compressed) return uint64_t{row.bits} * d * ((w + 3) / 4) * ((h + 3) / 4);
  return uint64_t{row.bits} * w * h * d / 8;
}

namespace {
uint64_t SumOfLevels(const TextureInfo& info, uint32_t count) {
  uint64_t sum = 0;
  for (uint32_t l = 0; l < count; ++l) sum += GetLevelSize(info, l);
  return sum;
}
}  // namespace

uint64_t GetFaceSize(const TextureInfo& info) {
  if (info.levels == 0) return 0;
  // An 8x8 L8 face with 4 levels sums to 64 + 16 + 4 + 1 = 85 and rounds up to 128.
  return (SumOfLevels(info, info.levels) + 127) & ~uint64_t{127};
}

uint64_t GetTextureSize(const TextureInfo& info) {
  if (info.cube) return 6 * GetFaceSize(info);
  return SumOfLevels(info, info.levels);
}

uint64_t GetLevelOffset(const TextureInfo& info, uint32_t level, uint32_t face) {
  uint64_t offset = info.cube ? uint64_t{face} * GetFaceSize(info) : 0;
  if (info.linear) return offset + uint64_t{level} * info.height * info.pitch;
  // Past level 31 every dimension is 1; no caller asks, but the loop stays short.
  const uint32_t n = level < 64 ? level : 64;
  // Levels beyond 64 all have the same size, so they are multiplied instead of summed, which
  // bounds the loop for any level number.
  return offset + SumOfLevels(info, n) + uint64_t{level - n} * GetLevelSize(info, 64);
}

const uint8_t* GuestTextureData(const TextureInfo& info, uint64_t& size) {
  size = GetTextureSize(info);
  // The size is set even when null is returned, and a size larger than the guest space is refused
  // before a span is requested.
  if (info.data == 0 || size > kernel::kGuestSpaceSize) return nullptr;
  return kernel::GuestSpan(info.data, size);
}

// An axis that runs out of bits drops out and the others take the following bits. For 8x2x1, x
// gets bits 0, 2 and 3 (mask 13) and y gets bit 1 (mask 2), so texel (5, 1) lands at 9 | 2 = 11.
SwizzleMasks MakeSwizzleMasks(uint32_t width, uint32_t height, uint32_t depth) {
  const uint32_t lx = CeilLog2(width), ly = CeilLog2(height), lz = CeilLog2(depth);
  SwizzleMasks m;
  uint32_t bit = 0;
  for (uint32_t r = 0; (r < lx || r < ly || r < lz) && bit < 64; ++r) {
    if (r < lx && bit < 64) m.x |= uint64_t{1} << bit++;
    if (r < ly && bit < 64) m.y |= uint64_t{1} << bit++;
    if (r < lz && bit < 64) m.z |= uint64_t{1} << bit++;
  }
  return m;
}

uint64_t DepositBits(uint64_t value, uint64_t mask) {
  uint64_t result = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1) {
    // Isolates the lowest set bit of the mask; value bits beyond the mask's bit count are dropped.
    const uint64_t lowest = mask & (0 - mask);
    if (value & bit) result |= lowest;
    mask ^= lowest;
  }
  return result;
}

uint32_t ToLinearFormat(uint32_t code) {
  switch (code) {
    case 0x02: return 0x10;
    case 0x03: return 0x1C;
    case 0x05: return 0x11;
    case 0x06: return 0x12;
    case 0x07: return 0x1E;
    default: break;
  }
  // Codes that are not swizzled, including DXT and unknown ones, pass through unchanged; swizzled
  // codes without a case above become 0x1E.
  if (code != 0 && !GetTextureFormatInfo(code).swizzled) return code;
  return 0x1E;
}

uint32_t ToLinearDepthFormat(uint32_t code) {
  // The four swizzled depth codes sit exactly 4 below their linear counterparts, in the same
  // order: 0x2C becomes 0x30.
  if (code >= 0x2A && code <= 0x2D) return code + 4;
  if (GetTextureFormatInfo(code).depth) return code;
  return 0x2E;
}

bool GetSurfaceExtent(const SurfaceDesc& surface, uint32_t& width, uint32_t& height, TextureInfo* layout) {
  TextureInfo info;
  if (surface.header != 0 && DecodeTextureHeader(surface.header, info)) {
    width = info.width;
    height = info.height;
    if (layout) *layout = info;
    return true;
  }
  width = 640;
  height = 480;
  return false;
}

SurfaceDesc MakeSurfaceDesc(uint32_t header) {
  SurfaceDesc d;
  if (header == 0) return d;
  d.header = header;
  uint32_t words[5];
  // When the read fails the descriptor keeps the header address and its other fields stay at their
  // defaults. Data is the raw word, not translated as in TextureInfo.
  if (kernel::ReadGuest(header, words, sizeof words)) {
    d.Data = words[1];
    d.Format = words[3];
    d.Size = words[4];
  }
  return d;
}

void BumpTextureGeneration(uint32_t header) {
  if (header == 0) return;
  uint32_t data;
  // The bound keeps the four bytes at header + 4 from wrapping past the end of the 32-bit address
  // range.
  if (header > 0xFFFFFFFFu - 8 || !kernel::TryRead(header + 4, data)) return;
  TextureGenerationRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Uses the same translation as DecodeTextureHeader, so TextureInfo::data finds the entry, and
  // headers sharing memory share a generation. Incrementing first keeps 0 free to mean never
  // bumped.
  r.generations[kernel::PhysicalToVirtual(data)] = ++r.counter;
}

uint64_t GetTextureGeneration(uint32_t address) {
  TextureGenerationRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.generations.find(address);
  return it == r.generations.end() ? 0 : it->second;
}

}  // namespace gpu
