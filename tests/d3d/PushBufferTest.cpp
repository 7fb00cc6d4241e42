// The push buffer: the walker over the library's commands, immediate mode
// (by walked commands and by the Begin/End hooks), BeginPush/EndPush blocks
// with inline vertex arrays, and the make-space hooks that re-arm the buffer.
#include <cstring>
#include <string>
#include <vector>

#include "d3d/PushBuffer.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"
#include "tests/d3d/DrawFixture.h"
#include "tests/fixtures/NoCoreFile.h"

namespace d3dtest {
namespace {

constexpr size_t kDrawVertices = 107;
constexpr size_t kBegin = 109;
constexpr size_t kEnd = 110;
constexpr size_t kSetVertexShader = 123;
constexpr size_t kMakeRequestedSpace = 127;
constexpr size_t kMakeSpace = 128;
constexpr size_t kBeginPush = 222;
constexpr size_t kEndPush = 228;

std::vector<uint32_t> ConstantPair(uint32_t index, uint32_t values, float first) {
  std::vector<uint32_t> w = {0x00041EA4, index, (values << 18) | 0xB80};
  for (uint32_t i = 0; i < values; ++i) w.push_back(Bits(first + float(i)));
  return w;
}

// What each immediate draw carried: primitive, count, stride and the floats.
struct ImmediateDraw {
  uint32_t primitive = 0, count = 0, stride = 0;
  std::vector<float> floats;
  gpu::VertexShader shader;
  uint32_t handle = 0;
};

class PushBufferTest : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    backend->onCall = [this](const gpu::RecordingBackend::Call& c) {
      if (c.op != Op::Draw) return;
      ImmediateDraw d;
      d.primitive = c.args[0];
      d.count = c.args[2];
      d.stride = c.state->streams[0].stride;
      d.handle = c.state->vertexShaderHandle;
      if (c.state->vertexShader) d.shader = *c.state->vertexShader;
      if (c.state->streams[0].buffer == d3d::UserVertexRing.header) {
        const uint32_t data = kernel::PhysicalToVirtual(kernel::ReadU32(d3d::UserVertexRing.header + 4));
        d.floats.resize(size_t{d.count} * d.stride / 4);
        kernel::ReadGuest(data, d.floats.data(), 4 * d.floats.size());
      }
      draws.push_back(d);
    };
  }
  void Walk() { d3d::Walk(d3d::CurrentPut()); }
  std::vector<ImmediateDraw> draws;
};

TEST_F(PushBufferTest, WalksThatCannotBeMadeChangeNothing) {
  Push(ConstantPair(10, 4, 1.0f));
  const uint32_t put = d3d::CurrentPut();
  const uint32_t base = d3d::PushBuffer.base;
  const struct {
    const char* name;
    uint32_t walked, target;
  } rows[] = {
      {"no buffer armed", 0, put},
      {"target below walked", base + 8, base + 4},
      {"target past the buffer", base, base + d3d::PushBuffer.size + 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    d3d::PushBuffer.walked = row.walked;
    d3d::Walk(row.target);
    EXPECT_EQ(d3d::PushBuffer.walked, row.walked);
    EXPECT_EQ(State().vertexConstants[10][0], 0.0f);
  }
  d3d::PushBuffer.walked = base;
  d3d::Walk(put);
  EXPECT_EQ(State().vertexConstants[10][0], 1.0f);
  EXPECT_EQ(d3d::PushBuffer.walked, put);
}

TEST_F(PushBufferTest, ConstantPairsLoadWholeConstantsUpTo191) {
  Push(ConstantPair(100, 8, 1.0f));   // 100 and 101
  Push(ConstantPair(191, 8, 20.0f));  // only 191
  Push(ConstantPair(50, 3, 30.0f));   // below four values: skipped as a whole
  Push(ConstantPair(60, 6, 40.0f));   // one constant, two values left over
  Push({Head(0x1A00, 4), Bits(7.0f), Bits(8.0f), Bits(9.0f), Bits(10.0f)});  // still interpreted after them
  Begin();
  Walk();
  EXPECT_EQ(State().vertexConstants[100][0], 1.0f);
  EXPECT_EQ(State().vertexConstants[101][3], 8.0f);
  EXPECT_EQ(State().vertexConstants[191][0], 20.0f);
  EXPECT_EQ(State().vertexConstants[190][0], 0.0f);
  EXPECT_EQ(State().vertexConstants[50][0], 0.0f);
  EXPECT_EQ(State().vertexConstants[60][3], 43.0f);
  EXPECT_EQ(State().vertexConstants[61][0], 0.0f);
  EXPECT_EQ(d3d::ImmediateMode.attributes[0][3], 10.0f);
  const uint64_t* m = End();
  EXPECT_TRUE(Marked(m, uint32_t((offsetof(GpuState, vertexConstants) + 16 * 100) / 64)));
}

TEST_F(PushBufferTest, APairAnnouncingMoreThanTheRangeIsOneDroppedCommand) {
  // The second header announces 8 values; only 4 follow before put.
  Push({0x00041EA4, 100, Head(0xB80, 8), Bits(1.0f), Bits(2.0f), Bits(3.0f), Bits(4.0f)});
  Walk();
  EXPECT_EQ(State().vertexConstants[100][0], 0.0f);
  EXPECT_TRUE(harness->log.Has("1|d3d: Walk drops method 1EA4 (head 00041EA4, 1 values)"));
  EXPECT_EQ(d3d::PushBuffer.walked, d3d::CurrentPut());
  // Reported once per method number for the process.
  Push({Head(0x1EA4, 1), 7});
  Walk();
  size_t lines = 0;
  for (const std::string& l : harness->log.Lines()) lines += l.find("drops method 1EA4") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

TEST_F(PushBufferTest, ControlWordsAndTruncatedCommandsEndTheWalk) {
  for (uint32_t control : {0x20000000u, 0x00000001u, 0x00000002u, 0x80000000u, 0x00010000u}) {
    SCOPED_TRACE(control);
    d3d::ImmediateMode = {};
    Push({Head(0x1A00, 1), Bits(1.0f), control, Head(0x1A04, 1), Bits(2.0f)});
    Walk();
    EXPECT_EQ(d3d::ImmediateMode.attributes[0][0], 1.0f);
    EXPECT_EQ(d3d::ImmediateMode.attributes[0][1], 0.0f) << "nothing after the control word";
    EXPECT_EQ(d3d::PushBuffer.walked, d3d::CurrentPut());
  }
  d3d::ImmediateMode = {};
  Push({Head(0x1A00, 1), Bits(1.0f), Head(0x1A04, 3), Bits(2.0f)});  // 3 values announced, 1 written
  Walk();
  EXPECT_EQ(d3d::ImmediateMode.attributes[0][0], 1.0f);
  EXPECT_EQ(d3d::ImmediateMode.attributes[0][1], 0.0f);
}

TEST_F(PushBufferTest, AttributesWithoutAnOpenPrimitiveOnlyStoreValues) {
  d3d::ImmediateMode.attributes[3][1] = 6.0f;
  d3d::ImmediateMode.attributes[3][2] = 7.0f;
  Push({Head(0x1898, 1), Bits(5.0f)});
  Walk();
  const float* a = d3d::ImmediateMode.attributes[3];
  EXPECT_EQ(a[0], 5.0f);
  EXPECT_EQ(a[1], 6.0f);
  EXPECT_EQ(a[2], 0.0f);
  EXPECT_EQ(a[3], 1.0f);
  EXPECT_EQ(d3d::ImmediateMode.mask, 0u);
  // Four bytes per attribute: attribute 2 from 0x1948, lowest byte first.
  Push({Head(0x1948, 1), 0xFF000033});
  Walk();
  EXPECT_FLOAT_EQ(d3d::ImmediateMode.attributes[2][0], 0x33 / 255.0f);
  EXPECT_EQ(d3d::ImmediateMode.attributes[2][1], 0.0f);
  EXPECT_EQ(d3d::ImmediateMode.attributes[2][3], 1.0f);
  EXPECT_TRUE(backend->Calls().empty());
}

TEST_F(PushBufferTest, AWalkedPrimitiveIsDrawnOnceWithItsPositions) {
  std::vector<uint32_t> words = {Head(0x17FC, 1), 5};
  const float xyz[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  for (const auto& v : xyz) words.insert(words.end(), {Head(0x1500, 3), Bits(v[0]), Bits(v[1]), Bits(v[2])});
  words.insert(words.end(), {Head(0x17FC, 1), 0});
  Push(words);
  const auto shaderBefore = State().vertexShader;
  State().vertexShaderHandle = 0x104;
  Call(kDrawVertices, {5, 0, 3});  // walks first: the immediate draw, then its own
  ASSERT_EQ(draws.size(), 2u);
  const ImmediateDraw& d = draws[0];
  EXPECT_EQ(d.primitive, 5u);
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.stride, 16u);
  EXPECT_EQ(d.floats, (std::vector<float>{1, 2, 3, 1, 4, 5, 6, 1, 7, 8, 9, 1}));
  EXPECT_EQ(d.handle, 0x105u);
  EXPECT_EQ(d.shader.registers[0].stream, 0);
  EXPECT_EQ(d.shader.registers[0].type, 0x42u);
  EXPECT_EQ(d.shader.registers[1].stream, -1);
  EXPECT_EQ(d.shader.strides[0], 16u);
  EXPECT_EQ(draws[1].count, 3u);
  EXPECT_EQ(State().vertexShaderHandle, 0x104u) << "the title's shader is back";
  EXPECT_EQ(State().vertexShader, shaderBefore);
  EXPECT_EQ(backend->Count(Op::Draw), 2u);
}

TEST_F(PushBufferTest, BeginAndEndHooksDrawTheWrittenAttributes) {
  EXPECT_EQ(Call(kBegin, {6}).popped, 8u);
  EXPECT_EQ(kernel::ReadU32(d3d::kDeviceFlags), 0x800u);
  std::vector<uint32_t> words;
  for (int v = 0; v < 4; ++v) {
    // Colour by four bytes (attribute 3), texture coordinate by two floats
    // (attribute 9), then the position by four floats.
    words.insert(words.end(), {Head(0x194C, 1), 0xFF0000FFu, Head(0x18C8, 2), Bits(0.5f), Bits(float(v))});
    words.insert(words.end(), {Head(0x1518, 4), Bits(float(v)), Bits(1), Bits(2), Bits(1)});
  }
  Push(words);
  ASSERT_TRUE(kernel::WriteU32(d3d::kDeviceFlags, 0x1800));
  EXPECT_EQ(Call(kEnd, {}).popped, 4u);
  EXPECT_EQ(kernel::ReadU32(d3d::kDeviceFlags), 0u);
  ASSERT_EQ(draws.size(), 1u);
  const ImmediateDraw& d = draws[0];
  EXPECT_EQ(d.primitive, 6u);
  EXPECT_EQ(d.count, 4u);
  EXPECT_EQ(d.stride, 48u);
  EXPECT_EQ(d.shader.registers[3].offset, 16u);
  EXPECT_EQ(d.shader.registers[9].offset, 32u);
  // Vertex 2: position, colour, texture coordinate with z 0 and w 1.
  const std::vector<float> v2(d.floats.begin() + 24, d.floats.begin() + 36);
  EXPECT_EQ(v2, (std::vector<float>{2, 1, 2, 1, 1, 0, 0, 1, 0.5f, 2, 0, 1}));
  // A Begin discards the vertices of an earlier open primitive.
  Call(kBegin, {5});
  Push({Head(0x1500, 3), Bits(1), Bits(1), Bits(1)});
  Call(kBegin, {5});
  Call(kEnd, {});
  EXPECT_EQ(draws.size(), 1u);
}

// One draw copies at most 2 MiB into the ring, so immediate mode keeps no
// more vertices than that holds at the written attributes' stride: 131,072
// of positions alone (16 bytes), 65,536 once a colour is written too. The
// draw takes the first ones, as whole triangles.
TEST_F(PushBufferTest, ImmediateModeKeepsOnlyTheVerticesOneDrawCanUse) {
  const auto position = [](uint32_t v) {
    d3d::ApplyImmediateMethod(0x1500, Bits(float(v)));
    d3d::ApplyImmediateMethod(0x1504, Bits(1.0f));
    d3d::ApplyImmediateMethod(0x1508, Bits(2.0f));
  };
  d3d::ApplyImmediateMethod(0x17FC, 5);
  for (uint32_t v = 0; v < 200000; ++v) position(v);
  EXPECT_EQ(d3d::ImmediateMode.vertices.size() / 64, 131072u);
  d3d::ApplyImmediateMethod(0x17FC, 0);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].count, 131070u);
  EXPECT_EQ(draws[0].stride, 16u);
  ASSERT_EQ(draws[0].floats.size(), 131070u * 4);
  EXPECT_EQ(std::vector<float>(draws[0].floats.begin(), draws[0].floats.begin() + 4),
            (std::vector<float>{0, 1, 2, 1}));
  EXPECT_EQ(std::vector<float>(draws[0].floats.end() - 4, draws[0].floats.end()),
            (std::vector<float>{131069, 1, 2, 1}));

  // A colour written part-way doubles the stride: the vertices kept halve.
  d3d::ApplyImmediateMethod(0x17FC, 5);
  for (uint32_t v = 0; v < 1000; ++v) position(v);
  d3d::ApplyImmediateMethod(0x194C, 0xFF0000FFu);
  for (uint32_t v = 1000; v < 100000; ++v) position(v);
  EXPECT_EQ(d3d::ImmediateMode.vertices.size() / 64, 65536u);

  // Written after all the positions, it leaves more kept than the draw takes:
  // the packed bytes hold only what the ring takes, and reserve no more.
  d3d::ApplyImmediateMethod(0x17FC, 5);
  for (uint32_t v = 0; v < 131072; ++v) position(v);
  d3d::ApplyImmediateMethod(0x194C, 0xFF0000FFu);
  const std::vector<uint8_t> packed = d3d::PackImmediateVertices(5);
  EXPECT_EQ(packed.size(), 65535u * 32);
  EXPECT_LE(packed.capacity(), size_t{d3d::kUserRingHalf});
  float last[8];
  std::memcpy(last, packed.data() + packed.size() - 32, sizeof last);
  EXPECT_EQ(std::vector<float>(last, last + 8), (std::vector<float>{65534, 1, 2, 1, 1, 0, 0, 1}));
  d3d::ApplyImmediateMethod(0x17FC, 0);
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[1].count, 65535u);
  EXPECT_EQ(draws[1].stride, 32u);
  EXPECT_TRUE(harness->log.Has("1|d3d: immediate-mode primitive 5 draws 131070 of its 200000 vertices, the rest do "
                               "not fit one draw"))
      << harness->log.Dump().substr(0, 2000);
}

TEST_F(PushBufferTest, BeginPushGrowsTheBufferIn64Bits) {
  const uint32_t old = d3d::PushBuffer.base;
  const fixtures::HookResult r = Call(kBeginPush, {20000});
  EXPECT_EQ(d3d::PushBuffer.size, 86016u);
  EXPECT_EQ(r.eax, d3d::PushBuffer.base);
  EXPECT_NE(d3d::PushBuffer.base, old) << "the new block is made while the old one is still held";
  EXPECT_EQ(kernel::QueryAllocationSize(old), 0u) << "and the old one freed afterwards";
  EXPECT_EQ(d3d::PushBuffer.pushStart, d3d::PushBuffer.base);
  EXPECT_EQ(d3d::CurrentPut(), d3d::PushBuffer.base);
  EXPECT_EQ(kernel::ReadU32(d3d::kDeviceThreshold), d3d::PushBuffer.base + 86016 - 4096);
  // 2^30 words wrap to a tiny size in 32 bits, not in 64.
  EXPECT_EQ(d3d::PushBlockBytes(0x40000000), 0x100001000ull);
  // A smaller request keeps the larger block.
  const uint32_t grown = d3d::PushBuffer.base;
  EXPECT_EQ(Call(kBeginPush, {100}).eax, grown);
  EXPECT_EQ(d3d::PushBuffer.size, 86016u);
}

// A block the buffer cannot grow to is never handed out smaller, where the
// title would write past it into its own data: the title stops with a trap
// whose log line names the size. So does a make-space call that has no
// buffer to hand out.
using PushBufferDeathTest = PushBufferTest;
TEST_F(PushBufferDeathTest, PushSpaceThatCannotBeHadStopsTheTitle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    uint32_t words;
    const char* message;
  };
  // 2^30 words need more than guest RAM; 0xFFF000 words need 67,096,576
  // bytes, which the contiguous window (title image, ring, buffer) cannot give.
  const Case cases[] = {
      {0x40000000, "d3d: BeginPush cannot hand out a push-buffer block of 4294971392 bytes"},
      {0x00FFF000, "d3d: BeginPush cannot hand out a push-buffer block of 67096576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_DEATH(
        {
          fixtures::NoCoreFile();
          Call(kBeginPush, {c.words});
        },
        c.message);
  }
  EXPECT_DEATH(
      {
        fixtures::NoCoreFile();
        // No buffer yet, and no 64 KiB left in the contiguous window.
        d3d::PushBuffer = {};
        while (kernel::AllocateContiguousMemory(0x10000, 0, 0xFFFFFFFF, 4096) != 0) {
        }
        Call(kMakeSpace, {});
      },
      "d3d: MakeSpace cannot hand out a push-buffer block of 65536 bytes");
}

TEST_F(PushBufferTest, EndPushDrawsInlineArraysAndShadowsOtherMethods) {
  Call(kSetVertexShader, {0x104});  // x, y, z, rhw, u, v: 24 bytes
  const uint32_t block = Call(kBeginPush, {64}).eax;
  std::vector<uint32_t> words = {Head(0x0358, 1), 0x01010101, Head(0x17FC, 1), 5, Head(0x1818, 18, true)};
  for (uint32_t i = 0; i < 18; ++i) words.push_back(Bits(float(i)));
  words.insert(words.end(), {Head(0x17FC, 1), 0, Head(0x1A00, 1), Bits(3.0f)});
  ASSERT_TRUE(kernel::WriteGuest(block, words.data(), 4 * words.size()));
  Begin();
  const fixtures::HookResult r = Call(kEndPush, {block + uint32_t(4 * words.size())});
  EXPECT_EQ(r.eax, block + 4 * words.size());
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].primitive, 5u);
  EXPECT_EQ(draws[0].count, 3u);
  EXPECT_EQ(draws[0].stride, 24u);
  std::vector<float> expected;
  for (int i = 0; i < 18; ++i) expected.push_back(float(i));
  EXPECT_EQ(draws[0].floats, expected);
  EXPECT_EQ(State().methods[0x358 / 4], 0x01010101u);
  EXPECT_EQ(State().methods[0x1A00 / 4], Bits(3.0f)) << "attributes in a block land in the shadow";
  EXPECT_EQ(d3d::ImmediateMode.attributes[0][0], 0.0f);
  const uint64_t* m = End();
  EXPECT_TRUE(Marked(m, 0x358 / 64));
  EXPECT_EQ(d3d::PushBuffer.pushStart, 0u);
  EXPECT_EQ(d3d::CurrentPut(), d3d::PushBuffer.base) << "re-armed";
}

TEST_F(PushBufferTest, EndPushDropsPartialVerticesAndStopsAtControlWords) {
  Call(kSetVertexShader, {0x104});
  uint32_t block = Call(kBeginPush, {64}).eax;
  std::vector<uint32_t> words = {Head(0x17FC, 1), 5, Head(0x1818, 17, true)};
  words.resize(words.size() + 17, Bits(1.0f));
  words.insert(words.end(), {Head(0x17FC, 1), 0});
  ASSERT_TRUE(kernel::WriteGuest(block, words.data(), 4 * words.size()));
  Call(kEndPush, {block + uint32_t(4 * words.size())});
  EXPECT_TRUE(draws.empty());
  EXPECT_TRUE(harness->log.Has("1|d3d: EndPush primitive 5 dropped, 68 bytes of vertices of 24"));

  block = Call(kBeginPush, {64}).eax;
  words = {Head(0x0B00, 1), 11, 0x20000000, Head(0x0B04, 1), 12};
  ASSERT_TRUE(kernel::WriteGuest(block, words.data(), 4 * words.size()));
  Call(kEndPush, {block + 20});
  EXPECT_EQ(State().methods[0xB00 / 4], 11u);
  EXPECT_EQ(State().methods[0xB04 / 4], 0u);
  EXPECT_TRUE(harness->log.Has("1|d3d: EndPush stops at command 20000000, 8 bytes before the end"));
}

TEST_F(PushBufferTest, EndPushNeverReadsPastTheBuffer) {
  const uint32_t block = Call(kBeginPush, {64}).eax;
  const uint32_t last = d3d::PushBuffer.base + d3d::PushBuffer.size - 8;
  ASSERT_TRUE(kernel::WriteU32(block, Head(0x0B08, 1)));
  ASSERT_TRUE(kernel::WriteU32(block + 4, 13));
  ASSERT_TRUE(kernel::WriteU32(last, Head(0x0B0C, 1)));
  ASSERT_TRUE(kernel::WriteU32(last + 4, 14));
  // An end far past the block: interpretation stops at the buffer's end.
  const fixtures::HookResult r = Call(kEndPush, {0xFFFFFFF0u});
  EXPECT_EQ(r.eax, 0xFFFFFFF0u);
  EXPECT_EQ(State().methods[0xB08 / 4], 13u);
  EXPECT_EQ(State().methods[0xB0C / 4], 14u);
  EXPECT_EQ(d3d::CurrentPut(), d3d::PushBuffer.base);
}

TEST_F(PushBufferTest, MakeSpaceWalksAndReturnsTheBaseOfTheCurrentBuffer) {
  Push(ConstantPair(20, 4, 5.0f));
  const uint32_t base = d3d::PushBuffer.base;
  ASSERT_TRUE(kernel::WriteU32(d3d::kDeviceThreshold, 0));
  EXPECT_EQ(Call(kMakeSpace, {}).eax, base);
  EXPECT_EQ(State().vertexConstants[20][0], 5.0f) << "walked before re-arming";
  EXPECT_EQ(kernel::ReadU32(d3d::kDeviceThreshold), base + 0x10000 - 4096);
  Push({1, 2, 3});
  EXPECT_EQ(Call(kMakeSpace, {}).eax, base);
  EXPECT_EQ(d3d::CurrentPut(), base);
  EXPECT_TRUE(harness->log.HasSubstring("1|d3d: MakeSpace from 0001ABC0, some caller still pushes hardware commands"));
  Call(kBeginPush, {20000});
  const fixtures::HookResult r = Call(kMakeRequestedSpace, {1, 2});
  EXPECT_EQ(r.eax, d3d::PushBuffer.base);
  EXPECT_NE(r.eax, base);
  EXPECT_EQ(r.popped, 12u);
  EXPECT_TRUE(harness->log.HasSubstring("1|d3d: MakeRequestedSpace from 0001ABC0"));
}

}  // namespace
}  // namespace d3dtest
