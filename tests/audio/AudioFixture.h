/*
 * The fixture gives each test an empty voice state and builds voices by writing guest descriptors
 * and calling hook slots on them, so the creation and play paths under test are the real ones.
 * CreateBuffer and CreateStream return object addresses, which DataOf, VoiceCopy and the slot
 * calls take as their key. Sample data goes into guest memory before the voice is played. Render
 * then pulls mixed frames on the calling thread, which moves the voices forward, and the free
 * functions make signals and measure the result.
 */
#pragma once
// Offline DirectSound fixture: voices built through the real hooks on guest
// memory, the mixer driven directly (no device is opened), and small signal
// measures for the rendered output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "audio/BufferHooks.h"
#include "audio/DirectSound.h"
#include "audio/StreamHooks.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/HookHarness.h"

namespace audiotest {

// Discards the mix function it is handed, so a test's own calls to Mix are what move the voices.
inline void NoOutput(audio::MixFunction) {}

struct Stereo {
  std::vector<float> left, right;
};

class DirectSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsound::SetOutputStarterForTests(&NoOutput);
    dsound::ResetStateForTests();
  }
  // Voice state is global to the layer, so it is cleared here too and no voice outlives its test.
  void TearDown() override { dsound::ResetStateForTests(); }

  uint32_t Alloc(uint32_t bytes) {
    const uint32_t a = kernel::AllocateSystemMemory(bytes, 16);
    EXPECT_NE(a, 0u);
    return a;
  }
  // Fills 16 of the 20 bytes allocated; the last four stay as the allocator left them. The word at
  // 8 is bytes per second, for example 48000 * 2 = 96000 for mono 16-bit.
  uint32_t Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits) {
    const uint32_t f = Alloc(20);
    kernel::WriteU16(f, tag);
    kernel::WriteU16(f + 2, channels);
    kernel::WriteU32(f + 4, rate);
    kernel::WriteU32(f + 8, rate * align);
    kernel::WriteU16(f + 12, align);
    kernel::WriteU16(f + 14, bits);
    return f;
  }
  uint32_t Pcm16(uint16_t channels, uint32_t rate) { return Format(1, channels, rate, 2 * channels, 16); }
  uint32_t MixBins(const std::vector<std::pair<uint32_t, int32_t>>& pairs) {
    // The 8 extra bytes keep the array allocation above zero when the list of pairs is empty.
    const uint32_t record = Alloc(8), array = Alloc(8 * uint32_t(pairs.size()) + 8);
    kernel::WriteU32(record, uint32_t(pairs.size()));
    kernel::WriteU32(record + 4, array);
    for (size_t k = 0; k < pairs.size(); ++k) {
      kernel::WriteU32(array + 8 * uint32_t(k), pairs[k].first);
      kernel::WriteU32(array + 8 * uint32_t(k) + 4, uint32_t(pairs[k].second));
    }
    return record;
  }
  // A buffer through DirectSoundCreateBuffer (slot 244); its object address.
  uint32_t CreateBuffer(uint32_t flags, uint32_t bytes, uint32_t format, uint32_t mixBins = 0) {
    const uint32_t desc = Alloc(24), out = Alloc(4);
    const uint32_t words[6] = {24, flags, bytes, format, mixBins, 0};
    kernel::WriteGuest(desc, words, sizeof(words));
    EXPECT_EQ(hooks.CallSlot(244, {desc, out}).eax, 0u);
    return kernel::ReadU32(out);
  }
  // The object must be a known voice: the lookup is dereferenced without a null test.
  uint32_t DataOf(uint32_t object) {
    std::lock_guard lock(dsound::StateMutex());
    return dsound::FindVoice(object)->data;
  }
  // The copy is taken under the lock, so a test can read its fields without holding it. An unknown
  // object gives a default Voice.
  dsound::Voice VoiceCopy(uint32_t object) {
    std::lock_guard lock(dsound::StateMutex());
    dsound::Voice* v = dsound::FindVoice(object);
    return v ? *v : dsound::Voice{};
  }
  void WriteI16(uint32_t address, const std::vector<int16_t>& samples) {
    kernel::WriteGuest(address, samples.data(), 2 * samples.size());
  }
  // A mono 16-bit buffer holding samples, playing (looping when asked).
  uint32_t PlayingMono(const std::vector<int16_t>& samples, uint32_t rate, bool loop, uint32_t flags = 0,
                       uint32_t mixBins = 0) {
    const uint32_t b = CreateBuffer(flags, uint32_t(2 * samples.size()), Pcm16(1, rate), mixBins);
    WriteI16(DataOf(b), samples);
    EXPECT_EQ(hooks.CallSlot(170, {b, 0, 0, loop ? 1u : 0u}).eax, 0u);
    return b;
  }
  // Mixes in chunks of at most 480 frames: 1000 frames become calls of 480, 480 and 40. Tests that
  // count renders depend on this split.
  Stereo Render(unsigned frames) {
    Stereo s;
    std::vector<float> chunk(2 * 480);
    for (unsigned done = 0; done < frames; done += 480) {
      const unsigned n = std::min(480u, frames - done);
      dsound::Mix(chunk.data(), n);
      for (unsigned i = 0; i < n; ++i) {
        s.left.push_back(chunk[2 * i]);
        s.right.push_back(chunk[2 * i + 1]);
      }
    }
    return s;
  }

  // A stream through DirectSoundCreateStream (slot 245); its object address.
  uint32_t CreateStream(uint32_t format, uint32_t maxPackets, uint32_t callback = 0, uint32_t context = 0,
                        uint32_t flags = 0) {
    const uint32_t desc = Alloc(24), out = Alloc(4);
    // Unlike the buffer descriptor, this one has no leading size word; the flags come first.
    const uint32_t words[6] = {flags, maxPackets, format, callback, context, 0};
    kernel::WriteGuest(desc, words, sizeof(words));
    EXPECT_EQ(hooks.CallSlot(245, {desc, out}).eax, 0u);
    return kernel::ReadU32(out);
  }
  struct Packet {
    uint32_t record, data, completed, status;
  };
  // A media packet of `samples` (16-bit) with its completed-size and status
  // words, submitted to the stream with Process (slot 155).
  Packet Submit(uint32_t stream, const std::vector<int16_t>& samples, uint32_t context, bool withStatus = true) {
    // The 16 spare bytes give even an empty packet an address. Without a status word its pointer
    // is 0.
    Packet p{Alloc(24), Alloc(uint32_t(2 * samples.size()) + 16), Alloc(4), withStatus ? Alloc(4) : 0};
    WriteI16(p.data, samples);
    const uint32_t words[6] = {p.data, uint32_t(2 * samples.size()), p.completed, p.status, context, 0};
    kernel::WriteGuest(p.record, words, sizeof(words));
    EXPECT_EQ(hooks.CallSlot(155, {stream, p.record, 0}).eax, 0u);
    return p;
  }

  fixtures::HookHarness hooks;
};

inline float Peak(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}
inline double Rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return x.empty() ? 0 : std::sqrt(s / double(x.size()));
}
// Power of one frequency (Goertzel) per sample.
inline double ToneLevel(const std::vector<float>& x, double hz, double rate = 48000) {
  const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / double(x.size());
}
// The amplitude is a fraction of full scale and must stay within 1, or the rounded value no longer
// fits 16 bits.
inline std::vector<int16_t> Sine(size_t n, double hz, double rate, double amplitude) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * double(i) / rate)));
  return s;
}
inline std::vector<int16_t> Constant(size_t n, int16_t value) { return std::vector<int16_t>(n, value); }

}  // namespace audiotest
