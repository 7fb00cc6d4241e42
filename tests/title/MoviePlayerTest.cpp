/*
 * Calls the title's movie hooks through their table slots on hand-written guest memory and checks
 * return values, registers, stack, messages and trace rows. The MoviePlayer cases fake the title's
 * routines and follow a frame from the acquire hook, which copies it and puts the copy's address
 * in the frame info, to the close hook, which frees the copy. The BorderSync cases run the slot 34
 * handshake, where a busy flag is raised and the decoder thread resumed and awaited. The trace
 * switch and trace file are shared by the process, so both fixtures switch the trace off around
 * each test.
 */
#include "title/MoviePlayer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/VideoTrace.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/Thread.h"
#include "tests/fixtures/GuestThread.h"
#include "tests/fixtures/TempDir.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::RoutineCall;
using titletest::TitleFixture;

// Player, decoder and frame info lie within one 0x4000-byte range, so a single read from kPlayer
// covers all three. The highest decoder field used, +4032, ends below 0x2C2000.
constexpr uint32_t kPlayer = 0x2C0000;
constexpr uint32_t kDecoder = 0x2C1000;
constexpr uint32_t kInfo = 0x2C3000;
constexpr uint32_t kSource = 0x2D0000;  // the decoder's pixels
constexpr uint32_t kOtherSource = 0x2E0000;

// The video trace of this process, in a folder of its own removed at exit.
const std::string& TracePath() {
  // Both statics are set up on the first call, which creates the folder and redirects the trace;
  // later calls only return the path.
  static const fixtures::TempDir dir("title-movie-trace");
  static const std::string path = [] {
    std::string p = dir / "trace.csv";
    gpu::SetVideoTracePathForTesting(p);
    return p;
  }();
  return path;
}

// The last trace row of an event, as its four values; empty when none.
std::vector<uint64_t> LastRow(const std::string& event) {
  // Rows may still be buffered, so they are flushed before the file is read.
  gpu::FlushVideoTrace();
  std::ifstream file(TracePath());
  std::string line;
  std::vector<uint64_t> last;
  while (std::getline(file, line)) {
    std::stringstream fields(line);
    std::string ns, name;
    std::getline(fields, ns, ',');
    std::getline(fields, name, ',');
    // A row is a time, an event name and decimal values: "123,frame_counts,2883584,9,4,2" gives
    // {0x2C0000, 9, 4, 2}.
    if (name != event) continue;
    // Dropping the values of an earlier match leaves the last row of the event.
    last.clear();
    std::string value;
    // A row with fewer fields gives a shorter vector, which is why callers assert the size before
    // they index it.
    for (int i = 0; i < 4 && std::getline(fields, value, ','); ++i) last.push_back(std::stoull(value));
  }
  return last;
}
// Counts all lines of the file, including those of earlier tests, so only the comparison of two
// counts tells anything.
size_t RowCount() {
  gpu::FlushVideoTrace();
  std::ifstream file(TracePath());
  std::string line;
  size_t n = 0;
  while (std::getline(file, line)) ++n;
  return n;
}

class MoviePlayer : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    // The trace must point at the temporary file before a test switches it on.
    TracePath();
    title::SetMovieTraceForTesting(false);
    // 0x20000 bytes from 0x2D0000 cover both kSource and kOtherSource.
    h.Clear(kSource, 0x20000);
  }
  void TearDown() override { title::SetMovieTraceForTesting(false); }

  // A player whose acquire routine hands out the frame at `source` (it writes
  // the pixel address into the frame info, as the title's does).
  void Frame(uint32_t source, uint32_t width, uint32_t height, uint32_t mode = 3) {
    // The fake routine reads this member when it is called, so Frame has to come before Acquire.
    frameSource_ = source;
    ASSERT_TRUE(kernel::WriteU32(kInfo + 8, mode));
    // Height comes before width in the frame info, at +12 and +16, the reverse of this helper's
    // parameters.
    ASSERT_TRUE(kernel::WriteU32(kInfo + 12, height));
    ASSERT_TRUE(kernel::WriteU32(kInfo + 16, width));
  }
  // The copy depends on these two: 5 and 3 allow it, equal values such as 3 and 3 do not.
  void Counters(uint32_t produced, uint32_t consumed) {
    ASSERT_TRUE(kernel::WriteU32(kPlayer + 124, produced));
    ASSERT_TRUE(kernel::WriteU32(kPlayer + 128, consumed));
  }
  void FakeAcquire() {
    h.SetImport(titletest::ImportSlot(0x14B960), [this](X86Context& ctx, uint8_t*) {
      // On entry esp points at the return address, with the first argument 4 bytes above it.
      acquires_.push_back({ctx.ecx, ctx.esp, kernel::ReadU32(ctx.esp), kernel::ReadU32(ctx.esp + 4)});
      kernel::WriteU32(kInfo, frameSource_);
      // Returns 0x77 in eax and pops the return address and two arguments, 4 + 2 * 4 = 12 bytes.
      fixtures::ReturnFromGuestRoutine(ctx, 0x77, 2);
    });
  }
  fixtures::HookResult Acquire() { return h.CallSlot(37, {kPlayer, kInfo}); }
  std::string AcquireStderr() {
    ::testing::internal::CaptureStderr();
    // The hook's messages go to stderr; callers compare the whole text, so an extra or repeated
    // line fails too.
    Acquire();
    return ::testing::internal::GetCapturedStderr();
  }
  void FillSource(uint32_t source, uint32_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    // Steps of 7 modulo 256 run through 256 different bytes before repeating (seed 1 gives 1, 8,
    // 15), so a shifted or cut copy shows. Two different seeds differ in every byte.
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    ASSERT_TRUE(kernel::WriteGuest(source, bytes.data(), length));
  }
  static std::vector<uint8_t> Bytes(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    // An ASSERT cannot be used in a function that returns a value, so a failed read is only
    // recorded and the bytes stay zero.
    EXPECT_TRUE(kernel::ReadGuest(address, bytes.data(), length));
    return bytes;
  }

  std::vector<RoutineCall> acquires_;
  uint32_t frameSource_ = 0;
};

// The expected sizes fit a width rounded up to 16 and a height rounded up to 32, plus half that
// height rounded up to 32 again: for 640x480 the half is 240, which becomes 256.
TEST(MovieFrameBytes, FollowsThePlanarLayoutAndRefusesOutOfRangeSizes) {
  struct Case {
    uint32_t width, height;
    uint64_t bytes;
  };
  // 0x7FF0 and 0x7FE0 are the largest width and height accepted. One more, or a zero in either,
  // gives 0 bytes, which the acquire hook treats as a frame it cannot copy.
  const Case cases[] = {
      {32, 16, 32 * (32 + 32)},          {640, 480, 640ull * (480 + 256)}, {1, 1, 16 * (32 + 32)},
      {0x7FF0, 0x7FE0, 0x7FF0ull * (0x7FE0 + 0x4000)},                       {0, 16, 0},
      {16, 0, 0},                        {0x7FF1, 16, 0},                  {16, 0x7FE1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(title::MovieFrameBytes(c.width, c.height), c.bytes) << c.width << "x" << c.height;
}

TEST_F(MoviePlayer, AnAcquiredFrameIsCopiedAndTheTitleDrawsTheCopy) {
  FakeAcquire();
  Counters(5, 3);
  Frame(kSource, 32, 16);
  // By the layout above, 32x16 takes 32 * (32 + 32) = 2048 bytes.
  const uint32_t length = 32 * 64;
  FillSource(kSource, length, 1);
  const auto before = Bytes(kSource, length);
  const auto result = Acquire();
  EXPECT_EQ(result.eax, 0x77u);
  EXPECT_EQ(result.popped, 12u);
  ASSERT_EQ(acquires_.size(), 1u);
  EXPECT_EQ(acquires_[0].arg0, kPlayer);

  const uint32_t copy = kernel::ReadU32(kInfo);
  ASSERT_NE(copy, kSource);
  // The copy's buffer is aligned to 32 bytes.
  EXPECT_EQ(copy % 32, 0u);
  EXPECT_EQ(title::FindMovieFrameCopy(kPlayer).buffer, copy);
  EXPECT_EQ(title::FindMovieFrameCopy(kPlayer).size, length);
  EXPECT_EQ(Bytes(copy, length), before);
  // The decoder may now reuse its buffer: the copy keeps the frame.
  FillSource(kSource, length, 99);
  EXPECT_EQ(Bytes(copy, length), before);

  // A smaller frame reuses the buffer; a larger one replaces it.
  Frame(kSource, 16, 16);
  Acquire();
  EXPECT_EQ(kernel::ReadU32(kInfo), copy);
  // The size is that of the buffer, not of the frame in it: the 16x16 frame needs 1024 bytes but
  // 2048 are still reported.
  EXPECT_EQ(title::FindMovieFrameCopy(kPlayer).size, length);
  EXPECT_EQ(Bytes(copy, 16 * 64), Bytes(kSource, 16 * 64));
  // 64x32 needs 64 * (32 + 32) = 4096 bytes, more than the 2048 held.
  Frame(kOtherSource, 64, 32);
  FillSource(kOtherSource, 64 * 64, 5);
  Acquire();
  const uint32_t larger = kernel::ReadU32(kInfo);
  EXPECT_NE(larger, copy);
  EXPECT_EQ(title::FindMovieFrameCopy(kPlayer).size, 64u * 64);
  EXPECT_EQ(Bytes(larger, 64 * 64), Bytes(kOtherSource, 64 * 64));
  EXPECT_EQ(kernel::QueryAllocationSize(copy), 0u);  // the old buffer went back to the pool

  // Closing the stream frees the copy; closing one without a copy changes nothing.
  auto& closes = FakeRoutine(0x14AE20, 1);
  // The count spans players, so it is compared with its value before the close, not with a fixed
  // number.
  const size_t players = title::MovieFrameCopyCount();
  // No frame was acquired for this address, so there is no copy to free, yet the title's close
  // routine still runs; hence the two closes counted below.
  h.CallSlot(35, {kPlayer + 0x800});
  EXPECT_EQ(title::MovieFrameCopyCount(), players);
  h.CallSlot(35, {kPlayer});
  EXPECT_EQ(title::MovieFrameCopyCount(), players - 1);
  EXPECT_EQ(title::FindMovieFrameCopy(kPlayer).buffer, 0u);
  EXPECT_EQ(kernel::QueryAllocationSize(larger), 0u);
  EXPECT_EQ(closes.size(), 2u);
}

TEST_F(MoviePlayer, AFrameThatCannotBeCopiedStaysTheDecodersWithOneMessage) {
  FakeAcquire();
  Counters(2, 1);
  struct Case {
    uint32_t source, width, height, mode;
  };
  // Each row breaks one condition: the mode is not 3, a side is zero or above its limit, or the
  // source cannot be read. In the last row 0xFFFFF800 + 2048 is exactly 2^32, an end that wraps to
  // 0 in 32 bits.
  const Case cases[] = {
      {kSource, 32, 16, 2},       {kSource, 0, 16, 3},         {kSource, 32, 0, 3},
      {kSource, 0x7FF1, 16, 3},   {kSource, 32, 0x7FE1, 3},    {0x60000000, 32, 16, 3},  // not committed
      {0xFFFFF800, 32, 16, 3},    // past the end of the space
  };
  for (const Case& c : cases) {
    Frame(c.source, c.width, c.height, c.mode);
    const std::string err = AcquireStderr();
    char line[160];
    // The size is printed in the order of the info's fields, height first, so a 32 wide and 16
    // high frame reads size=16x32.
    std::snprintf(line, sizeof line, "[Sofdec] Cannot snapshot frame: player=%08X mode=%u size=%ux%u source=%08X\n",
                  kPlayer, c.mode, c.height, c.width, c.source);
    EXPECT_EQ(err, line);
    // After a refusal the info keeps the decoder's own address, so the title still has a frame to
    // draw.
    EXPECT_EQ(kernel::ReadU32(kInfo), c.source);
  }
  EXPECT_EQ(title::FindMovieFrameCopy(kPlayer).buffer, 0u);

  // Counters that forbid a copy: no copy and no message.
  Counters(3, 3);
  // This frame could be copied by mode, size and source, so only the counters hold the copy back.
  Frame(kSource, 32, 16);
  EXPECT_EQ(AcquireStderr(), "");
  EXPECT_EQ(kernel::ReadU32(kInfo), kSource);
  EXPECT_EQ(title::FindMovieFrameCopy(kPlayer).buffer, 0u);
}

TEST_F(MoviePlayer, APendingDecoderFrameIsFinishedFirstOnACopyOfTheRegisters) {
  FakeAcquire();
  // The pending step is reached through the player's +60, the decoder, whose fields +72 and +2856
  // are both 1 here.
  ASSERT_TRUE(kernel::WriteU32(kPlayer + 60, kDecoder));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 72, 1));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 2856, 1));
  std::vector<uint32_t> esiSeen;
  // FakeRoutine supplies the call list; the import set next replaces its routine with one that
  // fills the same list but also spoils registers.
  auto& pending = FakeRoutine(0x156A20, 0);
  h.SetImport(titletest::ImportSlot(0x156A20), [&](X86Context& ctx, uint8_t*) {
    pending.push_back({ctx.ecx, ctx.esp, kernel::ReadU32(ctx.esp), 0});
    esiSeen.push_back(ctx.esi);
    // These writes must not reach the title: the hook runs the routine on a copy of the registers,
    // so the values set below have to survive.
    ctx.ebx = ctx.edi = ctx.ebp = 0xDEAD;
    ctx.st[0] = 9.0;
    ctx.x87Top = 3;
    ctx.esp += 4;
  });
  X86Context& ctx = h.Context();
  ctx.ebx = 1;
  ctx.esi = 2;
  ctx.edi = 3;
  ctx.ebp = 4;
  ctx.st[0] = 1.5;
  ctx.x87Top = 6;
  Acquire();
  ASSERT_EQ(pending.size(), 1u);
  // The routine takes its decoder in esi, not on the stack.
  EXPECT_EQ(esiSeen[0], kDecoder);
  EXPECT_EQ(pending[0].returnAddress, 0x156C25u);
  EXPECT_EQ(ctx.ebx, 1u);
  EXPECT_EQ(ctx.esi, 2u);
  EXPECT_EQ(ctx.edi, 3u);
  EXPECT_EQ(ctx.ebp, 4u);
  EXPECT_EQ(ctx.st[0], 1.5);
  EXPECT_EQ(ctx.x87Top, 6u);
  ASSERT_EQ(acquires_.size(), 1u);

  // Without a pending frame the step is skipped.
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 2856, 2));
  Acquire();
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(MoviePlayer, GuardsAnswerForNullObjects) {
  auto& first = FakeRoutine(0x153280, 1);
  auto& second = FakeRoutine(0x1556A0, 1);
  // Slot 42 also needs a non-zero field at +60 of its object. The player has 0 there and is
  // refused; the decoder has 5 and runs. Slot 40 looks at the object pointer alone.
  ASSERT_TRUE(kernel::WriteU32(kPlayer + 60, 0));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 60, 5));
  struct Case {
    size_t slot;
    uint32_t object;
    bool runs;
    uint32_t eax;
  };
  const Case cases[] = {
      {40, 0, false, 1}, {40, kPlayer, true, 0}, {42, 0, false, 0}, {42, kPlayer, false, 0}, {42, kDecoder, true, 0},
  };
  for (const Case& c : cases) {
    const size_t before = first.size() + second.size();
    // A value no guard returns, so an eax left untouched is noticed.
    h.Context().eax = 0x55;
    const auto result = h.CallSlot(c.slot, {c.object});
    EXPECT_EQ(first.size() + second.size(), before + (c.runs ? 1 : 0)) << c.slot << " " << c.object;
    // The fake routine pops its argument along with the return address, 8 bytes, while a guard's
    // own answer pops only the return address.
    EXPECT_EQ(result.popped, c.runs ? 8u : 4u);
    if (!c.runs) {
      EXPECT_EQ(result.eax, c.eax);
    }
  }
}

TEST_F(MoviePlayer, WithoutTheTraceTheWrappersOnlyRunTheTitlesRoutines) {
  // Slot, the title's routine behind it, and the number of arguments that routine pops.
  const struct {
    size_t slot;
    uint32_t routine, arguments;
  } entries[] = {{35, 0x14AE20, 1}, {36, 0x14B3E0, 1}, {38, 0x14BBC0, 3}, {39, 0x14C580, 2},
                 {41, 0x155650, 1}, {43, 0x157270, 1}, {44, 0x157280, 1}, {45, 0x15F2F0, 2}};
  ASSERT_TRUE(kernel::WriteU32(kPlayer + 120, kInfo));
  // Each word holds 0x1000 plus its offset, 0x103C at +60 for instance, so a changed field shows
  // in the memory comparison.
  for (uint32_t a = 0; a < 0x200; a += 4) ASSERT_TRUE(kernel::WriteU32(kPlayer + a, 0x1000 + a));
  const size_t rows = RowCount();
  for (const auto& e : entries) {
    auto& calls = FakeRoutine(e.routine, e.arguments);
    X86Context& ctx = h.Context();
    ctx.ebx = 7;
    ctx.esi = 8;
    ctx.st[2] = 2.5;
    const X86Context before = ctx;
    const auto memory = Bytes(kPlayer, 0x4000);
    // All slots get three arguments; one that takes fewer leaves the rest, so slot 35 pops 8 bytes
    // and slot 38 pops 16.
    const auto result = h.CallSlot(e.slot, {kPlayer, kDecoder, kInfo});
    ASSERT_EQ(calls.size(), 1u) << e.slot;
    // The routine sees the caller's own return address, so the wrapper adds no frame of its own.
    EXPECT_EQ(calls[0].returnAddress, fixtures::kReturnAddress);
    EXPECT_EQ(result.popped, 4 + 4 * e.arguments);
    EXPECT_EQ(result.eax, 0u);
    // eax carries the routine's result and may differ; with it put back, the rest of the context
    // must match byte for byte.
    ctx.eax = before.eax;
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << e.slot;
    EXPECT_EQ(Bytes(kPlayer, 0x4000), memory) << e.slot;
  }
  EXPECT_EQ(RowCount(), rows);
}

// The steps build on each other: the frame info filled by the acquire is read again by the convert
// step, and the fields at +60, +92 and +96 of the player by the close step. Keep their order.
TEST_F(MoviePlayer, WithTheTraceTheStepsAreWrittenAsRows) {
  title::SetMovieTraceForTesting(true);
  FakeAcquire();
  Counters(9, 4);
  ASSERT_TRUE(kernel::WriteU32(kPlayer + 132, 2));
  ASSERT_TRUE(kernel::WriteU32(kPlayer + 60, kDecoder));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 4028, 111));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 4032, 222));
  ASSERT_TRUE(kernel::WriteU32(kInfo + 32, 320));
  ASSERT_TRUE(kernel::WriteU32(kInfo + 36, 240));
  ASSERT_TRUE(kernel::WriteU32(kInfo + 52, 17));
  Frame(kSource, 32, 16);
  Acquire();
  const uint32_t copy = kernel::ReadU32(kInfo);
  // The frame number 17 comes from +52 of the info; the row pairs the decoder's address with that
  // of the copy.
  EXPECT_EQ(LastRow("frame_snapshot"), (std::vector<uint64_t>{kPlayer, 17, kSource, copy}));
  const auto acquire = LastRow("frame_acquire");
  ASSERT_EQ(acquire.size(), 4u);
  // The row holds 1 here, not the 0x77 the routine returned.
  EXPECT_EQ(acquire[1], 1u);
  EXPECT_EQ(acquire[2], 17u);
  EXPECT_EQ(LastRow("frame_counts"), (std::vector<uint64_t>{kPlayer, 9, 4, 2}));
  EXPECT_EQ(LastRow("core_clock"), (std::vector<uint64_t>{kPlayer, 111, 222, 0}));
  EXPECT_EQ(LastRow("frame_info"), (std::vector<uint64_t>{kPlayer, 320, 240, 17}));

  h.SetImport(titletest::ImportSlot(0x15F2F0), fixtures::GuestFunction([](X86Context& ctx, uint8_t*) {
    fixtures::ReturnFromGuestRoutine(ctx, 0x42, 2);
  }));
  constexpr uint32_t kPicture = 0x2C5000;
  ASSERT_TRUE(kernel::WriteU32(kPicture + 40, 3));
  ASSERT_TRUE(kernel::WriteU32(kPicture + 44, 4));
  h.CallSlot(45, {0x2C6000, kPicture});
  EXPECT_EQ(LastRow("mpeg_decode_begin"), (std::vector<uint64_t>{0x2C6000, 0, 0, 0}));
  const auto decode = LastRow("mpeg_decode_end");
  ASSERT_EQ(decode.size(), 4u);
  EXPECT_EQ(decode[1], 0x42u);
  // Two 32-bit fields of the picture share one value, +40 in the high half and +44 in the low: 3
  // and 4 give 12884901892.
  EXPECT_EQ(decode[2], (uint64_t{3} << 32) | 4);

  FakeRoutine(0x157280, 1);
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 72, 1));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 76, 2));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 80, 3));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 60, 4));
  ASSERT_TRUE(kernel::WriteU32(kDecoder + 8, 5));
  // One call writes three rows, from the decoder's fields +72 to +80, +60 and +8.
  h.CallSlot(44, {kDecoder});
  EXPECT_EQ(LastRow("decoder_ready4"), (std::vector<uint64_t>{kDecoder, 1, 2, 3}));
  EXPECT_EQ(LastRow("decoder_scale"), (std::vector<uint64_t>{kDecoder, 4, 0, 0}));
  EXPECT_EQ(LastRow("decoder_buffer"), (std::vector<uint64_t>{kDecoder, 5, 0, 0}));

  FakeRoutine(0x157270, 1);
  h.CallSlot(43, {kDecoder});
  EXPECT_EQ(LastRow("decoder_ready"), (std::vector<uint64_t>{kDecoder, 1, 2, 3}));

  FakeRoutine(0x155650, 1);
  // A null player still gives both rows, with zeros in place of its fields.
  h.CallSlot(41, {0});
  EXPECT_EQ(LastRow("sync_barrier_begin"), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(LastRow("sync_barrier_end"), (std::vector<uint64_t>{0, 0, 0, 0}));
  ASSERT_TRUE(kernel::WriteU32(kPlayer + 92, 6));
  ASSERT_TRUE(kernel::WriteU32(kPlayer + 96, 7));
  h.CallSlot(41, {kPlayer});
  // The end row takes the decoder from +60 and the 7 from +96; the 6 at +92 first appears in the
  // close rows.
  EXPECT_EQ(LastRow("sync_barrier_end"), (std::vector<uint64_t>{kPlayer, kDecoder, 7, 0}));

  // Release reads the current frame before the routine, which drops it.
  constexpr uint32_t kCurrent = 0x2C7000;
  ASSERT_TRUE(kernel::WriteU32(kPlayer + 120, kCurrent));
  ASSERT_TRUE(kernel::WriteU32(kCurrent + 48, 33));
  h.SetImport(titletest::ImportSlot(0x14B3E0), fixtures::GuestFunction([](X86Context& ctx, uint8_t*) {
                kernel::WriteU32(kPlayer + 120, 0);
                fixtures::ReturnFromGuestRoutine(ctx, 0, 1);
              }));
  h.CallSlot(36, {kPlayer});
  // 33 is the released frame's field at +48, and 4 the player's counter at +128, set by Counters
  // above.
  EXPECT_EQ(LastRow("frame_release"), (std::vector<uint64_t>{kPlayer, 33, 4, 0}));

  FakeRoutine(0x14BBC0, 3);
  ASSERT_TRUE(kernel::WriteU32(0x2C8000, 11));
  ASSERT_TRUE(kernel::WriteU32(0x2C8004, 12));
  // The clock's two values are read through the pointers passed in; null pointers, as in the next
  // call, are traced as 0.
  h.CallSlot(38, {kPlayer, 0x2C8000, 0x2C8004});
  EXPECT_EQ(LastRow("playback_clock"), (std::vector<uint64_t>{kPlayer, 11, 12, 0}));
  h.CallSlot(38, {kPlayer, 0, 0});
  EXPECT_EQ(LastRow("playback_clock"), (std::vector<uint64_t>{kPlayer, 0, 0, 0}));

  FakeRoutine(0x14C580, 2);
  ASSERT_TRUE(kernel::WriteU32(kInfo + 48, 8));
  h.CallSlot(39, {kPlayer, kInfo});
  // The info still holds the copy's address from the acquire, so the conversion reads the copy and
  // not the decoder's buffer.
  EXPECT_EQ(LastRow("convert_begin"), (std::vector<uint64_t>{kPlayer, 17, copy, 8}));
  const auto converted = LastRow("convert_end");
  ASSERT_EQ(converted.size(), 4u);
  EXPECT_EQ(converted[1], 17u);
  EXPECT_EQ(converted[3], 0u);

  FakeRoutine(0x14AE20, 1);
  h.CallSlot(35, {kPlayer});
  EXPECT_EQ(LastRow("stream_close_begin"), (std::vector<uint64_t>{kPlayer, kDecoder, 6, 7}));
  EXPECT_EQ(LastRow("stream_close_end"), (std::vector<uint64_t>{kPlayer, kDecoder, 6, 7}));
  // The copy is freed with the trace on as well.
  EXPECT_EQ(title::FindMovieFrameCopy(kPlayer).buffer, 0u);
}

// Border sync against a real kernel thread acting as the title's decoder: it
// parks itself, and each time it is resumed with the busy flag set it does its
// work, clears the flag and parks again.
class BorderSync : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    title::SetMovieTraceForTesting(false);
    // The hook reads both priorities from guest memory: 15 for the decoder while it is awaited, 2
    // afterwards.
    ASSERT_TRUE(kernel::WriteU32(title::kDecoderPriority, 15));
    ASSERT_TRUE(kernel::WriteU32(title::kRestorePriority, 2));
  }
  void StartDecoder() {
    runner_ = std::thread([this] {
      decoder_.Run([this](X86Context&) {
        kernel::Thread* self = kernel::CurrentThread();
        for (;;) {
          self->Suspend();
          // Checked after each wake and before the flag, so the resume in TearDown ends the loop
          // instead of counting as work.
          if (stop_) return;
          if (kernel::ReadU32(title::kDecoderBusyFlag) == 1) {
            // Priority and count are stored before the flag is cleared, because the waiting hook
            // may go on, and restore the priority, as soon as it sees 0.
            prioritySeen_ = self->priority;
            ++decoded_;
            kernel::WriteU32(title::kDecoderBusyFlag, 0);
          }
        }
      });
    });
    while (!decoder_.Thread() || decoder_.Thread()->parked.load() == 0) std::this_thread::yield();
    // The handle is published only once the thread has parked, so the hook's resume finds it
    // waiting.
    handle_ = kernel::InsertHandle(decoder_.Thread());
    ASSERT_TRUE(kernel::WriteU32(title::kDecoderThreadHandle, handle_));
  }
  void TearDown() override {
    title::SetMovieTraceForTesting(false);
    if (runner_.joinable()) {
      // Set before the resume; otherwise the thread could wake, see no stop and park again, and
      // the join would never return.
      stop_ = true;
      decoder_.Thread()->Resume();
      runner_.join();
    }
    // Stays 0 in a test that inserts no handle.
    if (handle_ != 0) kernel::CloseHandle(handle_);
  }

  fixtures::GuestThread decoder_;
  std::thread runner_;
  // The decoder thread and the test thread share these three, hence the atomics.
  std::atomic<bool> stop_{false};
  std::atomic<int> decoded_{0};
  std::atomic<int32_t> prioritySeen_{0};
  uint32_t handle_ = 0;
};

TEST_F(BorderSync, ADecoderThatFinishesEndsTheWaitWithoutTheFallback) {
  auto& fallback = FakeRoutine(0x1324C0, 1);
  StartDecoder();
  const auto result = h.CallSlot(34, {});
  EXPECT_EQ(result.eax, 1u);
  EXPECT_EQ(result.popped, 4u);
  EXPECT_EQ(decoded_.load(), 1);
  // The decoder ran at 15 and was put back to 2 once it had finished.
  EXPECT_EQ(prioritySeen_.load(), 15);
  EXPECT_EQ(decoder_.Thread()->priority, 2);
  EXPECT_EQ(kernel::ReadU32(title::kDecoderBusyFlag), 0u);
  EXPECT_TRUE(fallback.empty());
}

TEST_F(BorderSync, ADecoderThatNeverFinishesGetsTheTitlesFallbackAfterTheTimeOut) {
  auto& fallback = FakeRoutine(0x1324C0, 1);
  // A thread object that never runs: it neither clears the flag nor parks.
  TracePath();
  // The trace file is redirected just before this, as this fixture's SetUp does not do it.
  title::SetMovieTraceForTesting(true);
  auto stuck = std::make_shared<kernel::Thread>();
  stuck->threadId = 0x24;
  handle_ = kernel::InsertHandle(stuck);
  ASSERT_TRUE(kernel::WriteU32(title::kDecoderThreadHandle, handle_));
  h.Context().ebx = 0x1234;
  const auto start = std::chrono::steady_clock::now();
  const auto result = h.CallSlot(34, {});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(title::kBorderSyncTimeoutMs));
  EXPECT_LT(waited, std::chrono::seconds(10));  // it ends, on a machine whose every core is busy too
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].arg0, 0x2D45D4u);
  EXPECT_EQ(fallback[0].returnAddress, 0x12F073u);
  // The same answer as after a finished decode, so eax does not tell the title that the wait ran
  // out.
  EXPECT_EQ(result.eax, 1u);
  EXPECT_EQ(result.popped, 4u);  // esp put back after the fallback
  EXPECT_EQ(stuck->priority, 2);
  // Neither the thread nor the fake fallback clears the flag, and the hook leaves it raised.
  EXPECT_EQ(kernel::ReadU32(title::kDecoderBusyFlag), 1u);
  EXPECT_EQ(LastRow("border_sync_begin"), (std::vector<uint64_t>{0x24, 0, 0, 0}));
  // The last value is 1 in this run, which timed out.
  EXPECT_EQ(LastRow("border_sync_end"), (std::vector<uint64_t>{0x24, 0, 0, 1}));
}

TEST_F(BorderSync, AHandleThatIsNotAThreadRunsTheTitlesOwnSync) {
  auto& own = FakeRoutine(0x12F020, 0);
  ASSERT_TRUE(kernel::WriteU32(title::kDecoderThreadHandle, 0x7FFFFFF0));
  h.Context().eax = 0x55;
  const auto result = h.CallSlot(34, {});
  EXPECT_EQ(own.size(), 1u);
  EXPECT_EQ(result.eax, 0u);
  // The flag is still down, so the hook does not raise it for a handle it cannot resolve to a
  // thread.
  EXPECT_EQ(kernel::ReadU32(title::kDecoderBusyFlag), 0u);
}

}  // namespace
