/*
 * Writes the title's vertex constants into GpuState and derives the viewport's scale and offset
 * entries from it. The constant hooks pass through CopyConstants, which checks index and memory,
 * to StoreVertexConstants, which stores the raw run and then widens the entries that need it. Mode
 * and screen-offset changes end in UpdateViewportConstants, which rebuilds entries 58 and 59 from
 * the stored state, so new state must be stored before that call. Both paths take their widening
 * from CurrentWidescreenCorrection, computed afresh from the aspect override, renderer mode and
 * bound target.
 */
#include "d3d/VertexConstants.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "app/services/Settings.h"
#include "d3d/Device.h"
#include "gpu/GpuState.h"
#include "gpu/TextureFormats.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr uint32_t kConstantCount = 192;
constexpr uint32_t kScaleEntry = 58;
constexpr uint32_t kOffsetEntry = 59;

std::atomic<uint8_t> g_noReservedConstants{0};

// The reference only locates the word, so it must point into this same state; the bits are then
// copied unconverted into a float.
float LoadFloat(const GpuState& state, const float& field) {
  const uint32_t bits = gpu::GetGpuStateWord(state, gpu::GpuStatePosition(state, field));
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
uint32_t LoadWord(const GpuState& state, const uint32_t& field) {
  return gpu::GetGpuStateWord(state, gpu::GpuStatePosition(state, field));
}
uint32_t LoadRelaxed(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }

// Copies up to `limit` constants from the guest floats at `address` to
// `index` on; false (nothing stored) when the floats cannot be read.
bool CopyConstants(uint32_t index, uint32_t address, uint32_t count) {
  // An index past the file or a zero count counts as success, so the title sees 0 and no memory is
  // read.
  if (index >= kConstantCount || count == 0) return true;
  // Clipped before the span is requested, so only floats that will be stored must be readable:
  // index 190 with count 4 needs 32 bytes, not 64.
  count = std::min(count, kConstantCount - index);
  const uint8_t* data = kernel::GuestSpan(address, 16 * uint64_t{count});
  if (!data) return false;
  StoreVertexConstants(index, reinterpret_cast<const float(*)[4]>(data), count);
  return true;
}

void NotInline(X86Context& ctx) {
  const uint32_t words = HookArg(ctx, 0);
  // Leftover words are dropped: 7 words store one constant, and fewer than 4 succeed without
  // touching the address.
  const bool ok = words < 4 || CopyConstants(ctx.ecx, ctx.edx, words / 4);
  HookReturn(ctx, ok ? 0 : kInvalidCall, 1);
}

}  // namespace

void StoreVertexConstants(uint32_t index, const float (*values)[4], uint32_t count) {
  GpuState& state = State();
  if (index >= kConstantCount) return;
  count = std::min(count, kConstantCount - index);
  // Stored and marked as one run (the marks of its constants, at most two
  // mask words), then each passes the widescreen correction, lowest first.
  gpu::SetGpuStateBytes(state, gpu::GpuStatePosition(state, state.vertexConstants[index]), values, 16 * size_t{count});
  // The correction edits the stored value in place, so it must run once per raw store; a second
  // pass would widen an entry twice.
  for (uint32_t i = 0; i < count; ++i) MarkVertexConstantDirty(index + i);
}

void SetVertexShaderConstant1(X86Context& ctx, uint8_t*) {
  HookReturn(ctx, CopyConstants(ctx.ecx, ctx.edx, 1) ? 0 : kInvalidCall, 0);
}

void SetVertexShaderConstant4(X86Context& ctx, uint8_t*) {
  HookReturn(ctx, CopyConstants(ctx.ecx, ctx.edx, 4) ? 0 : kInvalidCall, 0);
}

void SetVertexShaderConstantNotInline(X86Context& ctx, uint8_t*) { NotInline(ctx); }
void SetVertexShaderConstantNotInlineFast(X86Context& ctx, uint8_t*) { NotInline(ctx); }

void SetShaderConstantMode(X86Context& ctx, uint8_t*) {
  {
    const DeviceLock lock;
    g_noReservedConstants.store((HookArg(ctx, 0) & 0x10) != 0 ? 1 : 0);
    // Clearing the bit rebuilds entries 58 and 59 at once; setting it leaves their last values
    // until the title overwrites them.
    UpdateViewportConstants();
  }
  HookReturn(ctx, 0, 1);
}

void SetScreenSpaceOffset(X86Context& ctx, uint8_t*) {
  // The arguments are float bit patterns, carried as words so that no conversion changes them.
  const uint32_t offset[2] = {HookArg(ctx, 0), HookArg(ctx, 1)};
  GpuState& state = State();
  gpu::SetGpuStateBytes(state, gpu::GpuStatePosition(state, state.screenOffset), offset, sizeof offset);
  UpdateViewportConstants();
  HookReturn(ctx, 0, 2);
}

bool NoReservedConstants() { return g_noReservedConstants.load() != 0; }

WidescreenCorrection ComputeWidescreenCorrection(float aspect, uint32_t guestWidth, uint32_t guestHeight,
                                                 uint32_t targetWidth, uint32_t targetHeight, float multisampleX) {
  WidescreenCorrection c;
  // Written as a negation so that a NaN aspect is refused too; the zero width would otherwise
  // divide below.
  if (!(aspect > 0.0f) || guestWidth == 0) return c;
  const double wanted = std::round(double(aspect) * double(guestHeight));  // halves away from zero
  // Only widens. For 640x480 at 16:9, wanted is 853, e is 106.5 and stretch is about 1.333; at
  // aspect 1.0 the width stays 640 and e is 0.
  const double widened = std::max(double(guestWidth), wanted);
  if (widened == 0.0) return c;
  const double e = (widened - double(guestWidth)) * 0.5;
  if (e == 0.0 || targetWidth != guestWidth || targetHeight != guestHeight) return c;
  const float offset = float(e) * multisampleX;
  if (offset == 0.0f) return c;
  c.active = true;
  c.stretch = float(widened / double(guestWidth));
  c.offset = offset;
  return c;
}

WidescreenCorrection CurrentWidescreenCorrection() {
  const float aspect = app::AspectOverride();
  if (!(aspect > 0.0f)) return {};
  const GpuState& state = State();
  gpu::SurfaceDesc target;
  target.header = LoadWord(state, state.renderTarget.header);
  // With no colour target bound, as in a depth-only pass, the depth surface supplies the size
  // compared with the guest's.
  const gpu::SurfaceDesc& source = target.header != 0 ? state.renderTarget : state.depthSurface;
  target.header = LoadWord(state, source.header);
  target.Data = LoadWord(state, source.Data);
  target.Format = LoadWord(state, source.Format);
  target.Size = LoadWord(state, source.Size);
  uint32_t width = 0, height = 0;
  gpu::GetSurfaceExtent(target, width, height);
  return ComputeWidescreenCorrection(aspect, LoadRelaxed(RendererMode.width), LoadRelaxed(RendererMode.height),
                                     width, height, LoadFloat(state, state.multisampleScale[0]));
}

float GetHorizontalStretch() { return CurrentWidescreenCorrection().stretch; }

// Reads back what was just stored. With 640 widened to 853 and multisample x 1, an x of 320
// becomes 426.5 in entry 97 (times 853/640) and also in entry 98 (plus 106.5); entry 121 takes the
// offset in its fourth component.
void MarkVertexConstantDirty(uint32_t index) {
  if (index != 97 && index != 98 && index != 121) return;
  const WidescreenCorrection c = CurrentWidescreenCorrection();
  if (!c.active) return;
  GpuState& state = State();
  float* entry = state.vertexConstants[index];
  const size_t position = gpu::GpuStatePosition(state, state.vertexConstants[index]);
  float value[4];
  for (int k = 0; k < 4; ++k) value[k] = LoadFloat(state, entry[k]);
  if (index == 97) {
    if (c.stretch == 1.0f) return;
    value[0] *= c.stretch;
  } else if (index == 98) {
    value[0] += c.offset;
  } else {
    value[3] += c.offset;
  }
  gpu::SetGpuStateBytes(state, position, value, sizeof value);
}

// A 640x480 viewport at the origin, with unit multisample scale and no screen offset, gives x
// scale and offset 320, so -1..1 maps to 0..640. Stretch 853/640 and correction 106.5 make both
// 426.5, mapping to 0..853.
ViewportConstants ComputeViewportConstants(const GpuState& state, float stretch, float correctionOffset) {
  const float x = float(LoadWord(state, state.viewport.x));
  const float y = float(LoadWord(state, state.viewport.y));
  const float w = float(LoadWord(state, state.viewport.width));
  const float h = float(LoadWord(state, state.viewport.height));
  const float minZ = LoadFloat(state, state.viewport.minZ);
  const float maxZ = LoadFloat(state, state.viewport.maxZ);
  const float sx = LoadFloat(state, state.multisampleScale[0]);
  const float sy = LoadFloat(state, state.multisampleScale[1]);
  const float ox = LoadFloat(state, state.screenOffset[0]);
  const float oy = LoadFloat(state, state.screenOffset[1]);
  const float d = LoadFloat(state, state.depthScale);
  ViewportConstants c;
  c.scale[0] = w * 0.5f * sx * stretch;
  // Negative because clip-space y points up while target rows count down.
  c.scale[1] = -(h * 0.5f) * sy;
  c.scale[2] = (maxZ - minZ) * d;
  c.scale[3] = 0.0f;
  c.offset[0] = x * sx + ox + w * 0.5f * sx + correctionOffset;
  c.offset[1] = h * 0.5f * sy + (y * sy + oy);
  c.offset[2] = minZ * d;
  c.offset[3] = 0.0f;
  return c;
}

void UpdateViewportConstants() {
  GpuState& state = State();
  const uint32_t depth = LoadWord(state, state.depthSurface.header);
  const uint32_t depthCode = (LoadWord(state, state.depthSurface.Format) >> 8) & 0xFF;
  // The largest 16-bit or 24-bit depth value, chosen by the format byte in bits 8-15; without a
  // depth surface the 24-bit one applies.
  const float depthScale = depth != 0 && (depthCode == 0x2C || depthCode == 0x30) ? 65535.0f : 16777215.0f;
  // Stored first, since ComputeViewportConstants reads depthScale back from the state.
  gpu::SetGpuStateField(state, state.depthScale, depthScale);
  if (!NoReservedConstants()) {
    const WidescreenCorrection c = CurrentWidescreenCorrection();
    const ViewportConstants v = ComputeViewportConstants(state, c.stretch, c.active ? c.offset : 0.0f);
    static_assert(kOffsetEntry == kScaleEntry + 1, "the scale and offset entries are written together");
    const float entries[2][4] = {{v.scale[0], v.scale[1], v.scale[2], v.scale[3]},
                                 {v.offset[0], v.offset[1], v.offset[2], v.offset[3]}};
    // The correction is already in these values, and MarkVertexConstantDirty ignores both indices,
    // so they bypass StoreVertexConstants.
    gpu::SetGpuStateBytes(state, gpu::GpuStatePosition(state, state.vertexConstants[kScaleEntry]), entries,
                          sizeof entries);
  }
  uint32_t viewport[6];
  for (int i = 0; i < 6; ++i)
    viewport[i] = gpu::GetGpuStateWord(state, gpu::GpuStatePosition(state, state.viewport) + 4 * size_t(i));
  // The title's record gets the viewport as set, without widening, even when the reserved entries
  // are off: the first four words here, the last two in the depth copy.
  kernel::WriteGuest(kViewportCopy, viewport, 16);
  kernel::WriteGuest(kViewportDepthCopy, viewport + 4, 8);
}

}  // namespace d3d
