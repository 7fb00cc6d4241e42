/*
 * Builds the HLSL text of the register combiners by pasting strings together. EmitCombiners runs
 * the general stages in order; each half of a stage appends its temporaries to the context's text
 * but hands its register writes back, so the caller can place them after both halves. Inputs are
 * decoded byte by byte into expressions that may contain whole other expressions, so the final
 * combiner must fill in the context's E, F and flags before it builds A to D.
 */
#include "gpu/shaders/Combiners.h"

#include <algorithm>

#include "gpu/shaders/AppendFormat.h"

namespace gpu {

namespace {

// The register's text when read, or empty for registers without storage.
std::string RegisterRead(const CombinerContext& c, uint32_t reg) {
  // Bits 12 and 16 choose between a pair of constants per stage and one shared pair. With both
  // set, stage 3 reads pc[6] and pc[7]; with both clear it reads pc[0] and pc[1].
  const uint32_t count = c.key.combinerCount;
  switch (reg & 15u) {
    case 1:
      return AppendFormat("pc[%u]", c.stage >= 8 ? 16u : (count & (1u << 12)) ? 2 * c.stage : 0u);
    case 2:
      return AppendFormat("pc[%u]", c.stage >= 8 ? 17u : (count & (1u << 16)) ? 2 * c.stage + 1 : 1u);
    case 3: return "fogin";
    case 4: return "v0";
    case 5: return "v1";
    case 8: return "t0";
    case 9: return "t1";
    case 10: return "t2";
    case 11: return "t3";
    case 12: return "r0";
    case 13: return "r1";
    case 14:
      return AppendFormat("%s(float4(%s.rgb + %s.rgb, 0))", c.clampSum ? "saturate" : "",
                          c.complementV1 ? "(1 - v1)" : "v1", c.complementR0 ? "(1 - r0)" : "r0");
    case 15:
      // E x F exists only in the final combiner once E and F are read; read
      // anywhere else (a general stage, or E or F itself) it is zero.
      if (c.e.empty() || c.f.empty()) return "float4(0,0,0,0)";
      return "float4(" + c.e + " * " + c.f + ", 0)";
    default: return "float4(0,0,0,0)";
  }
}

// The register's name when written, or empty when it cannot be written.
const char* RegisterWrite(uint32_t reg) {
  // Null makes EmitCombinerStage drop the result, so destination 0 discards it, as do the
  // constants and fog, which are read-only.
  switch (reg & 15u) {
    case 4: return "v0";
    case 5: return "v1";
    case 8: return "t0";
    case 9: return "t1";
    case 10: return "t2";
    case 11: return "t3";
    case 12: return "r0";
    case 13: return "r1";
    default: return nullptr;
  }
}

// The low four bits are the register, bit 4 the channel, the top three the mapping. In a colour
// half 0x3C gives (1 - saturate(r0.aaa)); 0x20 inverts the zero register into a constant 1.
std::string InputFromByte(const CombinerContext& c, uint32_t byte, bool alpha) {
  return CombinerInputExpr(c, byte & 15u, (byte >> 4) & 1u, (byte >> 5) & 7u, alpha);
}

}  // namespace

std::string CombinerInputExpr(const CombinerContext& context, uint32_t reg, uint32_t channel, uint32_t mapping,
                              bool alpha) {
  const std::string x = RegisterRead(context, reg) + (alpha ? (channel ? ".a" : ".b") : (channel ? ".aaa" : ".rgb"));
  // Mappings 0 to 5 turn negative values into 0 first; only 6 and 7 keep the sign. For -0.5,
  // mapping 2 gives -1 and mapping 7 gives 0.5.
  switch (mapping & 7u) {
    case 0: return "max(" + x + ", 0)";
    case 1: return "(1 - saturate(" + x + "))";
    case 2: return "(2 * max(" + x + ", 0) - 1)";
    case 3: return "(-2 * max(" + x + ", 0) + 1)";
    case 4: return "(max(" + x + ", 0) - 0.5)";
    case 5: return "(-max(" + x + ", 0) + 0.5)";
    case 6: return x;
    default: return "-" + x;
  }
}

std::string CombinerOutputMapping(const std::string& x, uint32_t mapping) {
  switch ((mapping >> 3) & 7u) {
    case 1: return "(" + x + " - 0.5)";
    case 2: return "(" + x + " * 2)";
    case 3: return "((" + x + " - 0.5) * 2)";
    case 4: return "(" + x + " * 4)";
    case 6: return "(" + x + " / 2)";
    default: return x;
  }
}

std::string EmitCombinerStage(CombinerContext& context, uint32_t inputs, uint32_t outputs, bool alpha) {
  const char* t = alpha ? "float" : "float3";
  const char* x = alpha ? "a" : "c";
  const char* k = alpha ? "a" : "rgb";
  const std::string a = InputFromByte(context, inputs >> 24, alpha);
  const std::string b = InputFromByte(context, (inputs >> 16) & 0xFF, alpha);
  const std::string c = InputFromByte(context, (inputs >> 8) & 0xFF, alpha);
  const std::string d = InputFromByte(context, inputs & 0xFF, alpha);
  const std::string ab = (outputs & (1u << 13)) ? "dot(" + a + ", " + b + ")" : "(" + a + " * " + b + ")";
  const std::string cd = (outputs & (1u << 12)) ? "dot(" + c + ", " + d + ")" : "(" + c + " * " + d + ")";
  const uint32_t mapping = (outputs >> 12) & 0x38u;
  context.text += AppendFormat("%s ab%s = clamp((%s)%s, -1, 1);\n", t, x, t, CombinerOutputMapping(ab, mapping).c_str());
  context.text += AppendFormat("%s cd%s = clamp((%s)%s, -1, 1);\n", t, x, t, CombinerOutputMapping(cd, mapping).c_str());
  // The sum starts from the raw products, not from the mapped and clamped temporaries, so the
  // output mapping applies to it once. With products 0.75 and 0.5 and mapping 1 it is 1.25 - 0.5 =
  // 0.75; adding the temporaries would give 0.25.
  std::string ms;
  if (outputs & (1u << 14)) {
    // The byte view of r0.a: a negative value is a zero byte here, as a
    // float-to-unsigned conversion of a negative number is undefined.
    const char* test = (context.key.combinerCount & (1u << 8)) ? "r0.a >= 0.5" : "(uint(max(r0.a, 0) * 255) & 1) == 1";
    ms = AppendFormat("((%s) ? (%s)%s : (%s)%s)", test, t, cd.c_str(), t, ab.c_str());
  } else {
    ms = "(" + ab + " + " + cd + ")";
  }
  context.text += AppendFormat("%s ms%s = clamp((%s)%s, -1, 1);\n", t, x, t, CombinerOutputMapping(ms, mapping).c_str());

  // When destinations coincide the last write wins: AB, then CD, then the sum. The blue-to-alpha
  // copies belong to the colour half, so an alpha half writing the same register overrides them.
  std::string writes;
  if (const char* r = RegisterWrite((outputs >> 4) & 15u)) {
    writes += AppendFormat("%s.%s = ab%s;\n", r, k, x);
    if (!alpha && (outputs & (1u << 19))) writes += AppendFormat("%s.a = abc.b;\n", r);
  }
  if (const char* r = RegisterWrite(outputs & 15u)) {
    writes += AppendFormat("%s.%s = cd%s;\n", r, k, x);
    if (!alpha && (outputs & (1u << 18))) writes += AppendFormat("%s.a = cdc.b;\n", r);
  }
  if (const char* r = RegisterWrite((outputs >> 8) & 15u)) writes += AppendFormat("%s.%s = ms%s;\n", r, k, x);
  return writes;
}

std::string EmitFinalCombiner(CombinerContext& context) {
  const uint32_t abcd = context.key.finalInputsAbcd, efg = context.key.finalInputsEfg;
  if (abcd == 0 && efg == 0) return "float4 outc = float4(lerp(fogin.rgb, r0.rgb, fogin.a), r0.a);\n";
  context.stage = 8;
  context.clampSum = (efg & (1u << 7)) != 0;
  context.complementV1 = (efg & (1u << 6)) != 0;
  context.complementR0 = (efg & (1u << 5)) != 0;
  // E and F are built while at least one of the two strings is still empty, which makes register
  // 15 read as zero inside them instead of nesting the product in itself.
  context.e = InputFromByte(context, efg >> 24, false);
  context.f = InputFromByte(context, (efg >> 16) & 0xFF, false);
  const std::string a = InputFromByte(context, abcd >> 24, false);
  const std::string b = InputFromByte(context, (abcd >> 16) & 0xFF, false);
  const std::string c = InputFromByte(context, (abcd >> 8) & 0xFF, false);
  const std::string d = InputFromByte(context, abcd & 0xFF, false);
  const std::string g = InputFromByte(context, (efg >> 8) & 0xFF, true);
  return "float4 outc;\n"
         "outc.rgb = " + d + " + lerp(" + c + ", " + b + ", " + a + ");\n"
         "outc.a = " + g + ";\n";
}

std::string EmitCombiners(const PixelShaderKey& key) {
  CombinerContext context(key);
  const uint32_t stages = std::min<uint32_t>(key.combinerCount & 0xFFu, 8u);
  for (uint32_t i = 0; i < stages; ++i) {
    context.stage = i;
    // The braces let every stage declare the same temporary names again.
    context.text += "{\n";
    const std::string rgb = EmitCombinerStage(context, key.rgbInputs[i], key.rgbOutputs[i], false);
    const std::string alpha = EmitCombinerStage(context, key.alphaInputs[i], key.alphaOutputs[i], true);
    context.text += rgb + alpha + "}\n";
  }
  return context.text + EmitFinalCombiner(context);
}

}  // namespace gpu
