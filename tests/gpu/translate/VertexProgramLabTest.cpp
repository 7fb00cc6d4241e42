// Translated vertex programs run on lavapipe and compared with the CPU
// interpreter of the microcode: hand-written programs for the rules that
// matter most (paired writes, read-before-write, a0, 0 times infinity, the
// scalar functions' special values, fog) and random programs from a fixed
// seed. Each program ends by moving input 0 (the rectangle's corner) to the
// position; its other results land in oT0-oT3, oD0, oD1, oB0 and the fog
// amount, which a harness pixel shader writes to the columns of an 8 x 1
// float target.
#include <gtest/gtest.h>

#include <random>

#include "gpu/shaders/VertexProgram.h"
#include "tests/gpu/translate/LabHarness.h"
#include "tests/gpu/translate/VertexMicrocode.h"

namespace {

using namespace vptest;

// Runs microcode programs both as translated shaders and on the CPU interpreter and compares eight
// float4 results per program. A test fills a Case with instructions composed from the small
// builders below; Check compiles and draws it, then runs the same words on a copy of the Machine
// and compares column by column. SetUp must have obtained lab_ and compiled pixel_ first, as the
// draws use both. The last test leaves the interpreter out and looks at pixel coverage instead.
struct Case {
  std::string name;
  std::vector<Instruction> program;  // the final move to the position is added
  Machine machine;                   // inputs, mask (bit 0 is added) and constants
  std::array<float, 4> fog{0, 0, 0, 0};  // fogp: start, end, density, mode
};

Instruction MovePosition() {
  Instruction mov;
  mov.mac = 1;
  mov.input = 0;
  mov.a = In();
  mov.outMask = 0xF;
  mov.outReg = kOPos;
  return mov;
}

// std::fmax returns the 0 when its other argument is NaN, so without the early return a NaN from
// the interpreter would turn into an ordinary expected 0.
float Saturate(float v) { return std::isnan(v) ? v : std::fmin(std::fmax(v, 0.f), 1.f); }

class VertexProgramLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    lab_ = translate::Lab(error);
    ASSERT_TRUE(lab_) << error;
    ASSERT_TRUE(translate::Compile(gpu::AppendVertexOutputDecl() + translate::DumpPixelShaderBody(), true, pixel_, error)) << error;
  }
  // googletest calls TearDown even when SetUp failed, so lab_ may still be null here.
  void TearDown() override {
    if (lab_) {
      const auto messages = lab_->ValidationMessages();
      EXPECT_TRUE(messages.empty()) << messages.front();
    }
  }

  // Runs c on the GPU and the interpreter; failures print the program.
  void Check(const Case& c, float abs = 1e-5f, float rel = 2e-5f) {
    std::vector<Instruction> program = c.program;
    program.push_back(MovePosition());
    const std::vector<uint32_t> tokens = Assemble(program);
    Machine m = c.machine;
    m.attributeMask |= 1;
    m.inputs[0] = {0, 0, 0, 1};  // replaced per vertex on the GPU; nothing else reads it
    const std::string hlsl = gpu::GenerateVertexProgramHlsl(tokens, m.attributeMask, 0);
    lab::LabDraw draw;
    std::string error;
    // A failed ASSERT returns from Check alone; the calling loop goes on with its next case.
    ASSERT_TRUE(translate::Compile(hlsl, false, draw.vertexSpirv, error)) << c.name << "\n" << error << hlsl;
    draw.pixelSpirv = pixel_;
    std::vector<float> extra;
    // Starts at 1 for the position: with attribute mask 0x7, count ends at 3 and extra holds the 8
    // floats of registers 1 and 2, in ascending register order.
    uint32_t count = 1;
    for (uint32_t r = 1; r < 16; ++r) {
      if (!(m.attributeMask & (1u << r))) continue;
      extra.insert(extra.end(), m.inputs[r].begin(), m.inputs[r].end());
      ++count;
    }
    draw.attributeCount = count;
    draw.vertices = translate::Rectangle(0, 0, 8, 1, extra);
    draw.width = 8;
    draw.height = 1;
    for (uint32_t i = 0; i < 192; ++i)
      lab::PutFloat4(draw.vertexConstants, i, m.constants[i][0], m.constants[i][1], m.constants[i][2],
                     m.constants[i][3]);
    lab::PutFloat4(draw.drawConstants, 0, 8, 1, 1, 0);
    lab::PutFloat4(draw.drawConstants, 1, c.fog[0], c.fog[1], c.fog[2], c.fog[3]);
    lab::LabImage image;
    ASSERT_TRUE(lab_->Run(draw, image, error)) << error;

    // The qualifier is needed: inside a fixture, plain Run would find the private member
    // testing::Test::Run.
    vptest::Run(tokens, m);
    std::array<std::array<float, 4>, 8> want{};
    for (int t = 0; t < 4; ++t) want[t] = m.oT[t];
    for (int k = 0; k < 4; ++k) {
      want[4][k] = Saturate(m.oD0[k]);
      want[5][k] = Saturate(m.oD1[k]);
      want[6][k] = Saturate(m.oB0[k]);
    }
    // Modes other than 1, 2 and 3 leave the amount at 1. The expected value is not clamped: in
    // mode 3 with start 1 and end 5, depth 3 gives (5 - 3) / 4 = 0.5 and depth 7 gives -0.5.
    float fog = 1;
    const float d = m.oFog[0];
    if (c.fog[3] == 3) fog = (c.fog[1] - d) / (c.fog[1] - c.fog[0]);
    if (c.fog[3] == 1) fog = std::exp(-d * c.fog[2]);
    if (c.fog[3] == 2) fog = std::exp(-(d * c.fog[2]) * (d * c.fog[2]));
    want[7] = {fog, 0, 0, 0};
    for (uint32_t x = 0; x < 8; ++x) {
      const auto got = image.Float4At(x, 0);
      bool ok = true;
      for (int k = 0; k < 4; ++k) {
        // An infinity reaches the pixel through interpolation, where a zero
        // weight times it gives NaN.
        if (std::isinf(want[x][k]) && std::isnan(got[k])) continue;
        ok &= translate::Near(got[k], want[x][k], abs, rel);
      }
      EXPECT_TRUE(ok) << c.name << ": column " << x << " got " << translate::Show(got) << " want "
                      << translate::Show(want[x]) << "\nprogram:\n"
                      << Describe(tokens);
    }
  }

  lab::ShaderLab* lab_ = nullptr;
  std::vector<uint32_t> pixel_;
};

// The masks stay 0, so the result writes no register until ToTemp or ToOut wraps it; the ARL cases
// need no wrapper because they set a0.
Instruction Op(uint32_t mac, uint32_t ilu, Operand a, Operand b, Operand c) {
  Instruction in;
  in.mac = mac;
  in.ilu = ilu;
  in.a = a;
  in.b = b;
  in.c = c;
  return in;
}

// Sets other fields than ToOut does, so the two nest and one instruction can write a temporary and
// an output.
Instruction ToTemp(Instruction in, uint32_t dest, uint32_t macMask, uint32_t iluMask = 0) {
  in.dest = dest;
  in.macMask = macMask;
  in.iluMask = iluMask;
  return in;
}

Instruction ToOut(Instruction in, uint32_t reg, uint32_t mask = 0xF, bool fromIlu = false) {
  in.outReg = reg;
  in.outMask = mask;
  in.outFromIlu = fromIlu;
  return in;
}

Instruction WithConst(Instruction in, uint32_t index, bool relative = false) {
  in.constant = index;
  in.relative = relative;
  return in;
}

Instruction WithInput(Instruction in, uint32_t input) {
  in.input = input;
  return in;
}

Machine BaseMachine() {
  Machine m;
  m.attributeMask = (1u << 1) | (1u << 2);
  m.inputs[1] = {0.5f, -1.25f, 2.0f, 0.75f};
  m.inputs[2] = {3.0f, 0.0f, -0.5f, 1.5f};
  // y differs for each index, so a read of the wrong constant shows there. Constant 12 is (0.25 *
  // 5 - 0.5, 1 + 12 / 64, -2, 0) = (0.75, 1.1875, -2, 0).
  for (uint32_t i = 0; i < 192; ++i)
    m.constants[i] = {0.25f * static_cast<float>(i % 7) - 0.5f, 1.0f + static_cast<float>(i) / 64.0f,
                      -static_cast<float>(i % 5), 0.125f * static_cast<float>(i % 3)};
  return m;
}

TEST_F(VertexProgramLab, HandWrittenPrograms) {
  const std::array<uint32_t, 4> xyzw{0, 1, 2, 3}, wzyx{3, 2, 1, 0}, yyyy{1, 1, 1, 1}, xxxx{0, 0, 0, 0};
  std::vector<Case> cases;
  const Machine base = BaseMachine();
  auto add = [&](std::string name, std::vector<Instruction> program, Machine m = Machine{},
                 std::array<float, 4> fog = {0, 0, 0, 0}) {
    // A machine whose mask is 0 is replaced whole, its constants too, so a case with its own
    // constants has to start from a copy of base.
    if (m.attributeMask == 0) m = base;
    cases.push_back(Case{std::move(name), std::move(program), m, fog});
  };

  add("every MAC operation from input and constant",
      {ToOut(WithInput(WithConst(Op(2, 0, In(), Const(wzyx), Const()), 4), 1), kOT0),
       ToOut(WithInput(WithConst(Op(3, 0, In(), Const(), Const({2, 2, 0, 1}, true)), 9), 2), kOT0 + 1),
       ToOut(WithInput(WithConst(Op(4, 0, In(xyzw, true), Const(), Const(yyyy)), 33), 1), kOT0 + 2),
       ToOut(WithInput(WithConst(Op(8, 0, In(), Const(), Const()), 40), 2), kOT0 + 3)});
  // Complementary masks let two operations share a register: 0xC writes xy and 0x3 zw, 0xA xz and
  // 0x5 yw. In oT3, input 2 (3, 0, -0.5, 1.5) against constant 16 (0, 1.25, -1, 0.125) gives 0, 1
  // for less-than in xy and 1, 1 for greater-equal in zw.
  add("dot products, min, max, set-less and set-greater-equal",
      {ToOut(WithInput(WithConst(Op(5, 0, In(), Const(), Const()), 12), 1), kOT0, 0xC),
       ToOut(WithInput(WithConst(Op(6, 0, In(), Const(), Const()), 13), 1), kOT0, 0x3),
       ToOut(WithInput(WithConst(Op(7, 0, In(), Const(), Const()), 14), 2), kOT0 + 1),
       ToOut(WithInput(WithConst(Op(9, 0, In(), Const(wzyx), Const()), 15), 1), kOT0 + 2, 0xA),
       ToOut(WithInput(WithConst(Op(10, 0, In(), Const(wzyx), Const()), 15), 1), kOT0 + 2, 0x5),
       ToOut(WithInput(WithConst(Op(11, 0, In(), Const(), Const()), 16), 2), kOT0 + 3, 0xC),
       ToOut(WithInput(WithConst(Op(12, 0, In(), Const(), Const()), 16), 2), kOT0 + 3, 0x3)});
  add("scalar functions on ordinary values",
      {ToOut(WithInput(Op(0, 2, {}, {}, In(wzyx)), 1), kOT0, 0xF, true),
       ToOut(WithInput(Op(0, 4, {}, {}, In(xyzw, true)), 1), kOT0 + 1, 0xF, true),
       ToOut(WithInput(Op(0, 5, {}, {}, In({1, 1, 1, 1})), 1), kOT0 + 2, 0xF, true),
       ToOut(WithInput(Op(0, 6, {}, {}, In({2, 0, 0, 0})), 1), kOT0 + 3, 0xF, true)});
  // R0 has not been written and stands at 0. Against constant 3, +infinity passes >= and -infinity
  // passes <, and the resulting 1s interpolate without loss. The last line feeds constant 7's x,
  // -0.5, negated to 0.5.
  add("scalar functions at zero: RCC clamps, RSQ and LOG give infinities",
      {ToOut(Op(0, 3, {}, {}, Temp(0)), kOT0, 0xF, true), ToTemp(Op(0, 4, {}, {}, Temp(0)), 6, 0, 0xF),
       ToTemp(Op(0, 6, {}, {}, Temp(0)), 7, 0, 0xF),
       // Infinities do not survive interpolation; compare them instead.
       ToOut(WithConst(Op(12, 0, Temp(6), Const(), {}), 3), kOT0 + 1),
       ToOut(WithConst(Op(11, 0, Temp(7), Const(), {}), 3), kOT0 + 2),
       ToOut(WithConst(Op(0, 5, {}, {}, Const(xxxx, true)), 7), kOT0 + 3, 0xF, true)});
  {
    Machine m = base;
    m.constants[20] = {0.5f, 0.25f, 0, 3.0f};    // diffuse, specular base, -, power
    m.constants[21] = {-0.5f, 0.25f, 0, 3.0f};   // facing away: no specular
    m.constants[22] = {0.75f, 0.0f, 0, 200.0f};  // power beyond the cap, base 0
    m.constants[23] = {0.3f, 0.5f, 0, -200.0f};  // negative power beyond the cap
    add("LIT with the power cap",
        {ToOut(WithConst(Op(0, 7, {}, {}, Const()), 20), kOT0, 0xF, true),
         ToOut(WithConst(Op(0, 7, {}, {}, Const()), 21), kOT0 + 1, 0xF, true),
         ToOut(WithConst(Op(0, 7, {}, {}, Const()), 22), kOT0 + 2, 0xF, true),
         ToOut(WithConst(Op(0, 7, {}, {}, Const()), 23), kOT0 + 3, 0xF, true)},
        m);
  }
  // R4 is input 2, (3, 0, -0.5, 1.5). Its y times infinity must come out 0 where IEEE arithmetic
  // gives NaN; mask 0x4 leaves out the infinite products. The MAD adds R4 to zero products, so oT1
  // equals R4.
  add("MUL treats zero times infinity as zero",
      {ToTemp(Op(0, 2, {}, {}, Temp(0)), 3, 0, 0xF),  // R3 = 1/0 = infinity
       ToTemp(WithInput(Op(1, 0, In(), {}, {}), 2), 4, 0xF),
       ToOut(Op(2, 0, Temp(3), Temp(4), {}), kOT0, 0x4),  // input 2 has a zero in y
       ToOut(Op(4, 0, Temp(3), Temp(0), Temp(4)), kOT0 + 1),
       ToOut(Op(11, 0, Temp(4), Temp(3), {}), kOT0 + 2)});
  // RCP makes operand C scalar for the MAD too, so R2.w = 0.75 is added: oT0 = (2.25, 0.75, -0.25,
  // 1.875), its x being 0.5 * 3 + 0.75. R1.xw gets 1 / 0.75. The MUL then also aims at R1, but the
  // ILU owns it, so the RSQ fills yz and xw keep 1 / 0.75.
  add("paired units: MAD to R3 and RCP to R1; MUL yields R1 to RSQ",
      {ToTemp(WithInput(Op(1, 0, In(), {}, {}), 1), 2, 0xF),
       ToOut(ToTemp(WithInput(Op(4, 2, Temp(2), In(), Temp(2, false, {3, 2, 1, 0})), 2), 3, 0xE, 0x9), kOT0),
       ToOut(ToTemp(Op(2, 4, Temp(2), Temp(2), Temp(2, false, {1, 1, 1, 1})), 1, 0xF, 0x6), kOT0 + 3, 0xF, true),
       ToOut(Op(1, 0, Temp(3), {}, {}), kOT0 + 1), ToOut(Op(1, 0, Temp(1), {}, {}), kOT0 + 2)});
  // Input 1's x, 0.5, tells the orders apart: R1.x must be the old 0.5, whereas a MOV that ran
  // after the sum was stored would copy 1.
  add("both units read the registers as they were before the instruction",
      {ToTemp(WithInput(Op(1, 0, In(), {}, {}), 1), 5, 0xF),
       ToTemp(Op(3, 1, Temp(5), {}, Temp(5)), 5, 0xF, 0xF),  // R5 = R5 + R5, R1 = old R5
       ToTemp(Op(2, 0, Temp(5), Temp(5), {}), 5, 0x8),       // R5.x = R5.x * R5.x
       ToOut(Op(1, 0, Temp(5), {}, {}), kOT0), ToOut(Op(1, 0, Temp(1), {}, {}), kOT0 + 1)});
  {
    Machine m = base;
    m.constants[0] = {7.9995f, 0, 0, 0};     // ARL rounds 7.9995 + 0.001 down to 8
    m.constants[1] = {-3.25f, 0, 0, 0};      // -4
    m.constants[2] = {250.0f, 0, 0, 0};      // far past the block: clamped to 191
    m.constants[191] = {9, 8, 7, 6};
    // With a0 = 8 the read is constant 10 + 8 = 18. With a0 = -4 it is 2 - 4 = -2, which clamps to
    // constant 0. The third read clamps to 191, so oT2 must equal the direct read in oT3.
    add("address register: rounding, relative reads and clamping",
        {WithConst(Op(13, 0, Const(), {}, {}), 0), ToOut(WithConst(Op(1, 0, Const(), {}, {}), 10, true), kOT0),
         WithConst(Op(13, 0, Const(), {}, {}), 1), ToOut(WithConst(Op(1, 0, Const(), {}, {}), 2, true), kOT0 + 1),
         WithConst(Op(13, 0, Const(), {}, {}), 2), ToOut(WithConst(Op(1, 0, Const(), {}, {}), 5, true), kOT0 + 2),
         ToOut(WithConst(Op(1, 0, Const(), {}, {}), 191), kOT0 + 3)},
        m);
  }
  add("registers that nothing backs read zero; unfed inputs read defaults",
      {ToOut(WithConst(Op(3, 0, Const(), {}, Temp(13)), 200), kOT0),
       ToOut(WithInput(Op(1, 0, In(), {}, {}), 3), kOT0 + 1), ToOut(WithInput(Op(1, 0, In(), {}, {}), 6), kOT0 + 2),
       ToOut(Op(1, 0, Temp(15, true), {}, {}), kOT0 + 3)});
  // oD0 takes (3, 0, -0.5, 1.5) and is expected as (1, 0, 0, 1). Destination 12 is the position,
  // read back as R12; the move that Check appends replaces it afterwards, so the rectangle keeps
  // its corners.
  add("colours are saturated, back colour and position read back",
      {ToOut(WithInput(Op(1, 0, In(), {}, {}), 2), kOD0), ToOut(WithInput(Op(1, 0, In(), {}, {}), 1), kOD1, 0x6),
       ToOut(WithInput(Op(1, 0, In({1, 3, 0, 2}), {}, {}), 1), kOB0),
       ToTemp(WithInput(Op(1, 0, In(), {}, {}), 1), 12, 0xF), ToOut(Op(1, 0, Temp(12), {}, {}), kOT0)});
  // Fog packs its components from x on, so mask 0x1 still stores the source's x: depth 3 and an
  // amount of (5 - 3) / (5 - 1) = 0.5.
  add("linear fog from the w component", {ToOut(WithInput(Op(1, 0, In(), {}, {}), 2), kOFog, 0x1)}, Machine{},
      {1.0f, 5.0f, 0, 3});
  add("exponential fog", {ToOut(WithInput(Op(1, 0, In(), {}, {}), 1), kOFog, 0x8)}, Machine{}, {0, 0, 0.5f, 1});
  // Depth 3 times density 0.25 is 0.75, so the amount is exp(-0.5625), about 0.570.
  add("squared exponential fog", {ToOut(WithInput(Op(1, 0, In(), {}, {}), 2), kOFog, 0x8)}, Machine{},
      {0, 0, 0.25f, 2});
  for (const Case& c : cases) Check(c);
}

// Random programs: a fixed seed so that a failing case replays; the failure
// message lists the program's words.
TEST_F(VertexProgramLab, RandomProgramsMatchTheInterpreter) {
  std::mt19937 rng(0x5EED1602u);
  // The C++ standard fixes the mt19937 sequence but not the results of its distributions, so plain
  // % gives the same programs with each library. Adding, dropping or reordering a draw changes the
  // programs that follow.
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // Multiples of 1/8 from -2 to 2, exact in float: a remainder of 20 gives (20 - 16) / 8 = 0.5.
  // The cast to int comes before the subtraction because rng() is unsigned and 3 - 16 would wrap.
  auto value = [&rng]() { return static_cast<float>(static_cast<int>(rng() % 33) - 16) / 8.0f; };
  for (int n = 0; n < 24; ++n) {
    Case c;
    c.name = "random program " + std::to_string(n);
    c.machine.attributeMask = static_cast<uint16_t>((1u << 1) | (1u << 2) | (1u << 9));
    for (uint32_t r : {1u, 2u, 9u}) c.machine.inputs[r] = {value(), value(), value(), value()};
    for (auto& k : c.machine.constants) k = {value(), value(), value(), value()};
    const uint32_t length = 2 + pick(6);
    for (uint32_t i = 0; i < length; ++i) {
      Instruction in;
      in.mac = pick(14);
      in.ilu = pick(3) == 0 ? 1 + pick(7) : 0;
      if (in.mac == 0 && in.ilu == 0) in.mac = 1;
      in.constant = pick(192);
      in.relative = pick(4) == 0;
      in.input = std::array<uint32_t, 5>{1, 2, 9, 3, 7}[pick(5)];
      for (Operand* o : {&in.a, &in.b, &in.c}) {
        o->source = pick(3);
        // 12 reads the position, which the random instructions leave at its initial value: dest
        // stops at 11 and outReg leaves kOPos out.
        o->temp = pick(13);
        o->negate = pick(2) != 0;
        for (auto& s : o->swizzle) s = pick(4);
      }
      in.dest = pick(12);
      in.macMask = pick(16);
      in.iluMask = pick(16);
      in.outMask = pick(16);
      in.outReg = std::array<uint32_t, 5>{kOT0, kOT0 + 1, kOT0 + 2, kOT0 + 3, kOFog}[pick(5)];
      in.outFromIlu = in.ilu != 0 && pick(2) != 0;
      c.program.push_back(in);
    }
    c.fog = {-2, 6, 0, 3};
    Check(c, 1e-4f, 1e-4f);
  }
}

// A position half a console pixel short of the far edges is moved onto them:
// the last column and row are covered, which without the snap sit on the
// rectangle's right and bottom edges and are left out.
TEST_F(VertexProgramLab, PositionsHalfAPixelShortOfTheEdgeSnapToIt) {
  const std::vector<uint32_t> tokens = Assemble({MovePosition()});
  const std::string hlsl = gpu::GenerateVertexProgramHlsl(tokens, 1, 0);
  lab::LabDraw draw;
  std::string error;
  ASSERT_TRUE(translate::Compile(hlsl, false, draw.vertexSpirv, error)) << error;
  draw.pixelSpirv = pixel_;
  draw.width = 8;
  draw.height = 2;
  draw.clear[3] = -1;
  lab::PutFloat4(draw.drawConstants, 0, 8, 2, 1, 0);
  lab::LabImage image;
  // On the 8 x 2 surface 7.5 is 8 - 0.5 and moves to 8, and 1.5 moves to 2, so pixel (7, 1), whose
  // centre is (7.5, 1.5), is covered. 7.4 is outside the 1e-3 tolerance, stays put and leaves that
  // pixel at the clear colour.
  for (const float edge : {7.5f, 7.4f}) {
    draw.vertices = translate::Rectangle(0, 0, edge, edge - 6.0f);
    ASSERT_TRUE(lab_->Run(draw, image, error)) << error;
    // Column 7 draws the fog amount (1) when covered; the clear leaves w -1.
    const bool covered = image.Float4At(7, 1)[0] == 1.0f;
    EXPECT_EQ(covered, edge == 7.5f) << "edge " << edge;
    EXPECT_EQ(image.Float4At(6, 0)[3], 1.0f) << "inside the rectangle";
  }
}

}  // namespace
