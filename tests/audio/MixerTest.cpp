// The mixer offline: gains and routing, resampling and the end of a buffer,
// 3D attenuation and pan, the final clamp, and the audible-position clock.
#include <cfloat>
#include <atomic>
#include <chrono>
#include <thread>

#include "audio/DeviceHooks.h"
#include "audio/VoiceEntry.h"
#include "kernel/Handles.h"
#include "kernel/Object.h"
#include "kernel/VirtualMemory.h"
#include "tests/audio/AudioFixture.h"

namespace {

using namespace audiotest;

constexpr float kPlainHeadroom = 0.501187f;
constexpr int16_t kHalf = 16384;  // 0.5 exactly

class Mixer : public DirectSoundTest {};

TEST_F(Mixer, MixBinsVolumesAndHeadroomGiveTheseLevels) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> bins;  // empty: the default pair
    float left, right;                               // gain of a full-scale sample
  } cases[] = {
      {"default bins", {}, kPlainHeadroom, kPlainHeadroom},
      {"centre bin", {{2, 0}}, 0.707f * kPlainHeadroom, 0.707f * kPlainHeadroom},
      {"bin 3 alone is not routed", {{3, 0}}, kPlainHeadroom, kPlainHeadroom},
      {"bin 3 beside a speaker bin is ignored", {{0, 0}, {3, 0}}, kPlainHeadroom, 0},
      {"one side takes its loudest bin", {{0, 0}, {4, -600}}, kPlainHeadroom, 0},
      {"-10000 silences a bin", {{0, -10000}, {1, 0}}, 0, kPlainHeadroom},
      {"-9999 does not", {{0, -9999}, {1, 0}}, std::pow(10.0f, -9999 / 2000.0f) * kPlainHeadroom, kPlainHeadroom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsound::ResetStateForTests();
    PlayingMono(Constant(4800, kHalf), 48000, true, 0, c.bins.empty() ? 0 : MixBins(c.bins));
    Stereo out = Render(480);
    EXPECT_NEAR(out.left[100], 0.5f * c.left, 1e-6);
    EXPECT_NEAR(out.right[100], 0.5f * c.right, 1e-6);
  }
}

TEST_F(Mixer, StereoDefaultBinsKeepTheChannelsApart) {
  std::vector<int16_t> frames(2 * 4800);
  const auto left = Sine(4800, 1000, 48000, 0.5), right = Sine(4800, 2000, 48000, 0.5);
  for (size_t i = 0; i < 4800; ++i) {
    frames[2 * i] = left[i];
    frames[2 * i + 1] = right[i];
  }
  const uint32_t b = CreateBuffer(0, uint32_t(2 * frames.size()), Pcm16(2, 48000));
  WriteI16(DataOf(b), frames);
  hooks.CallSlot(170, {b, 0, 0, 1});
  Stereo out = Render(4800);
  EXPECT_GT(ToneLevel(out.left, 1000), 100 * ToneLevel(out.left, 2000));
  EXPECT_GT(ToneLevel(out.right, 2000), 100 * ToneLevel(out.right, 1000));
  EXPECT_NEAR(Peak(out.left), 0.5f * kPlainHeadroom, 1e-3);
}

TEST_F(Mixer, ResamplesAndStopsAtTheEndOfTheRegion) {
  // 100 frames at 22,050 Hz sound for ceil(100 / 0.459375) = 218 output frames.
  const uint32_t b = PlayingMono(Constant(100, kHalf), 22050, false);
  Stereo out = Render(480);
  size_t sounding = 0;
  for (float v : out.left) sounding += v != 0;
  EXPECT_EQ(sounding, 218u);
  EXPECT_NE(out.left[217], 0.0f);
  EXPECT_EQ(out.left[218], 0.0f);
  dsound::Voice v = VoiceCopy(b);
  EXPECT_EQ(v.playing, 0);
  EXPECT_EQ(v.position, 0.0);

  // Play without the from-start flag starts at 0 again: the mixer rewound it.
  hooks.CallSlot(170, {b, 0, 0, 0});
  hooks.CallSlot(187, {b, 48000});  // the override makes one frame per frame
  Render(40);
  EXPECT_EQ(VoiceCopy(b).position, 40.0);
}

TEST_F(Mixer, TheLastFrameHoldsAndALoopLeansTowardsItsStart) {
  // Two frames {0, 0.5} at 24 kHz: half a frame per output frame.
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "looping" : "one shot");
    dsound::ResetStateForTests();
    PlayingMono({0, kHalf}, 24000, loop);
    Stereo out = Render(4);
    const float g = kPlainHeadroom;
    EXPECT_FLOAT_EQ(out.left[0], 0.0f);
    EXPECT_FLOAT_EQ(out.left[1], 0.25f * g);
    EXPECT_FLOAT_EQ(out.left[2], 0.5f * g);
    EXPECT_FLOAT_EQ(out.left[3], (loop ? 0.25f : 0.5f) * g);
  }
}

TEST_F(Mixer, ThreeDimensionalVoicesFadeWithDistanceAndPan) {
  struct Case {
    const char* name;
    float x, y, z, minimum, maximum;
    std::vector<float> curve;
    float left, right;
  } cases[] = {
      {"right of the listener at distance 2", 2, 0, 0, 1, 10, {}, 0, 0.5f},
      {"beyond the maximum", 20, 0, 0, 1, 10, {}, 0, 0.1f},
      {"inside the minimum", 0, 0, 0.5f, 1, 10, {}, 1, 1},
      {"one curve point", 0, 0, 2, 1, 3, {0.25f}, 0.625f, 0.625f},
      {"left of the listener", -3, 0, 0, 1, 10, {}, 1.0f / 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsound::ResetStateForTests();
    const uint32_t b = PlayingMono(Constant(4800, kHalf), 48000, true, 0x10);
    auto bits = [](float f) {
      uint32_t u;
      std::memcpy(&u, &f, 4);
      return u;
    };
    hooks.CallSlot(252, {b, bits(c.x), bits(c.y), bits(c.z), 0});
    hooks.CallSlot(251, {b, bits(c.minimum), 0});
    hooks.CallSlot(250, {b, bits(c.maximum), 0});
    if (!c.curve.empty()) {
      const uint32_t points = Alloc(4 * uint32_t(c.curve.size()));
      kernel::WriteGuest(points, c.curve.data(), 4 * c.curve.size());
      hooks.CallSlot(253, {b, points, uint32_t(c.curve.size()), 0});
    }
    Stereo out = Render(480);
    EXPECT_NEAR(out.left[10], 0.5f * c.left, 1e-6);
    EXPECT_NEAR(out.right[10], 0.5f * c.right, 1e-6);
  }
}

TEST_F(Mixer, ARotatedListenerTurnsTheSides) {
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  // Front (1, 0, 0) and top (0, 1, 0): right is top x front = (0, 0, -1).
  fixtures::CallOn(hooks.ctx, &dsound::IDirectSound_SetOrientation,
                   {0, bits(1), 0, 0, 0, bits(1), 0, 0});
  const uint32_t ahead = PlayingMono(Constant(4800, kHalf), 48000, true, 0x10);
  hooks.CallSlot(252, {ahead, 0, 0, bits(1), 0});
  Stereo out = Render(480);
  EXPECT_GT(out.left[10], 0.0f);
  EXPECT_EQ(out.right[10], 0.0f);
  hooks.CallSlot(252, {ahead, 0, 0, bits(-1), 0});
  out = Render(480);
  EXPECT_EQ(out.left[10], 0.0f);
  EXPECT_GT(out.right[10], 0.0f);
}

TEST_F(Mixer, PanStaysAPanWithAListenerOfAnyLength) {
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  // A top vector of length 5 makes the raw pan 5: the left side must be
  // silent, not phase-inverted, and the right side no louder than full.
  fixtures::CallOn(hooks.ctx, &dsound::IDirectSound_SetOrientation, {0, 0, 0, bits(1), 0, bits(5), 0, 0});
  const uint32_t b = PlayingMono(Constant(4800, kHalf), 48000, true, 0x10);
  hooks.CallSlot(252, {b, bits(2), 0, 0, 0});
  Stereo out = Render(480);
  EXPECT_EQ(out.left[10], 0.0f);
  EXPECT_NEAR(out.right[10], 0.5f * 0.5f, 1e-6);
}

TEST_F(Mixer, ExtremeGainsNeverReachTheOutputAsNanOrInfinity) {
  struct Case {
    const char* name;
    int32_t volume, headroom;
  } cases[] = {{"huge volume", INT32_MAX, 0}, {"negative headroom", 0, INT32_MIN}, {"both", INT32_MAX, INT32_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsound::ResetStateForTests();
    const uint32_t b = PlayingMono(Constant(4800, kHalf), 48000, true);
    hooks.CallSlot(164, {b, uint32_t(c.volume)});
    hooks.CallSlot(168, {b, uint32_t(c.headroom)});
    const dsound::Voice v = VoiceCopy(b);
    EXPECT_TRUE(std::isfinite(v.volume) && std::isfinite(v.headroom));
    Stereo out = Render(480);
    for (size_t i = 0; i < out.left.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
      ASSERT_LE(std::fabs(out.left[i]), 1.0f);
    }
  }
}

TEST_F(Mixer, TheSumIsClampedAndThePeakCounted) {
  PlayingMono(Constant(4800, 26214), 48000, true, 0x200000);  // 0.8, full headroom
  PlayingMono(Constant(4800, 26214), 48000, true, 0x200000);
  Stereo out = Render(480);
  EXPECT_EQ(out.left[5], 1.0f);
  EXPECT_EQ(out.right[5], 1.0f);
  std::lock_guard lock(dsound::StateMutex());
  EXPECT_EQ(dsound::GetStats().mixerPeak, 1.0f);
  EXPECT_EQ(dsound::GetStats().mixRenders, 1u);
}

TEST_F(Mixer, PreCalculatedLevelsReplaceTheListener) {
  const uint32_t b = PlayingMono(Constant(4800, kHalf), 48000, true, 0x10);
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  hooks.CallSlot(252, {b, bits(50), 0, 0, 0});  // far right: ignored once pre-calculated
  ASSERT_EQ(dsound::SetVoicePreset3D(b, 1), 0u);
  const uint32_t block = Alloc(56);
  kernel::WriteU32(block, 0x03);
  kernel::WriteU32(block + 4, uint32_t(-600));  // A
  kernel::WriteU32(block + 8, 0);               // B
  ASSERT_EQ(dsound::SetVoice3DParameters(b, block), 0u);
  Stereo out = Render(480);
  const float expected = 0.5f * std::pow(10.0f, -0.3f);
  EXPECT_NEAR(out.left[10], expected, 1e-6);
  EXPECT_NEAR(out.right[10], expected, 1e-6);
}

TEST_F(Mixer, TheReportedPositionFollowsTheClockAndNeverPassesTheMixer) {
  const uint32_t a = PlayingMono(Constant(48000, kHalf), 48000, false);
  const uint32_t b = PlayingMono(Constant(48000, kHalf), 48000, false);
  const uint32_t cursors = Alloc(8);
  hooks.CallSlot(175, {a, cursors, cursors + 4});
  EXPECT_EQ(kernel::ReadU32(cursors), 0u);        // before the first render
  EXPECT_EQ(kernel::ReadU32(cursors + 4), 512u);  // 256 frames ahead, 16-bit mono
  Render(480);
  const dsound::Voice va = VoiceCopy(a), vb = VoiceCopy(b);
  EXPECT_EQ(va.clockStart, vb.clockStart);  // one render, one clock start
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  hooks.CallSlot(175, {a, cursors, 0});
  const uint32_t played = kernel::ReadU32(cursors);
  EXPECT_GT(played, 0u);
  EXPECT_LE(played, 2u * 480);  // never past what the mixer rendered
  std::lock_guard lock(dsound::StateMutex());
  EXPECT_LE(dsound::VoicePosition(*dsound::FindVoice(a), audio::SteadyNowNs() + 1000000000ull), 480.0);
}

TEST_F(Mixer, PausedAndDeferredVoicesWaitAndSynchronisePlaybackStartsThem) {
  const uint32_t b = CreateBuffer(0, 9600, Pcm16(1, 48000));
  WriteI16(DataOf(b), Constant(4800, kHalf));
  hooks.CallSlot(170, {b, 0, 0, 4 | 1});  // synchronised
  EXPECT_EQ(Peak(Render(480).left), 0.0f);
  EXPECT_EQ(VoiceCopy(b).position, 0.0);
  fixtures::CallOn(hooks.ctx, &dsound::IDirectSound_SynchronizePlayback, {0});
  EXPECT_GT(Peak(Render(480).left), 0.0f);
  hooks.CallSlot(247, {b, 1});  // paused
  EXPECT_EQ(Peak(Render(480).left), 0.0f);
  hooks.CallSlot(247, {b, 0});
  EXPECT_GT(Peak(Render(480).left), 0.0f);
}

// The title may free sample memory a voice is still reading, or the status
// words of a packet the mixer is finishing, from any thread and at any moment
// of a render: the render never reads or writes pages that are gone (a write
// into freed memory is dropped), and the voice then plays silence.
TEST_F(Mixer, SampleMemoryFreedWhileMixingPlaysSilenceAndNeverFaults) {
  constexpr uint32_t kBytes = 64 * 1024;
  uint32_t base = 0, size = kBytes;
  ASSERT_EQ(kernel::AllocateVirtualMemory(base, size, kernel::kMemReserve | kernel::kMemCommit, 4), 0u);
  // Each kind of reader: a 16-bit PCM buffer, an Xbox ADPCM buffer and a
  // stream packet, all looping over the title's own memory.
  const uint32_t pcm = CreateBuffer(0, 0, Pcm16(2, 48000));
  const uint32_t adpcm = CreateBuffer(0, 0, Format(0x69, 2, 44100, 72, 4));
  const uint32_t stream = CreateStream(Pcm16(2, 48000), 4);
  const auto fill = [&] { kernel::FillGuest(base, 0x35, kBytes); };
  fill();
  ASSERT_EQ(hooks.CallSlot(193, {pcm, base, kBytes}).eax, 0u);
  ASSERT_EQ(hooks.CallSlot(193, {adpcm, base, 72 * 800}).eax, 0u);
  hooks.CallSlot(170, {pcm, 0, 0, 1});
  hooks.CallSlot(170, {adpcm, 0, 0, 1});
  // Packets of two frames, so that every render finishes hundreds of them,
  // each writing its completed size and status into the title's region and
  // setting its event.
  kernel::ObjectPtr event = kernel::MakeEvent(true, false);
  const uint32_t eventHandle = kernel::InsertHandle(event);
  const uint32_t record = Alloc(24);
  const uint32_t words[6] = {base, 8, base + kBytes - 8, base + kBytes - 4, eventHandle, 0};
  kernel::WriteGuest(record, words, sizeof(words));
  const auto feed = [&] {
    for (size_t n = VoiceCopy(stream).packets.size(); n < 300; ++n) hooks.CallSlot(155, {stream, record, 0});
  };
  feed();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> frees{0};
  std::thread title([&] {
    while (!stop) {
      uint32_t at = base, length = kBytes;
      kernel::FreeVirtualMemory(at, length, kernel::kMemDecommit);
      frees.fetch_add(1);
      at = base, length = kBytes;
      kernel::AllocateVirtualMemory(at, length, kernel::kMemCommit, 4);
      fill();
    }
  });
  std::vector<float> out(2 * 480);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint64_t renders = 0;
  while (std::chrono::steady_clock::now() < end || frees < 1000) {
    dsound::Mix(out.data(), 480);
    ++renders;
    // Keep the stream fed, as a title would.
    feed();
  }
  stop = true;
  title.join();
  EXPECT_GT(renders, 100u);
  EXPECT_EQ(event->signalState, 1);

  // Gone for good: every voice goes on as silence.
  uint32_t at = base, length = kBytes;
  ASSERT_EQ(kernel::FreeVirtualMemory(at, length, kernel::kMemDecommit), 0u);
  const Stereo s = Render(4800);
  EXPECT_EQ(Peak(s.left), 0.0f);
  EXPECT_EQ(Peak(s.right), 0.0f);
  EXPECT_EQ(VoiceCopy(pcm).playing, 1);
  EXPECT_EQ(VoiceCopy(adpcm).playing, 1);
  kernel::CloseHandle(eventHandle);
}

}  // namespace
