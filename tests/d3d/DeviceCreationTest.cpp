// Device creation and reset: the frame buffers as guest surfaces, the device
// record, the multisample scales and depth buffers, the push buffer, the
// back end's bring-up, and what a bad parameter or a failed allocation does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "d3d/Device.h"
#include "d3d/DeviceHooks.h"
#include "d3d/PushBuffer.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "tests/d3d/DeviceFixture.h"
#include "tests/fixtures/BoundedWait.h"
#include "tests/fixtures/NoCoreFile.h"

namespace d3dtest {
namespace {

using Op = gpu::RecordingBackend::Op;

TEST_F(DeviceTest, CreateDeviceWithDefaultsMakesTwoFrameBuffersAndFillsTheDeviceRecord) {
  kernel::WriteU32(d3d::kDeviceRecord + 0x100, 0xDEADBEEF);  // stale record contents are zeroed
  const fixtures::HookResult r = Create({});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 28u);
  EXPECT_EQ(kernel::ReadU32(d3d::kDeviceRecord + 0x100), 0u);
  EXPECT_EQ(kernel::ReadU32(d3d::kDevicePointer), d3d::kDeviceRecord);
  EXPECT_EQ(kernel::ReadU32(kDeviceOut), d3d::kDeviceRecord);
  EXPECT_EQ(d3d::RendererMode.width, 640u);
  EXPECT_EQ(d3d::RendererMode.height, 480u);
  EXPECT_EQ(d3d::RendererMode.frameBufferCount, 2u);
  ASSERT_NE(d3d::FrameBuffers.surfaces[0], 0u);
  ASSERT_NE(d3d::FrameBuffers.surfaces[1], 0u);
  EXPECT_EQ(d3d::FrameBuffers.surfaces[2], 0u);
  EXPECT_EQ(d3d::FrameBuffers.depth, 0u);
  for (int i = 0; i < 2; ++i) {
    const SurfaceWords w = ReadSurface(d3d::FrameBuffers.surfaces[i]);
    EXPECT_EQ(w.common, 0x000D0001u);
    EXPECT_EQ(w.format, 0x00011E21u);
    EXPECT_EQ(w.size, 0x271DF27Fu);
    EXPECT_EQ(w.lock, 0u);
    const uint32_t pixels = kernel::PhysicalToVirtual(w.data);
    EXPECT_TRUE(kernel::IsGuestRangeCommitted(pixels, 2560 * 480)) << "pitch 2560 x 480 rows";
    EXPECT_EQ(kernel::QueryAllocationSize(pixels), 2560u * 480u);
  }
  const uint32_t back = d3d::FrameBuffers.surfaces[1];
  EXPECT_EQ(kernel::ReadU32(d3d::kRenderTargetField), back);
  EXPECT_EQ(kernel::ReadU32(d3d::kBackBufferField), back);
  EXPECT_EQ(kernel::ReadU32(d3d::kBackBufferCopyField), back);
  EXPECT_EQ(kernel::ReadU32(d3d::kDepthSurfaceField), 0u);
  EXPECT_EQ(kernel::ReadU32(d3d::kAutoDepthField), 0u);
  EXPECT_EQ(GuestFloat(d3d::kDepthScaleField), 16777215.0f);
  EXPECT_EQ(GuestFloat(d3d::kUnitScalesField), 1.0f);
  EXPECT_EQ(GuestFloat(d3d::kUnitScalesField + 4), 1.0f);
  EXPECT_EQ(kernel::ReadU32(d3d::kDisplayFlagsField) & 0x00400000u, 0x00400000u);
  EXPECT_EQ(kernel::ReadU32(d3d::kVerticalBlankEventField), 0x00040000u);
  // GpuState describes the same target, with the whole-target viewport.
  const GpuState& s = State();
  EXPECT_EQ(s.renderTarget.header, back);
  EXPECT_EQ(s.renderTarget.Size, 0x271DF27Fu);
  EXPECT_EQ(s.depthSurface.header, 0u);
  EXPECT_EQ(s.viewport.width, 640u);
  EXPECT_EQ(s.viewport.height, 480u);
  EXPECT_EQ(s.viewport.maxZ, 1.0f);
  EXPECT_EQ(s.multisampleScale[0], 1.0f);
  // The title's own initialisation ran once; the back end was brought up
  // once, and creation clears nothing.
  EXPECT_EQ(deviceInits, 1);
  EXPECT_EQ(backend->Count(Op::Init), 1u);
  EXPECT_EQ(backend->Count(Op::Clear), 0u);
  EXPECT_TRUE(d3d::VerticalBlankRunning());
  EXPECT_TRUE(harness->log.Has("1|d3d: CreateDevice 640x480 format 7 buffers 1 multisample 0 depth 0 format 0 "
                               "interval 0 flags 0"));
}

TEST_F(DeviceTest, BackBufferCountsGiveTwoOrThreeFrameBuffersAndAWrappedCountIsClamped) {
  struct Case {
    uint32_t backBuffers;
    uint32_t frameBuffers;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 3}, Case{5, 3}, Case{0xFFFFFFFF, 3}}) {
    SCOPED_TRACE(c.backBuffers);
    d3d::FrameBuffers = {};
    PresentParameters p;
    p.backBuffers = c.backBuffers;
    EXPECT_EQ(Create(p).eax, 0u);
    EXPECT_EQ(d3d::RendererMode.frameBufferCount, c.frameBuffers);
    EXPECT_EQ(d3d::FrameBuffers.count, c.frameBuffers);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(d3d::FrameBuffers.surfaces[i] != 0, i < c.frameBuffers) << i;
  }
  EXPECT_EQ(d3d::FrameBufferCountFor(0x7FFFFFFF), 3u);
}

TEST_F(DeviceTest, MultisampleTypesSetTheDeviceScalesOnlyWithTheirScaleBit) {
  struct Case {
    uint32_t type;
    float x, y;
  };
  for (const Case c : {Case{0x2021, 2, 1}, Case{0x1021, 1, 1}, Case{0x2000, 1, 1}, Case{0x20F3, 15, 3}}) {
    SCOPED_TRACE(c.type);
    PresentParameters p;
    p.multisample = c.type;
    ASSERT_EQ(Create(p).eax, 0u);
    EXPECT_EQ(GuestFloat(d3d::kMultisampleScaleField), c.x);
    EXPECT_EQ(GuestFloat(d3d::kMultisampleScaleField + 4), c.y);
    EXPECT_EQ(State().multisampleScale[0], c.x);
    EXPECT_EQ(State().multisampleScale[1], c.y);
  }
}

TEST_F(DeviceTest, DepthFormatsChooseTheDepthPitchAndTheDeviceDepthScale) {
  struct Case {
    uint32_t format;
    uint32_t code;
    uint32_t pitch;
    float scale;
  };
  for (const Case c : {Case{0x2C, 0x30, 1280, 65535.0f}, Case{0x2A, 0x2E, 2560, 16777215.0f}}) {
    SCOPED_TRACE(c.format);
    PresentParameters p;
    p.autoDepth = 1;
    p.depthFormat = c.format;
    ASSERT_EQ(Create(p).eax, 0u);
    const uint32_t depth = d3d::FrameBuffers.depth;
    ASSERT_NE(depth, 0u);
    const SurfaceWords w = ReadSurface(depth);
    EXPECT_EQ((w.format >> 8) & 0xFF, c.code);
    EXPECT_EQ(((w.size >> 24) + 1) * 64, c.pitch);
    EXPECT_EQ(kernel::ReadU32(d3d::kDepthSurfaceField), depth);
    EXPECT_EQ(kernel::ReadU32(d3d::kAutoDepthField), depth);
    EXPECT_EQ(State().depthSurface.header, depth);
    EXPECT_EQ(GuestFloat(d3d::kDepthScaleField), c.scale);
  }
}

TEST_F(DeviceTest, CreateDeviceArmsAPushBufferOf64KiB) {
  ASSERT_EQ(Create().eax, 0u);
  ASSERT_NE(d3d::PushBuffer.base, 0u);
  EXPECT_GE(d3d::PushBuffer.size, 0x10000u);
  EXPECT_EQ(kernel::ReadU32(d3d::kDevicePut), d3d::PushBuffer.base);
  EXPECT_EQ(kernel::ReadU32(d3d::kDeviceThreshold), d3d::PushBuffer.base + d3d::PushBuffer.size - 4096);
  EXPECT_EQ(d3d::PushBuffer.walked, d3d::PushBuffer.base);
  // A second device keeps the block (it is large enough) and arms it again.
  const uint32_t base = d3d::PushBuffer.base;
  kernel::WriteU32(d3d::kDevicePut, base + 0x40);
  ASSERT_EQ(Create().eax, 0u);
  EXPECT_EQ(d3d::PushBuffer.base, base);
  EXPECT_EQ(kernel::ReadU32(d3d::kDevicePut), base);
}

uint32_t g_walkedTo = 0;
uint32_t g_putSeenByWalk = 0;

TEST_F(DeviceTest, ResetWalksThePushBufferToPutBeforeItArmsItAgain) {
  ASSERT_EQ(Create().eax, 0u);
  const uint32_t base = d3d::PushBuffer.base;
  kernel::WriteU32(d3d::kDevicePut, base + 0x80);  // the library wrote 32 words
  g_walkedTo = g_putSeenByWalk = 0;
  d3d::SetPushBufferWalker([](uint32_t target) {
    g_walkedTo = target;
    g_putSeenByWalk = kernel::ReadU32(d3d::kDevicePut);
  });
  ASSERT_EQ(ResetWith({}).eax, 0u);
  d3d::SetPushBufferWalker(nullptr);
  EXPECT_EQ(g_walkedTo, base + 0x80);
  EXPECT_EQ(g_putSeenByWalk, base + 0x80) << "walked before the buffer was armed again";
  EXPECT_EQ(kernel::ReadU32(d3d::kDevicePut), base);
  EXPECT_EQ(d3d::PushBuffer.walked, base);
}

TEST_F(DeviceTest, GrowingThePushBufferKeepsTheOldBlockWhenTheNewOneCannotBeHad) {
  ASSERT_EQ(Create().eax, 0u);
  const d3d::PushBufferRecord before = d3d::PushBuffer;
  {
    const d3d::DeviceLock lock;
    EXPECT_FALSE(d3d::GrowPushBuffer(0x7FFFF000));  // larger than the whole contiguous window
  }
  EXPECT_EQ(d3d::PushBuffer.base, before.base);
  EXPECT_EQ(d3d::PushBuffer.size, before.size);
  EXPECT_EQ(kernel::QueryAllocationSize(before.base), before.size) << "still allocated";
  EXPECT_TRUE(harness->log.HasSubstring("3|d3d: cannot allocate a push buffer"));
}

TEST_F(DeviceTest, ResetKeepsSurfacesForTheSameModeAndMakesNewOnesForANewOne) {
  ASSERT_EQ(Create().eax, 0u);
  const uint32_t front = d3d::FrameBuffers.surfaces[0], back = d3d::FrameBuffers.surfaces[1];
  const uint32_t backPixels = kernel::PhysicalToVirtual(ReadSurface(back).data);
  kernel::WriteU32(backPixels, 0x11223344);
  backend->ClearCalls();
  const fixtures::HookResult r = ResetWith({});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 8u);
  EXPECT_EQ(d3d::FrameBuffers.surfaces[0], front);
  EXPECT_EQ(d3d::FrameBuffers.surfaces[1], back);
  EXPECT_EQ(kernel::ReadU32(backPixels), 0x11223344u) << "pixels kept";
  EXPECT_EQ(deviceInits, 1) << "no second call of the title's initialisation";
  // Flush before the bring-up, a depth and stencil clear after it.
  const auto calls = backend->Calls();
  ASSERT_EQ(Ops(), (std::vector<Op>{Op::Flush, Op::Clear}));
  EXPECT_EQ(calls[1].args[0], 0u);
  EXPECT_FALSE(calls[1].pointer);
  EXPECT_EQ(calls[1].args[1], 3u);
  EXPECT_EQ(calls[1].args[2], 0u);
  EXPECT_EQ(calls[1].z, 1.0f);
  EXPECT_EQ(backend->Count(Op::Init), 0u) << "the back end is kept";

  PresentParameters wide;
  wide.width = 720;
  ASSERT_EQ(ResetWith(wide).eax, 0u);
  EXPECT_NE(d3d::FrameBuffers.surfaces[0], front);
  EXPECT_NE(d3d::FrameBuffers.surfaces[1], back);
  EXPECT_EQ(kernel::QueryAllocationSize(backPixels), 2560u * 480u) << "the old surfaces stay allocated";
  EXPECT_EQ(ReadSurface(d3d::FrameBuffers.surfaces[1]).size & 0xFFF, 719u);
  EXPECT_EQ(State().viewport.width, 720u);
}

TEST_F(DeviceTest, MissingParametersAreRefusedWithoutAnyChange) {
  ASSERT_EQ(Create().eax, 0u);
  const d3d::FrameBuffersRecord before = d3d::FrameBuffers;
  backend->ClearCalls();
  fixtures::HookResult r = Call(312, {0});
  EXPECT_EQ(r.eax, 0x88760869u);
  EXPECT_EQ(r.popped, 8u);
  r = Call(112, {0, 1, 0, 0x40, 0, kDeviceOut});
  EXPECT_EQ(r.eax, 0x88760869u);
  EXPECT_EQ(r.popped, 28u);
  EXPECT_EQ(d3d::FrameBuffers.surfaces[1], before.surfaces[1]);
  EXPECT_EQ(kernel::ReadU32(d3d::kRenderTargetField), before.surfaces[1]);
  EXPECT_TRUE(backend->Calls().empty());
  EXPECT_EQ(deviceInits, 1);
}

// What a failed CreateDevice or Reset must leave as it was: a word of the
// device record, the out pointer, the put pointer, the frame buffers and the
// device's targets; and it must call neither the back end nor the title.
class DeviceFailureTest : public DeviceTest {
 protected:
  static constexpr uint32_t kRecordWord = d3d::kDeviceRecord + 0x100;
  void Mark() {
    ASSERT_TRUE(kernel::WriteU32(kRecordWord, 0xCAFEF00D));
    ASSERT_TRUE(kernel::WriteU32(kDeviceOut, 0x0BADF00D));
    put = d3d::PushBuffer.base != 0 ? d3d::PushBuffer.base + 0x40 : 0;
    if (put != 0) {
      ASSERT_TRUE(kernel::WriteU32(d3d::kDevicePut, put));
    }
    frameBuffers = d3d::FrameBuffers;
    target = kernel::ReadU32(d3d::kRenderTargetField);
    inits = deviceInits;
    backend->ClearCalls();
  }
  void ExpectUnchanged() {
    EXPECT_EQ(kernel::ReadU32(kRecordWord), 0xCAFEF00Du) << "the record was not zeroed";
    EXPECT_EQ(kernel::ReadU32(kDeviceOut), 0x0BADF00Du) << "the out pointer was not written";
    if (put != 0) {
      EXPECT_EQ(kernel::ReadU32(d3d::kDevicePut), put) << "the push buffer was not re-armed";
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d3d::FrameBuffers.surfaces[i], frameBuffers.surfaces[i]) << i;
    EXPECT_EQ(d3d::FrameBuffers.width, frameBuffers.width);
    EXPECT_EQ(kernel::ReadU32(d3d::kRenderTargetField), target);
    EXPECT_EQ(deviceInits, inits);
    EXPECT_TRUE(backend->Calls().empty()) << "no flush, clear or bring-up";
  }
  uint32_t put = 0, target = 0;
  int inits = 0;
  d3d::FrameBuffersRecord frameBuffers;
};

// The Size word of a surface holds 12 bits of width and of height: a side
// above 4096 would describe other pixels than those allocated.
TEST_F(DeviceFailureTest, SidesAbove4096AreRefusedBeforeAnythingChanges) {
  ASSERT_EQ(Create().eax, 0u);
  struct Case {
    uint32_t width, height;
  };
  for (const Case c : {Case{4097, 480}, Case{640, 4097}, Case{8192, 8192}, Case{65536, 65536}, Case{0x80000000, 1}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    PresentParameters p;
    p.width = c.width;
    p.height = c.height;
    Mark();
    EXPECT_EQ(Create(p).eax, 0x8876086Cu);
    ExpectUnchanged();
    EXPECT_EQ(ResetWith(p).eax, 0x8876086Cu);
    ExpectUnchanged();
  }
  EXPECT_TRUE(harness->log.Has("3|d3d: CreateDevice refuses a 4097x480 frame buffer, the largest side is 4096"))
      << harness->log.Dump();
  EXPECT_TRUE(harness->log.Has("3|d3d: Reset refuses a 640x4097 frame buffer, the largest side is 4096"));
  // 4096 itself fits the Size word exactly.
  PresentParameters edge;
  edge.width = 4096;
  edge.height = 16;
  ASSERT_EQ(ResetWith(edge).eax, 0u);
  EXPECT_EQ(ReadSurface(d3d::FrameBuffers.surfaces[1]).size, 4095u | 15u << 12 | 255u << 24);
}

// 4096 x 4096 x 4 bytes is the whole of guest RAM, so such frame buffers can
// never be allocated. Neither a first device nor a later one or a reset
// changes anything then.
TEST_F(DeviceFailureTest, FrameBuffersThatCannotBeAllocatedChangeNothing) {
  PresentParameters huge;
  huge.width = huge.height = 4096;
  ASSERT_TRUE(kernel::WriteU32(d3d::kDevicePointer, 0));
  Mark();
  EXPECT_EQ(Create(huge).eax, 0x8007000Eu);
  ExpectUnchanged();
  EXPECT_EQ(kernel::ReadU32(d3d::kDevicePointer), 0u);
  EXPECT_EQ(backend->Count(Op::Init), 0u);
  EXPECT_EQ(Call(93, {0}).eax, 0u) << "no back buffer to hand out";
  EXPECT_TRUE(harness->log.HasSubstring("3|d3d: cannot allocate 2 frame buffers of 4096x4096"));

  ASSERT_EQ(Create().eax, 0u);
  Mark();
  EXPECT_EQ(Create(huge).eax, 0x8007000Eu);
  ExpectUnchanged();
  EXPECT_EQ(ResetWith(huge).eax, 0x8007000Eu);
  ExpectUnchanged();
  // The device goes on working with its earlier mode.
  EXPECT_EQ(ResetWith({}).eax, 0u);
  EXPECT_EQ(d3d::FrameBuffers.surfaces[1], frameBuffers.surfaces[1]);
}

TEST_F(DeviceTest, ThePaletteSlotAndTheProgramSizeServeTheTitleLayer) {
  d3d::SetPaletteSlot(3, 0x1234);
  d3d::SetPaletteSlot(4, 0x5678);
  EXPECT_EQ(State().palettes[3], 0x1234u);
  const uint64_t* m = End();
  EXPECT_TRUE(Marked(m, uint32_t(gpu::GpuStatePosition(State(), State().palettes[3]) / 64)));
  uint32_t count = 99;
  EXPECT_FALSE(d3d::QueryVertexShaderSize(0xABCD0001, &count));
  EXPECT_EQ(count, 99u);
  EXPECT_TRUE(harness->log.Has("1|d3d: program size requested for unknown handle ABCD0001"));
}

// The screen-space offset is a plain setter that takes no lock: the title
// calls it from its own device initialisation (run under the device mutex),
// from its code while a hook of the same thread holds the mutex, and while
// another title thread is inside a Direct3D hook. The viewport offsets of the
// 640 x 480 back buffer follow it at once.
TEST_F(DeviceTest, TheScreenSpaceOffsetTakesNoDeviceLock) {
  static const std::string kWaited = "SetScreenSpaceOffset waited for the device mutex";
  auto setOffset = [](X86Context& ctx, float x, float y) {
    const float offset[2] = {x, y};
    uint32_t words[2];
    std::memcpy(words, offset, sizeof words);
    EXPECT_EQ(fixtures::CallOn(ctx, guest::HookTableEntries()[101], {words[0], words[1]}).popped, 12u);
  };
  auto onOwnStack = [&](float x, float y) {
    X86Context ctx{};
    ctx.esp = kScratch + 0x8000;
    setOffset(ctx, x, y);
  };
  struct Row {
    const char* holder;
    float x, y;
    std::function<void(float, float)> run;
  };
  const Row rows[] = {
      {"the title's device initialisation", 0.5f, -0.25f,
       [&](float x, float y) {
         onDeviceInit = [&, x, y](X86Context& ctx) { setOffset(ctx, x, y); };
         fixtures::RunWithin(std::chrono::seconds(10), kWaited, [&] { EXPECT_EQ(Create().eax, 0u); });
         onDeviceInit = nullptr;
         EXPECT_EQ(deviceInits, 1);
       }},
      {"this thread, in a hook", 4.0f, 2.0f,
       [&](float x, float y) {
         fixtures::RunWithin(std::chrono::seconds(10), kWaited, [&] {
           const std::lock_guard<std::mutex> held(d3d::DeviceMutex);
           onOwnStack(x, y);
         });
       }},
      {"another title thread, in a hook", -1.5f, 0.75f,
       [&](float x, float y) {
         const d3d::DeviceLock lock;
         fixtures::RunWithin(std::chrono::seconds(10), kWaited, [&] { onOwnStack(x, y); });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.holder);
    row.run(row.x, row.y);
    EXPECT_EQ(State().screenOffset[0], row.x);
    EXPECT_EQ(State().screenOffset[1], row.y);
    EXPECT_EQ(State().vertexConstants[59][0], 320.0f + row.x);
    EXPECT_EQ(State().vertexConstants[59][1], 240.0f + row.y);
  }
}

// Guest code run under the device mutex that calls back into a hook that
// takes it would wait for itself; it traps with a message instead.
using DeviceDeathTest = DeviceTest;
TEST_F(DeviceDeathTest, AHookReachedFromGuestCodeUnderTheDeviceMutexTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fixtures::NoCoreFile();
        // SetViewport takes the device mutex.
        onDeviceInit = [](X86Context& ctx) { fixtures::CallOn(ctx, guest::HookTableEntries()[96], {kScratch}); };
        Create();
      },
      "under the device mutex \\(would deadlock\\)");
}

}  // namespace
}  // namespace d3dtest
