// Render targets and their getters, viewport, scissors, Clear and CopyRects
// against guest memory, GpuState and the recording back end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "d3d/Device.h"
#include "d3d/DeviceHooks.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "tests/d3d/DeviceFixture.h"

namespace d3dtest {
namespace {

using Op = gpu::RecordingBackend::Op;

// The offsets keep the inputs apart: the texture header takes 20 bytes here, the rectangles start
// 0x400 bytes later and the points 0x400 after those. The Clear test's log text spells kRects as
// 00200800, so moving these means changing that text too.
constexpr uint32_t kTexture = kScratch + 0x400;  // a 256 x 256 swizzled texture surface
constexpr uint32_t kRects = kScratch + 0x800;
constexpr uint32_t kPoints = kScratch + 0xC00;

// Builds one expected entry for `references`. The tests compare whole strings, so the hex must
// stay upper case and without leading zeros, as in "AddRef 200400".
std::string Ref(const char* name, uint32_t header) {
  char line[64];
  std::snprintf(line, sizeof line, "%s %X", name, header);
  return line;
}

class TargetsTest : public DeviceTest {
 protected:
  // Writes a five-word header straight into guest memory, with a reference count of 1 in the low
  // bits of the first word. The format word comes to 0x08810621, and the last word is zero, so the
  // size has to come from the logs: 1 << 8 = 256 each way. A failed assertion leaves only this
  // helper, and the calling test goes on.
  void MakeTexture() {
    // Format: bit 0, two dimensions, code 0x06, one level, log2 sizes 8 and 8.
    const uint32_t words[5] = {0x00040001, 0x00300000, 0, 0x00010621u | (8u << 20) | (8u << 24), 0};
    ASSERT_TRUE(kernel::WriteGuest(kTexture, words, sizeof words));
  }
};

TEST_F(TargetsTest, SetRenderTargetZeroKeepsTheColourTargetAndDropsTheDepthSurface) {
  PresentParameters p;
  p.autoDepth = 1;
  p.depthFormat = 0x2A;
  ASSERT_EQ(Create(p).eax, 0u);
  const uint32_t back = d3d::FrameBuffers.surfaces[1], depth = d3d::FrameBuffers.depth;
  // Every viewport field checked below starts with a value the full target would not give, so a
  // call that left the viewport alone would fail.
  gpu::SetGpuStateField(State(), State().viewport, GpuState::Viewport{10, 10, 20, 20, 0.0f, 0.5f});
  // Creating the device may already have counted references. Clearing here leaves just those of
  // the call under test.
  references.clear();
  Begin();
  const fixtures::HookResult r = Call(92, {0, 0});
  EXPECT_EQ(r.eax, 0u);
  // The hook pops its arguments and the return address: 2 * 4 + 4 = 12. The other popped counts
  // follow the same sum.
  EXPECT_EQ(r.popped, 12u);
  // The back buffer is both the old and the new target, so the order matters: releasing first
  // could drop its last reference before it is taken again. The depth surface is released with no
  // AddRef to match, because nothing replaces it.
  EXPECT_EQ(references, (std::vector<std::string>{Ref("AddRef", back), Ref("Release", back), Ref("Release", depth)}));
  EXPECT_EQ(kernel::ReadU32(d3d::kRenderTargetField), back);
  EXPECT_EQ(kernel::ReadU32(d3d::kDepthSurfaceField), 0u);
  const GpuState& s = State();
  EXPECT_EQ(s.renderTarget.header, back);
  EXPECT_EQ(s.depthSurface.header, 0u);
  EXPECT_EQ(s.depthSurface.Format, 0u);
  EXPECT_EQ(s.viewport.x, 0u);
  EXPECT_EQ(s.viewport.width, 640u);
  EXPECT_EQ(s.viewport.height, 480u);
  EXPECT_EQ(s.viewport.maxZ, 1.0f);
  End();  // every change was marked
}

TEST_F(TargetsTest, ATextureTargetHasNoMultisampleScaleAndTheBackBufferGetsTheDevicesBack) {
  PresentParameters p;
  p.multisample = 0x2021;
  ASSERT_EQ(Create(p).eax, 0u);
  MakeTexture();
  const uint32_t back = d3d::FrameBuffers.surfaces[1];
  references.clear();
  // This device was made without automatic depth, so the zero depth argument adds no third entry
  // to the reference list.
  Call(92, {kTexture, 0});
  EXPECT_EQ(references, (std::vector<std::string>{Ref("AddRef", kTexture), Ref("Release", back)}));
  EXPECT_EQ(kernel::ReadU32(kTexture), 0x00040002u) << "the library's AddRef counted";
  EXPECT_EQ(State().renderTarget.header, kTexture);
  EXPECT_EQ(State().renderTarget.Format, kernel::ReadU32(kTexture + 12));
  EXPECT_EQ(State().multisampleScale[0], 1.0f);
  EXPECT_EQ(State().multisampleScale[1], 1.0f);
  EXPECT_EQ(GuestFloat(d3d::kMultisampleScaleField), 1.0f);
  EXPECT_EQ(State().viewport.width, 256u);
  EXPECT_EQ(State().viewport.height, 256u);
  // Going back to the first target shows that the scale is worked out at each change of target: 2
  // by 1 returns for the back buffer, in both the state and the guest's own field.
  Call(92, {back, 0});
  EXPECT_EQ(State().multisampleScale[0], 2.0f);
  EXPECT_EQ(State().multisampleScale[1], 1.0f);
  EXPECT_EQ(GuestFloat(d3d::kMultisampleScaleField), 2.0f);
  EXPECT_EQ(State().viewport.width, 640u);
}

TEST_F(TargetsTest, TheTargetFormatFlagFollowsTheTarget) {
  ASSERT_EQ(Create().eax, 0u);
  MakeTexture();
  // A linear A8R8G8B8 texture target (code 0x12) with render state 155 = 2.
  kernel::WriteU32(kTexture + 12, 0x00011221u | (8u << 20) | (8u << 24));
  // The format word and render state 155 must both be in place before the target is set, since the
  // flag is checked straight after that call.
  gpu::SetGpuStateField(State(), State().renderStates[155], 2u);
  Call(92, {kTexture, 0});
  EXPECT_EQ(State().targetFormatFlag, 1u);
  // Render state 155 is still 2 here, so the change of target alone turns the flag off.
  Call(92, {d3d::FrameBuffers.surfaces[1], 0});
  EXPECT_EQ(State().targetFormatFlag, 0u) << "never for the back buffer";
}

TEST_F(TargetsTest, GettersHandOutSurfacesWithOneMoreReference) {
  struct Case {
    uint32_t backBuffers;
    int32_t index;
    int surface;
  };
  // Each row gives the back buffer count, the index asked for and the entry expected in
  // `surfaces`. A negative index gives entry 0; others give index + 1, capped at the count. With
  // two back buffers, index 1 gives entry 2 and index 5 gives min(6, 2) = 2.
  const Case cases[] = {{1, 0, 1}, {1, 1, 1}, {1, -1, 0}, {1, 7, 1}, {2, 0, 1}, {2, 1, 2}, {2, 5, 2}, {2, -3, 0}};
  for (const Case& c : cases) {
    // The trace number names the row: two buffers with index 1 show as 201, and one buffer with
    // index -1 as 99.
    SCOPED_TRACE(c.backBuffers * 100 + c.index);
    PresentParameters p;
    p.backBuffers = c.backBuffers;
    ASSERT_EQ(Create(p).eax, 0u);
    const uint32_t expected = d3d::FrameBuffers.surfaces[c.surface];
    // Read after Create, because each round makes the device anew and the check below is relative
    // to the count at this point.
    const uint32_t before = kernel::ReadU32(expected);
    const fixtures::HookResult r = Call(93, {uint32_t(c.index)});
    EXPECT_EQ(r.eax, expected);
    EXPECT_EQ(r.popped, 8u);
    EXPECT_EQ(kernel::ReadU32(expected), before + 1);
  }
  PresentParameters p;
  p.autoDepth = 1;
  ASSERT_EQ(Create(p).eax, 0u);
  const uint32_t back = d3d::FrameBuffers.surfaces[1], depth = d3d::FrameBuffers.depth;
  fixtures::HookResult r = Call(230, {});
  EXPECT_EQ(r.eax, back);
  EXPECT_EQ(r.popped, 4u);
  EXPECT_EQ(kernel::ReadU32(back), 0x000D0002u);
  r = Call(95, {});
  EXPECT_EQ(r.eax, depth);
  EXPECT_EQ(kernel::ReadU32(depth), 0x000D0002u);
  // With the depth surface dropped, its getter has to answer zero instead of the old header.
  Call(92, {0, 0});
  EXPECT_EQ(Call(95, {}).eax, 0u);
}

TEST_F(TargetsTest, GetBackBufferWithoutFrameBuffersReturnsZeroAndTouchesNothing) {
  kernel::WriteU32(0x00300000, 0x1111);
  // No device is created in this test. The indices cover both sides of the clamping, and each call
  // must still pop its argument while answering zero.
  for (const int32_t index : {-1, 0, 1, 2, 100}) {
    const fixtures::HookResult r = Call(93, {uint32_t(index)});
    EXPECT_EQ(r.eax, 0u) << index;
    EXPECT_EQ(r.popped, 8u);
  }
  EXPECT_EQ(Call(230, {}).eax, 0u);
  EXPECT_EQ(Call(95, {}).eax, 0u);
}

TEST_F(TargetsTest, ScissorsAreCappedAtEightAndANewViewportDropsThem) {
  std::vector<int32_t> rects(12 * 4);
  // The values run -5, -2, 1, 4 and so on, all different and some negative, so the byte comparison
  // below catches reordering as well as any clamping of the coordinates.
  for (size_t i = 0; i < rects.size(); ++i) rects[i] = int32_t(i * 3 - 5);
  ASSERT_TRUE(kernel::WriteGuest(kRects, rects.data(), rects.size() * 4));
  Begin();
  fixtures::HookResult r = Call(100, {12, 1, kRects});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 16u);
  EXPECT_EQ(State().scissorCount, 8u);
  EXPECT_EQ(std::memcmp(State().scissorRects, rects.data(), 8 * 16), 0);
  End();
  // Four integers and then two floats given as bits, the last being 1.0f.
  const uint32_t viewport[6] = {8, 16, 320, 200, 0, 0x3F800000};
  ASSERT_TRUE(kernel::WriteGuest(kScratch + 0x1000, viewport, sizeof viewport));
  Begin();
  r = Call(96, {kScratch + 0x1000});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 8u);
  EXPECT_EQ(State().scissorCount, 0u);
  EXPECT_EQ(State().viewport.x, 8u);
  EXPECT_EQ(State().viewport.y, 16u);
  EXPECT_EQ(State().viewport.width, 320u);
  EXPECT_EQ(State().viewport.height, 200u);
  EXPECT_EQ(State().viewport.maxZ, 1.0f);
  End();
  // Unreadable records are refused and change nothing.
  Begin();
  EXPECT_EQ(Call(96, {0}).eax, d3d::kInvalidCall);
  // Four rectangles take 64 bytes, and 0xFFFFFFF0 + 64 runs past the end of the 32-bit address
  // space.
  EXPECT_EQ(Call(100, {4, 0, 0xFFFFFFF0}).eax, d3d::kInvalidCall);
  EXPECT_TRUE(NothingMarked());
  EXPECT_EQ(State().viewport.width, 320u);
}

TEST_F(TargetsTest, ClearHandsOverTheTitlesRectanglesOrTheWholeTarget) {
  EXPECT_EQ(Call(111, {1, kRects, 0xF0, 0, 0, 0}).eax, 0u) << "before a device: nothing";
  ASSERT_EQ(Create().eax, 0u);
  const int32_t rects[8] = {0, 0, 10, 10, 20, 20, 40, 30};
  ASSERT_TRUE(kernel::WriteGuest(kRects, rects, sizeof rects));
  // Drops whatever Create recorded, so that the indices into `calls` below start at the first
  // Clear.
  backend->ClearCalls();
  const uint32_t half = 0x3F000000;  // 0.5f
  fixtures::HookResult r = Call(111, {2, kRects, 0xF3, 0xFF202020, half, 7});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 28u);
  Call(111, {3, 0, 0xF0, 0x11, half, 0});        // no address: the whole target
  Call(111, {0, kRects, 0xF0, 0x22, half, 0});   // no count: the whole target
  Call(111, {100000, kRects, 0xF0, 0x33, half, 0});  // far too many: refused
  Call(111, {2, 0xFFFFFFF8, 0xF0, 0x44, half, 0});   // rectangles outside guest memory: refused
  const auto calls = backend->Calls();
  // Five calls were made and the two refused ones never reach the back end.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args[0], 2u);
  EXPECT_TRUE(calls[0].pointer);
  EXPECT_EQ(calls[0].bytes, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(rects),
                                                 reinterpret_cast<const uint8_t*>(rects) + sizeof rects));
  EXPECT_EQ(calls[0].args[1], 0xF3u);
  EXPECT_EQ(calls[0].args[2], 0xFF202020u);
  EXPECT_EQ(calls[0].args[3], 7u);
  EXPECT_EQ(calls[0].z, 0.5f);
  EXPECT_EQ(calls[0].state, &State());
  // The count of 3 is handed on unchanged even without rectangles. The missing pointer, not a zero
  // count, is what tells the back end to clear the whole target.
  EXPECT_EQ(calls[1].args[0], 3u);
  EXPECT_FALSE(calls[1].pointer);
  EXPECT_FALSE(calls[2].pointer);
  EXPECT_TRUE(harness->log.Has("2|d3d: Clear of 100000 rectangles at " + std::string("00200800") + " refused"));
}

TEST_F(TargetsTest, CopyRectsPassesTheTitlesAddressesAndBoundsTheCount) {
  MakeTexture();
  EXPECT_EQ(Call(94, {kTexture, kRects, 1, kTexture, kPoints}).eax, 0u) << "before a device: nothing";
  ASSERT_EQ(Create().eax, 0u);
  backend->ClearCalls();
  const uint32_t back = d3d::FrameBuffers.surfaces[1];
  fixtures::HookResult r = Call(94, {back, kRects, 2, kTexture, kPoints});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 24u);
  // A zero count with null addresses is a valid request and still reaches the back end, unlike the
  // next call.
  Call(94, {back, 0, 0, kTexture, 0});
  // At 16 bytes a rectangle this count makes 0x100000000 bytes, which wraps to 0 in 32 bits, so a
  // size check done in 32-bit arithmetic would let it through.
  Call(94, {back, kRects, 0x10000000, kTexture, kPoints});  // refused
  const auto calls = backend->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].surfaces[0].header, back);
  EXPECT_EQ(calls[0].surfaces[0].Size, 0x271DF27Fu);
  EXPECT_EQ(calls[0].surfaces[1].header, kTexture);
  EXPECT_EQ(calls[0].surfaces[1].Format, kernel::ReadU32(kTexture + 12));
  EXPECT_EQ(calls[0].args[0], 2u);
  // The rectangle and point addresses arrive as guest addresses, not as copied data; this test
  // never fills either array.
  EXPECT_EQ(calls[0].args[1], kRects);
  EXPECT_EQ(calls[0].args[2], kPoints);
  EXPECT_EQ(calls[1].args[1], 0u);
  EXPECT_EQ(calls[1].args[2], 0u);
  EXPECT_TRUE(harness->log.Has("2|d3d: CopyRects of 268435456 rectangles refused"));
}

}  // namespace
}  // namespace d3dtest
