// The voice adapters on a voice the sound layer knows: a looping buffer made
// through the DirectSound hooks and mixed offline, so the adapters' effect is
// heard in the rendered samples and read back in the voice's own record.
#include <gtest/gtest.h>

#include "kernel/GuestMemory.h"
#include "tests/audio/AudioFixture.h"
#include "title/VoiceAdapters.h"

namespace {

using audiotest::ToneLevel;

class VoiceAdapterKnownVoice : public audiotest::DirectSoundTest {};

TEST_F(VoiceAdapterKnownVoice, PitchAdaptersMoveTheToneTheMixerRenders) {
  // 1 kHz at 48 kHz, ten whole periods, looping.
  const uint32_t voice = PlayingMono(audiotest::Sine(480, 1000, 48000, 0.5), 48000, true);
  struct Case {
    size_t slot;
    int32_t pitch;
    double heard, gone;  // the tone heard, and the original that must be gone
  };
  const Case cases[] = {{165, 4096, 2000, 1000}, {182, -4096, 500, 1000}, {165, 0, 1000, 2000}};
  for (const Case& c : cases) {
    hooks.Context().eax = 0x55;
    const auto result = hooks.CallSlot(c.slot, {voice, static_cast<uint32_t>(c.pitch)});
    EXPECT_EQ(result.eax, 0u) << c.slot;
    EXPECT_EQ(result.popped, 12u);
    Render(960);  // let the change settle
    const auto out = Render(4800);
    EXPECT_GT(ToneLevel(out.left, c.heard), 0.05) << c.pitch;
    EXPECT_GT(ToneLevel(out.left, c.heard), 100 * ToneLevel(out.left, c.gone)) << c.pitch;
  }
}

TEST_F(VoiceAdapterKnownVoice, PropertiesAndPreCalculated3DGoThroughTheVoice) {
  const uint32_t voice = CreateBuffer(0, 64, Pcm16(1, 48000), MixBins({{4, -100}, {5, -200}}));
  const uint32_t block = Alloc(56);
  for (uint32_t i = 0; i < 13; ++i) kernel::WriteU32(block + 4 + 4 * i, 100 + i);
  kernel::WriteU32(block, 0xFF);
  const uint32_t out = Alloc(92);

  EXPECT_EQ(hooks.CallSlot(180, {voice, 7}).eax, 0u);  // any non-zero value turns it on
  EXPECT_EQ(hooks.CallSlot(179, {voice, block}).eax, 0u);
  const auto result = hooks.CallSlot(178, {voice, out});
  EXPECT_EQ(result.eax, 0u);
  EXPECT_EQ(result.popped, 12u);
  EXPECT_EQ(kernel::ReadU32(out), 2u);  // two bins
  EXPECT_EQ(kernel::ReadU32(out + 4), 4u);
  EXPECT_EQ(static_cast<int32_t>(kernel::ReadU32(out + 8)), -100);
  EXPECT_EQ(kernel::ReadU32(out + 12), 5u);
  EXPECT_EQ(kernel::ReadU32(out + 72), 100u);  // the pre-calculated values are reported
  EXPECT_EQ(kernel::ReadU32(out + 88), 107u);

  // Off again: the record reports zeros in their place.
  EXPECT_EQ(hooks.CallSlot(180, {voice, 0}).eax, 0u);
  hooks.CallSlot(178, {voice, out});
  EXPECT_EQ(kernel::ReadU32(out + 72), 0u);
  EXPECT_EQ(hooks.CallSlot(166, {voice, 3}).eax, 0u);
  EXPECT_EQ(hooks.CallSlot(181, {voice, 3}).eax, 0u);
}

}  // namespace
