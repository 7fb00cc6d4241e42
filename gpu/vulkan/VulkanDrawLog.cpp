// The per-draw log: a level-4 dump of what one draw hands to Vulkan, with its
// first vertices decoded and run through the vertex program on the CPU, so a
// wrong-looking draw can be understood without a graphics debugger. Reads
// only; runs for the presents its switches select.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "app/services/Log.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanDraw.h"

namespace gpu {
namespace {

// The count has to stay below 32, since a shift by the full word width is undefined; Bits(0x28, 3,
// 4) gives 5.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) { return (word >> low) & ((1u << count) - 1u); }

void Put4(float out[4], float x, float y, float z, float w) {
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

// Dividing by 32767 maps the largest value to exactly 1; -32768 would land just below -1, so it is
// clamped.
float Unit16(int16_t v) { return std::max(-1.0f, float(v) / 32767.0f); }

// One element of a vertex as four floats, by its fetch format; missing
// components read (0, 0, 0, 1).
void DecodeElement(uint32_t format, const uint8_t* p, float out[4]) {
  // Written first so that each case overwrites only the components it has; an unlisted format
  // leaves these defaults as the result.
  Put4(out, 0.0f, 0.0f, 0.0f, 1.0f);
  int16_t s[4];
  switch (format) {
    case 2: std::memcpy(out, p, 16); break;
    case 6: std::memcpy(out, p, 12); break;
    case 16: std::memcpy(out, p, 8); break;
    case 41: std::memcpy(out, p, 4); break;
    case 42: {
      uint32_t u;
      // Copied rather than cast, as the element may sit at an unaligned address.
      std::memcpy(&u, p, 4);
      out[0] = float(u);
      break;
    }
    case 13: case 14: case 37: case 38: case 58: case 59: {
      // Components per element: four for 13 and 14, two for 37 and 38, one for 58 and 59. The
      // first of each pair is scaled to -1..1, the second keeps its integer value.
      const int n = (format == 13 || format == 14) ? 4 : (format == 37 || format == 38) ? 2 : 1;
      std::memcpy(s, p, size_t(n) * 2);
      const bool unit = format == 13 || format == 37 || format == 58;
      for (int k = 0; k < n; ++k) out[k] = unit ? Unit16(s[k]) : float(s[k]);
      break;
    }
    case 28: for (int k = 0; k < 4; ++k) out[k] = p[k] / 255.0f; break;
    case 49: for (int k = 0; k < 2; ++k) out[k] = p[k] / 255.0f; break;
    case 61: out[0] = p[0] / 255.0f; break;
    // Bytes 0 and 2 trade places: 10 20 30 40 comes out in the order 30 20 10 40, each divided by
    // 255.
    case 87: Put4(out, p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f); break;
    default: break;
  }
}

// Must agree with the bytes DecodeElement reads for the same format, because LogDraw uses it to
// keep the read inside the buffer. An unlisted format counts as 16, the largest size here.
uint32_t ElementBytes(uint32_t format) {
  switch (format) {
    case 2: return 16;
    case 6: return 12;
    case 16: case 13: case 14: return 8;
    case 37: case 38: case 41: case 42: case 28: case 87: return 4;
    case 58: case 59: case 49: return 2;
    case 61: return 1;
    default: return 16;
  }
}

// The register's decode nibble applied after the format.
void ApplyConversion(uint32_t code, const uint8_t* p, float v[4]) {
  if (code == 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    // Three signed fields of 11, 11 and 10 bits from the low end up. Each is shifted so its top
    // bit becomes the sign bit, then shifted back down to extend it: a low field of 0x400 becomes
    // -1024, which the clamp below turns into -1.
    const int32_t x = int32_t(w << 21) >> 21, y = int32_t(w << 10) >> 21, z = int32_t(w) >> 22;
    Put4(v, std::max(-1.0f, x / 1023.0f), std::max(-1.0f, y / 1023.0f), std::max(-1.0f, z / 511.0f), 1.0f);
  } else if (code == 1 || code == 3) {
    v[3] = 1.0f;
  } else if (code == 5) {
    // Moves the third component into w and clears z, so (x, y, q, 1) becomes (x, y, 0, q).
    v[3] = v[2];
    v[2] = 0.0f;
  }
}

// Keeps the sign and forces the magnitude into a finite, nonzero range: infinity becomes
// 1.84467e19 and zero becomes 5.42101e-20. Negative zero comes out positive, as it does not
// compare below zero.
float MagClamp(float v) {
  const float m = std::fmin(std::fmax(std::fabs(v), 5.42101e-20f), 1.84467e19f);
  return v < 0 ? -m : m;
}

// The attribute lets the compiler check the arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut off, still terminated, so long lines are built by appending
  // several short pieces.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

// Picks the operand's bit fields out of the instruction, finds the four floats they name, then
// applies swizzle and negation. The three operands share one layout at different bit positions.
// The only machine state it changes is the mark on a constant it reads.
void FetchProgramOperand(const uint32_t w[4], uint32_t operand, ProgramMachine& m, float out[4]) {
  uint32_t source, temp, negate, swizzle[4];
  if (operand == 0) {
    negate = Bits(w[1], 8, 1);
    // Two bits per component with x in the highest pair, so a swizzle byte of 0x1B (00 01 10 11)
    // selects x, y, z, w unchanged.
    for (int k = 0; k < 4; ++k) swizzle[k] = Bits(w[1], 6 - 2 * k, 2);
    temp = Bits(w[2], 28, 4);
    source = Bits(w[2], 26, 2);
  } else if (operand == 1) {
    negate = Bits(w[2], 25, 1);
    for (int k = 0; k < 4; ++k) swizzle[k] = Bits(w[2], 23 - 2 * k, 2);
    temp = Bits(w[2], 13, 4);
    source = Bits(w[2], 11, 2);
  } else {
    negate = Bits(w[2], 10, 1);
    for (int k = 0; k < 4; ++k) swizzle[k] = Bits(w[2], 8 - 2 * k, 2);
    // The register number straddles two words: the low two bits of word 2 are its upper half and
    // the top two bits of word 3 its lower half, so 2 and 1 make 9.
    temp = Bits(w[2], 0, 2) << 2 | Bits(w[3], 30, 2);
    source = Bits(w[3], 28, 2);
  }
  const float* reg;
  static const float kOnes[4] = {1, 1, 1, 1}, kZeroOne[4] = {0, 0, 0, 1}, kZero[4] = {};
  if (source == 1) {
    // Temporaries 13 to 15 do not exist; the translated shader reads zero.
    reg = temp <= 12 ? m.r[temp] : kZero;
  } else if (source == 2) {
    const uint32_t input = Bits(w[1], 9, 4);
    // An input the draw did not feed reads (0, 0, 0, 1), except input 3, which reads all ones.
    reg = (m.fed & (1u << input)) ? m.v[input] : input == 3 ? kOnes : kZeroOne;
  } else if (m.c) {
    // Sources 0 and 3 both read a constant, as the translated shader does.
    // Only a relative index is clamped into the block; a plain index past
    // it has nothing behind it and reads zero there.
    int index = int(Bits(w[1], 13, 8));
    if (Bits(w[3], 1, 1)) index = std::clamp(index + m.a0, 0, 191);
    if (index < 192) {
      // LogDraw collects these marks to print just the constants the program used.
      m.readConstant[index] = true;
      reg = m.c[index];
    } else {
      reg = kZero;
    }
  } else {
    reg = kZero;
  }
  // Negation comes after the swizzle and covers all four components.
  for (int k = 0; k < 4; ++k) out[k] = negate ? -reg[swizzle[k]] : reg[swizzle[k]];
}

// Interprets the program four words at a time until the end bit or until fewer than four words
// remain. An instruction can drive two units at once, mac and ilu; both work from operands fetched
// before anything is written, so a destination may also be a source. Results go to m.r, m.out and
// m.a0, and position ends in r12.
void RunVertexProgram(const uint32_t* tokens, size_t count, ProgramMachine& m) {
  // Mask bits run from x at 8 down to w at 1, so 0xC writes x and y and leaves z and w alone.
  auto write = [](float* reg, const float* v, uint32_t mask) {
    for (int i = 0; i < 4; ++i)
      if (mask & (8u >> i)) reg[i] = v[i];
  };
  for (size_t at = 0; at + 4 <= count; at += 4) {
    const uint32_t* w = tokens + at;
    const uint32_t ilu = Bits(w[1], 25, 3), mac = Bits(w[1], 21, 4);
    // The unit results start at zero, so an opcode the switches do not list yields zeros.
    float a[4], b[4], c[4], mr[4] = {}, ir[4] = {};
    FetchProgramOperand(w, 0, m, a);
    FetchProgramOperand(w, 1, m, b);
    FetchProgramOperand(w, 2, m, c);
    // Zero times anything is zero here, even times infinity, where plain float multiplication
    // would give NaN. Cases 2 and 4 use it; the dot products multiply plainly.
    auto mul = [](float x, float y) { return (x == 0.0f || y == 0.0f) ? 0.0f : x * y; };
    const float dp3 = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    switch (mac) {
      case 1: case 13: std::memcpy(mr, a, 16); break;
      case 2: for (int i = 0; i < 4; ++i) mr[i] = mul(a[i], b[i]); break;
      case 3: for (int i = 0; i < 4; ++i) mr[i] = a[i] + c[i]; break;
      case 4: for (int i = 0; i < 4; ++i) mr[i] = mul(a[i], b[i]) + c[i]; break;
      case 5: Put4(mr, dp3, dp3, dp3, dp3); break;
      case 6: Put4(mr, dp3 + b[3], dp3 + b[3], dp3 + b[3], dp3 + b[3]); break;
      case 7: Put4(mr, dp3 + a[3] * b[3], dp3 + a[3] * b[3], dp3 + a[3] * b[3], dp3 + a[3] * b[3]); break;
      case 8: Put4(mr, 1.0f, a[1] * b[1], a[2], b[3]); break;
      case 9: for (int i = 0; i < 4; ++i) mr[i] = std::fmin(a[i], b[i]); break;
      case 10: for (int i = 0; i < 4; ++i) mr[i] = std::fmax(a[i], b[i]); break;
      case 11: for (int i = 0; i < 4; ++i) mr[i] = a[i] < b[i] ? 1.0f : 0.0f; break;
      case 12: for (int i = 0; i < 4; ++i) mr[i] = a[i] >= b[i] ? 1.0f : 0.0f; break;
      default: break;
    }
    const float x = c[0];
    switch (ilu) {
      case 1: std::memcpy(ir, c, 16); break;
      case 2: Put4(ir, 1.0f / x, 1.0f / x, 1.0f / x, 1.0f / x); break;
      case 3: {
        // A zero input divides to infinity and is then held at 1.84467e19, unlike case 2, which
        // lets infinity through.
        const float v = MagClamp(1.0f / x);
        Put4(ir, v, v, v, v);
        break;
      }
      case 4: {
        // The sign is dropped before the root, so -4 gives 0.5 just as 4 does.
        const float v = 1.0f / std::sqrt(std::fabs(x));
        Put4(ir, v, v, v, v);
        break;
      }
      // For x = 2.5 this gives (4, 0.5, 5.657, 1): the power of the whole part, the fraction, the
      // full power, and one.
      case 5: Put4(ir, std::exp2(std::floor(x)), x - std::floor(x), std::exp2(x), 1.0f); break;
      case 6: {
        // Splits the magnitude into exponent and mantissa: x = 10 gives e = 3, mantissa 10 / 8 =
        // 1.25 and the full logarithm 3.32.
        const float mag = std::fabs(x), l2 = std::log2(mag), e = std::floor(l2);
        Put4(ir, e, mag / std::exp2(e), l2, 1.0f);
        break;
      }
      case 7: {
        const float cap = 127.99609f, diffuse = std::fmax(c[0], 0.0f);
        // The power is taken as exp2(exponent * log2(base)), with the exponent limited to the cap.
        // For c = (0.5, 0.5, 0, 2) the result is (1, 0.5, 0.25, 1); a first component of zero or
        // less forces the third result to zero.
        const float spec = std::exp2(std::clamp(c[3], -cap, cap) * std::log2(std::fmax(c[1], 0.0f)));
        Put4(ir, 1.0f, diffuse, diffuse > 0.0f ? spec : 0.0f, 1.0f);
        break;
      }
      default: break;
    }
    const uint32_t macMask = Bits(w[3], 24, 4), dest = Bits(w[3], 20, 4), iluMask = Bits(w[3], 16, 4);
    if (mac == 13) {
      // The small bias keeps a value just under a whole number from dropping by one: 2.9995 gives
      // 3. Operands are already fetched, so the new a0 applies from the next instruction on.
      m.a0 = int(std::floor(mr[0] + 1e-3f));
    } else if (mac != 0 && !(ilu != 0 && dest == 1) && dest <= 12) {
      write(m.r[dest], mr, macMask);
    }
    if (ilu != 0) {
      // Paired with a mac operation, the ilu result goes to register 1 whatever the destination
      // field says; alone, it uses that field.
      const uint32_t target = mac != 0 ? 1 : dest;
      if (target <= 12) write(m.r[target], ir, iluMask);
    }
    const uint32_t outMask = Bits(w[3], 12, 4), outReg = Bits(w[3], 3, 4), outIlu = Bits(w[3], 2, 1);
    // The selected unit must have run, otherwise its zeroed result would overwrite the output. Mac
    // 13 does not count, as it only loads a0.
    const bool active = outIlu ? ilu != 0 : (mac != 0 && mac != 13);
    // Output 0 is stored in r12, so later instructions can read the position back as a temporary.
    if (Bits(w[3], 11, 1) && active && outMask) write(outReg == 0 ? m.r[12] : m.out[outReg], outIlu ? ir : mr, outMask);
    // Tested after the writes, so the instruction carrying the end bit still takes effect.
    if (Bits(w[3], 0, 1)) break;
  }
}

// Prints the state first, then decodes up to four vertices, transforms each as the draw would, and
// finally lists the constants they read. Draw calls it once targets are bound and dc and extent
// are filled in. The vertex shader pointer is followed only when flags.programmable is set, so
// that flag must imply a shader.
void VulkanBackend::LogDraw(const GpuState* s, uint32_t primitive, uint32_t count, const VertexAssembly* a,
                            const DrawShaderFlags& flags, const StageBindings* bindings, const DrawConstants* dc,
                            const DrawExtent* extent) {
  const VertexShader* vs = s->vertexShader.get();
  const PixelShader* ps = s->pixelShader.get();
  app::LogPrint(4, "vk-draw: present %llu rt %08X prim %u count %u | %u vertices, %u indices, draw count %u, topology %u strip %d",
                static_cast<unsigned long long>(presentCount_), s->renderTarget.Data, primitive, count, a->vertexCount,
                a->indexCount, a->drawVertexCount, a->topology, int(a->strip));
  app::LogPrint(4, "vk-draw:  vertex shader %08X: %s, pretransformed %d, quad %d, registers %04X, decode %llX | pixel shader %08X: %s",
                s->vertexShaderHandle, flags.programmable ? "program" : "fixed function (FVF)", int(a->pretransformed),
                int(flags.edgeFix), a->attributeMask, static_cast<unsigned long long>(a->conversions),
                ps ? ps->handle : 0u, ps ? "programmable" : "fixed function");
  if (flags.programmable) {
    std::string tokens;
    for (uint32_t t : vs->declaration) tokens += Format(" %08X", t);
    app::LogPrint(4, "vk-draw:  declaration%s | program %zu instructions", tokens.c_str(), vs->program.size() / 4);
  }
  const GpuState::Viewport& v = s->viewport;
  std::string scissors;
  for (uint32_t i = 0; i < s->scissorCount && i < 8; ++i) {
    const GpuState::ScissorRect& r = s->scissorRects[i];
    scissors += Format(" (%u,%u)-(%u,%u)", uint32_t(r.left), uint32_t(r.top), uint32_t(r.right), uint32_t(r.bottom));
  }
  app::LogPrint(4, "vk-draw:  viewport (%u,%u %ux%u z %.3f..%.3f) scissors %u%s | screen space offset (%.5f,%.5f) zscale %.0f | multisample antialias %u mask %08X mode %u rendertarget mode %u",
                v.x, v.y, v.width, v.height, double(v.minZ), double(v.maxZ), s->scissorCount, scissors.c_str(),
                double(s->screenOffset[0]), double(s->screenOffset[1]), double(s->depthScale), s->renderStates[152],
                s->renderStates[153], s->renderStates[154], s->renderStates[155]);
  // The colour target decides the host size; the depth target stands in when there is no colour.
  // With neither, sizes and scale print as zero.
  const Target* t = passColour_ ? passColour_ : passDepth_;
  const double scale = t && t->guestHeight ? double(t->hostHeight) / t->guestHeight : 0.0;
  app::LogPrint(4, "vk-draw:  target guest %ux%u host %ux%u (render scale %.3f) | guest extent %ux%u dx %.1f supersample %.0fx%.0f | surf (%.1f, %.1f, %.3g)",
                t ? t->guestWidth : 0, t ? t->guestHeight : 0, t ? t->hostWidth : 0, t ? t->hostHeight : 0, scale,
                extent->width, extent->height, double(extent->offset), double(s->multisampleScale[0]),
                double(s->multisampleScale[1]), double(dc->surf[0]), double(dc->surf[1]), double(dc->surf[2]));
  DrawStage stages[4];
  ReadDrawStages(bindings, stages);
  for (int i = 0; i < 4; ++i) {
    const DrawStage& st = stages[i];
    if (!st.hasTexture) continue;
    const TextureInfo& h = st.header;
    app::LogPrint(4, "vk-draw:  stage %d texture %08X format %02X %s %ux%u depth %u levels %u pitch %u linear %d cube %d, %u bytes | target %d kind %u rect %u | texsize (%.0f, %.0f, %.6f, %.6f) uvrect (%.5f,%.5f)-(%.5f,%.5f)",
                  i, h.data, h.format, GetTextureFormatInfo(h.format).name, h.width, h.height, h.depth, h.levels,
                  h.pitch, int(h.linear), int(h.cube), uint32_t(GetTextureSize(h)), int(st.isTarget), st.dimension,
                  st.linear, double(dc->texsize[i][0]), double(dc->texsize[i][1]), double(dc->texsize[i][2]),
                  double(dc->texsize[i][3]), double(dc->uvrect[i][0]), double(dc->uvrect[i][1]),
                  double(dc->uvrect[i][2]), double(dc->uvrect[i][3]));
  }
  for (int r = 0; r < 16; ++r) {
    if (!(a->attributeMask & (1u << r))) continue;
    const VertexAssembly::Attribute& at = a->attributes[r];
    app::LogPrint(4, "vk-draw:  register %d: format %u, buffer %u offset %u stride %u", r, at.fetchFormat, at.binding,
                  at.offset, at.binding < a->bindingCount ? a->bindings[at.binding].stride : 0u);
  }

  // Four vertices at most, to keep the log of a large draw short.
  const uint32_t shown = std::min<uint32_t>(a->vertexCount, 4);
  ProgramMachine machine;
  machine.c = s->vertexConstants;
  std::set<int> constantsRead;
  for (uint32_t n = 0; n < shown; ++n) {
    ProgramMachine& m = machine;
    // A fresh machine for each vertex keeps temporaries, fed inputs and constant marks from
    // carrying over. This also drops the constant pointer, so it is set again.
    m = ProgramMachine{};
    m.c = s->vertexConstants;
    std::string line = Format("vk-draw:  vertex %u:", n);
    for (int r = 0; r < 16; ++r) {
      if (!(a->attributeMask & (1u << r))) continue;
      const VertexAssembly::Attribute& at = a->attributes[r];
      if (at.binding >= a->bindingCount) continue;
      const VertexAssembly::Binding& b = a->bindings[at.binding];
      // Vertex 2 with stride 24 and element offset 12 starts at byte 60. An element that would run
      // past the buffer is left out and stays unfed, so the program reads the default for it.
      const uint64_t offset = uint64_t{n} * b.stride + at.offset;
      if (!b.data || offset + ElementBytes(at.fetchFormat) > b.size) continue;
      DecodeElement(at.fetchFormat, b.data + offset, m.v[r]);
      // Each register owns four bits of the conversion word; register 3 uses bits 12 to 15.
      ApplyConversion(uint32_t(a->conversions >> (4 * r)) & 0xF, b.data + offset, m.v[r]);
      m.fed |= uint16_t(1u << r);
      line += Format(" v%d (%.4f, %.4f, %.4f, %.4f)", r, double(m.v[r][0]), double(m.v[r][1]), double(m.v[r][2]),
                     double(m.v[r][3]));
    }
    app::LogPrint(4, "%s", line.c_str());

    float pos[4], d0[4] = {1, 1, 1, 1}, t0[4] = {0, 0, 0, 1}, ndc[3];
    if (flags.programmable) {
      // Outputs 3 and 9 get defaults before the run, so a program that never writes them shows (0,
      // 0, 0, 1).
      Put4(m.out[3], 0, 0, 0, 1);
      Put4(m.out[9], 0, 0, 0, 1);
      RunVertexProgram(vs->program.data(), vs->program.size(), m);
      std::memcpy(pos, m.r[12], 16);
      std::memcpy(d0, m.out[3], 16);
      std::memcpy(t0, m.out[9], 16);
    } else {
      // Without a program, inputs 3 and 9 are shown as the colour and texture coordinate directly;
      // no lighting or texture matrix is applied here.
      if (m.fed & 8) std::memcpy(d0, m.v[3], 16);
      if (m.fed & (1u << 9)) std::memcpy(t0, m.v[9], 16);
      if (a->pretransformed) {
        // Depth is divided by surf[2] because the screen-space mapping below multiplies by it
        // again. The fourth component is inverted, with zero treated as one.
        Put4(pos, m.v[0][0], m.v[0][1], dc->surf[2] != 0.0f ? m.v[0][2] / dc->surf[2] : m.v[0][2],
             1.0f / (m.v[0][3] == 0.0f ? 1.0f : m.v[0][3]));
      } else {
        // Each output component is the dot product of the position with four consecutive values of
        // wvp.
        for (int k = 0; k < 4; ++k)
          pos[k] = m.v[0][0] * dc->wvp[k * 4] + m.v[0][1] * dc->wvp[k * 4 + 1] + m.v[0][2] * dc->wvp[k * 4 + 2] +
                   m.v[0][3] * dc->wvp[k * 4 + 3];
      }
    }
    if (flags.fixedTransform) {
      const float w = pos[3] == 0.0f ? 1.0f : pos[3];
      for (int k = 0; k < 3; ++k) ndc[k] = pos[k] / w;
    } else {
      // Screen-space positions, mapped as the vertex epilogue maps them.
      const float sx = dc->surf[0] ? dc->surf[0] : 1.0f, sy = dc->surf[1] ? dc->surf[1] : 1.0f;
      // Maps pixels to -1..1: with a surface width of 640, x = 320 gives 0 and x = 0 gives -1. Y
      // is flipped, so the top row gives 1.
      ndc[0] = pos[0] * 2.0f / sx - 1.0f;
      ndc[1] = 1.0f - pos[1] * 2.0f / sy;
      ndc[2] = pos[2] * dc->surf[2];
    }
    // Back from clip space to pixels: 0 on a 1280 wide host target is pixel 640. The guest figure
    // below uses the guest extent and also takes off its horizontal offset.
    const double hx = (ndc[0] + 1.0) * 0.5 * (t ? t->hostWidth : 0), hy = (1.0 - ndc[1]) * 0.5 * (t ? t->hostHeight : 0);
    const double gx = (ndc[0] + 1.0) * 0.5 * extent->width - extent->offset, gy = (1.0 - ndc[1]) * 0.5 * extent->height;
    float uv[2] = {t0[0], t0[1]};
    // Linear textures are addressed in texels, so the coordinate is divided by the size to show
    // 0..1: 320 of 640 gives 0.5.
    if (stages[0].hasTexture && stages[0].linear && stages[0].width && stages[0].height) {
      uv[0] /= float(stages[0].width);
      uv[1] /= float(stages[0].height);
    }
    app::LogPrint(4, "vk-draw:  vertex %u: oPos (%.4f, %.4f, %.4f, %.4f) -> clip (%.5f, %.5f, %.5f) -> host pixel (%.2f, %.2f) = guest pixel (%.3f, %.3f) | oD0 (%.4f, %.4f, %.4f, %.4f) | oT0 (%.4f, %.4f, %.4f, %.4f) -> uv (%.5f, %.5f)",
                  n, double(pos[0]), double(pos[1]), double(pos[2]), double(pos[3]), double(ndc[0]), double(ndc[1]),
                  double(ndc[2]), hx, hy, gx, gy, double(d0[0]), double(d0[1]), double(d0[2]), double(d0[3]),
                  double(t0[0]), double(t0[1]), double(t0[2]), double(t0[3]), double(uv[0]), double(uv[1]));
    for (int i = 0; i < 192; ++i)
      if (m.readConstant[i]) constantsRead.insert(i);
  }
  // The set prints each constant once, in ascending order, however many vertices read it. Slot 96
  // is shown as D3D c0. Fixed-function draws mark none, so they print nothing here.
  for (int i : constantsRead)
    app::LogPrint(4, "vk-draw:  c[%d] (D3D c%d) = (%.4f, %.4f, %.4f, %.4f)", i, i - 96, double(s->vertexConstants[i][0]),
                  double(s->vertexConstants[i][1]), double(s->vertexConstants[i][2]), double(s->vertexConstants[i][3]));
}

}  // namespace gpu
