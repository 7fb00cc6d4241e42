// The mixer's cost for one render period (480 frames, 10 ms) with 64 voices,
// against the period itself and against a plain native mix of the same
// voices from pre-decoded host arrays, measured in the same run. For Xbox
// ADPCM it also reports block decodes per block played (1.00 is the floor).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "audio/Adpcm.h"
#include "audio/BufferHooks.h"
#include "audio/DirectSound.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kVoices = 64;
constexpr unsigned kFrames = 480;
constexpr double kPeriodNs = 10e6;
constexpr uint32_t kRate = 22050;
constexpr unsigned kBlocks = 345;  // about 1 s of mono ADPCM at 22,050 Hz

// Takes the mix function and drops it, so no output started here pulls audio and the benchmark's
// own calls to Mix advance the voices.
void NoOutput(audio::MixFunction) {}

// Builds a mono wave format record in guest memory and returns its guest address, which goes into
// the buffer description.
uint32_t Format(uint16_t tag, uint16_t align, uint16_t bits) {
  const uint32_t f = kernel::AllocateSystemMemory(20, 16);
  kernel::WriteU16(f, tag);
  kernel::WriteU16(f + 2, 1);
  kernel::WriteU32(f + 4, kRate);
  kernel::WriteU16(f + 12, align);
  kernel::WriteU16(f + 14, bits);
  return f;
}

// 64 looping mono voices of the same sound: as Xbox ADPCM in guest memory,
// and its decoded frames as host arrays for the native mix.
struct Scene {
  std::vector<std::vector<int16_t>> decoded;
  // The guest memory and sound state are reset before the first allocation, so each scene starts
  // from the same point. The generator has a fixed seed and is drawn from equally often for either
  // format, so the ADPCM and PCM16 runs play the same sound from the same positions.
  Scene(bool adpcm) {
    kernel::ReserveGuestSpace();
    kernel::ResetGuestMemoryForTests();
    dsound::SetOutputStarterForTests(&NoOutput);
    dsound::ResetStateForTests();
    std::mt19937 rng(1);
    for (unsigned v = 0; v < kVoices; ++v) {
      std::vector<uint8_t> blocks(36 * kBlocks);
      for (auto& b : blocks) b = uint8_t(rng());
      std::vector<int16_t> frames;
      for (unsigned k = 0; k < kBlocks; ++k) {
        // Byte 2 of a mono block's header is the ADPCM step index. Random bytes could exceed the
        // step table's last index, 88, so this keeps it within 0 to 59.
        blocks[36 * k + 2] = uint8_t(rng() % 60);
        int16_t cache[65 * 8];
        dsound::DecodeAdpcmBlock(blocks.data() + 36 * k, 1, cache);
        // A 36-byte block is a 4-byte header and 32 bytes of 4-bit codes, so 64 frames are kept
        // per block: 345 x 64 = 22,080 frames for each voice.
        frames.insert(frames.end(), cache, cache + 64);
      }
      // The same sound takes 36 x 345 = 12,420 bytes as ADPCM and 2 x 22,080 = 44,160 bytes as
      // PCM16.
      const uint32_t bytes = adpcm ? uint32_t(blocks.size()) : uint32_t(2 * frames.size());
      const uint32_t desc = kernel::AllocateSystemMemory(24, 16), out = kernel::AllocateSystemMemory(4, 16);
      const uint32_t words[6] = {24, 0, bytes, adpcm ? Format(0x69, 36, 4) : Format(1, 2, 16), 0, 0};
      kernel::WriteGuest(desc, words, sizeof(words));
      dsound::CreateBuffer(desc, out);
      const uint32_t object = kernel::ReadU32(out);
      // Held to the end of this pass, because the voice record is looked up and edited directly.
      std::lock_guard lock(dsound::StateMutex());
      dsound::Voice& voice = *dsound::FindVoice(object);
      if (adpcm) {
        kernel::WriteGuest(voice.data, blocks.data(), blocks.size());
      } else {
        kernel::WriteGuest(voice.data, frames.data(), 2 * frames.size());
      }
      voice.playing = voice.looping = 1;
      // Scattered starts keep the voices from all crossing block borders and loop ends in the same
      // render.
      voice.position = double(rng() % (64 * kBlocks));
      // Moves the frames away, so it has to come after they are copied to the guest.
      decoded.push_back(std::move(frames));
    }
  }
};

// The same work without the guest, the voice records or ADPCM: interpolate
// each voice from a host array, scale and add.
struct NativeMix {
  std::vector<double> positions = std::vector<double>(kVoices, 0.0);
  void Render(const Scene& scene, float* out) {
    std::fill(out, out + 2 * kFrames, 0.0f);
    // 22,050 / 48,000 = 0.459375 source frames per output frame, so one 480-frame render advances
    // a voice by 220.5 frames.
    const double step = kRate / 48000.0;
    for (unsigned v = 0; v < kVoices; ++v) {
      const std::vector<int16_t>& s = scene.decoded[v];
      double p = positions[v];
      for (unsigned i = 0; i < kFrames; ++i) {
        // The last frame interpolates towards frame 0, as the voices loop: f = 22,079 gives n = 0.
        const size_t f = size_t(p), n = f + 1 < s.size() ? f + 1 : 0;
        const float t = float(p - double(f));
        const float a = s[f] / 32768.0f, b = s[n] / 32768.0f;
        const float c = a + (b - a) * t;
        out[2 * i] += c * 0.5f;
        out[2 * i + 1] += c * 0.5f;
        p += step;
        // One subtraction is enough because the step is below 1. The remainder keeps the fraction
        // across the loop.
        if (p >= double(s.size())) p -= double(s.size());
      }
      positions[v] = p;
    }
    // Clamped once after all voices are added: 64 voices at gain 0.5 can reach 32, and clamping
    // earlier would change the sum.
    for (unsigned i = 0; i < 2 * kFrames; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }
};

// Times both mixes back to back in each iteration with its own clock, since the library's own time
// covers the two together. The library may call this several times while it settles the iteration
// count; each call builds a new scene and starts its totals at zero.
void MixBench(benchmark::State& state, bool adpcm) {
  Scene scene(adpcm);
  NativeMix native;
  std::vector<float> out(2 * kFrames), reference(2 * kFrames);
  double mixNs = 0, nativeNs = 0;
  uint64_t renders = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    native.Render(scene, reference.data());
    const auto t1 = Clock::now();
    dsound::Mix(out.data(), kFrames);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(reference.data());
    nativeNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    mixNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++renders;
  }
  state.counters["mix_us"] = mixNs / double(renders) / 1000;
  state.counters["native_us"] = nativeNs / double(renders) / 1000;
  state.counters["share_of_period"] = mixNs / double(renders) / kPeriodNs;
  state.counters["ratio_to_native"] = mixNs / nativeNs;
  benchsupport::Result(state, adpcm ? "audio_mix: 64 ADPCM voices, one 10 ms period vs native mix"
                             : "audio_mix: 64 PCM16 voices, one 10 ms period vs native mix",
                       mixNs / double(renders) / 1000, nativeNs / double(renders) / 1000, "us");
  if (adpcm) {
    std::lock_guard lock(dsound::StateMutex());
    // Blocks the voices moved through: each render advances 64 voices by 220.5 frames, and at 64
    // frames a block that is 220.5 blocks. Dividing the decode count by this shows how often a
    // block is decoded again.
    const double blocksPlayed = double(renders) * kVoices * kFrames * (kRate / 48000.0) / 64.0;
    state.counters["decodes_per_block"] = double(dsound::GetStats().adpcmDecodes) / blocksPlayed;
  }
}

void BM_Mix64AdpcmVoices(benchmark::State& state) { MixBench(state, true); }
void BM_Mix64Pcm16Voices(benchmark::State& state) { MixBench(state, false); }
BENCHMARK(BM_Mix64AdpcmVoices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix64Pcm16Voices)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
