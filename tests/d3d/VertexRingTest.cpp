// The user-pointer vertex ring: where each copy lands, which fences guard the
// halves, the no-straddle and clamp rules, the bytes the draw reads, and the
// title's stream 0 put back around the draw.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "d3d/Draws.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"
#include "tests/d3d/DrawFixture.h"

namespace d3dtest {
namespace {

constexpr size_t kDrawUP = 226;
constexpr size_t kSetStreamSource = 118;

// What a draw saw when the back end was called.
struct Seen {
  // Copied during the call, because the title's own stream is back in place once the hook returns.
  GpuState::Stream stream0{};
  uint32_t offset = 0;  // ring offset of the bound data
  std::vector<uint8_t> bytes;
};

// The recording back end's callback takes a snapshot at each Draw, the one moment when the ring is
// bound as stream 0. Tests that install their own onCall replace it, and seen then stays empty.
class VertexRingTest : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    source = kernel::AllocateContiguousMemory(kSourceBytes, 0, 0xFFFFFFFF, 4096);
    ASSERT_NE(source, 0u);
    std::vector<uint8_t> pattern(kSourceBytes);
    // 7 * i alone repeats every 256 bytes. The i / 251 term breaks that period, so byte 0 is 0 but
    // byte 256 is 1, and a copy from the wrong place is noticed.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + i / 251);
    ASSERT_TRUE(kernel::WriteGuest(source, pattern.data(), pattern.size()));
    backend->onCall = [this](const gpu::RecordingBackend::Call& c) {
      if (c.op != Op::Draw) return;
      Seen s;
      s.stream0 = c.state->streams[0];
      // The word at header + 4 is a physical address; it must be converted before it can be
      // compared with the ring's virtual base.
      const uint32_t data = kernel::PhysicalToVirtual(kernel::ReadU32(s.stream0.buffer + 4));
      s.offset = data - d3d::UserVertexRing.ring;
      // The product is formed in 64 bits, then capped: comparing the first 64 bytes is enough to
      // tell which source data was copied.
      const uint64_t length = std::min<uint64_t>(uint64_t{c.args[2]} * s.stream0.stride, 64);
      s.bytes.resize(length);
      kernel::ReadGuest(data, s.bytes.data(), length);
      seen.push_back(s);
    };
  }
  void TearDown() override {
    kernel::FreeContiguousMemory(source);
    DrawTest::TearDown();
  }
  std::vector<uint8_t> SourceBytes(size_t n) {
    std::vector<uint8_t> b(n);
    kernel::ReadGuest(source, b.data(), n);
    return b;
  }

  // Equal to half the ring, the most one draw may copy, so even a clamped draw reads inside this
  // allocation.
  static constexpr uint32_t kSourceBytes = 0x200000;
  uint32_t source = 0;
  std::vector<Seen> seen;
};

struct RingCase {
  const char* name;
  uint32_t cursor;
  uint32_t primitive, count, stride;
  uint32_t offset;       // where the copy lands
  // The copy's offset plus its size rounded up to 64: 3 vertices of 24 bytes are 72, so the cursor
  // moves by 128.
  uint32_t cursorAfter;
  int leftHalf;          // half whose fence is inserted, -1 for none
  int enteredHalf;       // half whose fence is waited for
  uint32_t drawn;        // vertices the back end is asked for
};

// A copy that would cross 0x200000 starts there instead, and one that would pass 0x400000 starts
// at 0. Landing on either start counts as entering that half: a fence is inserted for the half
// being left, and the entered half's fence is waited for. Ending exactly on a boundary does
// neither; the next draw does.
TEST_F(VertexRingTest, SlotsFencesAndCountsFollowTheRingRules) {
  // Clamping limits the copy to 0x200000 bytes, then triangles drop to a multiple of 3: 0x8000
  // becomes 0x7FFE. The cursor still advances by the full 2 MiB in that row. In the last row
  // 0x40000001 * 16 would be 0x10 in 32 bits, and a 32-bit size would pass for a tiny draw.
  const RingCase cases[] = {
      {"first draw of 100 bytes", 0, 1, 25, 4, 0, 128, 1, 0, 25},
      {"inside half 0", 0x1000, 5, 3, 24, 0x1000, 0x1080, -1, -1, 3},
      {"ends exactly at the mark", 0x1FFFC0, 1, 16, 4, 0x1FFFC0, 0x200000, -1, -1, 16},
      {"would straddle: starts at the mark", 0x1FFFC0, 1, 32, 4, 0x200000, 0x200080, 0, 1, 32},
      {"starts at the mark", 0x200000, 1, 16, 4, 0x200000, 0x200040, 0, 1, 16},
      {"inside half 1", 0x300000, 1, 16, 4, 0x300000, 0x300040, -1, -1, 16},
      {"wraps past 4 MiB", 0x3FFFC0, 1, 32, 4, 0, 0x80, 1, 0, 32},
      {"exactly fills the ring", 0x3FFFC0, 1, 16, 4, 0x3FFFC0, 0x400000, -1, -1, 16},
      {"2 MiB from the start", 0, 6, 0x8000, 64, 0, 0x200000, 1, 0, 0x8000},
      {"over 2 MiB: points clamped", 0x40, 1, 0x10000, 64, 0x200000, 0x400000, 0, 1, 0x8000},
      {"over 2 MiB: triangles to whole triangles", 0x40, 5, 0x10000, 64, 0x200000, 0x400000, 0, 1, 0x7FFE},
      {"u32 product wraps: 64-bit and clamped", 0x40, 6, 0x40000001, 16, 0x200000, 0x400000, 0, 1, 0x20000},
  };
  for (const RingCase& k : cases) {
    SCOPED_TRACE(k.name);
    backend->ClearCalls();
    seen.clear();
    // Each row starts from a chosen cursor, independent of the row before. The fences get distinct
    // values so that the one waited for can be identified.
    d3d::UserVertexRing.cursor = k.cursor;
    d3d::UserVertexRing.fence[0] = 70;
    d3d::UserVertexRing.fence[1] = 71;
    const fixtures::HookResult r = Call(kDrawUP, {k.primitive, k.count, source, k.stride});
    EXPECT_EQ(r.popped, 20u);
    EXPECT_EQ(r.eax, 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].offset, k.offset);
    EXPECT_EQ(seen[0].offset % 64, 0u);
    EXPECT_EQ(seen[0].stream0.buffer, d3d::UserVertexRing.header);
    EXPECT_EQ(seen[0].stream0.stride, k.stride);
    EXPECT_EQ(seen[0].bytes, SourceBytes(seen[0].bytes.size())) << "the ring holds the title's vertices";
    EXPECT_EQ(d3d::UserVertexRing.cursor, k.cursorAfter);
    const auto draws = Of(Op::Draw);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].args[0], k.primitive);
    EXPECT_EQ(draws[0].args[1], 0u);
    EXPECT_EQ(draws[0].args[2], k.drawn);
    EXPECT_FALSE(draws[0].pointer);
    const auto inserted = Of(Op::InsertFence);
    const auto waited = Of(Op::BlockOnFence);
    if (k.leftHalf < 0) {
      EXPECT_TRUE(inserted.empty() && waited.empty());
    } else {
      ASSERT_EQ(inserted.size(), 1u);
      ASSERT_EQ(waited.size(), 1u);
      EXPECT_EQ(d3d::UserVertexRing.fence[k.leftHalf], inserted[0].args[0]);
      // The halves differ in every row that changes half, so the wait is for 70 when entering half
      // 0 and 71 when entering half 1.
      EXPECT_EQ(waited[0].args[0], k.enteredHalf == k.leftHalf ? inserted[0].args[0] : 70u + k.enteredHalf);
      // The order matters: the fence has to follow the draws of the half being left, and the wait
      // has to end before new vertices overwrite the half being entered.
      EXPECT_EQ(Ops(), (std::vector<Op>{Op::InsertFence, Op::BlockOnFence, Op::Draw}));
    }
  }
}

// Entering half 0 for the first time still issues a wait, with the stored value 0, and the new
// fence goes to half 1 although nothing was drawn from it.
TEST_F(VertexRingTest, TheFirstDrawWaitsOnFenceZero) {
  d3d::UserVertexRing.fence[0] = 0;
  Call(kDrawUP, {5, 3, source, 24});
  const auto waited = Of(Op::BlockOnFence);
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].args[0], 0u);
  EXPECT_EQ(d3d::UserVertexRing.fence[1], Of(Op::InsertFence)[0].args[0]);
}

TEST_F(VertexRingTest, NothingIsCopiedForEmptyOrUnreadableDraws) {
  // In order: no vertices, no stride, a null address, an address whose 72 bytes run past the
  // 32-bit end, and one vertex of 3 MiB, which cannot fit in a half even after clamping.
  const struct {
    uint32_t count, address, stride;
  } cases[] = {{0, source, 24}, {3, source, 0}, {3, 0, 24}, {3, 0xFFFFFFF0u, 24}, {1, source, 0x300000}};
  for (const auto& k : cases) {
    d3d::UserVertexRing.cursor = 0x1000;
    Call(kDrawUP, {5, k.count, k.address, k.stride});
    EXPECT_EQ(d3d::UserVertexRing.cursor, 0x1000u);
  }
  // Checked over all the cases together: a skipped draw must not insert or wait for a fence
  // either.
  EXPECT_EQ(backend->Calls().size(), 0u);
  EXPECT_TRUE(harness->log.HasSubstring("d3d: DrawVerticesUP skipped"));
}

// A model GPU that finishes a draw only once a fence inserted after it has
// been waited for: no draw may find bytes of an unfinished draw overwritten.
TEST_F(VertexRingTest, NoCopyOverwritesADrawTheGpuMayStillRead) {
  struct Pending {
    // A fence of 0 means that none has been inserted since this draw.
    uint32_t offset, end, fence;
  };
  std::vector<Pending> unfinished;
  uint32_t draws = 0;
  backend->onCall = [&](const gpu::RecordingBackend::Call& c) {
    if (c.op == Op::InsertFence) {
      // Only draws without a fence take the new one, so each keeps the earliest fence that follows
      // it.
      for (Pending& p : unfinished)
        if (p.fence == 0) p.fence = c.args[0];
    } else if (c.op == Op::BlockOnFence && c.args[0] != 0) {
      // Waiting for a fence also finishes the draws behind earlier ones, which relies on fence
      // values increasing. Draws with no fence yet stay unfinished whatever is waited for.
      std::erase_if(unfinished, [&](const Pending& p) { return p.fence != 0 && p.fence <= c.args[0]; });
    } else if (c.op == Op::Draw) {
      const uint32_t at = kernel::PhysicalToVirtual(kernel::ReadU32(d3d::UserVertexRing.header + 4)) -
                          d3d::UserVertexRing.ring;
      // The end is rounded up to 64 bytes like the ring's own slots. Ranges are half-open, so two
      // that merely touch do not overlap.
      const uint32_t end = at + ((c.args[2] * c.state->streams[0].stride + 63) & ~63u);
      for (const Pending& p : unfinished)
        EXPECT_FALSE(at < p.end && p.offset < end) << "draw " << draws << " at " << at << " overwrote " << p.offset;
      unfinished.push_back({at, end, 0});
      ++draws;
    }
  };
  // Sizes that leave slots across the half mark and the ring's end.
  const uint32_t sizes[] = {0x30000, 0x7FFC0, 0x1000, 0x123440, 0x40, 0x1FFFC0, 0xFFFC0};
  // One round of the seven sizes copies 5,063,616 bytes, more than the 4 MiB ring, so 60 draws
  // pass over old slots several times. Each size stays below 2 MiB, so none is clamped.
  for (int i = 0; i < 60; ++i) Call(kDrawUP, {1, sizes[i % 7] / 4, source, 4});
  EXPECT_EQ(draws, 60u);
}

TEST_F(VertexRingTest, TheTitlesStreamZeroIsPutBackAndMarked) {
  const uint32_t buffer = kScratch;
  // Set before Begin, so that the mark checked below comes from the draw and not from this call.
  Call(kSetStreamSource, {0, buffer, 28});
  Begin();
  Call(kDrawUP, {5, 3, source, 24});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stream0.buffer, d3d::UserVertexRing.header);
  EXPECT_EQ(State().streams[0].buffer, buffer);
  EXPECT_EQ(State().streams[0].stride, 28u);
  const uint64_t* m = End();
  EXPECT_TRUE(Marked(m, uint32_t(offsetof(GpuState, streams) / 64)));
  // The ring's own header: a vertex buffer with one reference.
  EXPECT_EQ(kernel::ReadU32(d3d::UserVertexRing.header), 1u);
}

// The exception leaves through the hook, so the stream, the mutex and the timing must be put right
// during unwinding and not by code after the draw.
TEST_F(VertexRingTest, AThrowingBackEndLeavesStreamZeroAndTheMutexAlone) {
  Call(kSetStreamSource, {0, kScratch, 28});
  // Timing is switched on so that the check on DrawHookTime below can show that a draw which
  // throws is still counted.
  d3d::SetPerfForTesting(1);
  backend->onCall = [](const gpu::RecordingBackend::Call& c) {
    if (c.op == Op::Draw) throw std::runtime_error("lost device");
  };
  const uint64_t before = d3d::DrawHookTime.load();
  EXPECT_THROW(Call(kDrawUP, {5, 3, source, 24}), std::runtime_error);
  EXPECT_EQ(State().streams[0].buffer, uint32_t(kScratch));
  EXPECT_EQ(State().streams[0].stride, 28u);
  EXPECT_GT(d3d::DrawHookTime.load(), before);
  // Succeeds only if the hook released the mutex on its way out; it is unlocked by hand so that
  // teardown can take it.
  ASSERT_TRUE(d3d::DeviceMutex.try_lock());
  d3d::DeviceMutex.unlock();
}

}  // namespace
}  // namespace d3dtest
