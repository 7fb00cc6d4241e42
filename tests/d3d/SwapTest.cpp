// The swap: presentation of the back buffer, rotation of the frame buffers'
// memory, pending gamma ramps, the handover at the third swap, the counters,
// and PersistDisplay's display.bin; with and without a device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/services/DisplaySnapshot.h"
#include "d3d/Device.h"
#include "d3d/DeviceHooks.h"
#include "kernel/Av.h"
#include "kernel/GuestMemory.h"
#include "tests/d3d/DeviceFixture.h"
#include "tests/fixtures/TempDir.h"

namespace d3dtest {
namespace {

using Op = gpu::RecordingBackend::Op;

// Gives the address of the memory behind a surface header. A swap moves these addresses between
// headers, so the tests note them beforehand and compare afterwards.
uint32_t DataOf(uint32_t surface) { return ReadSurface(surface).data; }

class SwapTest : public DeviceTest {
 protected:
  // The swap services are global. They are cleared before the base class tears down so that the
  // handover functions of one test are not called by swaps in the next.
  void TearDown() override {
    d3d::SetSwapServices({});
    DeviceTest::TearDown();
  }
  fixtures::HookResult Swap() { return Call(113, {0}); }
};

TEST_F(SwapTest, TwoFrameBuffersSwapTheirMemoryAndTheBackBufferIsPresented) {
  ASSERT_EQ(Create().eax, 0u);
  // Entry 0 is the front buffer, and with two buffers entry 1 is the back buffer. Their memory
  // addresses a and b are recorded before the swap exchanges them.
  const uint32_t front = d3d::FrameBuffers.surfaces[0], back = d3d::FrameBuffers.surfaces[1];
  const uint32_t a = DataOf(front), b = DataOf(back);
  kernel::WriteU32(front + 8, 0xAAAA);  // Lock words travel with the memory
  kernel::WriteU32(back + 8, 0xBBBB);
  kernel::SetSavedDisplayAddress(0x1234);
  // Creating the device may leave calls in the recording. Clearing it lets the test demand that
  // the swap makes exactly one.
  backend->ClearCalls();

  fixtures::HookResult r = Swap();
  EXPECT_EQ(r.eax, 1u) << "the first swap after creation returns 1";
  EXPECT_EQ(r.popped, 8u);
  auto calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, Op::Present);
  EXPECT_EQ(calls[0].surfaces[0].header, back);
  // The backend is given the back buffer as it was before the rotation, with memory b. Were the
  // memory exchanged first, this header would already name a, and the wrong picture would be
  // shown.
  EXPECT_EQ(calls[0].surfaces[0].Data, b);
  EXPECT_EQ(calls[0].surfaces[0].Size, 0x271DF27Fu);
  EXPECT_EQ(DataOf(front), b) << "the front holds the frame just presented";
  EXPECT_EQ(DataOf(back), a);
  EXPECT_EQ(kernel::ReadU32(front + 8), 0xBBBBu);
  EXPECT_EQ(kernel::ReadU32(back + 8), 0xAAAAu);
  EXPECT_EQ(d3d::FrameBuffers.surfaces[0], front) << "header addresses never move";
  EXPECT_EQ(State().renderTarget.header, back);
  EXPECT_EQ(State().renderTarget.Data, a) << "the next frame draws into the moved memory";
  // The saved address was set to a nonzero value above, so reading zero proves that the swap
  // cleared it.
  EXPECT_EQ(kernel::SavedDisplayAddress(), 0u);
  EXPECT_EQ(kernel::ReadU32(d3d::kSwapCountField), 1u);
  EXPECT_EQ(d3d::HostSwapCount.load(), 1u);

  backend->ClearCalls();
  r = Swap();
  EXPECT_EQ(r.eax, 2u);
  calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].surfaces[0].Data, a);
  // With two buffers a second swap puts both addresses back where they started.
  EXPECT_EQ(DataOf(front), a);
  EXPECT_EQ(DataOf(back), b);
  EXPECT_TRUE(harness->log.Has("1|d3d: Swap 2"));
}

TEST_F(SwapTest, ThreeFrameBuffersRotateOnePlace) {
  PresentParameters p;
  p.backBuffers = 2;
  ASSERT_EQ(Create(p).eax, 0u);
  const uint32_t* s = d3d::FrameBuffers.surfaces;
  const uint32_t a = DataOf(s[0]), b = DataOf(s[1]), c = DataOf(s[2]);
  backend->ClearCalls();
  Swap();
  const auto calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].surfaces[0].Data, b);
  // Each header takes over the memory of the one before it, and the first takes that of the last:
  // a, b, c becomes c, a, b. The memory just presented, b, therefore moves from entry 1 to entry
  // 2.
  EXPECT_EQ(DataOf(s[0]), c);
  EXPECT_EQ(DataOf(s[1]), a);
  EXPECT_EQ(DataOf(s[2]), b);
}

TEST_F(SwapTest, PendingGammaRampsAreAppliedInTheOrderOfTheSwapCountBeforeThePresent) {
  ASSERT_EQ(Create().eax, 0u);
  std::vector<uint8_t> ramp0(768, 0x10), ramp1(768, 0x21);
  // One odd byte in an otherwise constant ramp, so that the comparison covers the content and not
  // just the fill value.
  ramp0[5] = 0x99;
  ASSERT_TRUE(kernel::WriteGuest(d3d::kGammaRampsField, ramp0.data(), 768));
  ASSERT_TRUE(kernel::WriteGuest(d3d::kGammaRampsField + 768, ramp1.data(), 768));
  struct Case {
    uint32_t swapCount;
    uint32_t flags[2];
    std::vector<std::vector<uint8_t>> applied;
  };
  // The count before the swap decides which ramp goes first: with 4 it is ramp 1 and then ramp 0,
  // with 5 the reverse. A ramp that is not pending is left out without changing the rest.
  const Case cases[] = {
      {4, {1, 1}, {ramp1, ramp0}},
      {5, {1, 1}, {ramp0, ramp1}},
      {4, {0, 1}, {ramp1}},
      {4, {2, 0}, {}},  // only a flag of 1 means pending
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapCount * 100 + c.flags[0] * 10 + c.flags[1]);
    kernel::WriteU32(d3d::kSwapCountField, c.swapCount);
    kernel::WriteU32(d3d::kGammaPendingField, c.flags[0]);
    kernel::WriteU32(d3d::kGammaPendingField + 4, c.flags[1]);
    backend->ClearCalls();
    EXPECT_EQ(Swap().eax, c.swapCount + 1);
    const auto calls = backend->Calls();
    // One call for each applied ramp plus the present, which must be the last so that the frame
    // appears with its new ramps.
    ASSERT_EQ(calls.size(), c.applied.size() + 1);
    for (size_t i = 0; i < c.applied.size(); ++i) {
      EXPECT_EQ(calls[i].op, Op::SetGammaRamp);
      EXPECT_EQ(calls[i].bytes, c.applied[i]) << i;
    }
    EXPECT_EQ(calls.back().op, Op::Present);
    // Applying a ramp resets its flag to 0, otherwise it would be sent again at the next swap. A
    // flag of 2 was not acted on and keeps its value.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(kernel::ReadU32(d3d::kGammaPendingField + 4 * k), c.flags[k] == 1 ? 0u : c.flags[k]);
  }
}

// The shell's side of the handover, as plain functions.
struct ShellRecord {
  bool pending = true;
  int splashWaits = 0;
  std::vector<std::string> events;
  // Points to the fixture's backend and does not own it. The completion function uses it to count
  // the flushes made so far.
  gpu::RecordingBackend* backend = nullptr;
};
// The service functions have no captures, so what they record has to live in a global. The test
// resets it before installing them.
ShellRecord g_shell;

TEST_F(SwapTest, APendingHandoverIsCompletedAtTheThirdSwapAfterAFlush) {
  ASSERT_EQ(Create().eax, 0u);
  g_shell = ShellRecord{};
  g_shell.backend = backend;
  // The order is the wait for the splash, the question whether a handover is pending, and its
  // completion.
  d3d::SetSwapServices({[] { ++g_shell.splashWaits; }, [] { return g_shell.pending; },
                        [] {
                          g_shell.events.push_back("complete after " +
                                                   std::to_string(g_shell.backend->Count(Op::Flush)) + " flush");
                          // Ends the pending state, so the fourth swap finds nothing to complete
                          // and the event list stays at one entry.
                          g_shell.pending = false;
                        }});
  backend->ClearCalls();
  for (int swap = 1; swap <= 4; ++swap) {
    SCOPED_TRACE(swap);
    Swap();
    EXPECT_EQ(g_shell.events.size(), swap < 3 ? 0u : 1u);
  }
  EXPECT_EQ(g_shell.events, (std::vector<std::string>{"complete after 1 flush"}));
  EXPECT_EQ(g_shell.splashWaits, 4);
  const auto ops = Ops();
  // Four presents and one flush. The first two swaps fill places 0 and 1, which puts the flush of
  // the third at place 2 and its present at 3.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[2], Op::Flush) << "the third swap flushes before it presents";
  EXPECT_EQ(ops[3], Op::Present);
}

TEST_F(SwapTest, WithoutADeviceSwapCountsAndPersistDisplayWritesNothing) {
  fixtures::TempDir dir;
  // display.bin is placed beside the launch data file, so this path sends it to the temporary
  // directory. The path is global and is reset at the end of the test.
  app::SetLaunchDataPath(dir / "launch.bin");
  fixtures::HookResult r = Swap();
  EXPECT_EQ(r.eax, 1u);
  EXPECT_EQ(r.popped, 8u);
  EXPECT_EQ(d3d::HostSwapCount.load(), 1u);
  r = Call(235, {});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 4u);
  EXPECT_FALSE(fixtures::HostExists(dir / "display.bin"));
  EXPECT_TRUE(backend->Calls().empty());
  app::SetLaunchDataPath("");
}

TEST_F(SwapTest, PersistDisplayWritesTheReadBackFrontBufferToDisplayBin) {
  fixtures::TempDir dir;
  app::SetLaunchDataPath(dir / "launch.bin");
  ASSERT_EQ(Create().eax, 0u);
  const uint32_t front = d3d::FrameBuffers.surfaces[0];
  kernel::WriteU32(front, 0x000D0003);  // the title holds two more references
  // The surface header stores a physical address, while the read-back is asked to write to the
  // virtual one, so the expected argument has to be converted.
  const uint32_t pixels = kernel::PhysicalToVirtual(DataOf(front));
  constexpr uint32_t kBytes = 2560 * 480;
  // The GPU's picture reaches guest memory only through the read-back.
  std::vector<uint8_t> picture(kBytes);
  for (uint32_t i = 0; i < kBytes; ++i) picture[i] = uint8_t(i * 7 + (i >> 11));
  // Plays the part of the GPU by writing the picture to the address and length the call names. If
  // the hook wrote its file before reading back, the pixels in the file would not match.
  backend->onCall = [&](const gpu::RecordingBackend::Call& c) {
    if (c.op == Op::ReadBack) kernel::WriteGuest(c.args[0], picture.data(), c.args[1]);
  };
  backend->ClearCalls();
  const fixtures::HookResult r = Call(235, {});
  EXPECT_EQ(r.eax, 0u);
  const auto calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, Op::ReadBack);
  EXPECT_EQ(calls[0].args[0], pixels);
  EXPECT_EQ(calls[0].args[1], kBytes);
  EXPECT_EQ(calls[0].args[2], front);  // the front surface's header
  const std::string file = fixtures::ReadHostFile(dir / "display.bin");
  // The header is seven 32-bit words, 28 bytes: the tag, five words that include the surface's own
  // and the byte count at h[4], and a final zero. The 2560 * 480 = 1228800 bytes of pixels follow.
  ASSERT_EQ(file.size(), 28u + kBytes);
  uint32_t h[7];
  std::memcpy(h, file.data(), sizeof h);
  EXPECT_EQ(std::string(file.data(), 4), "DPSP");
  EXPECT_EQ(h[1], 0x000D0003u);
  EXPECT_EQ(h[2], 0x00011E21u);
  EXPECT_EQ(h[3], 0x271DF27Fu);
  EXPECT_EQ(h[4], kBytes);
  EXPECT_EQ(h[5], 0u);
  EXPECT_EQ(h[6], 0u);
  EXPECT_EQ(std::memcmp(file.data() + 28, picture.data(), kBytes), 0);
  EXPECT_TRUE(harness->log.Has("1|d3d: PersistDisplay, 1228800 bytes"));
  app::SetLaunchDataPath("");
}

TEST_F(SwapTest, SetGammaRampHandsTheRampOverAtOnceAndRefusesAnUnreadableOne) {
  // Before a device: nothing to hand it to.
  std::vector<uint8_t> ramp(768);
  for (int i = 0; i < 768; ++i) ramp[i] = uint8_t(255 - i / 3);
  ASSERT_TRUE(kernel::WriteGuest(kScratch + 0x1000, ramp.data(), ramp.size()));
  fixtures::HookResult r = Call(237, {0, kScratch + 0x1000});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 12u);
  ASSERT_EQ(Create().eax, 0u);
  backend->ClearCalls();
  kernel::WriteU32(d3d::kGammaPendingField, 1);
  Call(237, {0, kScratch + 0x1000});
  // A ramp at address zero is not handed over, so the recording below holds one call and not two.
  Call(237, {0, 0});
  const auto calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, Op::SetGammaRamp);
  EXPECT_EQ(calls[0].bytes, ramp);
  // This call goes straight to the backend, apart from the ramps that a swap applies. Clearing the
  // flag here would make the next swap skip a ramp that is still waiting.
  EXPECT_EQ(kernel::ReadU32(d3d::kGammaPendingField), 1u) << "the device's ramps are not touched";
}

}  // namespace
}  // namespace d3dtest
