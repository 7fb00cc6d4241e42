// The draw hooks: what the back end is asked to draw, the frame around it
// (the walk and the state sync come first, the mutex is free and the time
// counted even when the back end throws), and every slot's pops and result.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "d3d/Draws.h"
#include "d3d/Locks.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "tests/d3d/DrawFixture.h"

namespace d3dtest {
namespace {

constexpr size_t kDrawVertices = 107;
constexpr size_t kDrawIndexed = 108;
constexpr size_t kLockSurfaceImport = 41;

TEST_F(DrawTest, EverySlotPopsItsArgumentsAndAnswers) {
  harness->SetImport(kLockSurfaceImport, fixtures::GuestFunction([](X86Context& ctx, uint8_t*) {
                       fixtures::HookHarness::StdcallReturn(ctx, 0x77, 6);  // the library's own lock
                     }));
  const uint32_t base = d3d::PushBuffer.base;
  const struct {
    size_t slot;
    std::vector<uint32_t> args;
    uint32_t popped;
    uint32_t eax;
  } rows[] = {
      {90, {9}, 8, 0},      {91, {9}, 8, 0},          {102, {0}, 8, 0},        {103, {0}, 8, 0},
      {107, {5, 0, 0}, 16, 0}, {108, {5, 0, 0}, 16, 0}, {109, {5}, 8, 0},     {110, {}, 4, 0},
      {124, {}, 4, 0},      {125, {1}, 8, 1},         {126, {1, 2}, 12, 0},    {127, {1, 2}, 12, base},
      {128, {}, 4, base},   {129, {}, 4, 0},          {130, {0}, 8, 0},        {131, {0, 0, 0, 0, 0, 0}, 28, 0x77},
      {222, {16}, 8, base}, {223, {1}, 8, 0},         {226, {5, 0, 0, 24}, 20, 0}, {227, {9}, 8, 0},
      {228, {base}, 8, base}, {229, {}, 4, 0},        {232, {}, 4, 2},         {233, {2}, 8, 0},
      {236, {}, 4, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slot);
    EXPECT_FALSE(guest::IsPlaceholderHook(row.slot));
    const fixtures::HookResult r = harness->Call(guest::HookTableEntries()[row.slot], row.args);
    EXPECT_EQ(r.popped, row.popped);
    EXPECT_EQ(r.eax, row.eax);
  }
}

TEST_F(DrawTest, CommandsAndLibraryStatesReachTheStateBeforeTheDraw) {
  // A vertex-constant load the library pushed, and a render state (lighting,
  // 102) it wrote into its own array.
  Push({0x00041EA4, 100, Head(0xB80, 4), Bits(1.5f), Bits(2.5f), Bits(3.5f), Bits(4.5f)});
  ASSERT_TRUE(kernel::WriteU32(d3d::kLibraryRenderStates + 4 * 102, 1));
  float constant[4] = {};
  uint32_t lighting = 0;
  backend->onCall = [&](const gpu::RecordingBackend::Call& c) {
    if (c.op != Op::Draw) return;
    std::memcpy(constant, c.state->vertexConstants[100], 16);
    lighting = c.state->renderStates[102];
  };
  EXPECT_EQ(Call(kDrawVertices, {6, 7, 9}).eax, 0u);
  const auto draws = Of(Op::Draw);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].args[0], 6u);
  EXPECT_EQ(draws[0].args[1], 7u);
  EXPECT_EQ(draws[0].args[2], 9u);
  EXPECT_FALSE(draws[0].pointer);
  EXPECT_EQ(constant[0], 1.5f);
  EXPECT_EQ(constant[3], 4.5f);
  EXPECT_EQ(lighting, 1u);
  EXPECT_EQ(d3d::PushBuffer.walked, d3d::CurrentPut());
}

TEST_F(DrawTest, IndexedDrawsPassTheTitlesIndicesOrNone) {
  const uint16_t indices[] = {2, 0, 1, 65535};
  ASSERT_TRUE(kernel::WriteGuest(kScratch, indices, sizeof indices));
  Call(kDrawIndexed, {5, 4, kScratch});
  Call(kDrawIndexed, {5, 3, 0});
  Call(kDrawIndexed, {5, 100, 0xFFFFFF00u});  // past the guest space
  const auto draws = Of(Op::Draw);
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_TRUE(draws[0].pointer);
  EXPECT_EQ(draws[0].args[2], 4u);
  EXPECT_EQ(draws[0].bytes, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(indices),
                                                 reinterpret_cast<const uint8_t*>(indices) + 8));
  EXPECT_FALSE(draws[1].pointer) << "address 0: count vertices from vertex 0";
  EXPECT_EQ(draws[1].args[1], 0u);
  EXPECT_EQ(draws[1].args[2], 3u);
  EXPECT_TRUE(harness->log.HasSubstring("d3d: DrawIndexedVertices skipped, 100 indices at FFFFFF00"));
}

TEST_F(DrawTest, AThrowingBackEndFreesTheMutexAndCountsTheTime) {
  d3d::SetPerfForTesting(1);
  backend->onCall = [](const gpu::RecordingBackend::Call& c) {
    if (c.op == Op::Draw) throw std::runtime_error("device lost");
  };
  for (size_t slot : {kDrawVertices, kDrawIndexed}) {
    const uint64_t before = d3d::DrawHookTime.load();
    harness->Context().esp = fixtures::HookHarness::kStackTop - 0x100;
    EXPECT_THROW(Call(slot, {5, 3, 0}), std::runtime_error);
    EXPECT_GT(d3d::DrawHookTime.load(), before);
    ASSERT_TRUE(d3d::DeviceMutex.try_lock()) << "slot " << slot;
    d3d::DeviceMutex.unlock();
  }
}

TEST_F(DrawTest, TimingCountsOnlyUnderPerf) {
  d3d::SetPerfForTesting(0);
  const uint64_t before = d3d::DrawHookTime.load();
  Call(kDrawVertices, {5, 0, 3});
  EXPECT_EQ(d3d::DrawHookTime.load(), before);
  d3d::SetPerfForTesting(1);
  backend->onCall = [](const gpu::RecordingBackend::Call&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  Call(kDrawVertices, {5, 0, 3});
  EXPECT_GE(d3d::DrawHookTime.load() - before, 200000u);
}

uint64_t g_reportNow = 0;
uint64_t ReportClock() { return g_reportNow; }

// The back end's once-a-second report shows the time title threads spent in
// the draw hooks and starts it again from zero.
TEST_F(DrawTest, ThePerformanceReportReadsAndClearsTheDrawHookTime) {
  d3d::SetPerfForTesting(1);
  backend->onCall = [](const gpu::RecordingBackend::Call&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  // Never initialised: only its report runs, on a stepped clock.
  gpu::VulkanBackend report;
  report.perfClock_ = ReportClock;
  g_reportNow = 7'000'000'000ull;
  report.perfStart_ = g_reportNow;
  report.perfFrames_ = 0;
  d3d::DrawHookTime.store(0);
  for (int i = 0; i < 2; ++i) Call(kDrawVertices, {5, 0, 3});
  ASSERT_GE(d3d::DrawHookTime.load(), 600000u);
  g_reportNow += 1'000'000'000ull;  // one frame that took a second
  report.ReportPerf();
  EXPECT_EQ(d3d::DrawHookTime.load(), 0u) << "cleared by the report";
  // The line shows at least the 0.6 ms the two draws took, for one frame.
  const std::string dump = harness->log.Dump();
  const size_t at = dump.find("in XDK draws ");
  ASSERT_NE(at, std::string::npos) << dump;
  EXPECT_GE(std::stod(dump.substr(at + 13)), 0.6) << dump.substr(at, 40);
}

TEST_F(DrawTest, WithoutABackEndDrawsWalkAndSyncButDrawNothing) {
  d3d::SetCurrentBackend(nullptr);
  Push({0x00041EA4, 5, Head(0xB80, 4), Bits(9.0f), 0, 0, 0});
  ASSERT_TRUE(kernel::WriteU32(d3d::kLibraryRenderStates + 4 * 102, 1));
  Call(kDrawVertices, {5, 0, 3});
  EXPECT_EQ(State().vertexConstants[5][0], 9.0f);
  EXPECT_EQ(State().renderStates[102], 1u);
  // The user-pointer draw returns before it walks.
  Push({0x00041EA4, 6, Head(0xB80, 4), Bits(9.0f), 0, 0, 0});
  Call(226, {5, 3, kScratch, 24});
  EXPECT_EQ(State().vertexConstants[6][0], 0.0f);
  EXPECT_NE(d3d::PushBuffer.walked, d3d::CurrentPut());
}

}  // namespace
}  // namespace d3dtest
