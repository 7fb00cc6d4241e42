/*
 * Translates a vertex program, four 32-bit words per instruction, into a complete HLSL vertex
 * shader. GenerateVertexProgramHlsl joins the pieces in a fixed order: declarations, support
 * functions, inputs, register variables, one block per instruction, then the epilogue. The input
 * piece opens main and the epilogue closes it, so neither is usable alone. Instructions work on
 * local variables that stand for the program's registers, and only the epilogue turns these into
 * the shader's real outputs. The attribute mask and the point flag must be the same for all
 * pieces, since they decide which names exist.
 */
#include "gpu/shaders/VertexProgram.h"

#include "gpu/shaders/AppendFormat.h"
#include "gpu/shaders/ShaderHooks.h"

namespace gpu {

namespace {

// count must stay below 32, as a shift by the full word width is undefined.
uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) { return (word >> low) & ((1u << count) - 1u); }

constexpr uint32_t kIluMov = 1, kIluLit = 7;
constexpr uint32_t kMacArl = 13;

// The null entries for 0, 1 and 7 must never reach the string constructor; the generator handles
// those codes before it indexes the table.
const char* const kIluFunctions[8] = {nullptr, nullptr, "ilu_rcp", "ilu_rcc", "ilu_rsq", "ilu_exp", "ilu_log", nullptr};

// Output register names by number; null entries write nothing.
const char* OutputName(uint32_t reg) {
  static const char* const names[16] = {"oPos", nullptr, nullptr, "oD0", "oD1", "oFog", "oPts", "oB0",
                                        "oB1",  "oT0",   "oT1",   "oT2", "oT3", nullptr, nullptr, nullptr};
  return names[reg & 15];
}

// Temporary registers 0-11, 12 the position; higher numbers have no register.
std::string TemporaryName(uint32_t reg) {
  if (reg == 12) return "oPos";
  if (reg > 12) return std::string();
  return AppendFormat("R%u", reg);
}

// The components of a 4-bit write mask (bit 3 x ... bit 0 w), in order.
std::string MaskComponents(uint32_t mask) {
  std::string out;
  if (mask & 8) out += 'x';
  if (mask & 4) out += 'y';
  if (mask & 2) out += 'z';
  if (mask & 1) out += 'w';
  return out;
}

uint32_t MaskCount(uint32_t mask) { return ((mask >> 3) & 1) + ((mask >> 2) & 1) + ((mask >> 1) & 1) + (mask & 1); }

// Integer codes need an integer type in the raw structure; AppendVertexInputs converts them to
// float4 afterwards.
const char* AttributeType(uint32_t code) {
  if (code == 2 || code == 3) return "int4";
  if (code == 4) return "uint";
  return "float4";
}

}  // namespace

std::string AppendVertexOutputDecl(bool pointSize) {
  std::string s =
      "struct VOut {\n"
      "    float4 pos : SV_Position;\n"
      "    float4 d0 : COLOR0;\n"
      "    float4 d1 : COLOR1;\n"
      "    float4 b0 : COLOR2;\n"
      "    float4 b1 : COLOR3;\n"
      "    float4 tc0 : TEXCOORD0;\n"
      "    float4 tc1 : TEXCOORD1;\n"
      "    float4 tc2 : TEXCOORD2;\n"
      "    float4 tc3 : TEXCOORD3;\n"
      "    float fogamt : TEXCOORD4;\n";
  // The point size is a built-in, not a user varying: it takes no location,
  // so the members before it keep theirs and the pixel shader still matches.
  if (pointSize) s += "    [[vk::builtin(\"PointSize\")]] float psize : PSIZE;\n";
  s += "};\n"
       "cbuffer VC : register(b0) { float4 c[192]; };\n"
       "cbuffer DC : register(b1) {\n"
       "    float4 surf;\n"
       "    float4 fogp;\n"
       "    float4 fogcolor;\n"
       "    float4 misc;\n"
       "    float4 pc[18];\n"
       "    float4 tfactor;\n"
       "    float4 texsize[4];\n"
       "    float4 bumpmat[4];\n"
       "    float4 bumplum[4];\n"
       "    float4x4 wvp;\n";
  // The hook's text sits in the middle of the block, so whatever it adds moves the offsets of
  // spread and of all later members. The code that fills the constants has to use the same layout.
  s += ActiveShaderHooks().ExtraConstants();
  s += "    float4 spread[4];\n"
       "    float4x4 wv;\n"
       "    float4x4 wvn;\n"
       "    float4x4 tm[4];\n"
       "    float4 mat[5];\n"
       "    float4 amb;\n"
       "    float4 lt[56];\n"
       "    float4 uvrect[4];\n"
       "};\n";
  return s;
}

// Functions the translated instructions and the epilogue call. mac_mul makes zero times anything
// zero, even infinity, where a plain product would give NaN. mac_arl adds a small bias before the
// floor, so 2.9995 yields 3 and a slightly low result does not select the previous constant.
// magclamp keeps the sign and holds the magnitude between about 2^-64 and 2^64, so zero becomes a
// tiny positive number.
std::string AppendVertexSupportFunctions() {
  // Worked values: ilu_exp(2.5) is (4, 0.5, about 5.657, 1), and ilu_log(10) is (3, 1.25, about
  // 3.32, 1), because 10 = 1.25 * 2^3. Zero gives infinity from ilu_rsq and minus infinity in x
  // and z from ilu_log, by explicit tests. ilu_lit computes its power as exp2(w * log2(y)) and
  // drops it when the diffuse term is zero.
  return "float4 mac_mul(float4 a, float4 b) { return (a == 0 || b == 0) ? (float4)0 : a * b; }\n"
         "int mac_arl(float v) { return (int)floor(v + 1e-3); }\n"
         "float magclamp(float v) {\n"
         "    float m = clamp(abs(v), 5.42101e-20, 1.84467e+19);\n"
         "    return v < 0 ? -m : m;\n"
         "}\n"
         "float4 ilu_rcp(float v) { return (1.0 / v).xxxx; }\n"
         "float4 ilu_rcc(float v) { return magclamp(1.0 / v).xxxx; }\n"
         "float4 ilu_rsq(float v) { return (v == 0 ? asfloat(0x7F800000) : rsqrt(abs(v))).xxxx; }\n"
         "float4 ilu_exp(float v) {\n"
         "    float whole = floor(v);\n"
         "    return float4(exp2(whole), v - whole, exp2(v), 1);\n"
         "}\n"
         "float4 ilu_log(float v) {\n"
         "    float mag = abs(v);\n"
         "    if (mag == 0) return float4(-asfloat(0x7F800000), 1, -asfloat(0x7F800000), 1);\n"
         "    float l2 = log2(mag);\n"
         "    float ex = floor(l2);\n"
         "    return float4(ex, mag / exp2(ex), l2, 1);\n"
         "}\n"
         "float4 ilu_lit(float4 s) {\n"
         "    const float cap = 127.99609375;\n"
         "    float diffuse = max(s.x, 0);\n"
         "    float spec = exp2(clamp(s.w, -cap, cap) * log2(max(s.y, 0)));\n"
         "    return float4(1, diffuse, diffuse > 0 ? spec : 0, 1);\n"
         "}\n"
         "float fogfactor(float d) {\n"
         "    if (fogp.w == 3) return (fogp.y - d) / (fogp.y - fogp.x);\n"
         "    if (fogp.w == 1) return exp(-d * fogp.z);\n"
         "    if (fogp.w == 2) return exp(-(d * fogp.z) * (d * fogp.z));\n"
         "    return 1;\n"
         "}\n";
}

// Leaves main open with the attributes readable as i.vN, whichever path is taken. With layout 0
// the input structure is used directly. Otherwise each attribute has a 4-bit code at bits 4r to
// 4r+3 of layout, and the raw inputs are converted into a local VIn named i, so the operand code
// need not know about formats.
std::string AppendVertexInputs(uint16_t attributeMask, uint64_t layout) {
  std::string s;
  if (layout == 0) {
    s += "struct VIn {\n";
    for (uint32_t r = 0; r < 16; ++r)
      if (attributeMask & (1u << r)) s += AppendFormat("    float4 v%u : ATTR%u;\n", r, r);
    if (attributeMask == 0) s += "    uint id : SV_VertexID;\n";
    s += "};\n"
         "VOut main(VIn i) {\n";
    return s;
  }
  bool packedNormal = false;
  s += "struct VRaw {\n";
  for (uint32_t r = 0; r < 16; ++r) {
    if (!(attributeMask & (1u << r))) continue;
    const uint32_t code = static_cast<uint32_t>(layout >> (4 * r)) & 15u;
    packedNormal |= code == 4;
    s += AppendFormat("    %s v%u : ATTR%u;\n", AttributeType(code), r, r);
  }
  // An input structure needs a member; a draw that feeds nothing still runs.
  if (attributeMask == 0) s += "    uint id : SV_VertexID;\n";
  s += "};\n"
       "struct VIn {\n";
  for (uint32_t r = 0; r < 16; ++r)
    if (attributeMask & (1u << r)) s += AppendFormat("    float4 v%u;\n", r);
  if (attributeMask == 0) s += "    float4 unused;\n";
  s += "};\n";
  if (packedNormal) {
    // Unpacks signed fields of 11, 11 and 10 bits, x lowest. Each left shift brings the field's
    // sign bit to the top of the word, and the arithmetic right shift then extends it. The lowest
    // value, such as -1024 / 1023, falls just under -1, hence the max.
    s += "float4 UnpackNp3(uint u) {\n"
         "    float3 v = float3(int3(int(u << 21) >> 21, int(u << 10) >> 21, int(u) >> 22));\n"
         "    return float4(max(v / float3(1023, 1023, 511), -1), 1);\n"
         "}\n";
  }
  s += "VOut main(VRaw ri) {\n"
       "    VIn i;\n";
  for (uint32_t r = 0; r < 16; ++r) {
    if (!(attributeMask & (1u << r))) continue;
    // Codes 1 and 3 replace w with 1. Code 5 carries x, y and w in three components, so (10, 20,
    // 2) becomes (10, 20, 0, 2). Codes without a case are copied unchanged.
    switch (static_cast<uint32_t>(layout >> (4 * r)) & 15u) {
      case 1: s += AppendFormat("    i.v%u = float4(ri.v%u.xyz, 1);\n", r, r); break;
      case 2: s += AppendFormat("    i.v%u = float4(ri.v%u);\n", r, r); break;
      case 3: s += AppendFormat("    i.v%u = float4(float3(ri.v%u.xyz), 1);\n", r, r); break;
      case 4: s += AppendFormat("    i.v%u = UnpackNp3(ri.v%u);\n", r, r); break;
      case 5: s += AppendFormat("    i.v%u = float4(ri.v%u.xy, 0, ri.v%u.z);\n", r, r, r); break;
      default: s += AppendFormat("    i.v%u = ri.v%u;\n", r, r); break;
    }
  }
  return s;
}

// Every register gets a starting value, so a program that reads one before writing it, or never
// writes an output, still has defined results. The precise qualifier stops the compiler from
// rearranging the arithmetic that leads to the position.
std::string AppendVertexRegisterBlock() {
  std::string s = "    int a0 = 0;\n";
  for (uint32_t r = 0; r < 12; ++r) s += AppendFormat("    precise float4 R%u = 0;\n", r);
  s += "    precise float4 oPos = 0;\n"
       "    float4 oD0 = float4(0, 0, 0, 1);\n"
       "    float4 oD1 = 0;\n"
       "    float4 oB0 = float4(0, 0, 0, 1);\n"
       "    float4 oB1 = 0;\n"
       "    float4 oFog = 0;\n"
       "    float4 oPts = 1;\n";
  for (uint32_t t = 0; t < 4; ++t) s += AppendFormat("    float4 oT%u = float4(0, 0, 0, 1);\n", t);
  return s;
}

// The program leaves the position in surface pixels, and this turns it back into clip space. With
// surf.x 640, x 320 maps to 0 and x 639.5 is first snapped to 640, which maps to 1; y is flipped
// so that 0 maps to 1. Multiplying xyz by w cancels the rasteriser's later divide while keeping w
// for perspective interpolation. w is clamped before that, because a zero would wipe out the
// position.
std::string AppendVertexEpilogue(bool pointSize) {
  std::string s =
      "    VOut o;\n"
      "    precise float4 p = oPos;\n"
      "    p.w = magclamp(p.w);\n"
      "    precise float4 q;\n"
      "    if (abs(p.x - (surf.x - 0.5)) < 1e-3) p.x = surf.x;\n"
      "    if (abs(p.y - (surf.y - 0.5)) < 1e-3) p.y = surf.y;\n"
      "    q.x = p.x * 2 / surf.x - 1;\n"
      "    q.y = 1 - p.y * 2 / surf.y;\n"
      "    q.z = p.z * surf.z;\n"
      "    q.xyz *= p.w;\n"
      "    q.w = p.w;\n"
      "    o.pos = q;\n"
      "    o.d0 = saturate(oD0);\n"
      "    o.d1 = saturate(oD1);\n"
      "    o.b0 = saturate(oB0);\n"
      "    o.b1 = saturate(oB1);\n"
      "    o.tc0 = oT0;\n"
      "    o.tc1 = oT1;\n"
      "    o.tc2 = oT2;\n"
      "    o.tc3 = oT3;\n"
      "    o.fogamt = fogfactor(oFog.x);\n";
  // psize is a member only if AppendVertexOutputDecl was given the same flag.
  if (pointSize) s += "    o.psize = oPts.x;\n";
  s += "    return o;\n"
       "}\n";
  return s;
}

// Decodes operand 0, 1 or 2 into a parenthesised expression such as "(-(c[5]).xxxx)". Each operand
// has its own negate, source, temporary and swizzle fields, but the input number and the constant
// index occur once per instruction. All operands that read an input or a constant therefore share
// the same one.
std::string TranslateVertexOperand(const uint32_t words[4], uint32_t operand, uint16_t attributeMask) {
  const uint32_t w1 = words[1], w2 = words[2], w3 = words[3];
  uint32_t negate, source, temporary, swizzle[4];
  if (operand == 0) {
    negate = Bits(w1, 8, 1);
    source = Bits(w2, 26, 2);
    temporary = Bits(w2, 28, 4);
    swizzle[0] = Bits(w1, 6, 2), swizzle[1] = Bits(w1, 4, 2), swizzle[2] = Bits(w1, 2, 2), swizzle[3] = Bits(w1, 0, 2);
  } else if (operand == 1) {
    negate = Bits(w2, 25, 1);
    source = Bits(w2, 11, 2);
    temporary = Bits(w2, 13, 4);
    swizzle[0] = Bits(w2, 23, 2), swizzle[1] = Bits(w2, 21, 2), swizzle[2] = Bits(w2, 19, 2),
    swizzle[3] = Bits(w2, 17, 2);
  } else {
    negate = Bits(w2, 10, 1);
    source = Bits(w3, 28, 2);
    // The register number straddles two words: its high two bits are the lowest of word 2 and its
    // low two the highest of word 3. High 2 and low 1 give (2 << 2) | 1 = 9, which is R9.
    temporary = (Bits(w2, 0, 2) << 2) | Bits(w3, 30, 2);
    swizzle[0] = Bits(w2, 8, 2), swizzle[1] = Bits(w2, 6, 2), swizzle[2] = Bits(w2, 4, 2), swizzle[3] = Bits(w2, 2, 2);
    // The scalar functions read one component: the x selector everywhere.
    const uint32_t ilu = Bits(w1, 25, 3);
    if (ilu >= 2 && ilu <= 6) swizzle[1] = swizzle[2] = swizzle[3] = swizzle[0];
  }
  std::string reg;
  if (source == 1) {
    reg = TemporaryName(temporary);
    if (reg.empty()) reg = "float4(0,0,0,0)";  // no register 13-15 exists to read
  } else if (source == 2) {
    const uint32_t input = Bits(w1, 9, 4);
    // An attribute outside the mask has no member in VIn, so naming it would not compile. A
    // constant stands in: opaque white for input 3, zero with w 1 for the others.
    if (attributeMask & (1u << input))
      reg = AppendFormat("i.v%u", input);
    else
      reg = input == 3 ? "float4(1,1,1,1)" : "float4(0,0,0,1)";
  } else {
    // The index has 8 bits and can reach 255, while the block holds 192 entries. A relative index
    // is known only when the shader runs, so the text clamps it: index 190 with a0 at 5 reads
    // c[191]. A fixed index is checked here instead.
    const uint32_t index = Bits(w1, 13, 8);
    if (Bits(w3, 1, 1))
      reg = AppendFormat("c[clamp(a0 + %u, 0, 191)]", index);
    else if (index < 192)
      reg = AppendFormat("c[%u]", index);
    else
      reg = "float4(0,0,0,0)";  // beyond the constant block: nothing backs it
  }
  static const char kLetters[] = "xyzw";
  const char letters[5] = {kLetters[swizzle[0]], kLetters[swizzle[1]], kLetters[swizzle[2]], kLetters[swizzle[3]], 0};
  return AppendFormat("(%s(%s).%s)", negate ? "-" : "", reg.c_str(), letters);
}

// Returns a float4 expression for each operation; dot products are replicated so that any write
// mask finds the value. Operation 3 adds a and c, not b, and operation 6 takes a's w as 1. The
// comparisons give 1 or 0 per component. Operation 13 passes its operand through, and the
// generator converts it to the address register.
std::string TranslateMacOperation(uint32_t op, const std::string& a, const std::string& b, const std::string& c) {
  switch (op) {
    case 1:
    case 13: return a;
    case 2: return "mac_mul(" + a + ", " + b + ")";
    case 3: return "(" + a + " + " + c + ")";
    case 4: return "(mac_mul(" + a + ", " + b + ") + " + c + ")";
    case 5: return "dot(" + a + ".xyz, " + b + ".xyz).xxxx";
    case 6: return "dot(float4(" + a + ".xyz, 1), " + b + ").xxxx";
    case 7: return "dot(" + a + ", " + b + ").xxxx";
    case 8: return "float4(1, " + a + ".y * " + b + ".y, " + a + ".z, " + b + ".w)";
    case 9: return "min(" + a + ", " + b + ")";
    case 10: return "max(" + a + ", " + b + ")";
    case 11: return "(float4)(" + a + " < " + b + ")";
    case 12: return "(float4)(" + a + " >= " + b + ")";
    default: return "(float4)0";
  }
}

std::string GenerateVertexProgramHlsl(const std::vector<uint32_t>& tokens, uint16_t attributeMask, uint64_t layout,
                                      bool points) {
  std::string s = AppendVertexOutputDecl(points);
  s += AppendVertexSupportFunctions();
  s += AppendVertexInputs(attributeMask, layout);
  s += AppendVertexRegisterBlock();
  // A trailing group of fewer than four words is ignored.
  for (size_t at = 0; at + 4 <= tokens.size(); at += 4) {
    const uint32_t* w = &tokens[at];
    const uint32_t ilu = Bits(w[1], 25, 3), mac = Bits(w[1], 21, 4);
    const bool final = Bits(w[3], 0, 1) != 0;
    // An instruction that uses neither unit emits nothing, but its final bit must still end the
    // program.
    if (ilu == 0 && mac == 0) {
      if (final) break;
      continue;
    }
    const std::string a = TranslateVertexOperand(w, 0, attributeMask);
    const std::string b = TranslateVertexOperand(w, 1, attributeMask);
    const std::string c = TranslateVertexOperand(w, 2, attributeMask);
    s += "    {\n";
    // Both units' results are computed into mr and ir before any register is written, so each sees
    // the values from before the instruction even when the other overwrites its source. The braces
    // around each instruction let these names be declared again in the next one.
    if (mac != 0) s += "        precise float4 mr = " + TranslateMacOperation(mac, a, b, c) + ";\n";
    if (ilu != 0) {
      std::string expr;
      if (ilu == kIluMov)
        expr = c;
      else if (ilu == kIluLit)
        expr = "ilu_lit(" + c + ")";
      else
        expr = std::string(kIluFunctions[ilu]) + "(" + c + ".x)";
      s += "        precise float4 ir = " + expr + ";\n";
    }
    const uint32_t destination = Bits(w[3], 20, 4);
    if (mac == kMacArl) {
      s += "        a0 = mac_arl(mr.x);\n";
    } else if (mac != 0) {
      const uint32_t mask = Bits(w[3], 24, 4);
      const std::string reg = TemporaryName(destination);
      // A paired ILU owns R1: the MAC's write to R1 gives way.
      const bool yieldsToIlu = ilu != 0 && destination == 1;
      if (mask != 0 && !reg.empty() && !yieldsToIlu) {
        const std::string m = MaskComponents(mask);
        s += AppendFormat("        %s.%s = mr.%s;\n", reg.c_str(), m.c_str(), m.c_str());
      }
    }
    if (ilu != 0) {
      const uint32_t mask = Bits(w[3], 16, 4);
      // The two units share one destination field. When both run it belongs to the MAC and the ILU
      // result goes to R1; an ILU running alone uses the field itself.
      const std::string reg = mac != 0 ? std::string("R1") : TemporaryName(destination);
      if (mask != 0 && !reg.empty()) {
        const std::string m = MaskComponents(mask);
        s += AppendFormat("        %s.%s = ir.%s;\n", reg.c_str(), m.c_str(), m.c_str());
      }
    }
    const uint32_t outMask = Bits(w[3], 12, 4);
    const bool toRegister = Bits(w[3], 11, 1) != 0;
    const bool fromIlu = Bits(w[3], 2, 1) != 0;
    // An output write needs a result from the chosen unit: without this test the text could name
    // an ir or mr that was never declared. The address load is excluded because its result goes
    // only to a0.
    const bool sourceActive = fromIlu ? ilu != 0 : (mac != 0 && mac != kMacArl);
    const char* out = OutputName(Bits(w[3], 3, 4));
    if (outMask != 0 && toRegister && sourceActive && out) {
      std::string m = MaskComponents(outMask);
      // Fog is a scalar: its n written components land on the first n.
      if (Bits(w[3], 3, 4) == 5) m = std::string("xyzw").substr(0, MaskCount(outMask));
      s += AppendFormat("        %s.%s = %s.%s;\n", out, m.c_str(), fromIlu ? "ir" : "mr", m.c_str());
    }
    s += "    }\n";
    if (final) break;
  }
  s += AppendVertexEpilogue(points);
  return s;
}

}  // namespace gpu
