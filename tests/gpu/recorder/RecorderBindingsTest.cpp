// Binding capture across runs of draws: a draw whose binding words did not
// change and name no resource sends nothing and reads no header, while every
// change of the words (marked or not) and every in-place change of a bound
// header still reaches the render side.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/gpu/recorder/RecorderFixture.h"

namespace recordertest {
namespace {

using Patch = std::pair<uint32_t, uint32_t>;

// Position is a byte offset into the state, as in the patch pairs. The copy goes through memcpy
// because the state is read as raw bytes rather than through a field.
uint32_t ShadowWord(const gpu::Threaded& recorder, size_t position) {
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(&recorder.Shadow()) + position, 4);
  return word;
}

// One change followed by one draw. The patches are the complete expected list for that draw, and
// an empty list means the draw must send no state. Steps build on each other, so reordering them
// changes what counts as a difference.
struct BindingStep {
  const char* name;
  std::function<void()> change;
  std::vector<Patch> patches;
};

TEST_F(RecorderTest, BindingChangesAreSentAcrossRunsOfDrawsWithAndWithoutBoundResources) {
  Start();
  const uint32_t data = Guest({}, 4096);
  const uint32_t texture = Guest({0x00040001, kernel::VirtualToPhysical(data), 0, 0x1111, 0x2222});
  const uint32_t buffer = Guest({0x00010001, 0xAAAA, 0, 0, 0});
  const uint32_t targetData = Guest({}, 4096);
  const uint32_t target = Surface(targetData);
  // The flush leaves a fresh batch, so the first step's patch list holds nothing from this draw.
  recorder->Draw(live.get(), 5, 0, 3, nullptr);  // the defaults go first
  recorder->Flush();

  // Streams start at byte 9400 with 8 bytes each, buffer then stride, so the stride of stream 3 is
  // at 9400 + 24 + 4 = 9428.
  const size_t stride3 = 9400 + 3 * 8 + 4;
  // Bindings go out as whole groups, not trimmed to the changed word: a single stride sends 16
  // streams x 8 = 128 bytes, and one texture sends 4 words = 16 bytes.
  const BindingStep steps[] = {
      {"nothing changed, nothing bound", [] {}, {}},
      {"a stride written with its mark", [&] { gpu::SetGpuStateField(*live, live->streams[3].stride, 20u); },
       {{9400, 128}}},
      {"a stride written without a mark", [&] { gpu::PutGpuStateWord(*live, stride3, 24); }, {{9400, 128}}},
      {"nothing changed after the stride", [] {}, {}},
      {"a texture bound", [&] { gpu::SetGpuStateField(*live, live->textures[0], texture); }, {{9368, 16}}},
      {"the bound texture unchanged", [] {}, {}},
      {"the bound header rewritten in place", [&] { ASSERT_TRUE(kernel::WriteU32(texture + 12, 0x3333)); },
       {{9368, 16}}},
      {"the bound header unchanged again", [] {}, {}},
      {"the texture unbound", [&] { gpu::SetGpuStateField(*live, live->textures[0], 0u); }, {{9368, 16}}},
      {"the same texture bound again", [&] { gpu::PutGpuStateWord(*live, 9368, texture); }, {{9368, 16}}},
      {"a stream buffer and a render target bound",
       [&] {
         // The texture is still bound here, but its header did not change, so its snapshot address
         // stays the same and no patch at 9368 is expected.
         gpu::SetGpuStateField(*live, live->streams[0].buffer, buffer);
         gpu::SetGpuStateField(*live, live->renderTarget, gpu::SurfaceDesc{target, targetData, 0x1234, 0x5678});
       },
       {{9400, 128}, {12928, 16}}},
      {"everything unbound", [&] {
         gpu::SetGpuStateField(*live, live->textures[0], 0u);
         gpu::SetGpuStateField(*live, live->streams[0].buffer, 0u);
         gpu::SetGpuStateField(*live, live->renderTarget, gpu::SurfaceDesc{});
       },
       {{9368, 16}, {9400, 128}, {12928, 16}}},
      {"nothing changed at the end", [] {}, {}},
  };
  for (const BindingStep& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    recorder->Draw(live.get(), 5, 0, 3, nullptr);
    // Must be read before the flush below, which hands this batch over and starts another.
    EXPECT_EQ(Patches(recorder->Recording()), step.patches);
    // Snapshots stand in for bound headers; zero stays zero; strides as written.
    const uint32_t bound = ShadowWord(*recorder, 9368);
    const uint32_t liveTexture = live->textures[0];
    if (liveTexture == 0) {
      EXPECT_EQ(bound, 0u);
    } else {
      // The shadow holds the address of the header's copy in the staging ring, not the title's own
      // address. That is how an in-place rewrite shows up as a changed word while the live word
      // stays the same.
      EXPECT_NE(bound, liveTexture);
      uint32_t image[5];
      ASSERT_TRUE(kernel::ReadGuest(bound, image, 20));
      uint32_t header[5];
      ASSERT_TRUE(kernel::ReadGuest(liveTexture, header, 20));
      // Compared with the header as it is now, so reusing the old copy after the rewrite would
      // fail here with 0x1111 against 0x3333.
      EXPECT_EQ(0, std::memcmp(image, header, 20));
    }
    EXPECT_EQ(ShadowWord(*recorder, stride3), live->streams[3].stride);
    // Bound resources are in use by this batch; the target is GPU-written.
    if (live->streams[0].buffer != 0) {
      // Asked by the title's header address, not the snapshot's, and before the flush, while the
      // batch is still being recorded.
      EXPECT_TRUE(recorder->IsResourceBusy(buffer));
    }
    if (live->renderTarget.header != 0) {
      EXPECT_TRUE(recorder->IsGpuWritten(kernel::PhysicalToVirtual(targetData)));
    }
    recorder->Flush();
    // The render side saw at the draw what the shadow holds.
    const std::vector<Seen> seen = SeenCalls();
    ASSERT_GE(seen.size(), 2u);
    // Calls pile up over the steps, so this one is found from the end: the flush is the last call
    // and the step's draw comes just before it.
    const Seen& draw = seen[seen.size() - 2];
    ASSERT_EQ(draw.op, gpu::RecordingBackend::Op::Draw);
    ASSERT_EQ(draw.state.size(), GpuState::kStateBytes);
    const auto* shadow = reinterpret_cast<const uint8_t*>(&recorder->Shadow());
    // 160 bytes from 9368 reach 9528, the end of the 16 streams. Nothing was recorded after the
    // draw, so the shadow still stands as that draw left it.
    EXPECT_EQ(0, std::memcmp(draw.state.data() + 9368, shadow + 9368, 160));
    EXPECT_EQ(0, std::memcmp(draw.state.data() + 12928, shadow + 12928, 32));
  }
}

// The target stays bound and its words never change between rounds, so the mark has to come back
// from a draw that has no binding change to send.
TEST_F(RecorderTest, ATargetReadBackIsMarkedAgainByTheNextDraw) {
  Start();
  const uint32_t data = Guest({}, 4096);
  const uint32_t target = Surface(data);
  gpu::SetGpuStateField(*live, live->renderTarget, gpu::SurfaceDesc{target, kernel::VirtualToPhysical(data), 0, 0});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Rounds record 1, 2 and 3 draws, so the mark is checked after a single draw and after
    // repeated ones.
    for (int draw = 0; draw <= round; ++draw) recorder->Draw(live.get(), 5, 0, 3, nullptr);
    EXPECT_TRUE(recorder->IsGpuWritten(data));
    const size_t before = SeenCalls().size();
    recorder->ReadBack(data, 4096);  // publishes and waits
    EXPECT_FALSE(recorder->IsGpuWritten(data));
    size_t readBacks = 0;
    const std::vector<Seen> seen = SeenCalls();
    // The read-back also publishes the draws recorded before it, so calls past the old count are
    // filtered by type.
    for (size_t i = before; i < seen.size(); ++i) readBacks += seen[i].op == gpu::RecordingBackend::Op::ReadBack;
    EXPECT_EQ(readBacks, 1u);
    recorder->ReadBack(data, 4096);  // clean now: nothing recorded
    EXPECT_EQ(SeenCalls().size(), seen.size());
  }
}

}  // namespace
}  // namespace recordertest
