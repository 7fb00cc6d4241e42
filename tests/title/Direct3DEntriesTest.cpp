#include "title/Direct3DEntries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "d3d/Device.h"
#include "d3d/Shaders.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/NoCoreFile.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::TitleFixture;

constexpr uint32_t kProgram = 0x2C0000;
constexpr uint32_t kHandleOut = 0x2C1000;
constexpr uint32_t kSize = 0x2C2000;

class Direct3DEntries : public TitleFixture {
 protected:
  // A vertex shader with `instructions` program instructions, made through
  // the Direct3D layer's own create hook.
  uint32_t MakeVertexShader(uint32_t instructions) {
    EXPECT_TRUE(kernel::WriteU32(kProgram, (instructions << 16) | 0x2078));
    for (uint32_t i = 0; i < 4 * instructions; ++i) EXPECT_TRUE(kernel::WriteU32(kProgram + 4 + 4 * i, i));
    const auto result = h.Call(&d3d::CreateVertexShader, {0, kProgram, kHandleOut, 0});
    EXPECT_EQ(result.eax, 0u);
    return kernel::ReadU32(kHandleOut);
  }
  static bool PaletteMarked(uint32_t index) {
    GpuState& state = d3d::State();
    const size_t piece = gpu::GpuStatePosition(state, state.palettes[index]) / 64;
    return (state.dirty[piece / 64].load() >> (piece % 64)) & 1;
  }
};

TEST_F(Direct3DEntries, VertexProgramSizeWritesTheInstructionCountOfAKnownHandle) {
  const uint32_t handle = MakeVertexShader(7);
  ASSERT_NE(handle, 0u);
  struct Case {
    uint32_t handle, out, expected;
  };
  const Case cases[] = {
      {handle, kSize, 7},           // known: the count
      {0x2C9001, kSize, 0xAAAA},    // unknown: left as it was
      {handle, 0, 0xAAAA},          // no address: nothing written
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(kernel::WriteU32(kSize, 0xAAAA));
    h.Context().eax = 0x55;
    const auto result = h.CallSlot(121, {c.handle, c.out});
    EXPECT_EQ(result.eax, c.out);
    EXPECT_EQ(result.popped, 12u);
    EXPECT_EQ(kernel::ReadU32(kSize), c.expected) << std::hex << c.handle << " " << c.out;
  }
  EXPECT_TRUE(h.log.Has("1|d3d: program size requested for unknown handle 002C9001")) << h.log.Dump();
  h.Call(&d3d::DeleteVertexShader, {handle});
}

TEST_F(Direct3DEntries, PaletteSlotStoresAndMarksTheSlotThenRunsTheTitlesRoutine) {
  auto& calls = FakeRoutine(0x24DC70, 2);
  GpuState& state = d3d::State();
  for (auto& word : state.dirty) word.store(0);
  const auto result = h.CallSlot(98, {2, 0x80123400});
  EXPECT_EQ(state.palettes[2], 0x80123400u);
  EXPECT_TRUE(PaletteMarked(2));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg0, 2u);  // the routine sees the call as the title made it
  EXPECT_EQ(result.popped, 12u);

  // An index past the four stages changes nothing but still runs the routine.
  const uint32_t before[4] = {state.palettes[0], state.palettes[1], state.palettes[2], state.palettes[3]};
  for (auto& word : state.dirty) word.store(0);
  h.CallSlot(98, {4, 0x1234});
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(state.palettes[i], before[i]);
    EXPECT_FALSE(PaletteMarked(i));
  }
  EXPECT_EQ(calls.size(), 2u);
}

// Both entries reach the layer through its own services, which stop the
// title with the re-entry message when guest code run under the device mutex
// calls them, rather than let the thread wait for itself. The alarm turns a
// thread that waits for ever into a death with another message.
using Direct3DEntriesDeathTest = Direct3DEntries;
TEST_F(Direct3DEntriesDeathTest, EntriesReachedUnderTheDeviceMutexTrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeRoutine(0x24DC70, 2);
  struct Case {
    size_t slot;
    uint32_t arguments[2];
  };
  for (const Case& c : {Case{98, {2, 0x80123400}}, Case{121, {0x2C9001, kSize}}}) {
    SCOPED_TRACE(c.slot);
    EXPECT_DEATH(
        {
          fixtures::NoCoreFile();
          alarm(60);
          const d3d::DeviceLock lock;
          h.CallSlot(c.slot, {c.arguments[0], c.arguments[1]});
        },
        "under the device mutex \\(would deadlock\\)");
  }
}

}  // namespace
