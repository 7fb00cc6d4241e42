/*
 * Packs vertex instructions into groups of four words and interprets such groups on the CPU.
 * Assemble encodes a list and marks its end, and Run decodes each group and applies it to a
 * Machine that carries registers, constants and outputs from one instruction to the next. Within
 * an instruction, operands are read first, both units compute, and only then are temporaries and
 * outputs written. Encode and Decode hold the same bit positions separately, so a field moved in
 * one has to move in the other.
 */
#include "tests/gpu/translate/VertexMicrocode.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace vptest {

namespace {

// Bits of value beyond the field are dropped rather than spilling into the neighbour: 5 in a
// two-bit field stores 1. The count has to stay below 32 for the shift to be defined.
void Put(uint32_t& word, uint32_t value, uint32_t low, uint32_t count) {
  const uint32_t mask = ((1u << count) - 1u) << low;
  word = (word & ~mask) | ((value << low) & mask);
}
uint32_t Get(uint32_t word, uint32_t low, uint32_t count) { return (word >> low) & ((1u << count) - 1u); }

struct Decoded {
  uint32_t mac, ilu, constant, input, relative, final;
  uint32_t src[3], temp[3], neg[3], swz[3][4];
  uint32_t macMask, dest, iluMask, outMask, outToReg, outReg, outIlu;
};

// The first word carries no field and is not read; Encode leaves it zero.
Decoded Decode(const uint32_t* w) {
  Decoded d{};
  d.ilu = Get(w[1], 25, 3);
  d.mac = Get(w[1], 21, 4);
  d.constant = Get(w[1], 13, 8);
  d.input = Get(w[1], 9, 4);
  d.neg[0] = Get(w[1], 8, 1);
  // The selector for x sits in the highest bit pair, hence the descending shifts.
  for (int k = 0; k < 4; ++k) d.swz[0][k] = Get(w[1], 6 - 2 * k, 2);
  d.temp[0] = Get(w[2], 28, 4);
  d.src[0] = Get(w[2], 26, 2);
  d.neg[1] = Get(w[2], 25, 1);
  for (int k = 0; k < 4; ++k) d.swz[1][k] = Get(w[2], 23 - 2 * k, 2);
  d.temp[1] = Get(w[2], 13, 4);
  d.src[1] = Get(w[2], 11, 2);
  d.neg[2] = Get(w[2], 10, 1);
  for (int k = 0; k < 4; ++k) d.swz[2][k] = Get(w[2], 8 - 2 * k, 2);
  // The third operand's register number straddles two words: 13 is stored as binary 11 at the
  // bottom of word 2 and 01 at the top of word 3.
  d.temp[2] = (Get(w[2], 0, 2) << 2) | Get(w[3], 30, 2);
  d.src[2] = Get(w[3], 28, 2);
  d.macMask = Get(w[3], 24, 4);
  d.dest = Get(w[3], 20, 4);
  d.iluMask = Get(w[3], 16, 4);
  d.outMask = Get(w[3], 12, 4);
  d.outToReg = Get(w[3], 11, 1);
  d.outReg = Get(w[3], 3, 4);
  d.outIlu = Get(w[3], 2, 1);
  d.relative = Get(w[3], 1, 1);
  d.final = Get(w[3], 0, 1);
  return d;
}

void EncodeOperand(const Operand& o, uint32_t which, uint32_t w[4]) {
  if (which == 0) {
    Put(w[1], o.negate, 8, 1);
    for (int k = 0; k < 4; ++k) Put(w[1], o.swizzle[k], 6 - 2 * k, 2);
    Put(w[2], o.temp, 28, 4);
    Put(w[2], o.source, 26, 2);
  } else if (which == 1) {
    Put(w[2], o.negate, 25, 1);
    for (int k = 0; k < 4; ++k) Put(w[2], o.swizzle[k], 23 - 2 * k, 2);
    Put(w[2], o.temp, 13, 4);
    Put(w[2], o.source, 11, 2);
  } else {
    Put(w[2], o.negate, 10, 1);
    for (int k = 0; k < 4; ++k) Put(w[2], o.swizzle[k], 8 - 2 * k, 2);
    Put(w[2], o.temp >> 2, 0, 2);
    Put(w[3], o.temp & 3, 30, 2);
    Put(w[3], o.source, 28, 2);
  }
}

// Keeps the sign and holds the magnitude between about 2^-64 and 2^64, so zero and infinity both
// become finite, nonzero values.
float MagClamp(float v) {
  float m = std::fabs(v);
  m = std::fmin(std::fmax(m, 5.42101e-20f), 1.84467e+19f);
  return v < 0 ? -m : m;
}

float Inf() { return std::numeric_limits<float>::infinity(); }

Vec4 Splat(float v) { return {v, v, v, v}; }

}  // namespace

std::array<uint32_t, 4> Encode(const Instruction& in) {
  uint32_t w[4] = {0, 0, 0, 0};
  Put(w[1], in.ilu, 25, 3);
  Put(w[1], in.mac, 21, 4);
  Put(w[1], in.constant, 13, 8);
  Put(w[1], in.input, 9, 4);
  EncodeOperand(in.a, 0, w);
  EncodeOperand(in.b, 1, w);
  EncodeOperand(in.c, 2, w);
  Put(w[3], in.macMask, 24, 4);
  Put(w[3], in.dest, 20, 4);
  Put(w[3], in.iluMask, 16, 4);
  Put(w[3], in.outMask, 12, 4);
  Put(w[3], in.outToRegister, 11, 1);
  Put(w[3], in.outReg, 3, 4);
  Put(w[3], in.outFromIlu, 2, 1);
  Put(w[3], in.relative, 1, 1);
  Put(w[3], in.final, 0, 1);
  return {w[0], w[1], w[2], w[3]};
}

std::vector<uint32_t> Assemble(const std::vector<Instruction>& program) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < program.size(); ++i) {
    Instruction in = program[i];
    // The last instruction is marked even if the caller did not do so. A mark set earlier in the
    // list is kept, and Run stops there.
    if (i + 1 == program.size()) in.final = true;
    auto w = Encode(in);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

Operand Temp(uint32_t r, bool negate, std::array<uint32_t, 4> swizzle) { return Operand{kTemp, r, negate, swizzle}; }
// Input and constant operands carry no register number, because an instruction has one input index
// and one constant index that all three operands share.
Operand In(std::array<uint32_t, 4> swizzle, bool negate) { return Operand{kInput, 0, negate, swizzle}; }
Operand Const(std::array<uint32_t, 4> swizzle, bool negate) { return Operand{kConst, 0, negate, swizzle}; }

void Run(const std::vector<uint32_t>& tokens, Machine& m) {
  // A trailing group of fewer than four words is ignored.
  for (size_t at = 0; at + 4 <= tokens.size(); at += 4) {
    const Decoded d = Decode(&tokens[at]);
    if (d.mac != 0 || d.ilu != 0) {
      // Both units read the registers as they were before the instruction.
      Vec4 ops[3];
      for (int k = 0; k < 3; ++k) {
        Vec4 reg{};
        if (d.src[k] == kTemp) {
          // Temporary 12 reads back the position output, and 13 to 15 read zero.
          if (d.temp[k] < 12) reg = m.r[d.temp[k]];
          else if (d.temp[k] == 12) reg = m.oPos;
          else reg = Vec4{0, 0, 0, 0};
        } else if (d.src[k] == kInput) {
          // An attribute that is not supplied reads (0, 0, 0, 1), except input 3, which reads all
          // ones.
          if (m.attributeMask & (1u << d.input)) reg = m.inputs[d.input];
          else reg = d.input == 3 ? Vec4{1, 1, 1, 1} : Vec4{0, 0, 0, 1};
        } else {
          int index = static_cast<int>(d.constant);
          // Relative indices are clamped to 0 to 191, so a0 = -5 with constant 3 reads entry 0. A
          // direct index above 191 reads zero instead.
          if (d.relative) index = std::min(std::max(m.a0 + index, 0), 191);
          reg = index < 192 ? m.constants[index] : Vec4{0, 0, 0, 0};
        }
        for (int c = 0; c < 4; ++c) {
          uint32_t sel = d.swz[k][c];
          // Operations 2 to 6 of the second unit take a scalar, so the first selector fills the
          // whole operand. The first unit sees the same repeated value when it uses c.
          if (k == 2 && d.ilu >= 2 && d.ilu <= 6) sel = d.swz[k][0];
          ops[k][c] = d.neg[k] ? -reg[sel] : reg[sel];
        }
      }
      const Vec4 &a = ops[0], &b = ops[1], &c = ops[2];
      // Zero times anything is zero here, even infinity or NaN, where a plain product would give
      // NaN. Operations 2 and 4 use it.
      auto mul = [](float x, float y) { return (x == 0 || y == 0) ? 0.0f : x * y; };
      Vec4 mr{};
      switch (d.mac) {
        case 1: case 13: mr = a; break;
        case 2: for (int i = 0; i < 4; ++i) mr[i] = mul(a[i], b[i]); break;
        case 3: for (int i = 0; i < 4; ++i) mr[i] = a[i] + c[i]; break;
        case 4: for (int i = 0; i < 4; ++i) mr[i] = mul(a[i], b[i]) + c[i]; break;
        case 5: mr = Splat(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]); break;
        // The fourth component of a counts as 1, so b's is added unscaled.
        case 6: mr = Splat(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + b[3]); break;
        case 7: mr = Splat(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]); break;
        case 8: mr = {1, a[1] * b[1], a[2], b[3]}; break;
        case 9: for (int i = 0; i < 4; ++i) mr[i] = std::fmin(a[i], b[i]); break;
        case 10: for (int i = 0; i < 4; ++i) mr[i] = std::fmax(a[i], b[i]); break;
        case 11: for (int i = 0; i < 4; ++i) mr[i] = a[i] < b[i] ? 1.f : 0.f; break;
        case 12: for (int i = 0; i < 4; ++i) mr[i] = a[i] >= b[i] ? 1.f : 0.f; break;
        default: mr = Vec4{0, 0, 0, 0}; break;
      }
      Vec4 ir{};
      const float x = c[0];
      switch (d.ilu) {
        case 1: ir = c; break;
        case 2: ir = Splat(1.0f / x); break;
        case 3: ir = Splat(MagClamp(1.0f / x)); break;
        case 4: ir = Splat(x == 0 ? Inf() : 1.0f / std::sqrt(std::fabs(x))); break;
        case 5: {
          // For x = 2.5 this gives 4, the fraction 0.5 and 2^2.5, about 5.66.
          const float whole = std::floor(x);
          ir = {std::exp2(whole), x - whole, std::exp2(x), 1};
          break;
        }
        case 6: {
          const float mag = std::fabs(x);
          // Zero is handled apart, since the general branch would divide minus infinity's power, 0
          // by 0. For a magnitude of 10 that branch gives exponent 3, mantissa 1.25 and the
          // logarithm 3.32.
          if (mag == 0) {
            ir = {-Inf(), 1, -Inf(), 1};
          } else {
            const float l2 = std::log2(mag), ex = std::floor(l2);
            ir = {ex, mag / std::exp2(ex), l2, 1};
          }
          break;
        }
        case 7: {
          const float cap = 127.99609375f;
          const float diffuse = std::fmax(c[0], 0.f);
          const float spec = std::exp2(std::fmin(std::fmax(c[3], -cap), cap) * std::log2(std::fmax(c[1], 0.f)));
          // The specular term is dropped when the diffuse term is zero, whatever its own base and
          // power.
          ir = {1, diffuse, diffuse > 0 ? spec : 0, 1};
          break;
        }
        default: break;
      }
      auto write = [](Vec4& reg, const Vec4& v, uint32_t mask) {
        // The masks run from x in bit 3 down to w in bit 0, so 8 writes x alone.
        for (int i = 0; i < 4; ++i)
          if (mask & (8u >> i)) reg[i] = v[i];
      };
      auto temp = [&m](uint32_t n) -> Vec4* { return n < 12 ? &m.r[n] : n == 12 ? &m.oPos : nullptr; };
      if (d.mac == 13) {
        // The small addition lets a value just under a whole number, such as 2.9995, still index
        // entry 3. Operands were already read, so the new address takes effect from the next
        // instruction.
        m.a0 = static_cast<int>(std::floor(mr[0] + 1e-3f));
      } else if (d.mac != 0 && !(d.ilu != 0 && d.dest == 1)) {
        if (Vec4* t = temp(d.dest)) write(*t, mr, d.macMask);
      }
      if (d.ilu != 0) {
        // When both units run, the second one writes r1 whatever dest says, and the first unit's
        // own write to r1 is skipped above so the two do not collide.
        if (Vec4* t = temp(d.mac != 0 ? 1 : d.dest)) write(*t, ir, d.iluMask);
      }
      // An output is written only if the unit it takes its value from did work; an address load
      // does not count.
      const bool active = d.outIlu ? d.ilu != 0 : (d.mac != 0 && d.mac != 13);
      if (d.outToReg && active && d.outMask) {
        const Vec4& v = d.outIlu ? ir : mr;
        Vec4* out = nullptr;
        switch (d.outReg) {
          case 0: out = &m.oPos; break;
          case 3: out = &m.oD0; break;
          case 4: out = &m.oD1; break;
          case 6: out = &m.oPts; break;
          case 7: out = &m.oB0; break;
          case 8: out = &m.oB1; break;
          case 9: case 10: case 11: case 12: out = &m.oT[d.outReg - 9]; break;
          default: break;
        }
        if (d.outReg == 5) {
          // Fog ignores which mask bits are set and uses only how many: mask 1 copies the first
          // component to the first, not w to w.
          const uint32_t n = __builtin_popcount(d.outMask);
          for (uint32_t i = 0; i < n; ++i) m.oFog[i] = v[i];
        } else if (out) {
          write(*out, v, d.outMask);
        }
      }
    }
    // The end mark is tested after the instruction has run, and also for one where both units are
    // idle.
    if (Get(tokens[at + 3], 0, 1)) break;
  }
}

// Unlike Run, this does not stop at the end mark, so groups behind it are listed as well.
std::string Describe(const std::vector<uint32_t>& tokens) {
  std::string s;
  char line[160];
  for (size_t at = 0; at + 4 <= tokens.size(); at += 4) {
    const Decoded d = Decode(&tokens[at]);
    std::snprintf(line, sizeof line,
                  "  {0x%08x, 0x%08x, 0x%08x, 0x%08x}  mac %u ilu %u c%u%s v%u dest %u masks %x/%x out %u.%x%s\n",
                  tokens[at], tokens[at + 1], tokens[at + 2], tokens[at + 3], d.mac, d.ilu, d.constant,
                  d.relative ? "+a0" : "", d.input, d.dest, d.macMask, d.iluMask, d.outReg, d.outMask,
                  d.outIlu ? " (ilu)" : "");
    s += line;
  }
  return s;
}

}  // namespace vptest
