/*
 * Works out on the CPU the colour one pixel should get, or nothing when a texture kill or the
 * alpha test discards it. Start fills the colour and fog registers for either path. The combiner
 * path then computes four texels in ascending order, since a bump stage reads an earlier one, and
 * runs up to eight stages on one shared register file before the final blend. The fixed path
 * instead carries a current and a temporary colour from stage to stage until the first disabled
 * one. Unless a kill has already ended them, both leave through Finish, which tests alpha before
 * it clamps the colour.
 */
#include "tests/gpu/translate/PixelModel.h"

#include <algorithm>
#include <cmath>

namespace pxtest {

namespace {

using V3 = std::array<float, 3>;

// A NaN comes out as 0, because fmax returns its other argument; std::clamp would let the NaN
// through.
float Sat(float x) { return std::fmin(std::fmax(x, 0.f), 1.f); }
float Lerp(float a, float b, float t) { return a + (b - a) * t; }

// The registers set up before any stage runs. The combiners may overwrite v0 and v1, but Write
// offers no way to reach fogin.
struct Prologue {
  Vec4 v0, v1, fogin;
};

// The back colours need both the key's two-sided flag and a back-facing pixel; otherwise the front
// pair is taken.
Prologue Start(const gpu::PixelShaderKey& key, const Inputs& in) {
  Prologue p;
  const bool useBack = key.twoSidedLighting && in.backFace;
  p.v0 = useBack ? in.b0 : in.d0;
  p.v1 = useBack ? in.b1 : in.d1;
  // A zero misc[3] switches the second colour off for either face. Black adds nothing to the sum
  // that ends the fixed path, and the alpha becomes 1.
  if (in.misc[3] == 0) p.v1 = {0, 0, 0, 1};
  // The fog alpha is the weight of the shaded colour in the last blend: 1 keeps the colour, 0
  // leaves pure fog.
  p.fogin = {in.fogcolor[0], in.fogcolor[1], in.fogcolor[2], Sat(in.fogamt)};
  return p;
}

bool AlphaTestPasses(const Inputs& in, float a) {
  const int f = static_cast<int>(in.misc[1]);
  const int v = static_cast<int>(std::nearbyint(a * 255)), r = static_cast<int>(in.misc[0]);
  switch (f) {
    case 0: return false;
    case 1: return v < r;
    case 2: return v == r;
    case 3: return v <= r;
    case 4: return v > r;
    case 5: return v != r;
    case 6: return v >= r;
    default: return true;
  }
}

// The alpha test sees alpha as it arrives, and alpha is returned unclamped; the clamp to 0 to 1
// touches the three colour channels alone.
std::optional<Vec4> Finish(const Inputs& in, Vec4 outc) {
  if (!AlphaTestPasses(in, outc[3])) return std::nullopt;
  for (int c = 0; c < 3; ++c) outc[c] = Sat(outc[c]);
  return outc;
}

// The register file of the combiners.
struct Combiner {
  // Both members are references, so a write to v0 or v1 changes the caller's Prologue, which has
  // to outlive this object.
  const gpu::PixelShaderKey& key;
  Prologue& p;
  std::array<Vec4, 4> t;
  Vec4 r0{}, r1{};
  // 0 to 7 while the general stages run; 8 selects the final combiner's constants in Read.
  uint32_t stage = 0;
  // The factors of register 15. They stay zero through the general stages, so that register reads
  // zero there.
  V3 e{}, f{};
  // These shape register 14 only: clamp the sum, and complement v1 or r0 before adding.
  bool clampSum = false, compV1 = false, compR0 = false;
  bool unsure = false;

  Vec4 Read(uint32_t reg) const {
    const uint32_t count = key.combinerCount;
    switch (reg) {
      // Bit 12 of the count word gives each stage its own first constant, so stage 3 reads entry
      // 6; without the bit all general stages share entry 0. Bit 16 does the same for the second
      // constant, with entry 7 for stage 3 and entry 1 when shared.
      case 1: return in_pc[stage >= 8 ? 16 : (count & (1u << 12)) ? 2 * stage : 0];
      case 2: return in_pc[stage >= 8 ? 17 : (count & (1u << 16)) ? 2 * stage + 1 : 1];
      case 3: return p.fogin;
      case 4: return p.v0;
      case 5: return p.v1;
      case 8: case 9: case 10: case 11: return t[reg - 8];
      case 12: return r0;
      case 13: return r1;
      // The sum of v1 and r0, with alpha left at zero. With 0.75 and 0.5 it gives 1.25, or 1 when
      // clampSum is set.
      case 14: {
        Vec4 s{};
        for (int c = 0; c < 3; ++c) {
          const float v = compV1 ? 1 - p.v1[c] : p.v1[c];
          const float r = compR0 ? 1 - r0[c] : r0[c];
          s[c] = clampSum ? Sat(v + r) : v + r;
        }
        return s;
      }
      case 15: return {e[0] * f[0], e[1] * f[1], e[2] * f[2], 0};
      default: return {0, 0, 0, 0};
    }
  }
  // Returns null for registers that cannot be a destination, such as the constants and fog; the
  // caller then drops the write.
  Vec4* Write(uint32_t reg) {
    switch (reg) {
      case 4: return &p.v0;
      case 5: return &p.v1;
      case 8: case 9: case 10: case 11: return &t[reg - 8];
      case 12: return &r0;
      case 13: return &r1;
      default: return nullptr;
    }
  }
  // One input byte as three channels (an alpha input repeats its scalar).
  V3 Input(uint32_t byte, bool alpha) const {
    // The low four bits pick the register, bit 4 its alpha and the top three bits the mapping.
    // Byte 0x4C is r0's colour with mapping 2, so 0.75 becomes 2 * 0.75 - 1 = 0.5.
    const Vec4 r = Read(byte & 15u);
    const bool channel = (byte >> 4) & 1u;
    V3 x;
    // An alpha input with bit 4 clear takes the blue channel, not red or alpha.
    for (int c = 0; c < 3; ++c) x[c] = alpha ? (channel ? r[3] : r[2]) : (channel ? r[3] : r[c]);
    for (float& v : x) {
      // Mappings 0 to 5 raise negatives to zero first, and mapping 1 also caps at 1. Only 6 and 7
      // keep the sign: -0.5 gives 0 under mapping 0 but 0.5 under mapping 7.
      switch ((byte >> 5) & 7u) {
        case 0: v = std::fmax(v, 0.f); break;
        case 1: v = 1 - Sat(v); break;
        case 2: v = 2 * std::fmax(v, 0.f) - 1; break;
        case 3: v = -2 * std::fmax(v, 0.f) + 1; break;
        case 4: v = std::fmax(v, 0.f) - 0.5f; break;
        case 5: v = -std::fmax(v, 0.f) + 0.5f; break;
        case 6: break;
        default: v = -v; break;
      }
    }
    return x;
  }
  // Entries 0 to 15 are pairs for the eight general stages, 16 and 17 belong to the final
  // combiner.
  std::array<Vec4, 18> in_pc;
};

// Bits 15 to 17 choose the scale and bias: code 3 turns 0.75 into 0.5. Codes 5 and 7 leave the
// value as it is. The clamp to -1 to 1 is left to RunHalf.
float OutMap(float x, uint32_t outputs) {
  switch ((outputs >> 15) & 7u) {
    case 1: return x - 0.5f;
    case 2: return x * 2;
    case 3: return (x - 0.5f) * 2;
    case 4: return x * 4;
    case 6: return x / 2;
    default: return x;
  }
}

struct Half {
  V3 ab, cd, ms;
};

// Computes one half without writing any register, so the colour and alpha halves of a stage can
// both read the values from before it. The bytes hold A, B, C and D from the top down.
Half RunHalf(Combiner& m, uint32_t inputs, uint32_t outputs, bool alpha) {
  const V3 a = m.Input(inputs >> 24, alpha), b = m.Input((inputs >> 16) & 0xFF, alpha),
           c = m.Input((inputs >> 8) & 0xFF, alpha), d = m.Input(inputs & 0xFF, alpha);
  V3 ab, cd;
  const int n = alpha ? 1 : 3;  // an alpha half's dot product is a plain product
  auto dot = [n](const V3& x, const V3& y) {
    float s = 0;
    for (int k = 0; k < n; ++k) s += x[k] * y[k];
    return s;
  };
  // A dot product puts the same scalar in all three channels; otherwise the channels multiply one
  // by one.
  for (int k = 0; k < 3; ++k) {
    ab[k] = (outputs & (1u << 13)) ? dot(a, b) : a[k] * b[k];
    cd[k] = (outputs & (1u << 12)) ? dot(c, d) : c[k] * d[k];
  }
  V3 ms;
  bool pickCd = false;
  if (outputs & (1u << 14)) {
    // Bit 8 of the count word makes the mux compare r0.a with 0.5; without it the low bit of
    // r0.a's truncated byte decides.
    if (m.key.combinerCount & (1u << 8)) {
      pickCd = m.r0[3] >= 0.5f;
    } else {
      const float bytes = std::fmax(m.r0[3], 0.f) * 255;
      // An alpha of 0.2 lands on 51 up to float error. A slightly smaller GPU value would truncate
      // to 50 and flip the low bit, so the case is reported as undecidable.
      if (std::fabs(bytes - std::nearbyint(bytes)) < 1e-3f) m.unsure = true;
      pickCd = (static_cast<uint32_t>(bytes) & 1u) == 1u;
    }
  }
  Half h;
  for (int k = 0; k < 3; ++k) {
    // The sum uses the raw products, before mapping and clamp. Two products of 0.75 under mapping
    // 6 give 1.5 / 2 = 0.75; clamping the sum first would give 0.5.
    ms[k] = (outputs & (1u << 14)) ? (pickCd ? cd[k] : ab[k]) : ab[k] + cd[k];
    h.ab[k] = std::clamp(OutMap(ab[k], outputs), -1.f, 1.f);
    h.cd[k] = std::clamp(OutMap(cd[k], outputs), -1.f, 1.f);
    h.ms[k] = std::clamp(OutMap(ms[k], outputs), -1.f, 1.f);
  }
  return h;
}

// The register writes of one half, in the generator-independent order:
// A.B destination, C.D destination, then the sum.
void WriteHalf(Combiner& m, const Half& h, uint32_t outputs, bool alpha) {
  auto put = [&](uint32_t reg, const V3& v, bool blueToAlpha) {
    Vec4* r = m.Write(reg);
    if (!r) return;
    if (alpha) {
      (*r)[3] = v[0];
    } else {
      for (int c = 0; c < 3; ++c) (*r)[c] = v[c];
      // Blue is copied to alpha during the colour half's writes, so an alpha half that targets the
      // same register overwrites it afterwards.
      if (blueToAlpha) (*r)[3] = v[2];
    }
  };
  put((outputs >> 4) & 15u, h.ab, (outputs & (1u << 19)) != 0);
  put(outputs & 15u, h.cd, (outputs & (1u << 18)) != 0);
  put((outputs >> 8) & 15u, h.ms, false);
}

// Bits 16 to 19 name the source for stage 2, bits 20 to 23 the one for stage 3. Stage 1 does not
// ask, as its source is fixed at 0.
uint32_t InputStage(const gpu::PixelShaderKey& key, uint32_t n) {
  return n == 2 ? (key.inputTexture >> 16) & 15u : (key.inputTexture >> 20) & 15u;
}

// A byte stored as unsigned read back as two's complement over 127.
float SignedByte(float unit) {
  // Byte 255 becomes -1/127, and byte 128 becomes -128/127, slightly below -1.
  const float b = unit * 255;
  return (b - (b >= 128 ? 256.0f : 0.0f)) / 127.0f;
}

Vec4 CompareDepth(const gpu::PixelShaderKey& key, const Inputs& in, uint32_t n) {
  const Vec4& tc = in.tc[n];
  const float u = tc[0] / tc[3] + in.texsize[n][2], v = tc[1] / tc[3] + in.texsize[n][3];
  const int x = std::clamp(static_cast<int>(std::floor(u * 2)), 0, 1), y = std::clamp(static_cast<int>(std::floor(v * 2)), 0, 1);
  // The reference arrives in the integer units of the depth format, so it is clamped to that range
  // and scaled to 0 to 1 before it meets the stored depth.
  const float mx = key.stageInfo.stages[n].depthKind == 2 ? 65535.0f : 16777215.0f;
  const float reference = std::clamp(tc[2] / tc[3], 0.0f, mx) / mx;
  // Equality passes, and the result fills all four channels, alpha included, so a failed
  // comparison can also trigger the alpha kill.
  const float passes = reference <= in.depths[n][y * 2 + x] ? 1.0f : 0.0f;
  return {passes, passes, passes, passes};
}

Vec4 BumpFetch(const Inputs& in, uint32_t n, uint32_t mode, const Vec4& source) {
  // (du, dv) from the source texel's blue and green bytes.
  const float du = SignedByte(source[2]), dv = SignedByte(source[1]);
  const Vec4& m = in.bumpmat[n];
  // The matrix is stored by columns: entries 0 and 2 make the u offset, 1 and 3 the v offset. The
  // coordinates are not divided by w, unlike mode 1.
  const float u = in.tc[n][0] + m[0] * du + m[2] * dv + in.texsize[n][2];
  const float v = in.tc[n][1] + m[1] * du + m[3] * dv + in.texsize[n][3];
  Vec4 t = FetchTexel(in, n, u, v);
  if (mode == 7) {
    // Mode 7 also scales the texel, alpha included, by a factor from the source's red, which is
    // read as unsigned here.
    const float scale = in.bumplum[n][0] * source[0] + in.bumplum[n][1];
    for (float& c : t) c *= scale;
  }
  return t;
}

// A stage reads the texel of an earlier stage; any other (its own, a later
// stage's, or t4 to t15, which do not exist) reads zero.
Vec4 EarlierTexel(const Combiner& m, uint32_t stage, uint32_t source) { return source < stage ? m.t[source] : Vec4{}; }

}  // namespace

Vec4 FetchTexel(const Inputs& in, uint32_t stage, float u, float v) {
  const int x = std::clamp(static_cast<int>(std::floor(u * 2)), 0, 1);
  const int y = std::clamp(static_cast<int>(std::floor(v * 2)), 0, 1);
  // Texels lie row by row: (0.7, 0.2) reads entry 1 and (0.2, 0.7) entry 2.
  return TexelValue(in.texels[stage][y * 2 + x]);
}

std::optional<Vec4> EvaluateCombiners(const gpu::PixelShaderKey& key, const Inputs& in, bool* unsure) {
  Prologue p = Start(key, in);
  // The list is positional and has to follow the order of Combiner's members; a member added in
  // the middle shifts every later value.
  Combiner m{key, p, {}, {}, {}, 0, {}, {}, false, false, false, false, in.pc};
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t mode = (key.textureModes >> (5 * n)) & 31u;
    const Vec4& tc = in.tc[n];
    if (mode == 0) m.t[n] = {0, 0, 0, 1};
    else if (mode == 1) m.t[n] = FetchTexel(in, n, tc[0] / tc[3] + in.texsize[n][2], tc[1] / tc[3] + in.texsize[n][3]);
    else if (mode == 4) m.t[n] = tc;
    else if (mode == 2 && key.stageInfo.stages[n].depthKind != 0) m.t[n] = CompareDepth(key, in, n);
    else if (mode == 6 || mode == 7) m.t[n] = BumpFetch(in, n, mode, EarlierTexel(m, n, n == 1 ? 0 : InputStage(key, n)));
    else m.t[n] = {0, 0, 0, 0};  // not modelled; tests use modes 0, 1, 2 (depth), 4, 6 and 7
  }
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t mode = (key.textureModes >> (5 * n)) & 31u;
    // Stages in these modes sample no texture, so their kill bit is ignored even when their
    // register's alpha is zero.
    const bool fetches = !(mode == 0 || mode == 4 || mode == 5 || mode == 10 || mode == 17);
    // A discard here returns before unsure is stored, so the caller's variable keeps its value.
    if (fetches && (key.alphaKillMask & (1u << n)) && m.t[n][3] == 0) return std::nullopt;
  }
  // r0 starts with the first texel's alpha, or with 1 when stage 0 has no mode.
  m.r0 = {0, 0, 0, (key.textureModes & 31u) ? m.t[0][3] : 1};
  m.r1 = {0, 0, 0, 0};
  const uint32_t stages = std::min<uint32_t>(key.combinerCount & 0xFF, 8);
  for (uint32_t i = 0; i < stages; ++i) {
    m.stage = i;
    // Both halves are computed before either is written; writing the colour half first would let
    // the alpha half read its results.
    const Half rgb = RunHalf(m, key.rgbInputs[i], key.rgbOutputs[i], false);
    const Half alpha = RunHalf(m, key.alphaInputs[i], key.alphaOutputs[i], true);
    WriteHalf(m, rgb, key.rgbOutputs[i], false);
    WriteHalf(m, alpha, key.alphaOutputs[i], true);
  }
  if (unsure) *unsure = m.unsure;
  Vec4 outc;
  // With both final words zero there is no final combiner, and r0 is blended with fog: fog 1, r0 0
  // and a weight of 0.25 give 0.75.
  if (key.finalInputsAbcd == 0 && key.finalInputsEfg == 0) {
    for (int c = 0; c < 3; ++c) outc[c] = Lerp(p.fogin[c], m.r0[c], p.fogin[3]);
    outc[3] = m.r0[3];
    return Finish(in, outc);
  }
  const uint32_t abcd = key.finalInputsAbcd, efg = key.finalInputsEfg;
  // The stage number and the three flags have to be set before the inputs are read, since
  // registers 1, 2 and 14 depend on them.
  m.stage = 8;
  m.clampSum = (efg >> 7) & 1u;
  m.compV1 = (efg >> 6) & 1u;
  m.compR0 = (efg >> 5) & 1u;
  // E and F come first because any of A to D and G may read their product through register 15.
  m.e = m.Input(efg >> 24, false);
  m.f = m.Input((efg >> 16) & 0xFF, false);
  const V3 a = m.Input(abcd >> 24, false), b = m.Input((abcd >> 16) & 0xFF, false),
           c = m.Input((abcd >> 8) & 0xFF, false), d = m.Input(abcd & 0xFF, false);
  const V3 g = m.Input((efg >> 8) & 0xFF, true);
  // A blends from C to B, then D is added: with A 0.25, B 1, C 0.5 and D 0.1 the result is 0.625 +
  // 0.1 = 0.725.
  for (int k = 0; k < 3; ++k) outc[k] = d[k] + Lerp(c[k], b[k], a[k]);
  outc[3] = g[0];
  return Finish(in, outc);
}

std::optional<Vec4> EvaluateFixedStages(const gpu::PixelShaderKey& key, const Inputs& in) {
  const Prologue p = Start(key, in);
  Vec4 cur = p.v0, tmp{0, 0, 0, 0};
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t* w = key.fixedStages[n];
    // An operation below 2 ends the cascade, so later stages neither fetch nor kill, whatever
    // their words say.
    if (w[0] < 2) break;
    const gpu::StageTexture& st = key.stageInfo.stages[n];
    // A stage whose kind is not 1 reads opaque white here, which also never triggers the kill.
    Vec4 t{1, 1, 1, 1};
    if (st.kind == 1) {
      const Vec4& tc = in.tc[n];
      const bool projected = (key.projectedMask >> n) & 1u;
      const float u = (projected ? tc[0] / tc[3] : tc[0]) + in.texsize[n][2];
      const float v = (projected ? tc[1] / tc[3] : tc[1]) + in.texsize[n][3];
      t = FetchTexel(in, n, u, v);
    }
    if (((key.alphaKillMask >> n) & 1u) && t[3] == 0) return std::nullopt;
    // An argument as a four-component value after its modifiers.
    auto arg = [&](uint32_t code) {
      Vec4 x;
      switch (code & 15u) {
        case 0: x = p.v0; break;
        case 2: x = t; break;
        case 3: x = in.tfactor; break;
        case 4: x = p.v1; break;
        case 5: x = tmp; break;
        default: x = cur; break;
      }
      // Alpha is repeated before the complement is taken, so code 0x32 is one minus the texel's
      // alpha in every channel.
      if (code & 0x20) x = {x[3], x[3], x[3], x[3]};
      if (code & 0x10)
        for (float& v : x) v = 1 - v;
      return x;
    };
    // The operation on channel c (0-2 colour, 3 alpha) of the arguments.
    auto op = [&](uint32_t code, const Vec4& a1, const Vec4& a2, const Vec4& a0, int c) -> float {
      const bool alpha = c == 3;
      const float x = a1[c], y = a2[c], z = a0[c];
      switch (code) {
        case 2: return x;
        case 3: return y;
        case 4: return x * y;
        case 5: return x * y * 2;
        case 6: return x * y * 4;
        case 7: return x + y;
        case 8: return x + y - 0.5f;
        case 9: return (x + y - 0.5f) * 2;
        case 10: return x - y;
        case 11: return x + y * (1 - x);
        // Operations 12 to 15 differ only in where the weight comes from; a weight of 1 selects
        // the first argument.
        case 12: return Lerp(y, x, p.v0[3]);
        case 13: return Lerp(y, x, cur[3]);
        case 14: return Lerp(y, x, t[3]);
        case 15: return Lerp(y, x, in.tfactor[3]);
        case 16: return x + y * (1 - t[3]);
        // Operations 18 to 21 mix colour with the first argument's alpha, so their alpha version
        // just passes that argument on.
        case 18: return alpha ? x : x + y * a1[3];
        case 19: return alpha ? x : x * y + a1[3];
        case 20: return alpha ? x : x + y * (1 - a1[3]);
        case 21: return alpha ? x : (1 - x) * y + a1[3];
        // Both arguments are expanded from 0 to 1 into -1 to 1, so 0.5 counts as zero. The alpha
        // version multiplies its two scalars instead of summing three channels.
        case 22: {
          if (alpha) return Sat((x - 0.5f) * 2 * (y - 0.5f) * 2);
          float s = 0;
          for (int k = 0; k < 3; ++k) s += (a1[k] - 0.5f) * 2 * (a2[k] - 0.5f) * 2;
          return Sat(s);
        }
        case 23: return z + x * y;
        case 24: return Lerp(y, x, z);
        default: return cur[c];
      }
    };
    // Words 1 to 3 hold the colour arguments and 5 to 7 the alpha ones, with the third argument
    // last. All are read before the result is stored.
    const Vec4 c1 = arg(w[1]), c2 = arg(w[2]), c0 = arg(w[3]);
    const Vec4 a1 = arg(w[5]), a2 = arg(w[6]), a0 = arg(w[7]);
    Vec4 result;
    for (int c = 0; c < 3; ++c) result[c] = Sat(op(w[0], c1, c2, c0, c));
    // A disabled alpha operation keeps the current alpha, even when the result goes to the
    // temporary register.
    result[3] = Sat(w[4] < 2 ? cur[3] : op(w[4], a1, a2, a0, 3));
    (w[8] == 5 ? tmp : cur) = result;
  }
  // The second colour is added once, after the cascade and before fog; alpha stays untouched.
  for (int c = 0; c < 3; ++c) cur[c] = Sat(cur[c] + p.v1[c]);
  Vec4 outc;
  for (int c = 0; c < 3; ++c) outc[c] = Lerp(p.fogin[c], cur[c], p.fogin[3]);
  outc[3] = cur[3];
  return Finish(in, outc);
}

std::string DescribeKey(const gpu::PixelShaderKey& key) {
  std::string s;
  char line[200];
  std::snprintf(line, sizeof line, "programmable %u count 0x%x modes 0x%x kill 0x%x two-sided %u projected 0x%x\n",
                key.programmable, key.combinerCount, key.textureModes, key.alphaKillMask, key.twoSidedLighting,
                key.projectedMask);
  s += line;
  if (key.programmable) {
    // Lists just the stages that run, with the same limit of eight as EvaluateCombiners.
    for (uint32_t i = 0; i < std::min<uint32_t>(key.combinerCount & 0xFF, 8); ++i) {
      std::snprintf(line, sizeof line, "  stage %u: rgb in 0x%08x out 0x%08x, alpha in 0x%08x out 0x%08x\n", i,
                    key.rgbInputs[i], key.rgbOutputs[i], key.alphaInputs[i], key.alphaOutputs[i]);
      s += line;
    }
    std::snprintf(line, sizeof line, "  final abcd 0x%08x efg 0x%08x\n", key.finalInputsAbcd, key.finalInputsEfg);
    s += line;
  } else {
    for (uint32_t n = 0; n < 4; ++n) {
      // The bars in the line split the words into colour operation and arguments, alpha operation
      // and arguments, and destination.
      const uint32_t* w = key.fixedStages[n];
      std::snprintf(line, sizeof line, "  stage %u: %u %u %u %u | %u %u %u %u | result %u, kind %u\n", n, w[0], w[1],
                    w[2], w[3], w[4], w[5], w[6], w[7], w[8], key.stageInfo.stages[n].kind);
      s += line;
    }
  }
  return s;
}

}  // namespace pxtest
