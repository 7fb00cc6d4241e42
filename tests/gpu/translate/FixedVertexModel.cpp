/*
 * Computes on the CPU the colours, texture coordinates, position and fog of one fixed-function
 * vertex, and packs the same scene into shader constants. Evaluate takes its switches from the key
 * and its inputs from the attributes named in the mask; lighting and generated coordinates both
 * work from the view-space position and normal it derives first. PackScene writes the Scene that
 * Evaluate reads, so a shader given those constants works from equal values. Matrices multiply row
 * vectors throughout, and the packing depends on that. No state is kept between calls.
 */
#include "tests/gpu/translate/FixedVertexModel.h"

#include <algorithm>
#include <cmath>

#include "tests/gpu/lab/ShaderLab.h"

namespace fvtest {

namespace {

using V3 = std::array<float, 3>;

Vec4 Mul(const Vec4& v, const Mat4& m) {
  Vec4 r{};
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 4; ++k) r[c] += v[k] * m[k][c];
  return r;
}
V3 Xyz(const Vec4& v) { return {v[0], v[1], v[2]}; }
float Dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 Scale(const V3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
V3 Add(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 Sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Needs a nonzero vector: zero length would give NaN, which is why the vertex normal is tested
// before its call.
V3 Normalize(const V3& a) { return Scale(a, 1.0f / std::sqrt(Dot(a, a))); }
float Sat(float x) { return std::fmin(std::fmax(x, 0.f), 1.f); }

// fogp holds the start, end, density and mode. Linear fog from 10 to 20 gives 0.75 at distance
// 12.5 and -0.5 at 25, as nothing is clamped here. Modes other than 1, 2 and 3 mean no fog.
float FogFactor(const Vec4& fogp, float d) {
  if (fogp[3] == 3) return (fogp[1] - d) / (fogp[1] - fogp[0]);
  if (fogp[3] == 1) return std::exp(-d * fogp[2]);
  if (fogp[3] == 2) return std::exp(-(d * fogp[2]) * (d * fogp[2]));
  return 1;
}

}  // namespace

Mat4 Identity() { return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}; }

Outputs Evaluate(const gpu::FixedVertexKey& key, uint16_t mask, const std::array<Vec4, 16>& in, const Scene& s) {
  auto attr = [&](uint32_t r, Vec4 fallback) { return (mask & (1u << r)) ? in[r] : fallback; };
  Outputs o;
  // The input's own w is ignored and replaced by 1.
  const Vec4 ip{attr(0, {0, 0, 0, 1})[0], attr(0, {0, 0, 0, 1})[1], attr(0, {0, 0, 0, 1})[2], 1};
  const Vec4 cp = Mul(ip, s.wvp);
  const V3 vp = Xyz(Mul(ip, s.wv));
  const Vec4 n = attr(2, {0, 0, 0, 0});
  V3 vn = Xyz(Mul({n[0], n[1], n[2], 0}, s.wvn));
  // A w of 0 keeps the matrix's translation row out of the normal. An absent normal stays zero and
  // skips the normalize.
  if ((key.lighting & 8) && Dot(vn, vn) > 0) vn = Normalize(vn);

  if (key.lighting & 1) {
    // A vertex colour is used only if the mask supplies it; otherwise the material colour stands
    // in, even when the key asks for the vertex.
    auto source = [&](uint32_t src, const Vec4& material) {
      if (src == 2 && (mask & (1u << 4))) return in[4];
      if (src == 1 && (mask & (1u << 3))) return in[3];
      return material;
    };
    // The key's fields run diffuse, specular, ambient, emissive, but the material array holds
    // ambient at 1 and specular at 2, so the indices cross.
    const Vec4 md = source((key.lighting >> 8) & 3, s.material[0]), ms = source((key.lighting >> 10) & 3, s.material[2]),
               ma = source((key.lighting >> 12) & 3, s.material[1]), me = source((key.lighting >> 14) & 3, s.material[3]);
    V3 la{}, ld{}, ls{};
    const V3 eye = (key.lighting & 4) ? Scale(Normalize(vp), -1) : V3{0, 0, 1};
    for (uint32_t i = 0; i < 8; ++i) {
      // Two bits per light: 0x31 makes light 0 type 1, leaves light 1 off and makes light 2 type
      // 3.
      const uint32_t type = (key.lights >> (2 * i)) & 3;
      if (type == 0) continue;
      const Light& L = s.lights[i];
      V3 l;
      float att = 1;
      if (type == 3) {
        l = Scale(Normalize(Xyz(L.direction)), -1);
      } else {
        const V3 d = Sub(Xyz(L.position), vp);
        const float dist = std::sqrt(Dot(d, d));
        l = Scale(d, 1.0f / std::fmax(dist, 1e-6f));
        // The range travels in position's w, and beyond it the light adds nothing. Within it,
        // factors (1, 0, 0.25) at distance 2 give 1 / (1 + 1) = 0.5.
        att = dist > L.position[3] ? 0
                                   : 1 / std::fmax(L.attenuation[0] + L.attenuation[1] * dist +
                                                       L.attenuation[2] * dist * dist,
                                                   1e-6f);
        if (type == 2) {
          const float rho = Dot(Scale(l, -1), Normalize(Xyz(L.direction)));
          const float in = L.cone[0], out = L.cone[1];
          // The cone values are cosines, so the inner one is the larger. With 0.9 and 0.7,
          // exponent 1 and rho 0.8 the factor is 0.5. If both are equal, the first two tests catch
          // every rho and the division by zero is not reached.
          att *= rho > in ? 1 : rho <= out ? 0 : std::pow(Sat((rho - out) / (in - out)), L.direction[3]);
        }
      }
      la = Add(la, Scale(Xyz(L.ambient), att));
      const float nl = Dot(vn, l);
      ld = Add(ld, Scale(Xyz(L.diffuse), att * std::fmax(nl, 0.f)));
      if ((key.lighting & 2) && nl > 0) {
        const float h = std::fmax(Dot(vn, Normalize(Add(l, eye))), 0.f);
        ls = Add(ls, Scale(Xyz(L.specular), att * std::pow(h, s.material[4][0])));
      }
    }
    // Sums may pass 1 here; they are clamped once, after all lights, not per light. Alpha comes
    // from the diffuse source alone.
    for (int c = 0; c < 3; ++c) o.d0[c] = me[c] + ma[c] * (s.ambient[c] + la[c]) + md[c] * ld[c];
    o.d0[3] = md[3];
    if (key.lighting & 2) {
      for (int c = 0; c < 3; ++c) o.d1[c] = ms[c] * ls[c];
      o.d1[3] = ms[3];
    } else {
      o.d1 = {0, 0, 0, 0};
    }
  } else {
    o.d0 = attr(3, {1, 1, 1, 1});
    o.d1 = attr(4, {0, 0, 0, 0});
  }
  for (float& v : o.d0) v = Sat(v);
  for (float& v : o.d1) v = Sat(v);

  for (uint32_t t = 0; t < 4; ++t) {
    // The low two bits choose one of attributes 9 to 12. For example 0x2201 reads attribute 10 as
    // two components and applies a two-column matrix with no generation.
    const uint32_t w = key.texCoords[t];
    const Vec4 src = attr(9 + (w & 3), {0, 0, 0, 1});
    const uint32_t gen = (w >> 4) & 7, count = (w >> 8) & 7, comps = (w >> 12) & 15;
    if (gen == 0 && count == 0) {
      o.tc[t] = src;
      continue;
    }
    Vec4 v;
    if (gen == 1) {
      v = {vn[0], vn[1], vn[2], 1};
    } else if (gen == 2) {
      v = {vp[0], vp[1], vp[2], 1};
    } else if (gen == 3) {
      const V3 i = Normalize(vp);
      const V3 r = Sub(i, Scale(vn, 2 * Dot(i, vn)));
      v = {r[0], r[1], r[2], 1};
    } else if (comps == 3) {
      v = {src[0], src[1], src[2], 1};
    } else if (comps == 2) {
      // The 1 follows the last supplied component, so a 2D coordinate takes its translation from
      // matrix row 2, and a 1D one from row 1.
      v = {src[0], src[1], 1, 0};
    } else if (comps == 1) {
      v = {src[0], 1, 0, 0};
    } else {
      v = src;
    }
    if (count == 0) {
      o.tc[t] = v;
      continue;
    }
    const Vec4 tc = Mul(v, s.tm[t]);
    // Bit 11 moves the last counted component into w for the projective divide: count 3 puts tc[2]
    // there. Count is at least 1 here, so the index cannot go below 0.
    if (w & (1u << 11))
      o.tc[t] = {tc[0], tc[1], tc[2], tc[std::min(count, 4u) - 1]};
    else
      o.tc[t] = {tc[0], tc[1], count > 2 ? tc[2] : 0, 1};
  }
  o.pos = cp;
  o.fog = FogFactor(s.fog, std::fabs(cp[2]));
  return o;
}

void PackScene(const Scene& s, std::array<uint8_t, 2144>& dc) {
  auto put = [&dc](uint32_t reg, const Vec4& v) { lab::PutFloat4(dc, reg, v[0], v[1], v[2], v[3]); };
  auto matrix = [&](uint32_t reg, const Mat4& m) {
    // Each register receives a column, so its dot product with a row vector is one component of
    // Mul's result.
    for (uint32_t k = 0; k < 4; ++k) put(reg + k, {m[0][k], m[1][k], m[2][k], m[3][k]});
  };
  put(0, s.surf);
  put(1, s.fog);
  matrix(35, s.wvp);
  matrix(44, s.wv);
  matrix(48, s.wvn);
  for (uint32_t t = 0; t < 4; ++t) matrix(52 + 4 * t, s.tm[t]);
  for (uint32_t k = 0; k < 5; ++k) put(68 + k, s.material[k]);
  put(73, s.ambient);
  for (uint32_t i = 0; i < 8; ++i) {
    const Light& L = s.lights[i];
    const Vec4* entries[7] = {&L.diffuse, &L.specular, &L.ambient, &L.position, &L.direction, &L.attenuation, &L.cone};
    // Seven registers per light put light 1 at 81 and end light 7 at 129. The order of entries is
    // part of the layout.
    for (uint32_t e = 0; e < 7; ++e) put(74 + 7 * i + e, *entries[e]);
  }
}

}  // namespace fvtest
