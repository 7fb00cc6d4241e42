// The vertex constant hooks, the shader-constant mode, the screen-space
// offset and the viewport constants.
#include "d3d/VertexConstants.h"

#include <cstring>

#include "tests/d3d/D3dFixture.h"

namespace {

using d3dtest::D3dTest;
using d3dtest::kScratch;

// Component c of entry i gets base + 4 * i + c, so every value in a run differs and a misplaced
// copy shows up. With base 10, entry 1 holds 14, 15, 16, 17. The memory at address needs room for
// 16 * count bytes.
void WriteConstants(uint32_t address, uint32_t count, float base) {
  for (uint32_t i = 0; i < 4 * count; ++i) kernel::Write(address + 4 * i, base + float(i));
}
std::vector<float> Entry(const GpuState& s, uint32_t i) { return {s.vertexConstants[i], s.vertexConstants[i] + 4}; }
// The hooks take floats as raw 32-bit argument words. A numeric cast would turn 0.5f into 0, so
// the bytes are copied instead.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class VertexConstants : public D3dTest {
 protected:
  void SetUp() override {
    D3dTest::SetUp();
    Call(122, {0});  // reserved constants on, whatever an earlier test left
  }
};

// The expected pop is 4 bytes for the return address plus 4 for each stack argument: slot 101
// takes two, hence 12. The register pair holds the first constant index and the source address, so
// an address of 0 or 0x7FFFFFF8 makes the write fail with kInvalidCall.
TEST_F(VertexConstants, HookSlotsPopAndAnswer) {
  WriteConstants(kScratch, 48, 1.0f);
  struct Case {
    size_t slot;
    std::vector<uint32_t> args;
    fixtures::Registers regs;
    uint32_t popped, eax;
  };
  const Case cases[] = {
      {115, {}, {100, kScratch}, 4, 0},
      {116, {}, {100, kScratch}, 4, 0},
      {242, {16}, {100, kScratch}, 8, 0},
      {117, {16}, {100, kScratch}, 8, 0},
      {115, {}, {100, 0}, 4, d3d::kInvalidCall},
      {116, {}, {100, 0x7FFFFFF8}, 4, d3d::kInvalidCall},
      {242, {8}, {100, 0}, 8, d3d::kInvalidCall},
      {122, {0x10}, {}, 8, 0},
      {122, {0}, {}, 8, 0},
      {101, {Bits(0.5f), Bits(0.25f)}, {}, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot);
    Begin();
    // The vector's size picks one of three braced argument lists. A case with more than two
    // arguments would lose the rest here, so extend this expression before adding one.
    const fixtures::HookResult r =
        c.args.empty() ? Call(c.slot, {}, c.regs)
                       : c.args.size() == 1 ? Call(c.slot, {c.args[0]}, c.regs) : Call(c.slot, {c.args[0], c.args[1]}, c.regs);
    EXPECT_EQ(r.popped, c.popped);
    EXPECT_EQ(r.eax, c.eax);
    if (c.eax != 0) {
      EXPECT_TRUE(NothingMarked()) << "a refused write changes nothing";
    } else {
      End();
    }
  }
}

// Slot 115 writes one entry and slot 116 four, while 242 and 117 take a count in words and drop a
// partial entry: 3 words write nothing, 9 write two entries. Writes are cut off at entry 192, so
// 32 words at index 189 fill just 189 to 191.
TEST_F(VertexConstants, CountsAndTheEndOfTheFile) {
  // Eight entries cover the largest case, 32 words. The base must keep every first component
  // nonzero, because the scan below recognises a written entry by that.
  WriteConstants(kScratch, 8, 10.0f);
  struct Case {
    size_t slot;
    uint32_t index, words;
    std::vector<uint32_t> written;
  };
  const Case cases[] = {
      {115, 7, 0, {7}},
      {116, 20, 0, {20, 21, 22, 23}},
      {116, 190, 0, {190, 191}},
      {116, 192, 0, {}},
      {115, 191, 0, {191}},
      {242, 30, 3, {}},
      {242, 30, 9, {30, 31}},
      {117, 189, 32, {189, 190, 191}},
      {117, 192, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " index " << c.index << " words " << c.words);
    // Values left by the previous case would be counted as written by this one. The reset stands
    // before Begin to keep it out of the span whose marks are examined.
    gpu::ResetGpuState(State());
    Begin();
    if (c.slot == 115 || c.slot == 116) Call(c.slot, {}, {c.index, kScratch});
    else Call(c.slot, {c.words}, {c.index, kScratch});
    const uint64_t* m = End();
    std::vector<uint32_t> changed;
    for (uint32_t i = 0; i < 192; ++i)
      if (State().vertexConstants[i][0] != 0.0f) changed.push_back(i);
    EXPECT_EQ(changed, c.written);
    // The k-th changed entry must hold the k-th source entry, so after a write at 189, entry 190
    // starts with 14. The mark is looked up for the 64-byte block of the entry's first byte only;
    // entry 21, at bytes 9912 to 9927, also reaches into the next block, which is not checked.
    for (size_t k = 0; k < changed.size(); ++k) {
      EXPECT_EQ(Entry(State(), changed[k]), (std::vector<float>{10.0f + 4 * k, 11.0f + 4 * k, 12.0f + 4 * k, 13.0f + 4 * k}));
      EXPECT_TRUE(Marked(m, uint32_t((9576 + 16 * changed[k]) / 64)));
    }
  }
}

TEST_F(VertexConstants, TheWidescreenEntriesAreStoredUnchangedWithoutAnOverride) {
  WriteConstants(kScratch, 1, 3.0f);
  for (uint32_t index : {97u, 98u, 121u}) {
    Call(115, {}, {index, kScratch});
    EXPECT_EQ(Entry(State(), index), (std::vector<float>{3, 4, 5, 6})) << index;
  }
  EXPECT_EQ(d3d::GetHorizontalStretch(), 1.0f);
}

TEST_F(VertexConstants, ViewportExampleAndDepthScales) {
  {
    // UpdateViewportConstants is called directly here, not through a hook, so the test takes the
    // device mutex itself.
    std::lock_guard<std::mutex> lock(d3d::DeviceMutex);
    d3d::UpdateViewportConstants();
  }
  // Entry 58 is the half size with y negated, and the depth range times the depth scale: 640 / 2,
  // -480 / 2, 1 * 16777215. Entry 59 is the viewport's centre and its minimum depth, scaled the
  // same way.
  EXPECT_EQ(Entry(State(), 58), (std::vector<float>{320, -240, 16777215, 0}));
  EXPECT_EQ(Entry(State(), 59), (std::vector<float>{320, 240, 0, 0}));
  EXPECT_EQ(kernel::ReadU32(d3d::kViewportCopy + 8), 640u);
  EXPECT_EQ(kernel::ReadU32(d3d::kViewportCopy + 12), 480u);
  float maxZ;
  kernel::TryRead(d3d::kViewportDepthCopy + 4, maxZ);
  EXPECT_EQ(maxZ, 1.0f);

  struct Case {
    uint32_t header, code;
    float scale;
  };
  // Codes 0x2C and 0x30 select the 16-bit scale, but only with a nonzero header: the last row has
  // code 0x30 and still gets 16777215.
  const Case cases[] = {{0x1000, 0x2C, 65535}, {0x1000, 0x30, 65535}, {0x1000, 0x2A, 16777215},
                        {0x1000, 0x2D, 16777215}, {0, 0x30, 16777215}};
  for (const Case& c : cases) {
    GpuState& s = State();
    gpu::SetGpuStateField(s, s.depthSurface, gpu::SurfaceDesc{c.header, 0, 0x00010021 | c.code << 8, 0});
    Begin();
    {
      std::lock_guard<std::mutex> lock(d3d::DeviceMutex);
      d3d::UpdateViewportConstants();
    }
    End();
    EXPECT_EQ(s.depthScale, c.scale) << std::hex << c.code;
    EXPECT_EQ(s.vertexConstants[58][2], c.scale);
  }
}

// Scales apply to both position and size, the offset to position alone. For x, 256 * 2 / 2 = 256
// and the centre is 64 * 2 + 0.5 + 256 = 384.5; for y, 128 * 1.5 / 2 = 96 and the centre is 48 -
// 0.5 + 96 = 143.5.
TEST_F(VertexConstants, ScalesOffsetsAndAViewportInside) {
  GpuState& s = State();
  gpu::SetGpuStateField(s, s.viewport, GpuState::Viewport{64, 32, 256, 128, 0.25f, 0.75f});
  const float scales[2] = {2.0f, 1.5f};
  gpu::SetGpuStateBytes(s, gpu::GpuStatePosition(s, s.multisampleScale), scales, 8);
  Call(101, {Bits(0.5f), Bits(-0.5f)});
  EXPECT_EQ(Entry(s, 58), (std::vector<float>{256, -96, 0.5f * 16777215, 0}));
  EXPECT_EQ(Entry(s, 59), (std::vector<float>{64 * 2 + 0.5f + 256, 96 + (32 * 1.5f - 0.5f), 0.25f * 16777215, 0}));
}

// In mode 0x10 an update still refreshes the depth scale and the viewport copy, but leaves entries
// 58 and 59 as the title wrote them.
TEST_F(VertexConstants, ModeSixteenKeepsTheTitlesEntries) {
  WriteConstants(kScratch, 2, 7.0f);
  Call(122, {0x10});
  EXPECT_TRUE(d3d::NoReservedConstants());
  Call(242, {8}, {58, kScratch});
  GpuState& s = State();
  gpu::SetGpuStateField(s, s.viewport, GpuState::Viewport{0, 0, 320, 240, 0.0f, 0.5f});
  gpu::SetGpuStateField(s, s.depthSurface, gpu::SurfaceDesc{0x1000, 0, 0x00013021, 0});
  Call(101, {0, 0});
  EXPECT_EQ(Entry(s, 58), (std::vector<float>{7, 8, 9, 10}));
  EXPECT_EQ(Entry(s, 59), (std::vector<float>{11, 12, 13, 14}));
  EXPECT_EQ(s.depthScale, 65535.0f);
  EXPECT_EQ(kernel::ReadU32(d3d::kViewportCopy + 8), 320u);
  // Leaving the mode recomputes the entries at once, with no further viewport call: 320 / 2, -240
  // / 2 and half of 65535.
  Call(122, {0});
  EXPECT_EQ(Entry(s, 58), (std::vector<float>{160, -120, 0.5f * 65535, 0}));
}

// At 16:9 a height of 480 gives a width of 853, so the stretch is 853 / 640 and the offset (853 -
// 640) / 2 = 106.5, multiplied by msx. A correction needs an aspect wider than gw:gh, a tw by th
// equal to gw by gh, and nonzero sizes and msx; otherwise the result is the neutral 1 and 0.
TEST(WidescreenCorrection, PureRuleTable) {
  struct Case {
    float aspect;
    uint32_t gw, gh, tw, th;
    float msx;
    bool active;
    float stretch, offset;
  };
  const Case cases[] = {
      {0.0f, 640, 480, 640, 480, 1, false, 1, 0},
      {16.0f / 9.0f, 640, 480, 640, 480, 1, true, 853.0f / 640.0f, 106.5f},
      {16.0f / 9.0f, 640, 480, 640, 480, 2, true, 853.0f / 640.0f, 213.0f},
      {16.0f / 9.0f, 640, 480, 256, 256, 1, false, 1, 0},
      {4.0f / 3.0f, 640, 480, 640, 480, 1, false, 1, 0},
      {1.0f, 640, 480, 640, 480, 1, false, 1, 0},
      {16.0f / 9.0f, 640, 480, 640, 480, 0, false, 1, 0},
      {16.0f / 9.0f, 0, 0, 0, 0, 1, false, 1, 0},
      {-1.0f, 640, 480, 640, 480, 1, false, 1, 0},
  };
  for (const Case& c : cases) {
    const d3d::WidescreenCorrection r = d3d::ComputeWidescreenCorrection(c.aspect, c.gw, c.gh, c.tw, c.th, c.msx);
    EXPECT_EQ(r.active, c.active) << c.aspect << " " << c.msx;
    EXPECT_FLOAT_EQ(r.stretch, c.stretch);
    EXPECT_FLOAT_EQ(r.offset, c.offset);
  }
}

}  // namespace
