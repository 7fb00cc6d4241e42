// Buffer hooks: regions, Lock, cursors, sample memory, release, creation
// defaults, and the stack each hook-table slot pops.
#include "audio/DeviceHooks.h"
#include "kernel/HookTable.h"
#include "tests/audio/AudioFixture.h"

namespace {

using namespace audiotest;

class BufferHooks : public DirectSoundTest {};

// Walks the whole hook table and looks at the slots owned by audio, so an audio slot added later
// is covered without a change here.
TEST_F(BufferHooks, EveryAudioSlotHoldsItsHook) {
  for (size_t slot = 0; slot < guest::kHookCount; ++slot) {
    if (guest::HookSlotInfo(slot).owner != guest::HookOwner::Audio) continue;
    EXPECT_FALSE(guest::IsPlaceholderHook(slot)) << slot << " " << guest::HookSlotInfo(slot).name;
  }
}

// A hook pops its return address and its arguments: 4 + 4 * n bytes. Slot 170 takes four arguments
// and pops 20, slot 177 takes eight and pops 36, and slot 184 takes none and pops 4. A wrong count
// would leave the guest stack shifted after the call.
TEST_F(BufferHooks, EachHookPopsItsArguments) {
  // Unknown objects keep every hook away from real state; the pop is the same.
  const std::pair<size_t, uint32_t> slots[] = {
      {141, 8},  {193, 16}, {170, 20}, {313, 20}, {171, 8},  {172, 20}, {247, 12}, {190, 16}, {173, 16},
      {174, 12}, {175, 16}, {176, 12}, {177, 36}, {164, 12}, {168, 12}, {187, 12}, {169, 12}, {189, 12},
      {188, 12}, {192, 12}, {250, 16}, {251, 16}, {252, 24}, {248, 16}, {253, 20}, {254, 24}, {140, 24},
      {249, 16}, {167, 12}, {163, 16}, {149, 8},  {150, 8},  {155, 16}, {154, 12}, {151, 12}, {152, 8},
      {153, 8},  {157, 20}, {156, 12}, {191, 12}, {158, 12}, {160, 12}, {216, 12}, {161, 12}, {186, 12},
      {218, 16}, {219, 16}, {220, 24}, {221, 24}, {159, 12}, {217, 16}, {183, 12}, {184, 4},  {267, 8},
      {264, 24}, {263, 36}, {266, 24}, {265, 16}, {259, 12}, {258, 24}, {262, 28}, {139, 8},  {194, 8},
      {255, 8},  {246, 4},  {257, 12}, {162, 16}, {196, 16}, {260, 16}, {261, 16},
  };
  for (auto [slot, popped] : slots) {
    // Eight argument words are passed each time, enough for the largest entries in the table,
    // which pop 36 bytes.
    const fixtures::HookResult r = hooks.CallSlot(slot, {0x0BAD0000, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.popped, popped) << "slot " << slot;
  }
  // The methods of a buffer or stream report the unknown object.
  for (size_t slot : {141, 170, 177, 153, 155}) EXPECT_EQ(hooks.CallSlot(slot, {0x0BAD0000, 0}).eax, 0x80004005u);
}

// The steps run in order on one buffer and each builds on the regions left by the one before. Slot
// 190 sets the play region and slot 173 the loop region, whose start counts from the play start. A
// length of 0 means up to the end: 1000 - 200 = 800 for the play region, then 800 - 100 = 700 for
// the loop. Setting the play region also resets the loop to all of it. A refused call leaves all
// four values alone, and a start of exactly 1000 is accepted as an empty region.
TEST_F(BufferHooks, RegionsStayInsideTheData) {
  const uint32_t b = CreateBuffer(0, 1000, Pcm16(1, 48000));
  struct Step {
    size_t slot;
    uint32_t start, length, result;
    uint32_t playStart, playLength, loopStart, loopLength;
  } steps[] = {
      {190, 200, 0, 0, 200, 800, 0, 800},
      {190, 200, 900, 0x88780032, 200, 800, 0, 800},
      {173, 100, 0, 0, 200, 800, 100, 700},
      {173, 900, 0, 0x88780032, 200, 800, 100, 700},
      {173, 0, 801, 0x88780032, 200, 800, 100, 700},
      {190, 1000, 0, 0, 1000, 0, 0, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(hooks.CallSlot(s.slot, {b, s.start, s.length}).eax, s.result) << s.slot << " " << s.start;
    // The voice is read after refused steps as well, which shows that a failing call changed
    // nothing.
    const dsound::Voice v = VoiceCopy(b);
    EXPECT_EQ(v.playStart, s.playStart);
    EXPECT_EQ(v.playLength, s.playLength);
    EXPECT_EQ(v.loopStart, s.loopStart);
    EXPECT_EQ(v.loopLength, s.loopLength);
  }
}

// A lock that runs past the end comes back as two parts: 300 bytes at 900 give 100 at the end and
// 200 from the start. The offset wraps by the size, so 1200 becomes 200. Flag 1 ignores the byte
// count and takes the whole buffer from the offset, here 100 + 900. A count of 0xFFFFFFFF is cut
// to 1000 before the split, giving 600 + 400.
TEST_F(BufferHooks, LockHandsOutAtMostTheWholeBuffer) {
  const uint32_t b = CreateBuffer(0, 1000, Pcm16(1, 48000));
  const uint32_t data = DataOf(b), out = Alloc(16);
  struct Case {
    uint32_t offset, bytes, flags;
    uint32_t p1, b1, p2, b2;
  } cases[] = {
      {900, 300, 0, data + 900, 100, data, 200},
      {900, 300, 1, data + 900, 100, data, 900},
      {1200, 100, 0, data + 200, 100, 0, 0},
      {0, 1000, 0, data, 1000, 0, 0},
      // More than the buffer is held to the buffer: never past its end.
      {0, 5000, 0, data, 1000, 0, 0},
      {400, 0xFFFFFFFF, 0, data + 400, 600, data, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset + c.bytes);
    // The filler makes a stale output visible: a missing second part must be written as 0 and 0,
    // not left untouched.
    kernel::FillGuest(out, 0xEE, 16);
    ASSERT_EQ(hooks.CallSlot(177, {b, c.offset, c.bytes, out, out + 4, out + 8, out + 12, c.flags}).eax, 0u);
    EXPECT_EQ(kernel::ReadU32(out), c.p1);
    EXPECT_EQ(kernel::ReadU32(out + 4), c.b1);
    EXPECT_EQ(kernel::ReadU32(out + 8), c.p2);
    EXPECT_EQ(kernel::ReadU32(out + 12), c.b2);
    EXPECT_LE(kernel::ReadU32(out + 4) + kernel::ReadU32(out + 12), 1000u);
  }
  // A buffer with no sample bytes has nothing to lock, so the call fails instead of returning an
  // empty part.
  const uint32_t empty = CreateBuffer(0, 0, Pcm16(1, 48000));
  EXPECT_EQ(hooks.CallSlot(177, {empty, 0, 10, out, out + 4, 0, 0, 0}).eax, 0x80004005u);
}

// Slot 176 sets the position in bytes and slot 175 reads back the play and write cursors. The
// write cursor leads by 512 bytes in 16-bit mono, which is 256 frames, and by 144 bytes in ADPCM,
// which is four blocks of 36.
TEST_F(BufferHooks, CursorsCountFramesFromThePlayStart) {
  const uint32_t pcm = CreateBuffer(0, 4000, Pcm16(1, 48000));
  const uint32_t adpcm = CreateBuffer(0, 36 * 20, Format(0x69, 1, 48000, 36, 4));
  const uint32_t out = Alloc(8);
  for (auto [b, ahead] : {std::pair{pcm, 512u}, std::pair{adpcm, 144u}}) {
    hooks.CallSlot(176, {b, b == pcm ? 200u : 72u});  // frame 100 / block 2
    hooks.CallSlot(175, {b, out, out + 4});
    EXPECT_EQ(kernel::ReadU32(out), b == pcm ? 200u : 72u);
    EXPECT_EQ(kernel::ReadU32(out + 4), (b == pcm ? 200u : 72u) + ahead);
  }
  // The write cursor wraps inside the play region.
  hooks.CallSlot(176, {pcm, 3800});
  // 3800 + 512 = 4312 lies past the 4000-byte region, so the write cursor is reported as 312.
  hooks.CallSlot(175, {pcm, out, out + 4});
  EXPECT_EQ(kernel::ReadU32(out + 4), (3800u + 512) % 4000);
}

// Stopping keeps the position, and playing again without flag 2 goes on from there; flag 2 rewinds
// to 0. The status is 1 while playing and gains 4 when looping, hence the 5 after the second play.
TEST_F(BufferHooks, PlayStopAndResume) {
  const uint32_t b = PlayingMono(Constant(4800, 1000), 48000, false);
  const uint32_t status = Alloc(4);
  hooks.CallSlot(174, {b, status});
  EXPECT_EQ(kernel::ReadU32(status), 1u);
  // 480 of the 4800 frames are mixed, well short of the end, where a one-shot voice would stop and
  // rewind by itself.
  Render(480);
  hooks.CallSlot(171, {b});
  hooks.CallSlot(174, {b, status});
  EXPECT_EQ(kernel::ReadU32(status), 0u);
  EXPECT_EQ(VoiceCopy(b).position, 480.0);
  hooks.CallSlot(170, {b, 0, 0, 1});  // resumes where it stopped, looping now
  hooks.CallSlot(174, {b, status});
  EXPECT_EQ(kernel::ReadU32(status), 5u);
  EXPECT_EQ(VoiceCopy(b).position, 480.0);
  hooks.CallSlot(313, {b, 0, 0, 2});  // PlayEx from the start
  EXPECT_EQ(VoiceCopy(b).position, 0.0);
}

// Follows one voice through three kinds of sample memory: the block made at creation, a smaller
// block made by slot 193, and memory supplied by the caller. ownedBlock tells them apart, since it
// is 0 for memory the layer must not free.
TEST_F(BufferHooks, SampleMemoryIsOwnedReplacedAndFreed) {
  // Counting pages over the whole allocator catches a leaked block without knowing its address.
  const auto contiguousPages = [] {
    kernel::MemoryStats stats;
    kernel::QueryMemoryStatistics(stats);
    return stats.contiguousPages;
  };
  const uint32_t pagesBefore = contiguousPages();
  const uint32_t b = CreateBuffer(0, 8192, Pcm16(1, 48000));
  const uint32_t first = DataOf(b);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(kernel::QueryAllocationSize(first), 8192u);
  // 8192 bytes take two pages of 4096.
  EXPECT_EQ(contiguousPages(), pagesBefore + 2);
  // A data address of 0 asks the layer to allocate the block itself.
  EXPECT_EQ(hooks.CallSlot(193, {b, 0, 4096}).eax, 0u);
  // This copy is kept because its data address is checked again once the voice has moved to other
  // memory.
  const dsound::Voice v = VoiceCopy(b);
  EXPECT_NE(v.data, 0u);
  EXPECT_EQ(v.data, v.ownedBlock);
  EXPECT_EQ(v.dataSize, 4096u);
  // The new block is the 4,096 bytes asked for, and the 8,192-byte block is
  // gone, wherever the allocator put the new one: only one page stays claimed.
  EXPECT_EQ(kernel::QueryAllocationSize(v.data), 4096u);
  EXPECT_EQ(contiguousPages(), pagesBefore + 1);
  // The title's own memory is used in place and never freed by the layer.
  const uint32_t own = Alloc(64);
  EXPECT_EQ(hooks.CallSlot(193, {b, own, 64}).eax, 0u);
  EXPECT_EQ(VoiceCopy(b).ownedBlock, 0u);
  EXPECT_EQ(kernel::QueryAllocationSize(v.data), 0u);
  EXPECT_NE(kernel::QueryAllocationSize(own), 0u);

  // The count is back at its start while the voice still exists, so it was the switch to the
  // caller's memory that freed the last owned block.
  EXPECT_EQ(contiguousPages(), pagesBefore);

  // After the release the object is unknown, and asking for its status fails.
  EXPECT_EQ(hooks.CallSlot(141, {b}).eax, 0u);
  EXPECT_EQ(hooks.CallSlot(174, {b, Alloc(4)}).eax, 0x80004005u);
}

// Each bad format is tried four ways: buffer creation, stream creation, and a format change on a
// buffer and on a stream that already exist.
TEST_F(BufferHooks, FormatsWithoutASampleRateAreRefused) {
  // With 0 samples per second the mixer would never advance such a voice, so
  // its packets would stay pending for ever: creation and SetFormat refuse it.
  const uint32_t unreadable = 0x0BAD0000;  // reads as all zeros
  const std::pair<const char*, uint32_t> formats[] = {
      {"pcm rate 0", Format(1, 1, 0, 2, 16)},
      {"adpcm rate 0", Format(0x69, 2, 0, 72, 4)},
      {"unreadable", unreadable},
  };
  const uint32_t good = Pcm16(1, 22050);
  const uint32_t buffer = CreateBuffer(0, 64, good), stream = CreateStream(good, 2);
  for (auto [name, format] : formats) {
    SCOPED_TRACE(name);
    // Counted after the two good voices exist, so a refused creation that left an entry in the map
    // would show as a difference. The lock ends with the lambda, before the hooks run.
    const size_t voices = [] {
      std::lock_guard lock(dsound::StateMutex());
      return dsound::VoiceMap().size();
    }();
    const uint32_t out = Alloc(4);
    // The hook has to overwrite this value with 0 on failure, so a caller that ignores the error
    // does not pick up a stale object.
    kernel::WriteU32(out, 0xEEEEEEEE);
    const uint32_t bufferDesc = Alloc(24);
    // Written by hand because CreateBuffer expects success; the stream descriptor below is built
    // here for the same reason.
    const uint32_t bufferWords[6] = {24, 0, 64, format, 0, 0};
    kernel::WriteGuest(bufferDesc, bufferWords, sizeof(bufferWords));
    EXPECT_EQ(hooks.CallSlot(244, {bufferDesc, out}).eax, 0x80070057u);
    EXPECT_EQ(kernel::ReadU32(out), 0u);
    kernel::WriteU32(out, 0xEEEEEEEE);
    const uint32_t streamDesc = Alloc(24);
    const uint32_t streamWords[6] = {0, 2, format, 0, 0, 0};
    kernel::WriteGuest(streamDesc, streamWords, sizeof(streamWords));
    EXPECT_EQ(hooks.CallSlot(245, {streamDesc, out}).eax, 0x80070057u);
    EXPECT_EQ(kernel::ReadU32(out), 0u);
    {
      std::lock_guard lock(dsound::StateMutex());
      EXPECT_EQ(dsound::VoiceMap().size(), voices);
    }
    // A known voice keeps the format it had.
    EXPECT_EQ(hooks.CallSlot(192, {buffer, format}).eax, 0x80070057u);
    EXPECT_EQ(hooks.CallSlot(191, {stream, format}).eax, 0x80070057u);
    EXPECT_EQ(VoiceCopy(buffer).sampleRate, 22050u);
    EXPECT_EQ(VoiceCopy(stream).sampleRate, 22050u);
  }
  // A null format keeps the defaults (48,000 Hz) and is accepted.
  EXPECT_NE(CreateBuffer(0, 64, 0), 0u);
  EXPECT_NE(CreateStream(0, 2), 0u);
}

// Default headroom is 0.501187, which is 10^(-600 / 2000), or about -6 dB. Flags 0x10, 0x2000 and
// 0x80000 each give full level instead, and 0x10 also makes the voice 3D. Flag 0x8 changes
// neither.
TEST_F(BufferHooks, CreationSetsHeadroomBinsAndThreeD) {
  struct Case {
    uint32_t flags;
    float headroom;
    uint8_t is3D;
  } cases[] = {{0, 0.501187f, 0}, {0x10, 1.0f, 1}, {0x2000, 1.0f, 0}, {0x80000, 1.0f, 0}, {0x8, 0.501187f, 0}};
  for (const Case& c : cases) {
    const dsound::Voice v = VoiceCopy(CreateBuffer(c.flags, 64, Pcm16(1, 48000)));
    // The comparison is exact, so the literal in the table must round to the same float the hook
    // stores.
    EXPECT_EQ(v.headroom, c.headroom) << std::hex << c.flags;
    EXPECT_EQ(v.is3D, c.is3D);
  }
  // bins keeps the order of the pairs, while binVolumes is indexed by bin number: the second pair
  // fills bins[1] but its volume lands in binVolumes[5].
  const dsound::Voice binned = VoiceCopy(CreateBuffer(0, 64, Pcm16(1, 48000), MixBins({{4, -300}, {37, -100}})));
  EXPECT_EQ(binned.binCount, 2);
  EXPECT_EQ(binned.bins[0], 4);
  EXPECT_EQ(binned.bins[1], 5);  // 37 & 31
  EXPECT_EQ(binned.binVolumes[4], -300);
  EXPECT_EQ(binned.binVolumes[5], -100);
}

// A refused target gives an error, whether it is the voice itself or an unknown object. Passing 0
// is valid and removes the link made before it.
TEST_F(BufferHooks, OutputBufferMustBeAnotherKnownVoice) {
  const uint32_t a = CreateBuffer(0, 64, Pcm16(1, 48000)), b = CreateBuffer(0, 64, Pcm16(1, 48000));
  EXPECT_EQ(hooks.CallSlot(188, {a, a}).eax, 0x80070057u);
  EXPECT_EQ(hooks.CallSlot(188, {a, 0x0BAD0000}).eax, 0x80070057u);
  EXPECT_EQ(hooks.CallSlot(188, {a, b}).eax, 0u);
  EXPECT_EQ(VoiceCopy(a).outputVoice, b);
  EXPECT_EQ(hooks.CallSlot(188, {a, 0}).eax, 0u);
  EXPECT_EQ(VoiceCopy(a).outputVoice, 0u);
}

TEST_F(BufferHooks, EffectDataZeroFillsOnlyInsideGuestMemory) {
  const uint32_t data = Alloc(64);
  kernel::FillGuest(data, 0x5A, 64);
  // The hook is called directly, not through a slot. Its fourth argument is the address and its
  // fifth the size, so 32 of the 64 bytes are cleared and the word at 32 keeps its filler.
  EXPECT_EQ(fixtures::CallOn(hooks.ctx, &dsound::IDirectSound_GetEffectData, {0, 0, 0, data, 32}).eax, 0u);
  EXPECT_EQ(kernel::ReadU32(data), 0u);
  EXPECT_EQ(kernel::ReadU32(data + 28), 0u);
  EXPECT_EQ(kernel::ReadU32(data + 32), 0x5A5A5A5Au);
  // A size running past the end of guest space, or into pages that are not
  // committed, writes nothing at all.
  EXPECT_EQ(fixtures::CallOn(hooks.ctx, &dsound::IDirectSound_GetEffectData, {0, 0, 0, data + 32, 0xFFFFFFF0}).eax,
            0u);
  EXPECT_EQ(kernel::ReadU32(data + 32), 0x5A5A5A5Au);
  // A null address must still pop all five arguments: 4 + 5 * 4 = 24.
  EXPECT_EQ(fixtures::CallOn(hooks.ctx, &dsound::IDirectSound_GetEffectData, {0, 0, 0, 0, 64}).popped, 24u);
}

}  // namespace
