// Every translated vertex program compiles: each MAC operation paired with
// each ILU operation, with every operand source, mask, output register and
// register number (the unbacked ones included), every input layout code, and
// the point-size variant.
#include <gtest/gtest.h>

#include "gpu/shaders/VertexProgram.h"
#include "tests/gpu/translate/LabHarness.h"
#include "tests/gpu/translate/VertexMicrocode.h"

namespace {

using namespace vptest;

// Feeds the HLSL generated for microcode programs to the shader compiler and reports each text it
// rejects; nothing is drawn. Both tests build Instruction values, pack them with Assemble, pass
// the words to gpu::GenerateVertexProgramHlsl and hand the result to this helper. A rejection
// prints the label, the compiler's error and the full text, and since the check is an EXPECT the
// loops go on with the next program.
void ExpectCompiles(const std::string& hlsl, const std::string& what) {
  std::vector<uint32_t> words;
  std::string error;
  EXPECT_TRUE(translate::Compile(hlsl, false, words, error)) << what << "\n" << error << hlsl;
}

TEST(VertexProgramCompile, EveryOperationPairSourceAndMask) {
  const uint32_t outputs[] = {kOPos, kOD0, kOD1, kOFog, kOPts, kOB0, kOB1, kOT0, kOT0 + 1, kOT0 + 2, kOT0 + 3, 1, 13};
  uint32_t serial = 0;
  for (uint32_t mac = 0; mac < 16; ++mac) {
    for (uint32_t source = 0; source < 4; ++source) {  // 3: relative constants
      std::vector<Instruction> program;
      for (uint32_t ilu = 0; ilu < 8; ++ilu, ++serial) {
        Instruction in;
        in.mac = mac;
        in.ilu = ilu;
        // 37 and 256 share no factor, so the 512 serials walk through the 256 indices twice,
        // 192-255 included.
        in.constant = (serial * 37) % 256;
        in.relative = source == 3;
        in.input = serial % 16;
        for (Operand* o : {&in.a, &in.b, &in.c}) {
          o->source = source == 3 ? kConst : source;
          o->temp = (serial + (o == &in.b ? 5 : o == &in.c ? 11 : 0)) % 16;
          o->negate = (serial & 1) != 0;
          o->swizzle = {serial % 4, (serial / 4) % 4, 3 - serial % 4, (serial / 2) % 4};
        }
        in.dest = serial % 16;
        in.macMask = serial % 16;
        in.iluMask = (serial * 7) % 16;
        // % binds tighter than |: serial 2 gives 10 | 1 = 11, so the w bit is set in each mask and
        // no output write is empty.
        in.outMask = (serial * 5) % 16 | 1;
        in.outReg = outputs[serial % 13];
        in.outFromIlu = (serial & 2) != 0;
        in.outToRegister = serial % 9 != 0;
        program.push_back(in);
      }
      ExpectCompiles(gpu::GenerateVertexProgramHlsl(Assemble(program), static_cast<uint16_t>(0x0F0F >> (mac % 4)), 0),
                     "mac " + std::to_string(mac) + " source " + std::to_string(source));
    }
  }
}

TEST(VertexProgramCompile, EveryLayoutCodeAndThePointSize) {
  Instruction in;
  in.mac = 4;
  in.a = In();
  in.b = Const();
  in.c = Temp(3);
  in.outMask = 0xF;
  in.outReg = kOT0;
  for (uint32_t code = 0; code < 16; ++code) {
    in.input = code % 16;
    // The code on every fed register, and one register fed per code too.
    uint64_t layout = 0;
    for (uint32_t r = 0; r < 16; ++r) layout |= static_cast<uint64_t>(code) << (4 * r);
    ExpectCompiles(gpu::GenerateVertexProgramHlsl(Assemble({in}), 0xFFFF, layout), "code " + std::to_string(code));
    // Register number and code are equal here: code 4 feeds register 4 alone (mask 0x0010). For
    // code 0 the | 1 gives register 0 code 1, so the layout is not zero.
    ExpectCompiles(gpu::GenerateVertexProgramHlsl(Assemble({in}), static_cast<uint16_t>(1u << code),
                                                  layout | 1),
                   "code alone " + std::to_string(code));
  }
  ExpectCompiles(gpu::GenerateVertexProgramHlsl({}, 0, 0), "empty program");
  ExpectCompiles(gpu::GenerateVertexProgramHlsl({}, 0, 0x44), "empty program, raw layout");
  // The loop left input at 15, which mask 0x0003 does not feed.
  ExpectCompiles(gpu::GenerateVertexProgramHlsl(Assemble({in}), 0x0003, 0, true), "point size");
}

}  // namespace
