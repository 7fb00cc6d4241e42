/*
 * Checks the default behaviour and the virtual-table order of the back-end interface, then the
 * recording back end that stands in for a real one. The recorder appends one entry per call, in
 * call order, with scalar arguments, surface descriptions and copies of the host data. Tests
 * therefore read results by call index, and inserting a call shifts the indices after it. Its
 * public fields set what later calls return, and its log must accept calls from two threads at
 * once.
 */
#include "gpu/Backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "gpu/GpuState.h"
#include "tests/gpu/support/RecordingBackend.h"

namespace {

// Implements only the slots without a default.
class MinimalBackend : public gpu::Backend {
 public:
  bool Init(uint32_t, uint32_t) override { return true; }
  void Clear(const GpuState*, uint32_t, const void*, uint32_t, uint32_t, float, uint32_t) override {}
  void Draw(const GpuState*, uint32_t, uint32_t, uint32_t, const uint16_t*) override {}
  void CopyRects(const gpu::SurfaceDesc*, const gpu::SurfaceDesc*, uint32_t, uint32_t, uint32_t) override {}
  void Present(const gpu::SurfaceDesc*) override {}
  void ReadBack(uint32_t, uint32_t, uint32_t = 0) override {}
  void ReadBackNoOverwrite(uint32_t, uint32_t, uint32_t = 0) override {}
  void Flush() override {}
  void SetGammaRamp(const uint8_t*) override {}
  bool HasAspectOverride() override { return false; }
};

// The inherited fence slots only count: the first fence is 1, none is ever reported pending, and
// the blocking calls return at once. The resource slots likewise report nothing busy and decline
// an asynchronous read-back.
TEST(Backend, DefaultSlots) {
  MinimalBackend b;
  EXPECT_EQ(b.InsertFence(), 1u);
  EXPECT_EQ(b.InsertFence(), 2u);
  EXPECT_EQ(b.InsertFence(), 3u);
  // Covers 0, which is not issued since counting starts at 1, two issued fences, and a number not
  // reached yet.
  for (uint32_t f : {0u, 1u, 3u, 1000u}) EXPECT_FALSE(b.IsFencePending(f));
  b.BlockOnFence(0);
  b.BlockOnFence(3);
  b.BlockOnFence(0xFFFFFFFF);  // returns at once even for a fence never issued
  EXPECT_FALSE(b.IsResourceBusy(0x80001000));
  b.BlockOnResource(0x80001000);
  EXPECT_FALSE(b.TryAsyncReadBack(0x80001000, 64));
  b.RecordLate(0x80001000);
  // Still 4 after the waits and resource calls: only InsertFence advances the counter, not even a
  // wait on 0xFFFFFFFF moves it.
  EXPECT_EQ(b.InsertFence(), 4u) << "the counter is the back end's own";
  MinimalBackend other;
  EXPECT_EQ(other.InsertFence(), 1u);
}

// The slot order is a contract between the layer and both implementations:
// check each operation's virtual-table position (Itanium ABI: a pointer to a
// virtual member holds 1 + its byte offset in the table; the destructor takes
// the first two entries).
TEST(Backend, SlotOrder) {
  struct Raw {
    uintptr_t ptr, adj;
  };
  const auto offset = [](auto member) {
    Raw r;
    // The copy below reads the member pointer's two words, so a different representation has to
    // stop the build and not yield a wrong offset.
    static_assert(sizeof(member) == sizeof(Raw));
    std::memcpy(&r, &member, sizeof r);
    EXPECT_EQ(r.ptr & 1, 1u) << "a virtual member";
    // With 8-byte pointers, a member in table entry 2 has byte offset 16 and is held as 17: (17 -
    // 1) / 8 = 2.
    return (r.ptr - 1) / sizeof(void*);
  };
  using B = gpu::Backend;
  const size_t slots[] = {
      offset(&B::Init),          offset(&B::Clear),       offset(&B::Draw),
      offset(&B::CopyRects),     offset(&B::Present),     offset(&B::ReadBack),
      offset(&B::ReadBackNoOverwrite), offset(&B::TryAsyncReadBack), offset(&B::RecordLate),
      offset(&B::Flush),         offset(&B::SetGammaRamp), offset(&B::HasAspectOverride),
      offset(&B::InsertFence),   offset(&B::IsFencePending), offset(&B::BlockOnFence),
      offset(&B::IsResourceBusy), offset(&B::BlockOnResource)};
  // Init, at i = 0, must sit in entry 2, and BlockOnResource, at i = 16, in entry 18. A slot
  // inserted or moved in the interface shifts the entries after it and fails here.
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 2) << "operation " << i + 1;
}

// The log indices used below are 0-1 Init, 2-3 Clear, 4-5 Draw, 6 CopyRects, 7 Present, 8
// SetGammaRamp, 9 ReadBack and 10 Flush, eleven in all.
TEST(RecordingBackend, RecordsCallsWithCopiesOfHostData) {
  gpu::RecordingBackend b;
  auto state = std::make_unique<GpuState>();
  EXPECT_TRUE(b.Init(640, 480));
  // Changes only the returned value; the refused Init is still logged, as entry 1.
  b.initResult = false;
  EXPECT_FALSE(b.Init(1, 1));
  int32_t rects[8] = {0, 0, 10, 10, 5, 5, 6, 6};
  b.Clear(state.get(), 2, rects, 3, 0xFF00FF00, 1.0f, 7);
  rects[0] = 99;  // the call copied what it needed
  b.Clear(state.get(), 0, nullptr, 1, 0, 0.5f, 0);
  uint16_t indices[3] = {100, 101, 102};
  b.Draw(state.get(), 5, 0, 3, indices);
  b.Draw(state.get(), 4, 10, 6, nullptr);
  const gpu::SurfaceDesc src{0x80001000, 1, 2, 3}, dst{0x80002000, 4, 5, 6};
  b.CopyRects(&src, &dst, 2, 0x1000, 0);
  b.Present(&dst);
  uint8_t ramp[768];
  for (int i = 0; i < 768; ++i) ramp[i] = static_cast<uint8_t>(i);
  b.SetGammaRamp(ramp);
  b.ReadBack(0x80003000, 1228800);
  b.Flush();

  const auto calls = b.Calls();
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[0].op, gpu::RecordingBackend::Op::Init);
  EXPECT_EQ(calls[0].args[0], 640u);
  EXPECT_EQ(calls[2].op, gpu::RecordingBackend::Op::Clear);
  EXPECT_EQ(calls[2].state, state.get());
  EXPECT_EQ(calls[2].args[0], 2u);
  EXPECT_EQ(calls[2].args[1], 3u);
  EXPECT_EQ(calls[2].args[2], 0xFF00FF00u);
  EXPECT_EQ(calls[2].args[3], 7u);
  EXPECT_EQ(calls[2].z, 1.0f);
  // Two rectangles of four 32-bit integers: 2 * 4 * 4 = 32 bytes. The first integer must still be
  // 0, although the caller's array was set to 99 after the call.
  ASSERT_EQ(calls[2].bytes.size(), 32u);
  int32_t first;
  std::memcpy(&first, calls[2].bytes.data(), 4);
  EXPECT_EQ(first, 0);
  // A null rectangle list is logged as no pointer and no bytes, even though this call passes a
  // count of 0 as well.
  EXPECT_FALSE(calls[3].pointer);
  EXPECT_TRUE(calls[3].bytes.empty());
  // Three 16-bit indices take 6 bytes, and the low byte of the first, 100, comes first on a
  // little-endian machine. The next Draw passes 6 as its count but null indices, so its pointer
  // flag must be false.
  ASSERT_EQ(calls[4].bytes.size(), 6u);
  EXPECT_EQ(calls[4].bytes[0], 100);
  EXPECT_EQ(calls[5].args[1], 10u);
  EXPECT_FALSE(calls[5].pointer);
  EXPECT_EQ(calls[6].surfaces[0].header, 0x80001000u);
  EXPECT_EQ(calls[6].surfaces[1].Size, 6u);
  EXPECT_EQ(calls[6].args[1], 0x1000u);
  EXPECT_EQ(calls[7].surfaces[0].Data, 4u);
  EXPECT_EQ(calls[8].bytes.size(), 768u);
  // The ramp was filled modulo 256, so its last byte is 767 - 2 * 256 = 255.
  EXPECT_EQ(calls[8].bytes[767], static_cast<uint8_t>(767));
  EXPECT_EQ(calls[9].args[1], 1228800u);
  EXPECT_EQ(b.Count(gpu::RecordingBackend::Op::Clear), 2u);
  EXPECT_STREQ(gpu::RecordingBackend::Name(gpu::RecordingBackend::Op::BlockOnResource), "BlockOnResource");
  b.ClearCalls();
  EXPECT_TRUE(b.Calls().empty());
}

// Tests decide what is pending or busy by filling the sets; a blocking call then removes its own
// entry, as if the wait had finished. Waiting on fence 1 leaves fence 2 pending.
TEST(RecordingBackend, ProgrammableFencesAndBusyResources) {
  gpu::RecordingBackend b;
  EXPECT_EQ(b.InsertFence(), 1u);
  EXPECT_EQ(b.InsertFence(), 2u);
  b.pendingFences = {1, 2};
  EXPECT_TRUE(b.IsFencePending(2));
  b.BlockOnFence(1);
  EXPECT_FALSE(b.IsFencePending(1));
  EXPECT_TRUE(b.IsFencePending(2));
  b.busyResources = {0x80001000};
  EXPECT_TRUE(b.IsResourceBusy(0x80001000));
  b.BlockOnResource(0x80001000);
  EXPECT_FALSE(b.IsResourceBusy(0x80001000));
  b.asyncReadBackResult = true;
  EXPECT_TRUE(b.TryAsyncReadBack(1, 2));
  int seen = 0;
  // The hook runs during the call itself. It is installed after the other calls, so it sees just
  // the Flush.
  b.onCall = [&](const gpu::RecordingBackend::Call& c) { seen += c.op == gpu::RecordingBackend::Op::Flush; };
  b.Flush();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(b.Calls()[0].args[0], 1u) << "InsertFence records the fence it returned";
}

// Two threads append to one log at the same time. A lost entry would leave one of the counts below
// 1000.
TEST(RecordingBackend, GammaRampBesideOtherCalls) {
  gpu::RecordingBackend b;
  uint8_t ramp[768] = {};
  std::thread gamma([&] {
    for (int i = 0; i < 1000; ++i) b.SetGammaRamp(ramp);
  });
  for (int i = 0; i < 1000; ++i) b.Flush();
  // The counts are final only once the second thread has ended.
  gamma.join();
  EXPECT_EQ(b.Count(gpu::RecordingBackend::Op::SetGammaRamp), 1000u);
  EXPECT_EQ(b.Count(gpu::RecordingBackend::Op::Flush), 1000u);
}

}  // namespace
