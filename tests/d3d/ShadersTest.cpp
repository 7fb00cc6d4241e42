// Vertex and pixel shaders: the declaration parser, the hooks' size protocol,
// program slots and selection, pixel-shader method writes and constants.
#include "d3d/Shaders.h"

#include <cstring>

#include "d3d/ColorPacking.h"
#include "gpu/Hash.h"
#include "gpu/VertexAssembly.h"
#include "tests/d3d/D3dFixture.h"

namespace {

using d3dtest::D3dTest;
using d3dtest::kScratch;

constexpr uint32_t kDecl = kScratch;           // declaration tokens
constexpr uint32_t kProgram = kScratch + 0x400;  // program header + instructions
constexpr uint32_t kOut = kScratch + 0xF00;      // handle out word
constexpr uint32_t kBuffer = kScratch + 0x1000;  // function buffer / definitions

// These helpers build declaration tokens, with the kind in the top bits. Stream(1) is 0x20000001
// and makes stream 1 current for the registers that follow.
uint32_t Stream(uint32_t s) { return 0x20000000 | s; }
// The type sits above the register number: Reg(3, 0x40) is 0x40400003.
uint32_t Reg(uint32_t r, uint32_t type) { return 0x40000000 | type << 16 | r; }
// Bit 27 chooses the unit of the count. Skip(2, false) is 0x50020000 and moves on 8 bytes; Skip(2,
// true) is 0x58020000 and moves on 2.
uint32_t Skip(uint32_t count, bool bytes) { return 0x50000000 | (bytes ? 1u << 27 : 0) | count << 16; }
// Announces n constants from `index`, and 4 * n data words must follow the token. Constants(96, 2)
// is 0x84000060 and takes the next eight words.
uint32_t Constants(uint32_t index, uint32_t n) { return 0x80000000 | n << 25 | index; }
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct Reg3 {
  int32_t stream;
  uint32_t offset, type;
};

TEST(VertexDeclaration, ParserTable) {
  struct Case {
    const char* name;
    std::vector<uint32_t> tokens;
    std::vector<std::pair<uint32_t, Reg3>> registers;
    std::vector<std::pair<uint32_t, uint32_t>> strides;
    std::vector<uint32_t> constants;  // indices of the constant writes
  };
  // A register's offset is the sum of what came before it in its stream. In "sizes by kind" the
  // elements take 4, 6, 3 and 28 bytes, giving offsets 0, 4, 10 and 13 and a stride of 41, with no
  // padding; that row also shows stream 0 is current without a stream token. In "cut block" three
  // constants need twelve words but six follow, so only constant 10 is kept. Type 0x02 takes no
  // space and leaves its register unset.
  const Case cases[] = {
      {"two streams",
       {Stream(0), Reg(0, 0x42), Reg(3, 0x40), Stream(1), Reg(7, 0x22), 0xFFFFFFFF},
       {{0, {0, 0, 0x42}}, {3, {0, 16, 0x40}}, {7, {1, 0, 0x22}}},
       {{0, 20}, {1, 8}},
       {}},
      {"skip words", {Stream(0), Skip(2, false), Reg(1, 0x12), 0xFFFFFFFF}, {{1, {0, 8, 0x12}}}, {{0, 12}}, {}},
      {"skip bytes", {Stream(0), Skip(2, true), Reg(1, 0x14)}, {{1, {0, 2, 0x14}}}, {{0, 3}}, {}},
      {"no-data type", {Stream(0), Reg(2, 0x02), Reg(4, 0x31), 0xFFFFFFFF}, {{4, {0, 0, 0x31}}}, {{0, 6}}, {}},
      {"sizes by kind",
       {Reg(0, 0x16), Reg(1, 0x35), Reg(2, 0x34), Reg(3, 0x72), 0xFFFFFFFF},
       {{0, {0, 0, 0x16}}, {1, {0, 4, 0x35}}, {2, {0, 10, 0x34}}, {3, {0, 13, 0x72}}},
       {{0, 41}},
       {}},
      {"constants", {Constants(96, 2), 1, 2, 3, 4, 5, 6, 7, 8, Reg(0, 0x42), 0xFFFFFFFF}, {{0, {0, 0, 0x42}}},
       {{0, 16}}, {96, 97}},
      {"cut block", {Constants(10, 3), 1, 2, 3, 4, 5, 6}, {}, {}, {10}},
      {"end stops", {Stream(0), 0xFFFFFFFF, Reg(0, 0x42)}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpu::VertexShader shader;
    d3d::ParseVertexDeclaration(c.tokens.data(), c.tokens.size(), shader);
    // All sixteen registers are checked, not just the listed ones. An unlisted register must keep
    // stream -1 with offset and type 0, which catches a parser that writes too much.
    for (uint32_t r = 0; r < 16; ++r) {
      Reg3 want{-1, 0, 0};
      for (const auto& [reg, value] : c.registers)
        if (reg == r) want = value;
      EXPECT_EQ(shader.registers[r].stream, want.stream) << r;
      EXPECT_EQ(shader.registers[r].offset, want.offset) << r;
      EXPECT_EQ(shader.registers[r].type, want.type) << r;
    }
    for (uint32_t s = 0; s < 16; ++s) {
      uint32_t want = 0;
      for (const auto& [stream, stride] : c.strides)
        if (stream == s) want = stride;
      EXPECT_EQ(shader.strides[s], want) << s;
    }
    // Only the indices are compared here; the values are covered where a shader with declared
    // constants is bound.
    std::vector<uint32_t> indices;
    for (const auto& w : shader.constantWrites) indices.push_back(w.index);
    EXPECT_EQ(indices, c.constants);
  }
}

class Shaders : public D3dTest {
 protected:
  // Creates a vertex shader from `tokens` and a program of `instructions`
  // (the last one end-flagged); returns eax and the handle.
  uint32_t CreateVertex(const std::vector<uint32_t>& tokens, uint32_t instructions, uint32_t& handle,
                        uint32_t type = 0x2078, uint32_t salt = 0, uint32_t at = kProgram) {
    kernel::WriteGuest(kDecl, tokens.data(), 4 * tokens.size());
    uint32_t program = 0;
    if (instructions != 0) {
      // The header word holds the instruction count in its upper half and the type in its lower
      // half, so two instructions of type 0x7778 give 0x00027778. A count above 65,535 would not
      // fit.
      kernel::WriteU32(at, instructions << 16 | type);
      // Bit 0 of an instruction's fourth word is the end flag. With two instructions, word 3 is 0
      // and word 7 is 1. The other words differ by position, so a copy from the wrong offset
      // shows.
      for (uint32_t i = 0; i < 4 * instructions; ++i)
        kernel::WriteU32(at + 4 + 4 * i, (i % 4 == 3) ? (i / 4 + 1 == instructions ? 1 : 0) : 0x100 * i + salt);
      program = at;
    }
    // An empty token list or zero instructions is passed as a null address, which lets a test
    // leave out either part.
    const fixtures::HookResult r = Call(114, {tokens.empty() ? 0 : kDecl, program, kOut, 0});
    EXPECT_EQ(r.popped, 20u);
    handle = kernel::ReadU32(kOut);
    return r.eax;
  }
  // Register 0 fills the first 16 bytes and the skip pads the rest: Decl(32) skips 32 / 4 - 4 = 4
  // words. The stride must be a multiple of 4 and at least 16, or the unsigned subtraction wraps.
  std::vector<uint32_t> Decl(uint32_t stride0) { return {Stream(0), Reg(0, 0x42), Skip(stride0 / 4 - 4, false), 0xFFFFFFFF}; }
};

TEST_F(Shaders, EveryShaderSlotPopsItsArguments) {
  uint32_t vs = 0;
  ASSERT_EQ(CreateVertex(Decl(16), 2, vs), 0u);
  std::vector<uint32_t> def(60, 0);
  kernel::WriteGuest(kBuffer, def.data(), 240);
  ASSERT_EQ(Call(104, {kBuffer, kOut}).eax, 0u);
  const uint32_t ps = kernel::ReadU32(kOut);
  kernel::WriteU32(kScratch + 0xF10, 0);
  struct Case {
    size_t slot;
    std::vector<uint32_t> args;
    uint32_t popped, eax;
  };
  // The order of rows matters: slots 224 and 225 delete the two shaders, so the rows that use them
  // come first. Slot 136 is the first program slot past the end, as 0 to 135 are valid.
  const Case cases[] = {
      {231, {vs, 0, kScratch + 0xF10}, 16, 0},
      {123, {vs}, 8, 0},
      {119, {vs, 0}, 12, 0},
      {120, {vs, 0}, 12, 0},
      {120, {vs, 136}, 12, d3d::kInvalidCall},
      {120, {vs | 0x100, 0}, 12, d3d::kInvalidCall},
      {105, {ps}, 8, 0},
      {105, {0}, 8, 0},
      {106, {0, kBuffer, 1}, 16, 0},
      {224, {ps}, 8, 0},
      {225, {vs}, 8, 0},
      {114, {0, 0, 0, 0}, 20, d3d::kInvalidCall},
      {104, {kBuffer, 0}, 12, d3d::kInvalidCall},
      {104, {0, kOut}, 12, d3d::kInvalidCall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot);
    Begin();
    fixtures::HookResult r{};
    // Call is given a braced list, whose length is fixed where it is written, so the row's
    // argument count picks the branch.
    if (c.args.size() == 1) r = Call(c.slot, {c.args[0]});
    else if (c.args.size() == 2) r = Call(c.slot, {c.args[0], c.args[1]});
    else if (c.args.size() == 3) r = Call(c.slot, {c.args[0], c.args[1], c.args[2]});
    else r = Call(c.slot, {c.args[0], c.args[1], c.args[2], c.args[3]});
    EXPECT_EQ(r.popped, c.popped);
    EXPECT_EQ(r.eax, c.eax);
    End();
  }
}

TEST_F(Shaders, CreateMakesAHandleWithBitZeroAndARecord) {
  uint32_t handle = 0;
  ASSERT_EQ(CreateVertex({Stream(0), Reg(0, 0x42), Reg(3, 0x40), Stream(1), Reg(7, 0x22), 0xFFFFFFFF}, 3, handle,
                         0x2078),
            0u);
  // A vertex handle is the address of its guest block with bit 0 set, so the bit has to be cleared
  // before the address is used.
  EXPECT_EQ(handle & 1, 1u);
  EXPECT_GE(kernel::QueryAllocationSize(handle & ~1u), 16u);
  const auto record = d3d::FindVertexShader(handle);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->handle, handle);
  // The end token is counted in the six. The program is 3 * 4 = 12 words, as its header word is
  // kept apart as the type.
  EXPECT_EQ(record->declaration.size(), 6u);
  EXPECT_EQ(record->program.size(), 12u);
  EXPECT_EQ(record->programType, 0x2078u);
  EXPECT_EQ(record->strides[0], 20u);
  EXPECT_EQ(record->strides[1], 8u);
  char line[128];
  std::snprintf(line, sizeof line, "1|d3d: vertex shader %08X, 6 decl tokens, 3 instructions, type 2078", handle);
  EXPECT_TRUE(harness->log.Has(line)) << harness->log.Dump();

  // An unwritable out address or unreadable inputs allocate nothing.
  const uint32_t before = kernel::AllocateSystemMemory(16, 16);
  kernel::FreeSystemMemory(before);
  EXPECT_EQ(Call(114, {kDecl, 0, 0, 0}).eax, d3d::kInvalidCall);
  EXPECT_EQ(Call(114, {0x7FFF0000, 0, kOut, 0}).eax, d3d::kInvalidCall);
  EXPECT_EQ(Call(114, {0, 0x7FFF0000, kOut, 0}).eax, d3d::kInvalidCall);
  const uint32_t after = kernel::AllocateSystemMemory(16, 16);
  kernel::FreeSystemMemory(after);
  EXPECT_EQ(before, after);

  Call(225, {handle});
  EXPECT_FALSE(d3d::FindVertexShader(handle));
  EXPECT_EQ(kernel::QueryAllocationSize(handle & ~1u), 0u) << "the handle block is freed";
}

// The vertex unit holds 136 instructions; a longer program can never run on
// it, and translating one costs the render thread seconds to minutes in the
// compiler. It is refused when made: the handle exists, but binding it binds
// no program, so its draws are skipped like those of any unusable shader.
TEST_F(Shaders, ProgramsLongerThanTheVertexUnitAreRefused) {
  const std::vector<uint32_t> tokens = {Stream(0), Reg(0, 0x42), 0xFFFFFFFF};
  const uint16_t indices[3] = {0, 1, 2};
  // The longest header count, 65,535 instructions, takes a megabyte.
  const uint32_t programs = kernel::AllocateSystemMemory(4 + 16 * 65535, 16);
  ASSERT_NE(programs, 0u);
  struct Case {
    uint32_t instructions;
    // 136 is the last length accepted and 137 the first refused; 65,535 is the most the 16-bit
    // count can hold.
    bool refused;
  } cases[] = {{1, false}, {136, false}, {137, true}, {1088, true}, {65535, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instructions);
    uint32_t handle = 0;
    // Creation succeeds even for a refused length. The refusal shows only once the handle is
    // bound, as a null program in the state.
    ASSERT_EQ(CreateVertex(tokens, c.instructions, handle, 0x2078, 0, programs), 0u);
    ASSERT_EQ(handle & 1, 1u);
    const auto record = d3d::FindVertexShader(handle);
    ASSERT_TRUE(record) << "the handle works for the title's other calls";
    // The record keeps the full program even when it is refused, so 137 instructions still give
    // 548 words.
    EXPECT_EQ(record->program.size(), 4u * c.instructions);
    Call(123, {handle});
    EXPECT_EQ(State().vertexShaderHandle, handle);
    EXPECT_EQ(State().vertexShader == nullptr, c.refused);
    gpu::VertexAssembly assembly;
    if (c.refused) {
      EXPECT_FALSE(gpu::AssembleVertices(State(), 5, 0, 3, indices, assembly)) << "the draw is skipped";
    }
    Call(225, {handle});
    EXPECT_EQ(kernel::QueryAllocationSize(handle & ~1u), 0u) << "a refused handle is freed like any other";
  }
  kernel::FreeSystemMemory(programs);
  // Three of the lengths are refused, yet the message may appear only once for all of them.
  int refusals = 0;
  for (const std::string& line : harness->log.Lines())
    refusals += line.find("instructions, more than the 136 the vertex unit holds") != std::string::npos;
  EXPECT_EQ(refusals, 1) << "logged once\n" << harness->log.Dump();
}

TEST_F(Shaders, GetVertexShaderFunctionSizeProtocol) {
  uint32_t handle = 0;
  ASSERT_EQ(CreateVertex(Decl(16), 2, handle, 0x7778), 0u);
  const uint32_t size = kScratch + 0xF20;
  struct Case {
    uint32_t buffer, oldSize, eax, newSize;
    bool written;
  };
  // The full size is the header plus two instructions, 4 + 2 * 16 = 36 bytes. A null buffer just
  // asks for the size and succeeds whatever the old size was. A buffer one byte short gets
  // kMoreData and no data, and the needed size is reported in every row.
  const Case cases[] = {
      {0, 0, 0, 36, false},
      {kBuffer, 0, d3d::kMoreData, 36, false},
      {kBuffer, 35, d3d::kMoreData, 36, false},
      {kBuffer, 36, 0, 36, true},
      {kBuffer, 100, 0, 36, true},
      {0, 100, 0, 36, false},
  };
  for (const Case& c : cases) {
    // Clearing the buffer before each row means a leftover from an earlier row can't pass for a
    // fresh write.
    kernel::FillGuest(kBuffer, 0, 64);
    kernel::WriteU32(size, c.oldSize);
    EXPECT_EQ(Call(231, {handle, c.buffer, size}).eax, c.eax) << c.buffer << " " << c.oldSize;
    EXPECT_EQ(kernel::ReadU32(size), c.newSize);
    EXPECT_EQ(kernel::ReadU32(kBuffer), c.written ? 0x00027778u : 0u);
    if (c.written) {
      EXPECT_EQ(kernel::ReadU32(kBuffer + 4 + 4 * 5), kernel::ReadU32(kProgram + 4 + 4 * 5));
    }
  }
  kernel::WriteU32(size, 50);
  // Bit 0 is set, so this looks like a vertex handle, but no record exists for it. The call still
  // succeeds.
  EXPECT_EQ(Call(231, {0x1235, kBuffer, size}).eax, 0u);
  EXPECT_EQ(kernel::ReadU32(size), 0u) << "unknown handle: size 0";
  EXPECT_EQ(Call(231, {handle, kBuffer, 0}).eax, d3d::kInvalidCall);
}

TEST_F(Shaders, SetVertexShaderAppliesDeclaredConstants) {
  uint32_t handle = 0;
  ASSERT_EQ(CreateVertex({Constants(100, 1), FloatBits(1), FloatBits(2), FloatBits(3), FloatBits(4),
                          Constants(200, 1), 5, 6, 7, 8, Stream(0), Reg(0, 0x42), 0xFFFFFFFF},
                         0, handle),
            0u);
  Begin();
  Call(123, {handle});
  const uint64_t* m = End();
  EXPECT_EQ(State().vertexShaderHandle, handle);
  EXPECT_EQ(State().vertexShader, d3d::FindVertexShader(handle));
  EXPECT_EQ(State().vertexConstants[100][3], 4.0f);
  EXPECT_TRUE(Marked(m, 149));
  // Constant 100 lies 100 * 16 = 1600 bytes into the constants, and a piece covers 64 bytes, so
  // (9576 + 1600) / 64 gives piece 174.
  EXPECT_TRUE(Marked(m, (9576 + 1600) / 64));

  // Bit 0 tells the two kinds apart: 0x152 is even and taken as an FVF code, while 0x4321 is odd
  // and so an unknown handle, which is logged. The state keeps the given value either way.
  Call(123, {0x152});
  EXPECT_EQ(State().vertexShaderHandle, 0x152u);
  EXPECT_FALSE(State().vertexShader) << "an FVF code has no record";
  Call(123, {0x4321});
  EXPECT_EQ(State().vertexShaderHandle, 0x4321u);
  EXPECT_FALSE(State().vertexShader);
  EXPECT_TRUE(harness->log.Has("1|d3d: SetVertexShader with unknown handle 00004321"));
}

TEST_F(Shaders, ProgramSlotsLoadAndSelect) {
  uint32_t handle = 0;
  ASSERT_EQ(CreateVertex(Decl(16), 10, handle), 0u);
  Call(119, {handle, 130});
  // Only 136 - 130 = 6 of the ten instructions fit from slot 130, which makes 24 words. The rest
  // are dropped without wrapping round to slot 0.
  for (uint32_t w = 0; w < 24; ++w) EXPECT_EQ(d3d::ProgramSlotWord(4 * 130 + w), kernel::ReadU32(kProgram + 4 + 4 * w));
  Call(119, {handle, 136});  // loads nothing
  Call(119, {0x777, 0});
  EXPECT_TRUE(harness->log.Has("1|d3d: LoadVertexShader with unknown handle 00000777"));

  // Slot 130: six instructions to the end of the memory (no end flag there).
  Begin();
  EXPECT_EQ(Call(120, {handle, 130}).eax, 0u);
  End();
  const auto selected = State().vertexShader;
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->program.size(), 24u);
  EXPECT_EQ(selected->programType, d3d::kAssembledProgramType);
  // The selected record is assembled from program memory, so it carries no handle of its own,
  // while the state still names the handle whose declaration was used.
  EXPECT_EQ(selected->handle, 0u);
  EXPECT_TRUE(selected->constantWrites.empty());
  EXPECT_EQ(selected->strides[0], 16u);
  EXPECT_EQ(State().vertexShaderHandle, handle);
  // Each hash seeds the next, from the innermost out: program, registers, strides. Changing that
  // order changes the key. The sizes are 24 * 4 = 96, 16 * 12 = 192 and 16 * 4 = 64 bytes.
  EXPECT_EQ(d3d::SelectionKey(selected->program.data(), 24, *selected),
            gpu::HashBytes(selected->strides, 64,
                           gpu::HashBytes(selected->registers, 192,
                                          gpu::HashBytes(selected->program.data(), 96, 0x14650FB0739D0383ull))));

  // Load at 0: ten instructions, the tenth end-flagged.
  Call(119, {handle, 0});
  Call(120, {handle, 0});
  const auto first = State().vertexShader;
  EXPECT_EQ(first->program.size(), 40u);
  Call(120, {handle, 0});
  EXPECT_EQ(State().vertexShader, first) << "same program and declaration: same record";
  uint32_t wide = 0;
  // Creating this shader doesn't touch the program slots, so slot 0 still holds the ten
  // instructions loaded earlier and only the declaration differs.
  ASSERT_EQ(CreateVertex(Decl(32), 1, wide), 0u);
  Call(120, {wide, 0});
  EXPECT_NE(State().vertexShader, first) << "another stride: another record";
  EXPECT_EQ(State().vertexShader->strides[0], 32u);

  // Handle 0 selects with the current declaration; without one it only logs.
  Call(123, {handle});
  // Binding the handle made its own program current again; selecting with handle 0 then takes that
  // shader's declaration and finds the same assembled record as before.
  Call(120, {0, 0});
  EXPECT_EQ(State().vertexShader, first);
  // An FVF code leaves no vertex shader record bound, so the next selection has no declaration to
  // use. It still answers 0 and changes nothing.
  Call(123, {0x104});
  Begin();
  EXPECT_EQ(Call(120, {0, 5}).eax, 0u);
  EXPECT_TRUE(NothingMarked());
  EXPECT_TRUE(harness->log.Has("1|d3d: SelectVertexShader at slot 5 without a bound vertex shader"));
}

TEST_F(Shaders, SetPixelShaderWritesTheDefinitionAndMarksExactlyItsPieces) {
  uint32_t def[60];
  // Each word carries its own index, so a failed check shows at once which definition word landed
  // in the wrong place.
  for (uint32_t i = 0; i < 60; ++i) def[i] = 0xD0000000 | i;
  kernel::WriteGuest(kBuffer, def, sizeof def);
  ASSERT_EQ(Call(104, {kBuffer, kOut}).eax, 0u);
  const uint32_t handle = kernel::ReadU32(kOut);
  // Pixel handles keep bit 0 clear, unlike vertex handles.
  EXPECT_EQ(handle % 16, 0u);
  Begin();
  Call(105, {handle});
  const uint64_t* m = End();
  const uint32_t* methods = State().methods;
  // Six runs of eight words go to consecutive methods. Method numbers are byte offsets, hence the
  // division by 4 to index the word array.
  for (uint32_t s = 0; s < 8; ++s) {
    EXPECT_EQ(methods[(0x260 + 4 * s) / 4], def[s]);
    EXPECT_EQ(methods[(0xA60 + 4 * s) / 4], def[10 + s]);
    EXPECT_EQ(methods[(0xA80 + 4 * s) / 4], def[18 + s]);
    EXPECT_EQ(methods[(0xAA0 + 4 * s) / 4], def[26 + s]);
    EXPECT_EQ(methods[(0xAC0 + 4 * s) / 4], def[34 + s]);
    EXPECT_EQ(methods[(0x1E40 + 4 * s) / 4], def[45 + s]);
  }
  EXPECT_EQ(methods[0x288 / 4], def[8]);
  EXPECT_EQ(methods[0x28C / 4], def[9]);
  EXPECT_EQ(methods[0x17F8 / 4], def[42]);
  EXPECT_EQ(methods[0x1E20 / 4], def[43]);
  EXPECT_EQ(methods[0x1E24 / 4], def[44]);
  EXPECT_EQ(methods[0x1E60 / 4], def[53]);
  EXPECT_EQ(methods[0x1E74 / 4], def[55]);
  EXPECT_EQ(methods[0x1E78 / 4], def[56]);
  // Word 54 is the one that goes to a render state instead of a method, and the library's copy in
  // guest memory must be kept equal to it.
  EXPECT_EQ(State().renderStates[136], def[54]);
  EXPECT_EQ(kernel::ReadU32(d3d::kLibraryRenderStates + 4 * 136), def[54]);
  // A piece is 64 bytes, so method 0x260 falls in 0x260 / 64 = 9 and 0x17F8 in 95, written 64 +
  // 31. Piece 136 comes from the render state and 149 from the binding itself. The list is
  // compared whole, so marking too much fails as well.
  EXPECT_EQ(MarkedPieces(m), (std::vector<uint32_t>{9, 10, 41, 42, 43, 64 + 31, 64 + 56, 64 + 57, 128 + 8, 149}));
  EXPECT_EQ(State().pixelShader, d3d::FindPixelShader(handle));

  Begin();
  Call(105, {0});
  EXPECT_FALSE(State().pixelShader);
  // Unbinding writes no methods, so the binding's own piece is the only one marked.
  EXPECT_EQ(MarkedPieces(End()), std::vector<uint32_t>{149});
  EXPECT_EQ(State().methods[0x260 / 4], def[0]) << "the combiner words stay";
}

TEST_F(Shaders, GuestObjectShadersAreRemadeOnlyWhenTheirBytesChange) {
  constexpr uint32_t kObject = kScratch + 0x800;
  constexpr uint32_t kDefinition = kScratch + 0x900;
  // The handle here is a plain guest object that slot 104 never made. Its word at offset 8 holds
  // the address of the definition.
  kernel::WriteU32(kObject + 8, kDefinition);
  kernel::WriteU32(kDefinition, 0x11);
  Call(105, {kObject});
  const auto first = State().pixelShader;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->handle, kObject);
  Call(105, {kObject});
  // Equal records mean the unchanged bytes were recognised; one changed word below must give a new
  // record and rewrite the methods.
  EXPECT_EQ(State().pixelShader, first);
  kernel::WriteU32(kDefinition, 0x22);
  Call(105, {kObject});
  EXPECT_NE(State().pixelShader, first);
  EXPECT_EQ(State().pixelShader->definition[0], 0x22u);
  EXPECT_EQ(State().methods[0x260 / 4], 0x22u);
}

TEST_F(Shaders, UnknownAndStalePixelHandlesBindNoShader) {
  uint32_t def[60] = {0x33};
  kernel::WriteGuest(kBuffer, def, sizeof def);
  Call(104, {kBuffer, kOut});
  const uint32_t handle = kernel::ReadU32(kOut);
  Call(105, {handle});
  ASSERT_TRUE(State().pixelShader);
  Call(224, {handle});
  EXPECT_FALSE(d3d::FindPixelShader(handle));
  struct Case {
    uint32_t handle;
    const char* why;
  };
  kernel::WriteU32(kScratch + 0xA00 + 8, 0x7FFF0000);  // an object whose definition is not committed
  // Each row breaks the lookup at a different step. For 0xFFFFFFFC, the definition address at
  // offset 8 would wrap round to address 4, and the last row has a readable object that points to
  // unreadable memory. Every one must answer 0 and bind nothing.
  const Case cases[] = {{handle, "deleted handle"},
                        {0x7FFF0000, "uncommitted address"},
                        {0xFFFFFFFC, "end of the space"},
                        {kScratch + 0xA00, "definition not committed"}};
  for (const Case& c : cases) {
    Begin();
    const fixtures::HookResult r = Call(105, {c.handle});
    EXPECT_EQ(r.eax, 0u) << c.why;
    EXPECT_FALSE(State().pixelShader) << c.why;
    End();
  }
  EXPECT_TRUE(harness->log.HasSubstring("d3d: SetPixelShader with unusable handle")) << harness->log.Dump();
}

TEST_F(Shaders, PixelConstantsStopAtFifteenAndRepack) {
  uint32_t def[60] = {};
  // Four bits name the constant of each stage, so 0x10 leaves stage 0 on constant 0.
  def[57] = 0x10;  // stage 1 uses constant 1
  kernel::WriteGuest(kBuffer, def, sizeof def);
  Call(104, {kBuffer, kOut});
  Call(105, {kernel::ReadU32(kOut)});
  for (uint32_t i = 0; i < 16; ++i) kernel::Write(kScratch + 0xC00 + 4 * i, 0.5f);
  Begin();
  // Four constants from 14 would reach 17, so only 14 and 15 are stored and the other two are
  // dropped.
  EXPECT_EQ(Call(106, {14, kScratch + 0xC00, 4}).eax, 0u);
  const uint64_t* m = End();
  EXPECT_EQ(State().pixelConstants[14][0], 0.5f);
  EXPECT_EQ(State().pixelConstants[15][3], 0.5f);
  EXPECT_EQ(State().pixelConstants[13][0], 0.0f);
  EXPECT_TRUE(Marked(m, 41) && Marked(m, 42) && Marked(m, 64 + 56)) << "the factor methods are marked";

  Call(106, {1, kScratch + 0xC00, 1});
  const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  // Stage 1's factor is method 0xA60 + 4 * 1 = 0xA64. Setting constant 1 must pack the new colour
  // into it without binding the shader again.
  EXPECT_EQ(State().methods[0xA64 / 4], d3d::PackD3DColor(half));
  EXPECT_EQ(Call(106, {0, 0, 1}).eax, d3d::kInvalidCall);
}

// Exhausts the system pool so that the 16-byte handle block cannot be had.
TEST_F(Shaders, HandleAllocationFailureAnswersOutOfMemory) {
  std::vector<uint32_t> blocks;
  // Takes the largest blocks first and halves the size at each failure. When the last round at 16
  // bytes fails, no handle block of that size is left.
  for (uint32_t size = 0x1000000; size >= 16; size /= 2)
    while (const uint32_t b = kernel::AllocateSystemMemory(size, 16)) blocks.push_back(b);
  uint32_t def[60] = {};
  kernel::WriteGuest(kBuffer, def, sizeof def);
  // A non-zero start value proves that the failed call itself writes zero to the handle word.
  kernel::WriteU32(kOut, 0xFFFF);
  EXPECT_EQ(Call(104, {kBuffer, kOut}).eax, d3d::kOutOfMemory);
  EXPECT_EQ(kernel::ReadU32(kOut), 0u);
  kernel::WriteU32(kOut, 0xFFFF);
  // No declaration and no program are given, so there is no unreadable input to blame and the
  // missing handle block alone causes the failure.
  EXPECT_EQ(Call(114, {0, 0, kOut, 0}).eax, d3d::kOutOfMemory);
  EXPECT_EQ(kernel::ReadU32(kOut), 0u);
  Begin();
  Call(105, {0});
  Call(105, {1});  // handle 1 was never made
  EXPECT_FALSE(State().pixelShader);
  End();
  // Gives the pool back, so that code running later in the same process can allocate again.
  for (uint32_t b : blocks) kernel::FreeSystemMemory(b);
}

}  // namespace
