// Vertex assembly over a real guest space: FVF layouts, element formats, the
// direct, gathered and CPU paths, generated index lists, and streams that
// leave guest memory.
#include "gpu/VertexAssembly.h"

#include <cstring>
#include <memory>

#include "kernel/GuestMemory.h"
#include "tests/fixtures/HookHarness.h"

namespace {

using gpu::VertexAssembly;

// The expected place of one shader register. A stream of -1 means that the register is unused, and
// its offset and type are then zero.
struct RegisterCase {
  uint32_t reg;
  int32_t stream;
  uint32_t offset, type;
};

TEST(FvfToDeclaration, Table) {
  struct Case {
    uint32_t fvf;
    std::vector<RegisterCase> registers;
    uint32_t stride;
  };
  // In a type the high digit is the number of components and the low digit their kind, so 0x32 is
  // three floats and 0x40 a 4-byte colour. For 0x152 that gives 12 + 12 + 4 + 8 = 36 bytes. The
  // two-bit fields from bit 16 choose the size of each texture coordinate: 0 is two floats, 1
  // three, 2 four and 3 one, so the long row adds up to 12 + 12 + 16 + 4 + 8 = 52.
  const Case cases[] = {
      {0x152, {{0, 0, 0, 0x32}, {2, 0, 12, 0x32}, {3, 0, 24, 0x40}, {9, 0, 28, 0x22}}, 36},
      {0x104, {{0, 0, 0, 0x42}, {9, 0, 16, 0x22}}, 24},
      {0x00C, {{0, 0, 0, 0x32}, {1, 0, 12, 0x42}}, 28},
      {0x006, {{0, 0, 0, 0x32}, {1, 0, 12, 0x12}}, 16},
      {0x0E2, {{0, 0, 0, 0x32}, {6, 0, 12, 0x12}, {3, 0, 16, 0x40}, {4, 0, 20, 0x40}}, 24},
      {0x00E, {}, 0},  // kind 14: no position
      {0x00000402 | (1u << 16) | (2u << 18) | (3u << 20) | (0u << 22),
       {{0, 0, 0, 0x32}, {9, 0, 12, 0x32}, {10, 0, 24, 0x42}, {11, 0, 40, 0x12}, {12, 0, 44, 0x22}},
       52},
      {0x00000602, {{0, 0, 0, 0x32}, {9, 0, 12, 0x22}, {10, 0, 20, 0x22}, {11, 0, 28, 0x22}, {12, 0, 36, 0x22}}, 44},
  };
  for (const Case& c : cases) {
    gpu::VertexShader shader;
    // A leftover stride in another stream shows that the conversion resets the declaration and
    // does not just fill in stream 0.
    shader.strides[3] = 99;
    gpu::FvfToDeclaration(c.fvf, shader);
    for (uint32_t r = 0; r < 16; ++r) {
      // Registers missing from the row are expected to be unused, so the loop also catches an
      // element that was assigned to a register too many.
      RegisterCase want{r, -1, 0, 0};
      for (const RegisterCase& w : c.registers)
        if (w.reg == r) want = w;
      EXPECT_EQ(shader.registers[r].stream, want.stream) << std::hex << c.fvf << " v" << r;
      EXPECT_EQ(shader.registers[r].offset, want.offset) << std::hex << c.fvf << " v" << r;
      EXPECT_EQ(shader.registers[r].type, want.type) << std::hex << c.fvf << " v" << r;
    }
    EXPECT_EQ(shader.strides[0], c.stride) << std::hex << c.fvf;
    EXPECT_EQ(shader.strides[3], 0u);
  }
}

TEST(GetVertexElementInfo, Table) {
  struct Case {
    uint32_t type;
    uint8_t format, conversion, bytes;
  };
  // The byte count is what the fetch reads, which can exceed the data: 0x31 holds three shorts but
  // is fetched as four, 8 bytes, and carries a conversion to deal with the extra one. The rows
  // with all zeros are types that have no format.
  const Case cases[] = {
      {0x11, 58, 0, 2}, {0x21, 37, 0, 4}, {0x31, 13, 1, 8}, {0x41, 13, 0, 8}, {0x12, 41, 0, 4},
      {0x22, 16, 0, 8}, {0x32, 6, 0, 12}, {0x42, 2, 0, 16}, {0x14, 61, 0, 1}, {0x24, 49, 0, 2},
      {0x34, 28, 1, 4}, {0x44, 28, 0, 4}, {0x15, 59, 2, 2}, {0x25, 38, 2, 4}, {0x35, 14, 3, 8},
      {0x45, 14, 2, 8}, {0x16, 42, 4, 4}, {0x40, 87, 0, 4}, {0x72, 6, 5, 12}, {0x00, 0, 0, 0},
      {0x02, 0, 0, 0},  {0x52, 0, 0, 0},  {0x26, 0, 0, 0},  {0xFF, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const gpu::VertexElementInfo info = gpu::GetVertexElementInfo(c.type);
    EXPECT_EQ(info.fetchFormat, c.format) << std::hex << c.type;
    EXPECT_EQ(info.conversion, c.conversion) << std::hex << c.type;
    EXPECT_EQ(info.bytes, c.bytes) << std::hex << c.type;
  }
}

TEST(ConvertVertexElement, EachKind) {
  struct Case {
    uint32_t type;
    std::vector<uint8_t> bytes;
    float want[4];
  };
  // Packs the values into raw bytes in host order, so a case can be written as numbers and still
  // be read as vertex memory.
  auto f = [](std::initializer_list<float> v) {
    std::vector<uint8_t> b(4 * v.size());
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  auto s16 = [](std::initializer_list<int16_t> v) {
    std::vector<uint8_t> b(2 * v.size());
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  // Components that the data lacks become 0, and a missing w becomes 1. Type 0x40 is stored blue
  // first, so its first byte ends up third. In 0x16 the low eleven bits are x: 0x7FF is -1, giving
  // -1 / 1023. Type 0x72 puts its third float in w and leaves z at 0.
  const Case cases[] = {
      {0x40, {0x10, 0x20, 0x30, 0x40}, {0x30 / 255.0f, 0x20 / 255.0f, 0x10 / 255.0f, 0x40 / 255.0f}},
      {0x16, {0xFF, 0x07, 0x00, 0x00}, {-1.0f / 1023.0f, 0, 0, 1}},
      {0x16, {0x00, 0x00, 0x00, 0x80}, {0, 0, -1.0f, 1}},  // z = -512 / 511 clamps to -1
      {0x21, s16({32767, -32768}), {1.0f, -1.0f, 0, 1}},
      {0x31, s16({-16384, 0, 16384}), {-16384 / 32767.0f, 0, 16384 / 32767.0f, 1}},
      {0x72, f({1.5f, 2.5f, 4.0f}), {1.5f, 2.5f, 0, 4.0f}},
      {0x32, f({1, 2, 3}), {1, 2, 3, 1}},
      {0x24, {255, 51}, {1.0f, 0.2f, 0, 1}},
      {0x45, s16({-7, 8, 9, 10}), {-7, 8, 9, 10}},
      {0x13, {1, 2, 3, 4}, {0, 0, 0, 1}},  // kind 3 is not a data kind
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    // Pads the short inputs to the size of the largest element, four floats, so a read wider than
    // the data stays inside the vector.
    bytes.resize(16);
    float out[4];
    gpu::ConvertVertexElement(c.type, bytes.data(), out);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(out[k], c.want[k]) << std::hex << c.type << " " << k;
  }
}

TEST(GenerateIndexPattern, Table) {
  struct Case {
    uint32_t primitive, count;
    std::vector<uint32_t> want;
  };
  // Vertices that do not complete a primitive are dropped: 9 vertices of kind 8 make two quads and
  // the ninth is ignored. A loop of two is a single line, not a line there and back. In kind 6
  // every second triangle swaps its first two corners, as in 2, 1, 3, to keep the winding of the
  // strip.
  const Case cases[] = {
      {8, 4, {0, 1, 2, 0, 2, 3}},
      {8, 3, {}},
      {8, 9, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
      {7, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {10, 4, {0, 1, 2, 0, 2, 3}},
      {7, 2, {}},
      {3, 2, {0, 1}},
      {3, 4, {0, 1, 1, 2, 2, 3, 3, 0}},
      {3, 1, {}},
      {9, 6, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}},
      {9, 3, {}},
      {1, 3, {0, 1, 2}},
      {2, 5, {0, 1, 2, 3}},
      {4, 3, {0, 1, 1, 2}},
      {5, 7, {0, 1, 2, 3, 4, 5}},
      {6, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out;
    gpu::GenerateIndexPattern(c.primitive, c.count, out);
    EXPECT_EQ(out, c.want) << c.primitive << " x " << c.count;
  }
}

// A vertex buffer in the RAM window with its header; vertex v of stride s
// holds floats (v, v + 0.5, v + 0.25, ...) from byte 0.
class Assembly : public ::testing::Test {
 protected:
  static constexpr uint32_t kHeader = 0x00210000;
  static constexpr uint32_t kHeader2 = 0x00210020;
  void SetUp() override {
    // Clears the area that holds both headers, since the second lies only 0x20 bytes after the
    // first.
    harness.Clear(kHeader, 0x1000);
    state = std::make_unique<GpuState>();
    // Half a megabyte, page aligned. The widest indexed test needs 5100 vertices of 16 bytes,
    // 81600 bytes, so it fits with room to spare.
    data = kernel::AllocateContiguousMemory(0x80000, 0, 0xFFFFFFFF, 4096);
    ASSERT_NE(data, 0u);
    kernel::WriteU32(kHeader, 0x00000001);
    // The second word of a buffer header is the physical address of its data, while the test
    // writes the vertices through the virtual one.
    kernel::WriteU32(kHeader + 4, kernel::VirtualToPhysical(data));
  }
  void TearDown() override { kernel::FreeContiguousMemory(data); }
  // A word at byte w of vertex v holds v + w / 16, so vertex 100 has 100.0 at byte 0 and 100.25 at
  // byte 4. The value read back thus tells which vertex was fetched. Trailing bytes that do not
  // fill a word are not written.
  void Fill(uint32_t stride, uint32_t vertices) {
    for (uint32_t v = 0; v < vertices; ++v)
      for (uint32_t w = 0; w + 4 <= stride; w += 4) kernel::Write(data + v * stride + w, float(v) + float(w) / 16.0f);
  }
  // The handle here is an FVF code, from which the vertex layout is derived. Tests that want a
  // declaration of their own set the handle to 0x11 and supply a shader record.
  void Bind(uint32_t fvf, uint32_t stride, uint32_t stream = 0, uint32_t header = kHeader) {
    state->vertexShaderHandle = fvf;
    state->streams[stream] = {header, stride};
  }
  const uint8_t* Guest(uint32_t address) { return kernel::GuestSpan(address, 1); }
  // Copies the bytes out because a binding may point at any offset in guest memory, where a float
  // need not be aligned.
  float BindingFloat(uint32_t binding, uint32_t byte) {
    float v;
    std::memcpy(&v, out.bindings[binding].data + byte, 4);
    return v;
  }

  fixtures::HookHarness harness;
  std::unique_ptr<GpuState> state;
  // Kept across several draws in one test, so the assembly also has to clear what the previous
  // draw left in it.
  VertexAssembly out;
  uint32_t data = 0;
};

TEST_F(Assembly, FalseCases) {
  Fill(16, 8);
  Bind(0x002 | 0x40, 16);
  const uint16_t idx[3] = {0, 1, 2};
  // Primitive kinds run from 1 to 10, so 0 and 11 are the nearest values outside on either side.
  EXPECT_FALSE(gpu::AssembleVertices(*state, 0, 0, 3, nullptr, out));
  EXPECT_FALSE(gpu::AssembleVertices(*state, 11, 0, 3, nullptr, out));
  EXPECT_FALSE(gpu::AssembleVertices(*state, 5, 0, 0, idx, out));
  EXPECT_FALSE(gpu::AssembleVertices(*state, 5, 0, 2, nullptr, out)) << "a triangle list of 2";
  EXPECT_TRUE(gpu::AssembleVertices(*state, 5, 0, 3, nullptr, out));
  // A stream without a buffer makes its registers unused. The FVF reads only stream 0, so nothing
  // is left to draw from.
  state->streams[0].buffer = 0;
  EXPECT_FALSE(gpu::AssembleVertices(*state, 5, 0, 3, nullptr, out)) << "no used register";
  state->streams[0].buffer = kHeader;
  state->vertexShaderHandle = 0x11;  // a shader handle without a record
  EXPECT_FALSE(gpu::AssembleVertices(*state, 5, 0, 3, nullptr, out));
}

TEST_F(Assembly, DirectNonIndexedBindsGuestMemoryAtTheStart) {
  Fill(36, 32);
  Bind(0x152, 36);
  ASSERT_TRUE(gpu::AssembleVertices(*state, 5, 10, 6, nullptr, out));
  // One bit per used register: 0, 2, 3 and 9 give 1 + 4 + 8 + 0x200 = 0x20D.
  EXPECT_EQ(out.attributeMask, 0x020Du);
  EXPECT_EQ(out.bindingCount, 1u);
  // The start vertex is worked into the address, 360 bytes into the buffer, and the size covers
  // just the six vertices drawn. Nothing is copied.
  EXPECT_EQ(out.bindings[0].data, Guest(data + 36 * 10));
  EXPECT_EQ(out.bindings[0].size, 6u * 36);
  EXPECT_EQ(out.bindings[0].stride, 36u);
  EXPECT_EQ(out.vertexCount, 6u);
  EXPECT_EQ(out.drawVertexCount, 6u);
  EXPECT_EQ(out.indexCount, 0u);
  EXPECT_EQ(out.topology, 2);
  EXPECT_EQ(out.strip, 0);
  EXPECT_EQ(out.pretransformed, 0);
  EXPECT_EQ(out.conversions, 0u);
  EXPECT_EQ(out.attributes[3].fetchFormat, gpu::kFetchB8G8R8A8Unorm);
  EXPECT_EQ(out.attributes[3].offset, 24);
  EXPECT_EQ(out.attributes[9].fetchFormat, gpu::kFetchR32G32Float);

  Bind(0x104, 24);
  ASSERT_TRUE(gpu::AssembleVertices(*state, 6, 0, 4, nullptr, out));
  // The layout 0x104 has a four-component position, and that is what marks the vertices as already
  // transformed. The strip itself is drawn as it is, without a generated list.
  EXPECT_EQ(out.pretransformed, 1);
  EXPECT_EQ(out.strip, 1);
  EXPECT_EQ(out.topology, 2);
}

TEST_F(Assembly, IndexedDrawsUseTheTitlesIndicesOrGather) {
  Fill(16, 5100);
  Bind(0x002 | 0x40, 16);  // position + diffuse, stride 16
  const uint16_t close[3] = {100, 101, 102};
  ASSERT_TRUE(gpu::AssembleVertices(*state, 5, 0, 3, close, out));
  // The binding starts at the smallest index, and the vertex offset of -100 takes that back out,
  // so index 100 fetches the first bound vertex. The title's index array can then be used without
  // a copy.
  EXPECT_EQ(out.bindings[0].data, Guest(data + 16 * 100));
  EXPECT_EQ(out.vertexCount, 3u);
  EXPECT_EQ(out.indexData, close);
  EXPECT_EQ(out.indices16, 1);
  EXPECT_EQ(out.indexCount, 3u);
  EXPECT_EQ(out.vertexOffset, -100);

  // Indices 100 to 5000 would bind 4901 vertices to draw three. The three are copied in index
  // order instead, and the draw needs no indices afterwards.
  const uint16_t wide[3] = {100, 5000, 101};
  ASSERT_TRUE(gpu::AssembleVertices(*state, 5, 0, 3, wide, out));
  EXPECT_EQ(out.vertexCount, 3u);
  EXPECT_EQ(out.indexCount, 0u);
  EXPECT_EQ(out.drawVertexCount, 3u);
  EXPECT_EQ(out.bindings[0].data, out.gather[0].data());
  EXPECT_EQ(out.bindings[0].size, 48u);
  EXPECT_EQ(BindingFloat(0, 0), 100.0f);
  EXPECT_EQ(BindingFloat(0, 16), 5000.0f);
  EXPECT_EQ(BindingFloat(0, 32), 101.0f);

  // A gathered fan gets an identity-mapped list; a near one maps to the range.
  ASSERT_TRUE(gpu::AssembleVertices(*state, 7, 0, 3, wide, out));
  EXPECT_EQ(out.generatedIndices, (std::vector<uint32_t>{0, 1, 2}));
  const uint16_t quad[4] = {12, 10, 11, 13};
  ASSERT_TRUE(gpu::AssembleVertices(*state, 8, 0, 4, quad, out));
  // The smallest index, 10, is subtracted first, turning 12, 10, 11, 13 into 2, 0, 1, 3. The quad
  // pattern 0, 1, 2, 0, 2, 3 then picks from those. The list is already relative to the binding,
  // hence the vertex offset of 0.
  EXPECT_EQ(out.generatedIndices, (std::vector<uint32_t>{2, 0, 1, 2, 1, 3}));
  EXPECT_EQ(out.indices16, 0);
  EXPECT_EQ(out.vertexOffset, 0);
  EXPECT_EQ(out.bindings[0].data, Guest(data + 16 * 10));

  state->baseVertexIndex = 1000;
  ASSERT_TRUE(gpu::AssembleVertices(*state, 5, 0, 3, close, out));
  // The base vertex goes into the address, 1000 + 100, while the offset still cancels only the
  // smallest index. Counting the base in both would shift the draw twice.
  EXPECT_EQ(out.bindings[0].data, Guest(data + 16 * 1100));
  EXPECT_EQ(out.vertexOffset, -100);
}

TEST_F(Assembly, GeneratedListsForLoopsFansAndQuads) {
  Fill(16, 16);
  Bind(0x002 | 0x40, 16);
  ASSERT_TRUE(gpu::AssembleVertices(*state, 3, 4, 2, nullptr, out));
  EXPECT_EQ(out.topology, 1);
  // Two vertices of a loop yield one line, and the indices count from the bound start vertex 4,
  // not from the start of the buffer.
  EXPECT_EQ(out.generatedIndices, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(out.indexCount, 2u);
  EXPECT_EQ(out.bindings[0].data, Guest(data + 16 * 4));
  ASSERT_TRUE(gpu::AssembleVertices(*state, 9, 0, 4, nullptr, out));
  EXPECT_EQ(out.generatedIndices, (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
  EXPECT_FALSE(gpu::AssembleVertices(*state, 8, 0, 3, nullptr, out)) << "no whole quad";
  EXPECT_FALSE(gpu::AssembleVertices(*state, 3, 0, 1, nullptr, out));
}

TEST_F(Assembly, CpuPathConvertsEveryUsedRegister) {
  // Stride 14: position (3 floats) and one signed-short pair.
  gpu::VertexShader decl;
  decl.registers[0] = {0, 0, 0x32};
  // Type 0x15 takes 2 bytes, so the vertex ends at byte 14. A stride that is not a multiple of 4
  // sends the draw through the CPU conversion.
  decl.registers[4] = {0, 12, 0x15};
  auto shader = std::make_shared<gpu::VertexShader>(decl);
  state->vertexShaderHandle = 0x11;
  state->vertexShader = shader;
  state->streams[0] = {kHeader, 14};
  for (uint32_t v = 0; v < 6; ++v) {
    kernel::Write(data + 14 * v, float(v));
    kernel::Write(data + 14 * v + 4, 2.0f);
    kernel::Write(data + 14 * v + 8, 3.0f);
    kernel::Write(data + 14 * v + 12, int16_t(-int16_t(v)));
  }
  ASSERT_TRUE(gpu::AssembleVertices(*state, 6, 1, 4, nullptr, out));
  EXPECT_EQ(out.bindingCount, 1u);
  // Each used register becomes four floats, 16 bytes, whatever its source type. Two registers give
  // a stride of 32, and register 4 follows register 0 at byte 16.
  EXPECT_EQ(out.bindings[0].stride, 32u);
  EXPECT_EQ(out.vertexCount, 4u);
  EXPECT_EQ(out.converted.size(), 4u * 2 * 16);
  EXPECT_EQ(out.conversions, 0u);
  EXPECT_EQ(out.attributeMask, 0x11u);
  EXPECT_EQ(out.attributes[0].fetchFormat, gpu::kFetchR32G32B32A32Float);
  EXPECT_EQ(out.attributes[4].offset, 16);
  EXPECT_EQ(out.topology, 2);
  EXPECT_EQ(out.strip, 0);
  // On this path the strip is turned into a triangle list, and the second triangle is 2, 1, 3 so
  // that it faces the same way as the first.
  EXPECT_EQ(out.generatedIndices, (std::vector<uint32_t>{0, 1, 2, 2, 1, 3}));
  // The draw starts at vertex 1, so the third converted vertex is vertex 3 of the buffer. Its
  // short was written as -3, which appears unscaled at byte 16.
  EXPECT_EQ(BindingFloat(0, 32 * 2 + 0), 3.0f);   // vertex 3's x
  EXPECT_EQ(BindingFloat(0, 32 * 2 + 12), 1.0f);  // w of a three-float element
  EXPECT_EQ(BindingFloat(0, 32 * 2 + 16), -3.0f);
  EXPECT_EQ(BindingFloat(0, 32 * 2 + 28), 1.0f);
  EXPECT_TRUE(harness.log.Has("1|vertex: converted on the CPU: v0 type 32 offset 0 stride 14")) << harness.log.Dump();

  // Compact: three indices over a wide range take only those vertices.
  for (uint32_t v : {7u, 900u, 901u}) kernel::Write(data + 14 * v, float(v));
  const uint16_t wide[3] = {901, 7, 900};
  ASSERT_TRUE(gpu::AssembleVertices(*state, 5, 0, 3, wide, out));
  EXPECT_EQ(out.vertexCount, 3u);
  EXPECT_EQ(out.generatedIndices, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(BindingFloat(0, 0), 901.0f);
  // The vertices are stored in index order, so byte 64, the third one, holds vertex 900, and the
  // indices are simply 0, 1, 2.
  EXPECT_EQ(BindingFloat(0, 64), 900.0f);
}

TEST_F(Assembly, CpuPathLogLineIsCappedAtThirtyTwo) {
  Bind(0x002, 14);
  int logged = 0;
  for (int i = 0; i < 40; ++i) gpu::AssembleVertices(*state, 1, 0, 1, nullptr, out);
  // Counts the lines that begin with this text, since rfind from position 0 can match only there.
  // Forty draws on the CPU path may add no more than 32 of them.
  for (const std::string& line : harness.log.Lines())
    logged += line.rfind("1|vertex: converted on the CPU:", 0) == 0;
  EXPECT_LE(logged, 32);
  EXPECT_GE(logged, 1);
}

TEST_F(Assembly, ElementsPastTheStrideWidenTheBinding) {
  // Three shorts (fetched as four) at offset 8 of a 12-byte stride.
  auto shader = std::make_shared<gpu::VertexShader>();
  shader->registers[0] = {0, 0, 0x22};
  shader->registers[5] = {0, 8, 0x31};
  state->vertexShaderHandle = 0x11;
  state->vertexShader = shader;
  state->streams[0] = {kHeader, 12};
  ASSERT_TRUE(gpu::AssembleVertices(*state, 1, 0, 10, nullptr, out));
  // The element at byte 8 is fetched as 8 bytes and ends at 16, four past the stride. Nine full
  // strides and one 16-byte tail make 124 bytes, where ten strides would be 120 and cut the last
  // fetch short.
  EXPECT_EQ(out.bindings[0].size, 9u * 12 + 16) << "the last vertex's fetch stays inside the binding";
  // Each register has four bits in this mask, so conversion 1 of register 5 sits at bit 20.
  EXPECT_EQ(out.conversions, uint64_t{1} << 20);
  const uint16_t wide[2] = {0, 2000};
  ASSERT_TRUE(gpu::AssembleVertices(*state, 1, 0, 2, wide, out));
  EXPECT_EQ(out.bindings[0].size, 2u * 12 + 4) << "gathered copies are padded the same way";
}

TEST_F(Assembly, DeviceLimitsSendWideStridesToTheCpu) {
  Bind(0x002, 4096);
  ASSERT_TRUE(gpu::AssembleVertices(*state, 1, 0, 2, nullptr, out));
  EXPECT_EQ(out.bindings[0].data, out.converted.data()) << "stride 4096 is beyond the guaranteed 2048";
  // The limit belongs to the caller and is set on the output object. With it raised, the same draw
  // binds guest memory directly.
  out.maxBindingStride = 4096;
  ASSERT_TRUE(gpu::AssembleVertices(*state, 1, 0, 2, nullptr, out));
  EXPECT_EQ(out.bindings[0].data, Guest(data));
  EXPECT_EQ(out.maxBindingStride, 4096u) << "the limits survive the reset";

  auto shader = std::make_shared<gpu::VertexShader>();
  // The stride of 4096 is allowed by now, so the element's offset is the only reason left for the
  // CPU path.
  shader->registers[0] = {0, 3000, 0x42};
  state->vertexShaderHandle = 0x11;
  state->vertexShader = shader;
  ASSERT_TRUE(gpu::AssembleVertices(*state, 1, 0, 2, nullptr, out));
  EXPECT_EQ(out.bindings[0].data, out.converted.data()) << "offset 3000 is beyond 2047";
}

TEST_F(Assembly, StreamsOutsideGuestMemorySkipTheDraw) {
  struct Case {
    uint32_t dataWord, start, count;
    const char* why;
  };
  // The first row leaves 256 bytes to the end of the window, while 100 vertices of 16 bytes need
  // 1600. In the third, the same 1600 bytes pass 2^32, and in the fourth, 0xFFFFFFF0 * 16 does not
  // fit in 32 bits, so range checks made in 32-bit arithmetic could wrap around and accept them.
  const Case cases[] = {
      {0x03FFFF00, 0, 100, "runs off the end of the RAM window"},
      {0x7FFF0000, 0, 3, "uncommitted memory"},
      {0xFFFFFF00, 0, 100, "past 4 GB"},
      {kernel::VirtualToPhysical(0), 0xFFFFFFF0, 3, "start vertex far out"},
      {0x00000000, 0, 0xFFFFFFFF, "a count of 2^32 - 1"},
  };
  for (const Case& c : cases) {
    kernel::WriteU32(kHeader2, 1);
    kernel::WriteU32(kHeader2 + 4, c.dataWord);
    Bind(0x002, 16, 0, kHeader2);
    EXPECT_FALSE(gpu::AssembleVertices(*state, 5, c.start, c.count, nullptr, out)) << c.why;
    Bind(0x002, 14, 0, kHeader2);  // the CPU path too
    EXPECT_FALSE(gpu::AssembleVertices(*state, 5, c.start, c.count, nullptr, out)) << c.why;
    EXPECT_FALSE(gpu::AssembleVertices(*state, 8, c.start, c.count, nullptr, out)) << c.why;
  }
  kernel::WriteU32(kHeader2 + 4, 0x03FFF000);  // the last page of RAM
  const uint16_t wide[3] = {0, 60000, 1};
  // Index 60000 lies 960000 bytes into a buffer that begins on the last page, so the gathering
  // path has to check its vertices as well.
  EXPECT_FALSE(gpu::AssembleVertices(*state, 5, 0, 3, wide, out));
  state->streams[0].buffer = 0x7FFF0000;  // the header itself is unreadable
  EXPECT_FALSE(gpu::AssembleVertices(*state, 5, 0, 3, nullptr, out));
  EXPECT_TRUE(harness.log.HasSubstring("1|vertex: stream 0 lies outside guest memory, draw skipped"));
}

}  // namespace
