// The pull engine apart from the device: whole chunks, the carry that fills
// every pull exactly, what a pull publishes to the mixer, and muting.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/Output.h"

namespace {

// Sizes are in bytes: a stereo float frame takes 8 and a chunk of 480 frames 3840. One byte over a
// chunk (3841) costs a second chunk, a negative request costs none, and 100000 bytes, which would
// need 27 chunks, is capped at 20.
TEST(Output, ChunkArithmetic) {
  struct Case {
    int64_t additional;
    uint32_t chunks;
  } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {3840, 1}, {3841, 2}, {76800, 20}, {100000, 20}};
  for (const Case& c : cases) EXPECT_EQ(audio::ChunksForRequest(c.additional), c.chunks) << c.additional;
  EXPECT_EQ(audio::QueuedFramesFor(3840, 3840), 0u);
  // The 840 bytes between the two arguments make 105 frames; when the first exceeds the second, as
  // below, the result is 0 and does not wrap around.
  EXPECT_EQ(audio::QueuedFramesFor(3000, 3840), 105u);
  EXPECT_EQ(audio::QueuedFramesFor(5000, 3840), 0u);
}

// Only an unset, empty or exact "0" value leaves the sound on. "00" mutes, so the value is
// compared as text, not as a number.
TEST(Output, MuteSwitch) {
  struct Case {
    const char* value;
    bool muted;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
  for (const Case& c : cases) EXPECT_EQ(audio::MuteRequested(c.value), c.muted) << (c.value ? c.value : "unset");
}

// A mixer writing a running frame number into both channels, and recording
// what each call saw of its pull.
struct Ramp {
  // Starts at 1 so that the first frame can be told from silence.
  float next = 1;
  std::vector<audio::PullInfo> seen;
  audio::MixFunction Function() {
    // The function holds a pointer to this Ramp, which must therefore outlive the Puller and stay
    // where it is.
    return [this](float* out, unsigned frames) {
      const audio::PullInfo* pull = audio::CurrentPull();
      seen.push_back(pull ? *pull : audio::PullInfo{});
      for (unsigned i = 0; i < frames; ++i) {
        out[2 * i] = next;
        out[2 * i + 1] = -next;
        next += 1;
      }
    };
  }
};

TEST(Output, EveryPullIsFilledExactlyAndTheStreamHasNoGap) {
  Ramp ramp;
  audio::Puller puller(ramp.Function());
  std::vector<float> heard;
  const int pulls[] = {480, 256, 256, 1000, 7, 479, 481, 960, 1, 2000};
  // For example, the first 256 after the 480 renders one chunk and carries 224 frames; the next
  // 256 lacks 32, renders another and carries 448. The pull of 7 then renders nothing.
  for (int frames : pulls) {
    // 99 marks samples that the pull fails to write.
    std::vector<float> buffer(2 * size_t(frames), 99.0f);
    const uint32_t carryBefore = puller.CarryFrames();
    const size_t callsBefore = ramp.seen.size();
    puller.Pull(reinterpret_cast<uint8_t*>(buffer.data()), int64_t(frames) * 8, false);
    heard.insert(heard.end(), buffer.begin(), buffer.end());
    EXPECT_LT(puller.CarryFrames(), 480u);
    // Exactly the chunks the part not covered by the carry needs.
    const int64_t missing = std::max<int64_t>(0, frames - int64_t(carryBefore));
    EXPECT_EQ(ramp.seen.size() - callsBefore, size_t((missing + 479) / 480)) << frames;
    for (size_t c = callsBefore; c < ramp.seen.size(); ++c) {
      // The carry is the same for every chunk of a pull, while renderedFrames grows by 480 from 0.
      EXPECT_EQ(ramp.seen[c].queuedFrames, carryBefore);
      EXPECT_EQ(ramp.seen[c].renderedFrames, 480 * (c - callsBefore));
      EXPECT_NE(ramp.seen[c].timeNs, 0u);
    }
  }
  for (size_t i = 0; i < heard.size() / 2; ++i) {
    ASSERT_EQ(heard[2 * i], float(i + 1)) << i;
    ASSERT_EQ(heard[2 * i + 1], -float(i + 1)) << i;
  }
  EXPECT_EQ(audio::CurrentPull(), nullptr);  // only inside a pull
}

TEST(Output, APullBeyondTwentyChunksEndsInSilence) {
  Ramp ramp;
  audio::Puller puller(ramp.Function());
  std::vector<float> buffer(2 * 10000, 99.0f);
  puller.Pull(reinterpret_cast<uint8_t*>(buffer.data()), 10000 * 8, false);
  EXPECT_EQ(ramp.seen.size(), 20u);
  // Twenty chunks give 9600 frames, so index 9599 is the last with sound and the remaining 400 are
  // zeros.
  EXPECT_EQ(buffer[2 * 9599], 9600.0f);
  EXPECT_EQ(buffer[2 * 9600], 0.0f);
  EXPECT_EQ(buffer[2 * 9999 + 1], 0.0f);
  EXPECT_EQ(puller.CarryFrames(), 0u);
}

TEST(Output, MutingSilencesTheDeviceWhileTheMixerAndCountersRunOn) {
  Ramp ramp;
  audio::Puller puller(ramp.Function());
  // The counters outlive a single Puller, so only differences are compared.
  const audio::OutputCounters before = audio::ReadOutputCounters();
  std::vector<float> buffer(2 * 960, 99.0f);
  puller.Pull(reinterpret_cast<uint8_t*>(buffer.data()), 960 * 8, true);
  for (float s : buffer) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(ramp.seen.size(), 2u);
  const audio::OutputCounters after = audio::ReadOutputCounters();
  EXPECT_EQ(after.renderedChunks - before.renderedChunks, 2u);
  EXPECT_EQ(after.submittedChunks - before.submittedChunks, 2u);
}

}  // namespace
