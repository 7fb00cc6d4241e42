// The DirectSound object, effects images and the report of library functions
// still running the title's own code; the voice entry points of the title layer.
#include <cstring>
#include <memory>

#include "audio/DeviceHooks.h"
#include "audio/VoiceEntry.h"
#include "kernel/SectionSource.h"
#include "tests/audio/AudioFixture.h"
#include "tests/fixtures/LogCapture.h"

namespace {

using namespace audiotest;

// Makes a zeroed image with 32-bit words at the given byte offsets. The copy is unchecked, so an
// offset plus 4 must stay within size.
std::vector<uint8_t> ImageWith(size_t size, std::initializer_list<std::pair<size_t, uint32_t>> words) {
  std::vector<uint8_t> image(size, 0);
  for (auto [offset, value] : words) std::memcpy(image.data() + offset, &value, 4);
  return image;
}

class DeviceHooks : public DirectSoundTest {};

// Two creations hand out the same address, which DirectSoundObject also reports, so callers share
// one object.
TEST_F(DeviceHooks, OneDirectSoundObjectForEveryCaller) {
  const uint32_t out = Alloc(8);
  EXPECT_EQ(hooks.CallSlot(197, {0, out, 0}).popped, 16u);
  EXPECT_EQ(hooks.CallSlot(197, {0, out + 4, 0}).eax, 0u);
  EXPECT_NE(kernel::ReadU32(out), 0u);
  EXPECT_EQ(kernel::ReadU32(out), kernel::ReadU32(out + 4));
  EXPECT_EQ(dsound::DirectSoundObject(), kernel::ReadU32(out));
  const uint32_t config = Alloc(4);
  // A value other than 0 shows that slot 259 really writes its output word.
  kernel::WriteU32(config, 7);
  hooks.CallSlot(259, {kernel::ReadU32(out), config});
  EXPECT_EQ(kernel::ReadU32(config), 0u);
}

// The effect count is read at 2072, the second word at 2076 and the segment sizes from 2084 in
// steps of 8. The words at 2052 and 2060 shift all of these: 1 + 2 words move them by 12 bytes, so
// the count comes from 2084 and the first size from 2096. Sizes past the end of the image read as
// 0. A count of 1000 is held to 64, and shifts too large for the image give no effects, even with
// 5 stored at 2072.
TEST_F(DeviceHooks, EffectsImagesGiveWellFormedZeroedDescriptors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    uint32_t count, second;
    std::vector<uint32_t> sizes;  // segment sizes of the first effects
  } cases[] = {
      {"short header", ImageWith(2100, {{2072, 2}, {2076, 0x1234}, {2084, 300}, {2092, 16}}), 2, 0x1234,
       {300, 16, 0, 0, 0, 0, 0, 0}},
      {"too many effects", ImageWith(4200, {{2072, 1000}}), 64, 0, {0, 0, 0, 0}},
      {"empty", {}, 0, 0, {}},
      {"shifted by the word counts", ImageWith(2200, {{2052, 1}, {2060, 2}, {2084, 1}, {2096, 500}}), 1, 0,
       {500, 0, 0, 0}},
      {"word counts that would wrap", ImageWith(2100, {{2052, 0xFFFFFFFF}, {2060, 0xFFFFFFFF}, {2072, 5}}), 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the parse, because the parse writes the log line checked
    // below.
    testlog::Capture log;
    const uint32_t d = dsound::ParseEffectsImage(c.image, c.name);
    ASSERT_NE(d, 0u);
    EXPECT_TRUE(log.Has("1|dsound: effects image " + std::string(c.name) + ", " + std::to_string(c.count) +
                        " effects"));
    // The descriptor is 8 bytes plus 32 per effect, with room for one effect even when there are
    // none: 40 bytes for a count of 0, 2056 for 64.
    EXPECT_GE(kernel::QueryAllocationSize(d), 8 + 32 * std::max(c.count, 1u));
    EXPECT_EQ(kernel::ReadU32(d), c.count);
    EXPECT_EQ(kernel::ReadU32(d + 4), c.second);
    for (uint32_t i = 0; i < c.count; ++i) {
      for (uint32_t k = 0; k < 4; ++k) {
        // Each effect holds four pairs of block address and size. For effect 1, pair 2, the
        // address is at 8 + 32 + 16 = 56 and the size at 60.
        const uint32_t block = kernel::ReadU32(d + 8 + 32 * i + 8 * k);
        const uint32_t size = kernel::ReadU32(d + 12 + 32 * i + 8 * k);
        if (4 * i + k < c.sizes.size()) {
          EXPECT_EQ(size, c.sizes[4 * i + k]);
        }
        ASSERT_NE(block, 0u);
        // A segment of size 0 still gets a block of at least 64 bytes, so no address in the
        // descriptor is null.
        EXPECT_GE(kernel::QueryAllocationSize(block), std::max(size, 64u));
        EXPECT_EQ(kernel::ReadU32(block), 0u);
      }
    }
  }
}

// The same parse reached through guest memory. The hook takes the image address and size as its
// second and third arguments and stores the descriptor's address at the last one.
TEST_F(DeviceHooks, ImagesFromMemoryAreBoundedByGuestMemory) {
  const std::vector<uint8_t> image = ImageWith(2100, {{2072, 1}});
  const uint32_t address = Alloc(2112), out = Alloc(4);
  kernel::WriteGuest(address, image.data(), image.size());
  EXPECT_EQ(fixtures::CallOn(hooks.ctx, &dsound::IDirectSound_DownloadEffectsImage, {0, address, 2100, 0, out}).popped,
            24u);
  // Two reads are needed: out holds the descriptor's address, and the descriptor's first word is
  // the effect count.
  EXPECT_EQ(kernel::ReadU32(kernel::ReadU32(out)), 1u);
  // A size far past the readable memory is taken as no image, not copied.
  fixtures::CallOn(hooks.ctx, &dsound::IDirectSound_DownloadEffectsImage, {0, address, 0xF0000000, 0, out});
  EXPECT_EQ(kernel::ReadU32(kernel::ReadU32(out)), 0u);
}

// A minimal XBE: base 0x10000, section headers at 0x200, names at 0x400.
struct Section {
  std::string name;
  uint32_t va, vs, raw, rawSize;
};
// Builds a 4096-byte file image. At most nine headers of 56 bytes fit between 0x200 and 0x400, and
// the tail words, written at file offset tailAt, must end within the image because nothing is
// checked.
std::vector<uint8_t> Xbe(const std::vector<Section>& sections, const std::vector<uint32_t>& tail, uint32_t tailAt) {
  std::vector<uint8_t> f(0x1000, 0);
  auto put = [&](size_t o, uint32_t v) { std::memcpy(f.data() + o, &v, 4); };
  put(0, 0x48454258);
  put(0x104, 0x10000);
  put(0x108, 0x1000);
  put(0x11C, uint32_t(sections.size()));
  // Pointers in the header are addresses, not file offsets: 0x10200 is the base plus 0x200.
  put(0x120, 0x10200);
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t h = 0x200 + 56 * i;
    put(h + 4, sections[i].va);
    put(h + 8, sections[i].vs);
    put(h + 12, sections[i].raw);
    put(h + 16, sections[i].rawSize);
    put(h + 20, uint32_t(0x10400 + 16 * i));
    // Names are 16 bytes apart, so one may have at most 15 characters before its terminator runs
    // into the next slot.
    std::memcpy(f.data() + 0x400 + 16 * i, sections[i].name.c_str(), sections[i].name.size() + 1);
  }
  for (size_t i = 0; i < tail.size(); ++i) put(tailAt + 4 * i, tail[i]);
  return f;
}

// An empty body is enough, since the report test needs an address to have a translated function
// and does not run it.
void Translated(X86Context&, uint8_t*) {}

// The report reads id and address pairs from the .XTLID section. An entry is listed when its id
// has 0xB in the upper half, a translated function exists at its address, and neither that address
// nor the target of a jump there is hooked.
TEST_F(DeviceHooks, TheReportNamesUnhookedLibraryFunctionsOnly) {
  // The pages must be committed before the jump instruction can be written into them.
  ASSERT_TRUE(kernel::CommitGuestPages(0x260000, 0x20000));
  const uint32_t jumpFrom = 0x26E200;
  kernel::WriteU8(jumpFrom, 0xE9);
  // The displacement counts from the end of the five-byte jump: 0x26E7EA - 0x26E205 = 0x5E5.
  kernel::Write<int32_t>(jumpFrom + 1, int32_t(0x26E7EA - (jumpFrom + 5)));
  fixtures::FakeGuestModule module;
  for (uint32_t a : {0x26E000u, jumpFrom, 0x26E7EAu, 0x26E300u}) module.Add(a, &Translated);
  ASSERT_TRUE(module.Bind(0x260000, 0x280000));
  // Six pairs of words make 48 bytes, the size given to the .XTLID section below. Adding an entry
  // means raising that size too.
  const std::vector<uint32_t> entries = {
      0xB0001, 0x26E000,  // translated, not hooked: reported
      0xB0002, 0x26E7EA,  // hooked
      0xA0003, 0x26E300,  // another library
      0xB0004, jumpFrom,  // a jump to a hooked function
      0xB0005, 0x26F000,  // no translated function there
      0xB0006, 0x26E300,  // reported
  };
  kernel::SetXbeFileBytes(std::make_shared<const std::vector<uint8_t>>(
      Xbe({{".text", 0x260000, 0x20000, 0, 0}, {".XTLID", 0x290000, 48, 0x800, 48}}, entries, 0x800)));
  // Entries appear in table order, each led by a space.
  EXPECT_EQ(dsound::LibraryReport(), " B0001 at 0026E000 B0006 at 0026E300");
  // The file bytes are shared by all tests, so they are dropped here; without them the report is
  // empty.
  kernel::SetXbeFileBytes(nullptr);
  EXPECT_EQ(dsound::LibraryReport(), "");
}

TEST_F(DeviceHooks, EffectsImagesFromTheTitlesSections) {
  ASSERT_TRUE(kernel::CommitGuestPages(0x300000, 0x2000));
  const std::vector<uint8_t> image = ImageWith(2100, {{2072, 3}});
  // The section's raw size is 0 in the file, so the image can come only from guest memory at the
  // section's address.
  kernel::WriteGuest(0x300000, image.data(), image.size());
  kernel::SetXbeFileBytes(
      std::make_shared<const std::vector<uint8_t>>(Xbe({{"FXIMAGE", 0x300000, 2100, 0, 0}}, {}, 0)));
  const uint32_t name = Alloc(16), out = Alloc(4);
  // Eight bytes are the seven letters and the terminator.
  kernel::WriteGuest(name, "FXIMAGE", 8);
  EXPECT_EQ(hooks.CallSlot(185, {name, 0, 1, out}).popped, 20u);
  EXPECT_EQ(kernel::ReadU32(kernel::ReadU32(out)), 3u);
  // Without flag 1 the name is a file; a missing one gives no effects.
  hooks.CallSlot(185, {name, 0, 0, out});
  EXPECT_EQ(kernel::ReadU32(kernel::ReadU32(out)), 0u);
  // Clears the shared file bytes so that later tests do not find this section.
  kernel::SetXbeFileBytes(nullptr);
}

class VoiceEntry : public DirectSoundTest {};

// The 92-byte result is a count, eight pairs of bin and volume from offset 4, and six words from
// offset 68. Unused pairs hold bin 0xFFFFFFFF and volume -10000. A mono voice without assigned
// bins reports two, as a stereo one does, and six channels report six.
TEST_F(VoiceEntry, PropertiesReportBinsLevelsAndPreCalculatedValues) {
  struct Case {
    const char* name;
    uint16_t channels;
    std::vector<std::pair<uint32_t, int32_t>> bins;
    uint32_t count;
    std::vector<std::pair<uint32_t, int32_t>> entries;  // the used entries
  } cases[] = {
      {"stereo, default bins", 2, {}, 2, {{0, 0}, {1, 0}}},
      {"mono, default bins", 1, {}, 2, {{0, 0}, {1, 0}}},
      {"six channels", 6, {}, 6, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}},
      {"assigned bins", 1, {{4, -100}, {5, -200}, {8, -300}}, 3, {{4, -100}, {5, -200}, {8, -300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t b =
        CreateBuffer(0, 64, Format(1, c.channels, 48000, 2 * c.channels, 16), c.bins.empty() ? 0 : MixBins(c.bins));
    const uint32_t out = Alloc(92);
    // The filler makes a word the call failed to write stand out.
    kernel::FillGuest(out, 0x77, 92);
    ASSERT_EQ(dsound::GetVoiceProperties(b, out), 0u);
    EXPECT_EQ(kernel::ReadU32(out), c.count);
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t bin = kernel::ReadU32(out + 4 + 8 * k), volume = kernel::ReadU32(out + 8 + 8 * k);
      if (k < c.entries.size()) {
        EXPECT_EQ(bin, c.entries[k].first) << k;
        EXPECT_EQ(int32_t(volume), c.entries[k].second) << k;
      } else {
        EXPECT_EQ(bin, 0xFFFFFFFFu) << k;
        EXPECT_EQ(int32_t(volume), -10000) << k;
      }
    }
    // The last six words are 0 here because no preset 3D mode was set on the voice.
    for (uint32_t o = 68; o < 92; o += 4) EXPECT_EQ(kernel::ReadU32(out + o), 0u);
  }
}

// The block is a flag word and 13 values, here 100 to 112, so a copied value shows where it came
// from. A flag can cover more than one value: 0x09 sets bits 0 and 3, where bit 0 brings value 0
// and bit 3 brings values 4 and 5.
TEST_F(VoiceEntry, ParameterFlagsSelectTheValuesCopied) {
  const uint32_t b = CreateBuffer(0, 64, Pcm16(1, 48000));
  const uint32_t block = Alloc(56);
  for (uint32_t i = 0; i < 13; ++i) kernel::WriteU32(block + 4 + 4 * i, 100 + i);
  // 0x100 selects none of the values and is not kept in the stored flags either.
  kernel::WriteU32(block, 0x100);
  ASSERT_EQ(dsound::SetVoice3DParameters(b, block), 0u);
  dsound::Voice v = VoiceCopy(b);
  EXPECT_EQ(v.precalc3DFlags, 0u);
  for (int32_t value : v.precalc3DValues) EXPECT_EQ(value, 0);
  kernel::WriteU32(block, 0x09);
  ASSERT_EQ(dsound::SetVoice3DParameters(b, block), 0u);
  v = VoiceCopy(b);
  EXPECT_EQ(v.precalc3DFlags, 0x09u);
  const int32_t expected[13] = {100, 0, 0, 0, 104, 105, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(v.precalc3DValues[i], expected[i]) << i;

  const uint32_t out = Alloc(92);
  dsound::GetVoiceProperties(b, out);
  EXPECT_EQ(kernel::ReadU32(out + 72), 0u);  // not pre-calculated: zeros
  // With the mode on, the levels appear in the properties. Their order differs from the block: the
  // words from 72 to 88 are values 0, 1, 8, 6 and 7.
  ASSERT_EQ(dsound::SetVoicePreset3D(b, 1), 0u);
  kernel::WriteU32(block, 0xFF);
  dsound::SetVoice3DParameters(b, block);
  dsound::GetVoiceProperties(b, out);
  EXPECT_EQ(kernel::ReadU32(out + 72), 100u);
  EXPECT_EQ(kernel::ReadU32(out + 76), 101u);
  EXPECT_EQ(kernel::ReadU32(out + 80), 108u);
  EXPECT_EQ(kernel::ReadU32(out + 84), 106u);
  EXPECT_EQ(kernel::ReadU32(out + 88), 107u);

  EXPECT_EQ(dsound::SetVoice3DParameters(b, 0), 0x80070057u);
  EXPECT_EQ(dsound::SetVoice3DParameters(0x0BAD0000, block), 0x80070057u);
  EXPECT_EQ(dsound::GetVoiceProperties(b, 0), 0x80070057u);
  EXPECT_EQ(dsound::SetVoicePreset3D(0x0BAD0000, 1), 0x80070057u);
  EXPECT_EQ(dsound::VoiceNoOp(1, 2), 0u);
}

// The frequency is 48000 * 2^(pitch / 4096), rounded, so 4096 is one octave. A pitch of -1 gives
// 47991.88, which becomes 47992. Sixteen octaves give 3,145,728,000, still below the 32-bit limit,
// while larger results are held to 0xFFFFFFFF and tiny ones to 1.
TEST_F(VoiceEntry, PitchIsRelativeTo48kHzAndHeldToAFrequency) {
  struct Case {
    int32_t pitch;
    uint32_t hz;
  } cases[] = {
      {0, 48000},       {4096, 96000},          {-4096, 24000},        {-1, 47992},
      {4096 * 16, 48000u * 65536},  // still fits
      {INT32_MAX, 0xFFFFFFFF},      // would not fit a u32
      {200000, 0xFFFFFFFF},         {INT32_MIN, 1},  // would round to 0, "the voice's own rate"
  };
  // The voice's own rate of 22050 must not enter the result, which is why it differs from 48000.
  const uint32_t b = CreateBuffer(0, 64, Pcm16(1, 22050));
  for (const Case& c : cases) {
    EXPECT_EQ(dsound::PitchToFrequency(c.pitch), c.hz) << c.pitch;
    ASSERT_EQ(dsound::SetVoicePitch(b, c.pitch), 0u);
    EXPECT_EQ(VoiceCopy(b).frequencyOverride, c.hz) << c.pitch;
  }
  // An unknown voice gives 0x80004005 here, not the 0x80070057 that the 3D calls return.
  EXPECT_EQ(dsound::SetVoicePitch(0x0BAD0000, 0), 0x80004005u);
}

}  // namespace
