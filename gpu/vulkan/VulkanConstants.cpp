// The draw constants: VC is the title's vertex constants as they stand; DC is
// everything else of the state that shading reads, laid out register by
// register as the generated cbuffer declares it.
#include "gpu/vulkan/VulkanDraw.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/vulkan/VulkanBackend.h"

namespace gpu {
namespace {

// Indices into GpuState::transforms. The four texture matrices are consecutive, so stage i uses 16
// + i.
constexpr uint32_t kWorld = 256, kView = 2, kProjection = 3, kTexture0 = 16;

// The mask drops the two low bits and keeps the index within 0 to 2047; method 0x0340 reads word
// 208.
uint32_t Method(const GpuState& s, uint32_t method) { return s.methods[(method & 0x1FFC) / 4]; }

float AsFloat(uint32_t word) {
  float f;
  // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0.
  std::memcpy(&f, &word, 4);
  return f;
}

// Unpacks ARGB into red, green, blue, alpha from 0 to 1: 0xFF800000 gives 128/255, 0, 0, 1.
void Colour(uint32_t argb, float out[4]) {
  out[0] = float((argb >> 16) & 0xFF) / 255.0f;
  out[1] = float((argb >> 8) & 0xFF) / 255.0f;
  out[2] = float(argb & 0xFF) / 255.0f;
  out[3] = float(argb >> 24) / 255.0f;
}

// Maps 0x200 to 0x207 onto 0 to 7, so 0x203 gives 3. Any other value gives 7, the same index
// FillDrawConstants stores when method 0x0300 is zero.
float CompareIndex(uint32_t f) { return float((f & ~7u) == 0x200 ? f - 0x200 : 7u); }

// Row-major m stored so that its k-th float4 holds column k.
void StoreColumnMajor(const float m[16], float out[16]) {
  // The element at row 0, column 1 moves from m[1] to out[4]. The two arrays must not overlap.
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) out[col * 4 + row] = m[row * 4 + col];
}

void Set4(float out[4], float x, float y, float z, float w) {
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

// The normal matrix: the transposed inverse of the upper 3 x 3, zero when singular.
void NormalMatrix(const float m[16], float out[16]) {
  // Cleared first, so the early return leaves a zero matrix and the fourth row and column stay
  // zero in every case.
  std::memset(out, 0, 16 * sizeof(float));
  const float a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
  const float det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (det == 0.0f || !std::isfinite(det)) return;
  const float inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                        (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                        (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  // inv holds the inverse row by row; reading it with the indices swapped does the transposing. A
  // scale of 2 along x comes out as 0.5.
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) out[r * 4 + k] = inv[k * 3 + r];
}

void FillLights(const GpuState& s, uint32_t lightTypes, DrawConstants& out) {
  const float* view = s.transforms[kView];
  for (int i = 0; i < 8; ++i) {
    // Each light has two bits: 0x9 means type 1 for light 0 and type 2 for light 1. A light of
    // type 0 leaves its rows in out untouched.
    if (((lightTypes >> (2 * i)) & 3) == 0) continue;
    const GpuState::Light& l = s.lights[i];
    // Each light takes seven float4 rows, so light 2 starts at lt[14].
    float(*r)[4] = &out.lt[7 * i];
    std::memcpy(r[0], l.diffuse, 16);
    std::memcpy(r[1], l.specular, 16);
    std::memcpy(r[2], l.ambient, 16);
    for (int k = 0; k < 3; ++k) {
      // Lights are moved into view space. The position takes the translation in view[12] to
      // view[14]; the direction must not, so the next line leaves it out.
      r[3][k] = l.position[0] * view[k] + l.position[1] * view[4 + k] + l.position[2] * view[8 + k] + view[12 + k];
      r[4][k] = l.direction[0] * view[k] + l.direction[1] * view[4 + k] + l.direction[2] * view[8 + k];
    }
    r[3][3] = l.range;
    r[4][3] = l.falloff;
    Set4(r[5], l.attenuation0, l.attenuation1, l.attenuation2, 0.0f);
    // Cosines of half the cone angles: a theta of 90 degrees is stored as cos 45, about 0.707.
    Set4(r[6], std::cos(l.theta * 0.5f), std::cos(l.phi * 0.5f), 0.0f, 0.0f);
  }
}

bool UvRectsDisabled() {
  // The environment is read once, on the first call; changing the variable later has no effect.
  static const bool disabled = std::getenv("XBE_NO_UVRECT") != nullptr;
  return disabled;
}

// Both formats begin with two 32-bit floats, which is what lets AttributeBounds read 8 bytes as x
// and y.
bool IsTwoOrFourFloats(uint8_t format) { return format == kFetchR32G32Float || format == kFetchR32G32B32A32Float; }

}  // namespace

// Vectors are rows, so a applies before b. out must be a separate array, because it is written
// while a and b are still being read.
void MultiplyMatrix4(const float a[16], const float b[16], float out[16]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      out[r * 4 + c] = a[r * 4] * b[c] + a[r * 4 + 1] * b[4 + c] + a[r * 4 + 2] * b[8 + c] + a[r * 4 + 3] * b[12 + c];
}

// Fields under a condition are written only when it holds and otherwise keep what out held before
// the call.
void FillDrawConstants(bool colourBound, const GpuState& s, const DrawShaderFlags& flags, const DrawStage stages[4],
                       const DrawExtent& extent, DrawConstants& out) {
  const uint32_t* rs = s.renderStates;
  float sx = float(extent.width), sy = float(extent.height);
  // Only programmable draws adjust the size. With a colour target and targetFormatFlag set, it is
  // halved and rounded up, so 641 becomes 321; otherwise the multisample factors apply.
  if (flags.programmable) {
    if (colourBound && s.targetFormatFlag) {
      sx = float((extent.width + 1) >> 1);
      sy = float((extent.height + 1) >> 1);
    } else {
      sx *= s.multisampleScale[0];
      sy *= s.multisampleScale[1];
    }
  }
  Set4(out.surf, sx, sy, 1.0f / s.depthScale, 0.0f);
  // rs[94] to rs[96] hold the bits of floats while rs[93] is a plain number, hence the two kinds
  // of conversion.
  if (rs[92] != 0) {
    if (flags.programmable && rs[93] == 0)
      Set4(out.fogp, 1.0f, 0.0f, 0.0f, 3.0f);
    else
      Set4(out.fogp, AsFloat(rs[94]), AsFloat(rs[95]), AsFloat(rs[96]), float(rs[93]));
  }
  Colour(rs[138], out.fogcolor);
  Set4(out.misc, float(Method(s, 0x0340) & 0xFF), Method(s, 0x0300) != 0 ? CompareIndex(Method(s, 0x033C)) : 7.0f,
       CompareIndex(rs[156]), rs[103] != 0 ? 1.0f : 0.0f);
  for (uint32_t i = 0; i < 8; ++i) {
    // Two banks of eight registers are interleaved: for i = 2, method 0x0A68 goes to pc[4] and
    // 0x0A88 to pc[5].
    Colour(Method(s, 0x0A60 + 4 * i), out.pc[2 * i]);
    Colour(Method(s, 0x0A80 + 4 * i), out.pc[2 * i + 1]);
  }
  Colour(Method(s, 0x1E20), out.pc[16]);
  Colour(Method(s, 0x1E24), out.pc[17]);
  Colour(rs[148], out.tfactor);
  for (int i = 0; i < 4; ++i) {
    const DrawStage& st = stages[i];
    const uint32_t* t = s.textureStageStates[i];
    if (st.hasTexture) {
      const float w = float(st.width), h = float(st.height);
      // Stages that read a render target also get an offset of minus half a texel, -0.5 / 640 for
      // a width of 640; other stages get zero.
      Set4(out.texsize[i], w, h, st.isTarget ? -0.5f / w : 0.0f, st.isTarget ? -0.5f / h : 0.0f);
      if (st.isTarget && st.spreadFactor > 0.0f) {
        // A positive factor makes g at least 1, so the divisions below hold. A factor of 2 gives g
        // = 3 and a step of one texel; g steps span three texels whatever the factor.
        const float g = std::ceil(1.5f * st.spreadFactor);
        Set4(out.spread[i], 3.0f / (w * g), 3.0f / (h * g), g, 0.0f);
      }
    }
    // The last two words are swapped on purpose of layout: z takes word 25 and w takes word 24.
    Set4(out.bumpmat[i], AsFloat(t[22]), AsFloat(t[23]), AsFloat(t[25]), AsFloat(t[24]));
    Set4(out.bumplum[i], AsFloat(t[26]), AsFloat(t[27]), 0.0f, 0.0f);
  }
  if (!flags.fixedTransform) return;

  float wv[16], wvp[16], wvpa[16];
  MultiplyMatrix4(s.transforms[kWorld], s.transforms[kView], wv);
  MultiplyMatrix4(wv, s.transforms[kProjection], wvp);
  // The host viewport covers the whole Target, so the title's viewport is
  // folded into the transform.
  const float we = float(extent.width), he = float(extent.height), o = extent.offset;
  const GpuState::Viewport& v = s.viewport;
  float a[16] = {};
  // With we = 640 and no offset, a viewport at x 320 of width 320 gives scale 0.5 and shift 0.5,
  // the right half of clip space. The vertical shift is negated because guest y runs downwards.
  a[0] = (2.0f * o + float(v.width)) / we;
  a[12] = (2.0f * (float(v.x) + o) + float(v.width)) / we - 1.0f;
  a[5] = float(v.height) / he;
  a[13] = 1.0f - (2.0f * float(v.y) + float(v.height)) / he;
  // Together with a[14] this maps depth 0 to minZ and depth 1 to maxZ.
  a[10] = v.maxZ - v.minZ;
  a[14] = v.minZ;
  a[15] = 1.0f;
  MultiplyMatrix4(wvp, a, wvpa);
  StoreColumnMajor(wvpa, out.wvp);
  StoreColumnMajor(wv, out.wv);
  float normal[16];
  // Built from world times view, so normals end up in the same space as the lights from
  // FillLights.
  NormalMatrix(wv, normal);
  StoreColumnMajor(normal, out.wvn);
  for (int i = 0; i < 4; ++i) StoreColumnMajor(s.transforms[kTexture0 + i], out.tm[i]);
  std::memcpy(out.mat[0], s.material.diffuse, 16);
  std::memcpy(out.mat[1], s.material.ambient, 16);
  std::memcpy(out.mat[2], s.material.specular, 16);
  std::memcpy(out.mat[3], s.material.emissive, 16);
  out.mat[4][0] = s.material.power;
  Colour(rs[115], out.amb);
  FillLights(s, flags.fixedKey.lights, out);
}

void VulkanBackend::BuildDrawConstants(const Target* colour, const GpuState* state, const DrawShaderFlags& flags,
                                       const StageBindings* stages, const DrawExtent* extent, DrawConstants* out) {
  DrawStage views[4];
  ReadDrawStages(stages, views);
  FillDrawConstants(colour != nullptr, *state, flags, views, *extent, *out);
}

// Finds the range of the first two floats of input reg over the vertices the draw uses. On false,
// min and max may already be partly updated, so the caller must discard them.
bool AttributeBounds(const VertexAssembly& a, uint32_t reg, float min[2], float max[2]) {
  if (!a.converted.empty() || a.vertexCount < 1 || a.vertexCount > 4096 || reg > 15) return false;
  if (!(a.attributeMask & (1u << reg)) || !IsTwoOrFourFloats(a.attributes[reg].fetchFormat)) return false;
  const VertexAssembly::Attribute& at = a.attributes[reg];
  if (at.binding >= a.bindingCount) return false;
  const VertexAssembly::Binding& b = a.bindings[at.binding];
  if (!b.data) return false;
  min[0] = min[1] = INFINITY;
  max[0] = max[1] = -INFINITY;
  auto take = [&](uint64_t vertex) {
    const uint64_t at0 = vertex * b.stride + at.offset;
    // The 8 bytes read must lie wholly inside the binding.
    if (at0 + 8 > b.size) return false;
    float xy[2];
    std::memcpy(xy, b.data + at0, 8);
    for (int k = 0; k < 2; ++k) {
      if (!std::isfinite(xy[k])) return false;
      min[k] = std::min(min[k], xy[k]);
      max[k] = std::max(max[k], xy[k]);
    }
    return true;
  };
  if (a.indexCount == 0) {
    for (uint32_t v = 0; v < a.vertexCount; ++v)
      if (!take(v)) return false;
  } else {
    const uint64_t bytes = uint64_t{a.indexCount} * (a.indices16 ? 2 : 4);
    // Caps the scan at 49152 bytes, which is 24576 16-bit or 12288 32-bit indices.
    if (bytes > 0xC000 || !a.indexData) return false;
    for (uint32_t i = 0; i < a.indexCount; ++i) {
      const int64_t index = a.indices16 ? int64_t{static_cast<const uint16_t*>(a.indexData)[i]}
                                        : int64_t{static_cast<const uint32_t*>(a.indexData)[i]};
      // Signed 64-bit arithmetic lets a negative vertexOffset show up as a negative vertex: index
      // 2 with offset -3 gives -1 and is rejected.
      const int64_t vertex = index + a.vertexOffset;
      if (vertex < 0 || vertex >= int64_t{a.vertexCount} || !take(uint64_t(vertex))) return false;
    }
  }
  // A range that is flat on either axis counts as no result.
  return min[0] < max[0] && min[1] < max[1];
}

void ComputeUvRects(const GpuState* state, uint32_t primitive, uint32_t count, const VertexAssembly* assembly,
                    const DrawShaderFlags& flags, const StageBindings* bindings, DrawConstants* out) {
  if (UvRectsDisabled() || primitive != 8 || count != 4 || assembly->vertexCount != 4) return;
  int programReg = -1;
  if (flags.programmable) {
    // Register 0 is left out of the search. Exactly one other input must have a fitting format,
    // otherwise no rectangle is written.
    for (uint32_t r = 1; r < 16; ++r) {
      if (!(assembly->attributeMask & (1u << r)) || !IsTwoOrFourFloats(assembly->attributes[r].fetchFormat)) continue;
      if (programReg >= 0) return;  // ambiguous: which input carries the coordinates is unknown
      programReg = int(r);
    }
    if (programReg < 0) return;
  }
  DrawStage stages[4];
  ReadDrawStages(bindings, stages);
  for (uint32_t i = 0; i < 4; ++i) {
    const DrawStage& st = stages[i];
    if (!st.hasView || st.isTarget || st.dimension != 1 || st.depthKind != 0 || (st.flags & kStageSpread)) continue;
    if (state->textures[i] == 0 || !st.hasTexture || st.width == 0 || st.height == 0 || st.levels != 1) continue;
    uint32_t reg;
    if (flags.programmable) {
      reg = uint32_t(programReg);
    } else {
      const uint32_t word = flags.fixedKey.texCoords[i];
      if (word & 0x70) continue;  // generated coordinates
      // The low two bits pick the coordinate set, so a word of 2 reads register 11.
      reg = 9 + (word & 3);
    }
    float lo[2], hi[2];
    if (!AttributeBounds(*assembly, reg, lo, hi)) continue;
    const float size[2] = {float(st.width), float(st.height)};
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
      if (st.linear) {
        // Checked before the inset below changes lo and hi. Coordinates here are in texels: over a
        // size of 256, 0 to 256 becomes 0.5/256 to 255.5/256, half a texel inside each edge.
        ok = lo[k] >= -0.5f && hi[k] <= size[k] + 0.5f;
        lo[k] = (lo[k] + 0.5f) / size[k];
        hi[k] = (hi[k] - 0.5f) / size[k];
      } else {
        ok = lo[k] >= -0.0001f && hi[k] <= 1.0001f;
        lo[k] += 0.5f / size[k];
        hi[k] -= 0.5f / size[k];
      }
      // A range of one texel or less collapses under the inset: texels 10 to 11 both become 10.5.
      // The midpoint is used then, with a tiny gap that keeps hi above lo.
      if (!(hi[k] > lo[k])) {
        const float c = (lo[k] + hi[k]) * 0.5f;
        lo[k] = c;
        hi[k] = c + 0.0000001f;
      }
    }
    if (ok) Set4(out->uvrect[i], lo[0], lo[1], hi[0], hi[1]);
  }
}

}  // namespace gpu
