// The text of translated vertex programs: one block per instruction, the
// paired-unit write rules, operand forms, output rules, input declarations,
// and the registers no storage backs (temporaries 13-15, constants 192-255).
#include <gtest/gtest.h>

#include <string>

#include "gpu/shaders/ShaderHooks.h"
#include "gpu/shaders/VertexProgram.h"
#include "tests/gpu/translate/VertexMicrocode.h"

namespace {

using namespace vptest;

// Checks the exact HLSL text that the vertex program generator returns; nothing is compiled or
// drawn. Most tests encode Instruction values, generate a whole shader, and compare the blocks
// that Body cuts out or search the text with Has and Count; others call the operand, operation and
// input-declaration functions directly. Because strings are compared, a change of spacing or
// brackets in the generated text fails them even where the shader would work the same. The
// generator's hook pointer is shared state, so the test that sets it also resets it.
bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The instruction blocks of a program: the text between the register block
// and the epilogue.
std::string Body(const std::string& text) {
  const size_t start = text.find("    float4 oT3 = float4(0, 0, 0, 1);\n");
  const size_t end = text.find("    VOut o;\n");
  // Returns a marker rather than an empty string, so that tests expecting an empty body fail when
  // either anchor line has changed.
  if (start == std::string::npos || end == std::string::npos) return "<no body>";
  const size_t from = start + std::string("    float4 oT3 = float4(0, 0, 0, 1);\n").size();
  return text.substr(from, end - from);
}

TEST(VertexProgramText, MovToPositionIsOneBlock) {
  Instruction mov;
  mov.mac = 1;
  mov.a = In();
  mov.input = 0;
  mov.outMask = 0xF;
  mov.outReg = kOPos;
  const std::string text = gpu::GenerateVertexProgramHlsl(Assemble({mov}), 0x1, 0);
  EXPECT_EQ(Body(text),
            "    {\n"
            "        precise float4 mr = ((i.v0).xyzw);\n"
            "        oPos.xyzw = mr.xyzw;\n"
            "    }\n");
}

struct PairCase {
  const char* name;
  uint32_t mac, ilu, dest;
  const char* body;
};

TEST(VertexProgramText, PairedUnitsWriteRules) {
  // The cases share the masks 0xE (xyz) for the MAC and 0x9 (x and w) for the ILU. With both units
  // busy the ILU writes R1 whatever dest says, and a MAC aimed at R1 loses its whole write: in the
  // first case yz stay unwritten too. With the MAC idle the ILU follows dest, R7 in the third
  // case.
  const PairCase cases[] = {
      {"MUL and RSQ into R1: the ILU owns R1", 2, 4, 1,
       "    {\n"
       "        precise float4 mr = mac_mul(((R2).xyzw), ((R3).xyzw));\n"
       "        precise float4 ir = ilu_rsq(((R4).xxxx).x);\n"
       "        R1.xw = ir.xw;\n"
       "    }\n"},
      // Operand C is shared: with a scalar function it reads its x selector
      // for the MAC too.
      {"MAD and RCP into R3: the MAC writes R3, the ILU R1", 4, 2, 3,
       "    {\n"
       "        precise float4 mr = (mac_mul(((R2).xyzw), ((R3).xyzw)) + ((R4).xxxx));\n"
       "        precise float4 ir = ilu_rcp(((R4).xxxx).x);\n"
       "        R3.xyz = mr.xyz;\n"
       "        R1.xw = ir.xw;\n"
       "    }\n"},
      {"ILU alone writes the destination", 0, 1, 7,
       "    {\n"
       "        precise float4 ir = ((R4).xyzw);\n"
       "        R7.xw = ir.xw;\n"
       "    }\n"},
  };
  for (const PairCase& c : cases) {
    Instruction in;
    in.mac = c.mac;
    in.ilu = c.ilu;
    in.a = Temp(2);
    in.b = Temp(3);
    in.c = Temp(4);
    in.dest = c.dest;
    in.macMask = 0xE;
    in.iluMask = 0x9;
    EXPECT_EQ(Body(gpu::GenerateVertexProgramHlsl(Assemble({in}), 0, 0)), c.body) << c.name;
  }
}

TEST(VertexProgramText, OperandForms) {
  // Raw words of one instruction, refilled after each change because the function reads the
  // encoded fields, not the Instruction. Its other arguments are the operand, 0-2 for A-C, and the
  // mask of fed attributes.
  uint32_t w[4] = {};
  Instruction in;
  in.mac = 1;
  in.constant = 10;
  in.relative = true;
  in.a = Const({3, 2, 1, 0}, true);
  auto e = Encode(in);
  std::copy(e.begin(), e.end(), w);
  // The clamp keeps the index inside the 192 constants: a0 = 250 would give 260 and read constant
  // 191.
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 0, 0), "(-(c[clamp(a0 + 10, 0, 191)]).wzyx)");

  in.relative = false;
  in.constant = 191;
  e = Encode(in);
  std::copy(e.begin(), e.end(), w);
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 0, 0), "(-(c[191]).wzyx)");
  // Nothing backs constants 192-255 or temporaries 13-15: they read zero
  // rather than naming storage the shader does not have.
  in.constant = 200;
  e = Encode(in);
  std::copy(e.begin(), e.end(), w);
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 0, 0), "(-(float4(0,0,0,0)).wzyx)");
  in.a = Temp(14);
  in.b = Temp(12);
  in.c = Temp(13, false, {1, 1, 2, 3});
  e = Encode(in);
  std::copy(e.begin(), e.end(), w);
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 0, 0), "((float4(0,0,0,0)).xyzw)");
  // Temporary 12 is the position's name for reading back, so it maps to oPos and not to zero as 13
  // and 14 do.
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 1, 0), "((oPos).xyzw)");
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 2, 0), "((float4(0,0,0,0)).yyzw)");

  // Unfed inputs: register 3 (the diffuse colour) reads white, others 0,0,0,1.
  in.a = In();
  in.input = 3;
  e = Encode(in);
  std::copy(e.begin(), e.end(), w);
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 0, 0), "((float4(1,1,1,1)).xyzw)");
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 0, 1u << 3), "((i.v3).xyzw)");
  in.input = 5;
  e = Encode(in);
  std::copy(e.begin(), e.end(), w);
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 0, 0), "((float4(0,0,0,1)).xyzw)");

  // The scalar functions read operand C's x selector in all four places.
  in.mac = 0;
  in.ilu = 6;
  in.c = Temp(5, false, {2, 0, 1, 3});
  e = Encode(in);
  std::copy(e.begin(), e.end(), w);
  // The swizzle {2, 0, 1, 3} has z as its x selector, hence zzzz.
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 2, 0), "((R5).zzzz)");
  in.ilu = 7;
  e = Encode(in);
  std::copy(e.begin(), e.end(), w);
  // LIT uses several components of C, so function 7 keeps the full swizzle, zxyw.
  EXPECT_EQ(gpu::TranslateVertexOperand(w, 2, 0), "((R5).zxyw)");
}

TEST(VertexProgramText, MacExpressions) {
  // The function pastes strings together, so plain letters can serve as operands. Op 3 adds C, not
  // B. Op 13 passes A through because the conversion to an address happens where a0 is assigned,
  // and 14 and 15 yield zero.
  const std::string a = "A", b = "B", c = "C";
  const std::pair<uint32_t, const char*> table[] = {
      {1, "A"},
      {2, "mac_mul(A, B)"},
      {3, "(A + C)"},
      {4, "(mac_mul(A, B) + C)"},
      {5, "dot(A.xyz, B.xyz).xxxx"},
      {6, "dot(float4(A.xyz, 1), B).xxxx"},
      {7, "dot(A, B).xxxx"},
      {8, "float4(1, A.y * B.y, A.z, B.w)"},
      {9, "min(A, B)"},
      {10, "max(A, B)"},
      {11, "(float4)(A < B)"},
      {12, "(float4)(A >= B)"},
      {13, "A"},
      {14, "(float4)0"},
      {15, "(float4)0"},
  };
  for (const auto& [op, want] : table) EXPECT_EQ(gpu::TranslateMacOperation(op, a, b, c), want) << "op " << op;
}

TEST(VertexProgramText, OutputRules) {
  Instruction fog;
  fog.mac = 1;
  fog.a = Temp(0);
  fog.outReg = kOFog;
  fog.outMask = 0x1;  // w alone
  // For fog the number of mask bits counts, not their places: 0x1 has one bit and writes x, 0x5
  // has two and writes xy, and the source components shift the same way.
  EXPECT_TRUE(Has(Body(gpu::GenerateVertexProgramHlsl(Assemble({fog}), 0, 0)), "        oFog.x = mr.x;\n"));
  fog.outMask = 0x5;  // y and w: two components, the first two
  EXPECT_TRUE(Has(Body(gpu::GenerateVertexProgramHlsl(Assemble({fog}), 0, 0)), "        oFog.xy = mr.xy;\n"));

  Instruction arl;
  // ARL's result goes to a0 alone: macMask and outMask are both full here, yet no line for a
  // temporary or oT0 may appear.
  arl.mac = 13;
  arl.a = Temp(0);
  arl.macMask = 0xF;
  arl.outReg = kOT0;
  arl.outMask = 0xF;
  EXPECT_EQ(Body(gpu::GenerateVertexProgramHlsl(Assemble({arl}), 0, 0)),
            "    {\n"
            "        precise float4 mr = ((R0).xyzw);\n"
            "        a0 = mac_arl(mr.x);\n"
            "    }\n");

  // Writes to constant memory, to unnamed outputs and to temporaries above
  // 12 are dropped; an output from the idle unit is not written.
  Instruction dropped;
  dropped.mac = 1;
  dropped.a = Temp(0);
  dropped.dest = 14;
  dropped.macMask = 0xF;
  dropped.outMask = 0xF;
  dropped.outReg = 2;
  EXPECT_EQ(Body(gpu::GenerateVertexProgramHlsl(Assemble({dropped}), 0, 0)),
            "    {\n        precise float4 mr = ((R0).xyzw);\n    }\n");
  dropped.outReg = kOT0 + 1;
  dropped.outToRegister = false;
  EXPECT_FALSE(Has(gpu::GenerateVertexProgramHlsl(Assemble({dropped}), 0, 0), "oT1.xyzw ="));
  dropped.outToRegister = true;
  dropped.outFromIlu = true;
  EXPECT_FALSE(Has(gpu::GenerateVertexProgramHlsl(Assemble({dropped}), 0, 0), "oT1.xyzw ="));
  dropped.outFromIlu = false;
  // With the flags back, the same instruction does write oT1, which shows that the text searched
  // for above is what a real write contains.
  EXPECT_TRUE(Has(gpu::GenerateVertexProgramHlsl(Assemble({dropped}), 0, 0), "        oT1.xyzw = mr.xyzw;\n"));
}

TEST(VertexProgramText, ProgramEndsAtFinalBitOrLastWholeInstruction) {
  Instruction mov;
  mov.mac = 1;
  mov.a = Temp(0);
  mov.dest = 2;
  mov.macMask = 0xF;
  std::vector<uint32_t> tokens;
  for (int n = 0; n < 3; ++n) {
    // Encode leaves the final bit clear where Assemble would set it on the last instruction, so
    // this program ends by running out of words: 14 words hold 3 whole instructions and 2 left
    // over.
    auto w = Encode(mov);
    tokens.insert(tokens.end(), w.begin(), w.end());
  }
  tokens.push_back(0xFFFFFFFF);  // a ragged tail
  tokens.push_back(0xFFFFFFFF);
  EXPECT_EQ(Count(Body(gpu::GenerateVertexProgramHlsl(tokens, 0, 0)), "    {\n"), 3u);
  // Word 7 is the last word of the second instruction (4 + 3), and its bit 0 is the final flag.
  tokens[7] |= 1;  // the second instruction is final
  EXPECT_EQ(Count(Body(gpu::GenerateVertexProgramHlsl(tokens, 0, 0)), "    {\n"), 2u);
  // An empty instruction with the final bit still ends the program.
  Instruction nop;
  nop.final = true;
  auto w = Encode(nop);
  std::vector<uint32_t> early(w.begin(), w.end());
  auto m = Encode(mov);
  early.insert(early.end(), m.begin(), m.end());
  EXPECT_EQ(Body(gpu::GenerateVertexProgramHlsl(early, 0, 0)), "");
  // Empty program: the frame alone, the position stays 0.
  const std::string empty = gpu::GenerateVertexProgramHlsl({}, 0, 0);
  EXPECT_EQ(Body(empty), "");
  EXPECT_TRUE(Has(empty, "    precise float4 oPos = 0;\n"));
  EXPECT_TRUE(Has(empty, "    uint id : SV_VertexID;\n"));
}

TEST(VertexProgramText, InputDeclarationsByLayout) {
  // Layout 0: float4 attributes straight in.
  EXPECT_EQ(gpu::AppendVertexInputs(0x0005, 0),
            "struct VIn {\n    float4 v0 : ATTR0;\n    float4 v2 : ATTR2;\n};\nVOut main(VIn i) {\n");
  // Codes per register: 0 -> 1, 2 -> 4 (packed normal), 3 -> 2, 4 -> 3, 5 -> 5, 6 -> 9.
  const uint64_t layout = 0x1ull | (0x4ull << 8) | (0x2ull << 12) | (0x3ull << 16) | (0x5ull << 20) | (0x9ull << 24);
  const std::string text = gpu::AppendVertexInputs(0x007D, layout);
  // A non-zero layout splits the input into VRaw, with the types the attributes arrive in, and
  // VIn, with the float4s the blocks read. UnpackNp3 shifts left, then arithmetically right, to
  // sign-extend fields of 11, 11 and 10 bits: 0x3FF gives x = 1023 / 1023 = 1, and 0x400 gives
  // -1024 / 1023, which max pins to -1. Code 5 moves the third component to w and puts 0 in z.
  EXPECT_EQ(text,
            "struct VRaw {\n"
            "    float4 v0 : ATTR0;\n"
            "    uint v2 : ATTR2;\n"
            "    int4 v3 : ATTR3;\n"
            "    int4 v4 : ATTR4;\n"
            "    float4 v5 : ATTR5;\n"
            "    float4 v6 : ATTR6;\n"
            "};\n"
            "struct VIn {\n"
            "    float4 v0;\n"
            "    float4 v2;\n"
            "    float4 v3;\n"
            "    float4 v4;\n"
            "    float4 v5;\n"
            "    float4 v6;\n"
            "};\n"
            "float4 UnpackNp3(uint u) {\n"
            "    float3 v = float3(int3(int(u << 21) >> 21, int(u << 10) >> 21, int(u) >> 22));\n"
            "    return float4(max(v / float3(1023, 1023, 511), -1), 1);\n"
            "}\n"
            "VOut main(VRaw ri) {\n"
            "    VIn i;\n"
            "    i.v0 = float4(ri.v0.xyz, 1);\n"
            "    i.v2 = UnpackNp3(ri.v2);\n"
            "    i.v3 = float4(ri.v3);\n"
            "    i.v4 = float4(float3(ri.v4.xyz), 1);\n"
            "    i.v5 = float4(ri.v5.xy, 0, ri.v5.z);\n"
            "    i.v6 = ri.v6;\n");
  // Two packed normals still carry one UnpackNp3.
  EXPECT_EQ(Count(gpu::AppendVertexInputs(0x0006, (0x4ull << 4) | (0x4ull << 8)), "float4 UnpackNp3("), 1u);
}

TEST(VertexProgramText, SharedDeclarationsCarryHooksAndSnapLines) {
  const std::string text = gpu::GenerateVertexProgramHlsl({}, 0, 0);
  const size_t wvp = text.find("    float4x4 wvp;\n");
  const size_t ext = text.find("    float4 ext;\n");
  const size_t spread = text.find("    float4 spread[4];\n");
  ASSERT_NE(wvp, std::string::npos);
  EXPECT_LT(wvp, ext);
  EXPECT_LT(ext, spread);
  EXPECT_TRUE(Has(text, "    if (abs(p.x - (surf.x - 0.5)) < 1e-3) p.x = surf.x;\n"));
  EXPECT_TRUE(Has(text, "    if (abs(p.y - (surf.y - 0.5)) < 1e-3) p.y = surf.y;\n"));
  EXPECT_TRUE(Has(text, "    o.fogamt = fogfactor(oFog.x);\n    return o;\n}\n"));
  EXPECT_FALSE(Has(text, "psize"));

  // The hook's lines take the place of ext, directly between wvp and spread.
  struct Marker : gpu::ShaderHooks {
    std::string ExtraConstants() const override { return "    float4 marker;\n"; }
  } marker;
  gpu::SetShaderHooks(&marker);
  const std::string hooked = gpu::GenerateVertexProgramHlsl({}, 0, 0);
  // marker is a local, so the pointer has to be cleared before it goes out of scope. Clearing it
  // also brings back the default text, which the last comparison relies on.
  gpu::SetShaderHooks(nullptr);
  EXPECT_TRUE(Has(hooked, "    float4x4 wvp;\n    float4 marker;\n    float4 spread[4];\n"));
  // Equal arguments, equal text.
  EXPECT_EQ(text, gpu::GenerateVertexProgramHlsl({}, 0, 0));
}

TEST(VertexProgramText, PointDrawsWriteThePointSize) {
  // The fourth argument adds both the psize output and its assignment; without it the text has
  // neither, as the test above checks.
  const std::string text = gpu::GenerateVertexProgramHlsl({}, 0, 0, true);
  EXPECT_TRUE(Has(text, "    float fogamt : TEXCOORD4;\n    [[vk::builtin(\"PointSize\")]] float psize : PSIZE;\n};\n"));
  EXPECT_TRUE(Has(text, "    o.psize = oPts.x;\n    return o;\n"));
}

}  // namespace
