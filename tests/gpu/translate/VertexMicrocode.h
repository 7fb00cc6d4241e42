#pragma once
// Test-side tools for vertex microcode: an encoder that builds the four words
// of an instruction from named fields, and a CPU interpreter of the microcode
// written from the instruction set's rules (not from the HLSL generator), used
// as the reference that lavapipe's pixels are compared with.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vptest {

using Vec4 = std::array<float, 4>;

// Operand sources.
enum Source : uint32_t { kConst = 0, kTemp = 1, kInput = 2 };

struct Operand {
  uint32_t source = kTemp;
  uint32_t temp = 0;
  bool negate = false;
  std::array<uint32_t, 4> swizzle{0, 1, 2, 3};
};

// Output registers by number.
enum Output : uint32_t { kOPos = 0, kOD0 = 3, kOD1 = 4, kOFog = 5, kOPts = 6, kOB0 = 7, kOB1 = 8, kOT0 = 9 };

struct Instruction {
  uint32_t mac = 0, ilu = 0;
  uint32_t constant = 0;  // constant index of constant operands
  uint32_t input = 0;     // input register of input operands
  bool relative = false;
  Operand a, b, c;
  uint32_t macMask = 0;   // bit 3 x .. bit 0 w
  uint32_t iluMask = 0;
  uint32_t dest = 0;      // temporary destination (12: the position)
  uint32_t outMask = 0;
  bool outToRegister = true;
  uint32_t outReg = 0;
  bool outFromIlu = false;
  bool final = false;
};

std::array<uint32_t, 4> Encode(const Instruction& in);
std::vector<uint32_t> Assemble(const std::vector<Instruction>& program);  // sets the last final bit

// Helpers for common operands.
Operand Temp(uint32_t r, bool negate = false, std::array<uint32_t, 4> swizzle = {0, 1, 2, 3});
Operand In(std::array<uint32_t, 4> swizzle = {0, 1, 2, 3}, bool negate = false);    // the instruction's input
Operand Const(std::array<uint32_t, 4> swizzle = {0, 1, 2, 3}, bool negate = false);  // the instruction's constant

struct Machine {
  std::array<Vec4, 16> inputs{};       // attribute registers (unfed ones ignored)
  uint16_t attributeMask = 0;
  std::array<Vec4, 192> constants{};
  // Results.
  std::array<Vec4, 12> r{};
  Vec4 oPos{}, oD0{0, 0, 0, 1}, oD1{}, oB0{0, 0, 0, 1}, oB1{}, oFog{}, oPts{1, 1, 1, 1};
  std::array<Vec4, 4> oT{{{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}}};
  int a0 = 0;
};

// Runs the program's tokens on m, as the console's vertex unit would.
void Run(const std::vector<uint32_t>& tokens, Machine& m);

// A readable listing of a program, printed by failing tests so that a case
// can be replayed.
std::string Describe(const std::vector<uint32_t>& tokens);

}  // namespace vptest
