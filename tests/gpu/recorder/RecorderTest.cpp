// The recording side: state deltas, snapshots and the staging ring, publish
// and fence rules, read-back decisions.
#include <cstdlib>
#include <thread>

#include "tests/fixtures/LogCapture.h"
#include "tests/gpu/recorder/RecorderFixture.h"

namespace {

using recordertest::RecorderTest;
using gpu::RenderCommandType;
using Op = gpu::RecordingBackend::Op;

TEST(StatePieces, TrackedRangesCutIntoBlocks) {
  const auto pieces = gpu::TrackedStatePieces();
  ASSERT_EQ(pieces.size(), 231u);
  uint64_t bytes = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bytes += pieces[i].length;
    EXPECT_EQ(pieces[i].offset / 64, (pieces[i].offset + pieces[i].length - 1) / 64) << "piece " << i;
    if (i) {
      EXPECT_GT(pieces[i].offset, pieces[i - 1].offset);
    }
  }
  EXPECT_EQ(bytes, 14248u);
  // Block 149 holds the end of the base-vertex words and the start of the
  // vertex constants.
  std::vector<std::pair<uint64_t, uint64_t>> block149;
  for (const auto& p : pieces)
    if (p.offset / 64 == 149) block149.emplace_back(p.offset, p.length);
  EXPECT_EQ(block149, (std::vector<std::pair<uint64_t, uint64_t>>{{9536, 8}, {9576, 24}}));
}

TEST(StatePieces, DefaultStateValues) {
  const GpuState& d = gpu::DefaultGpuState();
  EXPECT_EQ(d.viewport.width, 640u);
  EXPECT_EQ(d.viewport.height, 480u);
  EXPECT_EQ(d.viewport.minZ, 0.0f);
  EXPECT_EQ(d.viewport.maxZ, 1.0f);
  EXPECT_EQ(d.depthScale, 16777215.0f);
  EXPECT_EQ(d.multisampleScale[0], 1.0f);
  EXPECT_EQ(d.multisampleScale[1], 1.0f);
  EXPECT_EQ(d.targetFormatFlag, 0u);
  EXPECT_EQ(d.renderStates[0], 0u);
  EXPECT_FALSE(d.vertexShader);
  for (const auto& m : d.dirty) EXPECT_EQ(m.load(), ~uint64_t{0});
}

TEST_F(RecorderTest, FirstCaptureSendsDifferencesThenNothing) {
  Start();
  gpu::SetGpuStateField(*live, live->renderStates[10], 7u);
  gpu::SetGpuStateField(*live, live->viewport.width, 320u);
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  // Only the two changed words differ from the default state, although every
  // mask bit was set.
  EXPECT_EQ(Patches(recorder->Recording()), (std::vector<std::pair<uint32_t, uint32_t>>{{8232, 4}, {12912, 4}}));
  ASSERT_EQ(recorder->Recording().commands.size(), 2u);

  const size_t payload = recorder->Recording().payload.size();
  recorder->Draw(live.get(), 5, 3, 3, nullptr);
  ASSERT_EQ(recorder->Recording().commands.size(), 3u);
  EXPECT_EQ(recorder->Recording().commands.back().type, RenderCommandType::Draw);
  EXPECT_EQ(recorder->Recording().payload.size(), payload);

  const uint16_t indices[3] = {0, 1, 2};
  recorder->Draw(live.get(), 5, 0, 3, indices);
  const auto& draw = recorder->Recording().commands.back();
  EXPECT_EQ(draw.d, 1u);
  EXPECT_EQ(draw.payloadLength, 0u);
  EXPECT_EQ(draw.payloadOffset % 4, 0u);
  EXPECT_EQ(recorder->Recording().payload.size(), draw.payloadOffset + 6);
}

struct DeltaCase {
  const char* name;
  size_t position;  // a 4-byte word written with a mark
  std::vector<std::pair<uint32_t, uint32_t>> patches;  // {offset, length}: the changed word only
};

TEST_F(RecorderTest, OnlyMarkedChangedPiecesAreSent) {
  const DeltaCase cases[] = {
      {"method shadow", 0x0300, {{0x300, 4}}},
      {"base vertex index", 9536, {{9536, 4}}},
      {"vertex constant in block 149", 9580, {{9580, 4}}},
      {"scissor count", 12960, {{12960, 4}}},
      {"world transform", 29476 + 8, {{29484, 4}}},
      {"light mask", 46760, {{46760, 4}}},
      {"untracked transform slot 0", 13092, {}},
  };
  Start();
  recorder->Draw(live.get(), 5, 0, 3, nullptr);  // the default state goes first
  recorder->Flush();
  for (const DeltaCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gpu::SetGpuStateBytes(*live, c.position, "\x01\x02\x03\x04", 4));
    recorder->Draw(live.get(), 5, 0, 3, nullptr);
    EXPECT_EQ(Patches(recorder->Recording()), c.patches);
    recorder->Flush();
  }
}

TEST_F(RecorderTest, SharedBlockMarkComparesBothPieces) {
  Start();
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  recorder->Flush();
  // Both words written, only one marked through the setter: the mark on the
  // block compares the other piece in it too.
  gpu::PutGpuStateWord(*live, 9580, 0x3F800000);
  gpu::SetGpuStateField(*live, live->baseVertexIndex, 9u);
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  EXPECT_EQ(Patches(recorder->Recording()), (std::vector<std::pair<uint32_t, uint32_t>>{{9536, 4}, {9580, 4}}));
}

// A patch covers its piece from the first to the last changed word, with the
// unchanged words between them; the render copy ends up equal to the live bytes.
TEST_F(RecorderTest, APatchRunsFromTheFirstToTheLastChangedWordOfItsPiece) {
  struct Case {
    const char* name;
    std::vector<size_t> words;  // byte positions written, all in one piece
    std::pair<uint32_t, uint32_t> patch;
  };
  const Case cases[] = {
      {"first and last word of a block", {8192, 8252}, {8192, 64}},
      {"two words apart", {8196, 8232}, {8196, 40}},
      {"two neighbours", {8224, 8228}, {8224, 8}},
      {"in a piece that starts inside its block", {29480, 29500}, {29480, 24}},
  };
  Start();
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  recorder->Flush();
  uint32_t value = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t at : c.words) gpu::PutGpuStateWord(*live, at, ++value);
    for (size_t at : c.words) gpu::MarkGpuState(*live, at, 4);
    recorder->Draw(live.get(), 5, 0, 3, nullptr);
    EXPECT_EQ(Patches(recorder->Recording()), (std::vector<std::pair<uint32_t, uint32_t>>{c.patch}));
    recorder->Flush();
    const auto* render = reinterpret_cast<const uint8_t*>(&recorder->Queue().renderState);
    const auto* now = reinterpret_cast<const uint8_t*>(live.get());
    EXPECT_EQ(std::memcmp(render + c.patch.first, now + c.patch.first, c.patch.second), 0);
  }
}

TEST_F(RecorderTest, CompareAllModesMatchNormalModeAndVerifyReportsUnmarkedWrites) {
  // Same writes, all marked: the patches of every mode agree.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> results;
  for (const char* mode : {"", "XBE_NO_STATE_DIRTY", "XBE_STATE_VERIFY"}) {
    if (*mode) setenv(mode, "1", 1);
    testlog::Capture log;
    Start();
    recorder->Draw(live.get(), 5, 0, 3, nullptr);
    recorder->Flush();
    gpu::SetGpuStateField(*live, live->renderStates[3], 11u);
    gpu::SetGpuStateField(*live, live->lightEnableMask, 3u);
    recorder->Draw(live.get(), 5, 0, 3, nullptr);
    results.push_back(Patches(recorder->Recording()));
    if (std::string(mode) == "XBE_NO_STATE_DIRTY") {
      EXPECT_TRUE(log.Has("4|render thread: XBE_NO_STATE_DIRTY, all 231 state pieces compared on every command"));
    }
    if (std::string(mode) == "XBE_STATE_VERIFY") {
      EXPECT_TRUE(log.Has("4|render thread: XBE_STATE_VERIFY, all 231 state pieces compared on every command, a "
                          "change no write marked is logged"));
      // An unmarked write is reported once per piece and still sent.
      recorder->Flush();
      gpu::PutGpuStateWord(*live, 8192 + 8, 0x55);
      recorder->Draw(live.get(), 5, 0, 3, nullptr);
      EXPECT_EQ(Patches(recorder->Recording()), (std::vector<std::pair<uint32_t, uint32_t>>{{8200, 4}}));
      gpu::PutGpuStateWord(*live, 8192 + 12, 0x66);
      recorder->Draw(live.get(), 5, 0, 3, nullptr);
      size_t reports = 0;
      for (const auto& line : log.Lines()) reports += line.find("changed with no mark") != std::string::npos;
      EXPECT_EQ(reports, 1u) << log.Dump();
      EXPECT_TRUE(log.Has("4|render thread: state bytes 8192-8255 changed with no mark, the dword at byte 8200 "
                          "00000000 -> 00000055"));
      // At most 32 reports in a run.
      for (int i = 0; i < 40; ++i) gpu::PutGpuStateWord(*live, size_t(i) * 64, 0x77);
      recorder->Draw(live.get(), 5, 0, 3, nullptr);
      reports = 0;
      for (const auto& line : log.Lines()) reports += line.find("changed with no mark") != std::string::npos;
      EXPECT_EQ(reports, 32u);
    }
    recorder.reset();
    live = std::make_unique<GpuState>();
    if (*mode) unsetenv(mode);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST_F(RecorderTest, SnapshotsAreReusedWhileUnchangedAndCopiedWhenChanged) {
  Start();
  const uint32_t data = Guest({}, 4096);
  const uint32_t texture = Guest({0x00040001, kernel::VirtualToPhysical(data), 0, 0x1111, 0x2222});
  const uint32_t buffer = Guest({0x00010001, 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD});
  const uint32_t base = recorder->StagingRingBase();
  ASSERT_NE(base, 0u);

  const uint32_t first = recorder->SnapshotResource(texture);
  EXPECT_EQ(first, base + uint32_t(recorder->StagingRingCursor() - 32));
  EXPECT_EQ(recorder->SnapshotResource(texture), first);  // unchanged: same slot
  uint32_t image[5];
  ASSERT_TRUE(kernel::ReadGuest(first, image, 20));
  EXPECT_EQ(image[3], 0x1111u);
  EXPECT_EQ(image[4], 0x2222u);

  ASSERT_TRUE(kernel::WriteU32(texture + 12, 0x3333));
  const uint32_t second = recorder->SnapshotResource(texture);
  EXPECT_NE(second, first);
  ASSERT_TRUE(kernel::ReadGuest(second, image, 20));
  EXPECT_EQ(image[3], 0x3333u);

  // A vertex buffer keeps Common, Data and Lock only.
  const uint32_t vb = recorder->SnapshotResource(buffer);
  ASSERT_TRUE(kernel::ReadGuest(vb, image, 20));
  EXPECT_EQ(image[2], 0xBBBBu);
  EXPECT_EQ(image[3], 0u);
  EXPECT_EQ(image[4], 0u);

  EXPECT_EQ(recorder->SnapshotResource(0), 0u);
  EXPECT_EQ(recorder->SnapshotResource(0xFFFFFFF0), 0xFFFFFFF0u);  // unreadable: passed through
}

TEST_F(RecorderTest, SnapshotsAndArraysStartANewLapInsteadOfCrossingTheEnd) {
  Start();
  const uint32_t base = recorder->StagingRingBase();
  const uint32_t rects = Guest({1, 2, 3, 4, 5, 6, 7, 8}, 0x2000);
  // Stage 1 KiB arrays until the cursor nears the end of the first lap.
  while (recorder->StagingRingCursor() + 1024 <= 0xFFFE0) recorder->StageGuestArray(64, rects, 16);
  const uint64_t before = recorder->StagingRingCursor();
  ASSERT_LT(before % 0x100000, 0xFFFE1u);
  const uint32_t texture = Guest({0x00040001, 0, 0, 1, 1});
  // Fill up to 0xFFFE0: a snapshot there still fits, the next one wraps.
  while (recorder->StagingRingCursor() % 0x100000 < 0xFFFE0) {
    ASSERT_TRUE(kernel::WriteU32(texture + 12, uint32_t(recorder->StagingRingCursor())));
    recorder->SnapshotResource(texture);
  }
  ASSERT_TRUE(kernel::WriteU32(texture + 12, 0xABC));
  EXPECT_EQ(recorder->SnapshotResource(texture), base + 0xFFFE0);
  ASSERT_TRUE(kernel::WriteU32(texture + 12, 0xABD));
  EXPECT_EQ(recorder->SnapshotResource(texture), base);
  EXPECT_EQ(recorder->StagingRingCursor(), 0x100000u + 32);

  // An array that would cross the end starts the next lap.
  while (recorder->StagingRingCursor() % 0x100000 < 0x100000 - 512) recorder->StageGuestArray(1, rects, 16);
  const uint32_t staged = recorder->StageGuestArray(64, rects, 16);
  EXPECT_EQ(staged, base);
  EXPECT_EQ(recorder->StagingRingCursor(), 0x200000u + 1024);
  uint32_t words[8];
  ASSERT_TRUE(kernel::ReadGuest(staged, words, 32));
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[7], 8u);
}

TEST_F(RecorderTest, StagingSizesAreSixtyFourBitAndHugeArraysStayWithTheTitle) {
  Start();
  const uint64_t cursor = recorder->StagingRingCursor();
  // count x 16 wraps to 0 in 32 bits; the array is the title's own.
  EXPECT_EQ(recorder->StageGuestArray(0x10000000, 0x80001000, 16), 0x80001000u);
  EXPECT_EQ(recorder->StageGuestArray(0x20000, 0x80001000, 8), 0x80001000u);  // 1 MiB
  EXPECT_EQ(recorder->StagingRingCursor(), cursor);
  EXPECT_EQ(recorder->StageGuestArray(0, 0x80001000, 16), 0u);
  EXPECT_EQ(recorder->StageGuestArray(4, 0, 16), 0u);
}

TEST_F(RecorderTest, SnapshotReuseEndsAfterHalfARing) {
  Start();
  const uint32_t texture = Guest({0x00040001, 0, 0, 1, 1});
  const uint32_t rects = Guest({}, 0x2000);
  const uint32_t first = recorder->SnapshotResource(texture);
  // 0x7FFE0 bytes written after it: still reused; 32 more: copied anew.
  for (int i = 0; i < 0x7FFE0 / 0x400; ++i) recorder->StageGuestArray(64, rects, 16);
  while (recorder->StagingRingCursor() < 0x80000) recorder->StageGuestArray(1, rects, 16);
  EXPECT_EQ(recorder->StagingRingCursor(), 0x80000u);
  EXPECT_EQ(recorder->SnapshotResource(texture), first);
  recorder->StageGuestArray(1, rects, 16);
  EXPECT_NE(recorder->SnapshotResource(texture), first);
}

TEST_F(RecorderTest, ReplayedBatchesStopHoldingRingBytes) {
  Start(false);
  const uint32_t texture = Guest({0x00040001, 0, 0, 1, 1});
  live->textures[0] = texture;
  for (int i = 0; i < 64 * 40; ++i) recorder->Draw(live.get(), 5, 0, 3, nullptr);
  recorder->Flush();
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  recorder->Flush();
  // One snapshot, reused by every batch, and the cursor never leaves its first
  // lap; the replayed batches are forgotten all the same.
  EXPECT_EQ(recorder->StagingRingCursor(), 32u);
  EXPECT_LE(recorder->RingBatchesInFlight(), 1u);
}

TEST_F(RecorderTest, ClearsDoNotPublishDrawsPublishPastSixtyThreeCommands) {
  Start();
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  recorder->Flush();
  for (int i = 0; i < 70; ++i) recorder->Clear(live.get(), 0, nullptr, 0, 0, 1.0f, 0);
  EXPECT_EQ(recorder->Recording().commands.size(), 70u);  // a 65th command is allowed
  const uint64_t sequence = recorder->Recording().sequence;
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  EXPECT_EQ(recorder->Recording().sequence, sequence + 1);
  EXPECT_TRUE(recorder->Recording().commands.empty());

  for (int i = 0; i < 63; ++i) recorder->Draw(live.get(), 5, 0, 3, nullptr);
  EXPECT_EQ(recorder->Recording().commands.size(), 63u);
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  EXPECT_EQ(recorder->Recording().sequence, sequence + 2);
}

TEST_F(RecorderTest, FencesAndBusyResourcesFollowBatches) {
  Start();
  const uint32_t data = Guest({}, 4096);
  const uint32_t target = Surface(data);
  live->renderTarget = gpu::SurfaceDesc{target, kernel::VirtualToPhysical(data), 0, 0};
  const uint32_t fence = recorder->InsertFence();
  EXPECT_EQ(fence, uint32_t(recorder->Recording().sequence));
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  // Nothing publishes the batch: busy and pending stay true.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(recorder->IsFencePending(fence));
  EXPECT_TRUE(recorder->IsResourceBusy(target));
  EXPECT_FALSE(recorder->IsResourceBusy(target + 64));  // never seen
  recorder->BlockOnResource(target);  // publishes and waits
  EXPECT_FALSE(recorder->IsResourceBusy(target));
  EXPECT_FALSE(recorder->IsFencePending(fence));

  const uint32_t second = recorder->InsertFence();
  recorder->Clear(live.get(), 0, nullptr, 0xF0, 0, 1.0f, 0);
  EXPECT_TRUE(recorder->IsFencePending(second));
  recorder->BlockOnFence(second);
  EXPECT_FALSE(recorder->IsFencePending(second));
  EXPECT_EQ(recorder->CompletedSequence(), second);
  recorder->BlockOnFence(0);
  recorder->BlockOnResource(0x12345678);  // unknown: returns at once
}

TEST_F(RecorderTest, PresentWaitsOnlyForThePreviousPresent) {
  std::atomic<bool> release{false};
  beforeCall = [&](const gpu::RecordingBackend::Call& call) {
    if (call.op == Op::Present)
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Start();
  const gpu::SurfaceDesc front{0, 0x1000, 0, 0};
  recorder->Present(&front);  // no previous present: returns while the first is blocked
  std::atomic<bool> secondDone{false};
  std::thread title([&] {
    recorder->Present(&front);
    secondDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondDone.load());
  release = true;
  title.join();
  EXPECT_TRUE(secondDone.load());
}

TEST_F(RecorderTest, ReadBacksOnlyForGpuWrittenSurfaces) {
  gpu::RecorderCounters& counters = gpu::GetRecorderCounters();
  counters.lockReadBacks = 0;
  counters.noOverwriteReadBacks = 0;
  Start();
  const uint32_t data = Guest({}, 4096);
  const uint32_t target = Surface(data);
  // Never written by the GPU: nothing recorded, no wait.
  recorder->ReadBack(data, 4096);
  EXPECT_TRUE(recorder->Recording().commands.empty());

  live->renderTarget = gpu::SurfaceDesc{target, kernel::VirtualToPhysical(data), 0, 0};
  recorder->Clear(live.get(), 0, nullptr, 0x01, 0, 1.0f, 0);  // depth only
  EXPECT_FALSE(recorder->IsGpuWritten(data));
  recorder->Clear(live.get(), 0, nullptr, 0xF0, 0, 1.0f, 0);  // colour
  EXPECT_TRUE(recorder->IsGpuWritten(data));
  // The header the title locked through goes along, for the back end to
  // write the surface as it is described now.
  const auto last = [&](Op op) {
    gpu::RecordingBackend::Call found;
    for (const gpu::RecordingBackend::Call& c : inner->Calls())
      if (c.op == op) found = c;
    return found;
  };
  recorder->ReadBack(data, 4096, target);
  EXPECT_FALSE(recorder->IsGpuWritten(data));
  EXPECT_EQ(inner->Count(Op::ReadBack), 1u);  // replayed before ReadBack returned
  EXPECT_EQ(last(Op::ReadBack).args[2], target);
  recorder->ReadBack(data, 4096);  // read back since: nothing
  EXPECT_TRUE(recorder->Recording().commands.empty());

  // A NOOVERWRITE lock with a finished copy records only the late record.
  inner->asyncReadBackResult = true;
  recorder->ReadBackNoOverwrite(data, 4096, target);
  EXPECT_EQ(last(Op::TryAsyncReadBack).args[2], target);
  ASSERT_EQ(recorder->Recording().commands.size(), 1u);
  EXPECT_EQ(recorder->Recording().commands[0].type, RenderCommandType::LateRecord);
  EXPECT_EQ(recorder->Recording().commands[0].a, data);
  // Without one it reads back at once, then records the late record.
  inner->asyncReadBackResult = false;
  recorder->ReadBackNoOverwrite(data, 4096, target);
  EXPECT_EQ(inner->Count(Op::ReadBack), 2u);
  EXPECT_EQ(last(Op::ReadBack).args[2], target);
  EXPECT_EQ(recorder->Recording().commands.back().type, RenderCommandType::LateRecord);
  EXPECT_EQ(counters.lockReadBacks.load(), 1u);
  EXPECT_EQ(counters.noOverwriteReadBacks.load(), 1u);

  // A copy into a surface marks it written.
  const gpu::SurfaceDesc from{Surface(data), kernel::VirtualToPhysical(data), 0, 0};
  const uint32_t other = Guest({}, 4096);
  const gpu::SurfaceDesc to{Surface(other), kernel::VirtualToPhysical(other), 0, 0};
  recorder->CopyRects(&from, &to, 0, 0, 0);
  EXPECT_TRUE(recorder->IsGpuWritten(other));
}

TEST_F(RecorderTest, ConcurrentGammaRampReachesTheNextSlot) {
  Start();
  uint8_t ramp[768];
  for (int i = 0; i < 768; ++i) ramp[i] = uint8_t(i * 7);
  recorder->SetGammaRamp(ramp);
  recorder->SetGammaRamp(nullptr);  // ignored
  recorder->Flush();
  const auto calls = inner->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].op, Op::SetGammaRamp);
  EXPECT_EQ(calls[calls.size() - 2].bytes, std::vector<uint8_t>(ramp, ramp + 768));
  EXPECT_EQ(calls.back().op, Op::Flush);
}

}  // namespace
