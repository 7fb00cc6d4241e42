// The mixer: every voice resampled by linear interpolation into the 48 kHz
// stereo output through its gains, stream packets consumed and completed.
#include "audio/DirectSound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "app/services/Log.h"
#include "audio/Adpcm.h"
#include "audio/Capture.h"
#include "audio/Completion.h"
#include "audio/Gains.h"
#include "kernel/GuestMemory.h"

namespace dsound {
namespace {

constexpr double kOutputRate = 48000.0;

// The cached block of an Xbox ADPCM voice, decoded on first use. A block that
// is not readable guest memory decodes as silence.
void DecodeInto(Voice& voice, uint32_t block) {
  const unsigned channels = voice.channels;
  const uint8_t* bytes = kernel::GuestSpan(block, uint64_t(kAdpcmBlockBytesPerChannel) * channels);
  if (bytes) {
    DecodeAdpcmBlock(bytes, channels, voice.decodeCache);
  } else {
    std::memset(voice.decodeCache, 0, sizeof(voice.decodeCache));
  }
  voice.decodedBlock = block;
  ++GetStats().adpcmDecodes;
}

inline float AdpcmSample(Voice& voice, uint32_t base, uint64_t frame, unsigned channel) {
  const unsigned decoded = std::min<unsigned>(voice.channels, kAdpcmMaxChannels);
  channel = std::min(channel, decoded - 1);
  const uint32_t block =
      base + uint32_t((frame / kAdpcmFramesPerBlock) * kAdpcmBlockBytesPerChannel * voice.channels);
  const unsigned inBlock = unsigned(frame % kAdpcmFramesPerBlock);
  if (block != voice.decodedBlock) {
    // Frame 0 of a block is its header's first sample: reading it directly
    // keeps an interpolation across a block boundary from decoding the next
    // block and then the current one again, so each block decodes once.
    if (inBlock == 0) {
      int16_t first = 0;
      kernel::TryRead(block + 4 * channel, first);
      return float(first) / 32768.0f;
    }
    DecodeInto(voice, block);
  }
  return float(voice.decodeCache[inBlock * decoded + channel]) / 32768.0f;
}

// A decoded Xbox ADPCM block stays valid only while its memory does: once
// guest pages have gone (and maybe come back with other contents) every
// voice decodes its block again, so freed samples are not heard from the
// cache. Caller holds StateMutex.
void ForgetDecodesOfUnmappedMemory() {
  static uint64_t seenGeneration = 0;
  const uint64_t generation = kernel::GuestUnmapGeneration();
  if (generation == seenGeneration) return;
  seenGeneration = generation;
  for (auto& [object, v] : VoiceMap()) v.decodedBlock = ~uint64_t(0);
}

// PCM reads through a span of the voice's region checked once per render;
// anything outside it goes through the bounded per-sample read.
struct PcmSource {
  uint32_t base;
  const uint8_t* span;
  uint64_t spanBytes;
  uint32_t align;
  bool eightBit;
  unsigned lastChannel;

  float Sample(Voice& voice, uint64_t frame, unsigned channel) const {
    channel = std::min(channel, lastChannel);
    const uint64_t offset = frame * align + (eightBit ? channel : 2 * channel);
    if (span && offset + (eightBit ? 1 : 2) <= spanBytes) {
      if (eightBit) return float(int(span[offset]) - 128) / 128.0f;
      int16_t v;
      std::memcpy(&v, span + offset, 2);
      return float(v) / 32768.0f;
    }
    return FetchSample(voice, base, frame, channel);
  }
};

uint32_t RenderBuffer(Voice& v, const Gains& g, float* out, float* scratch, unsigned frames) {
  uint64_t start = 0, end = 0;
  if (v.looping) {
    start = FramesForBytes(v, v.loopStart);
    end = FramesForBytes(v, uint64_t(v.loopStart) + v.loopLength);
  } else {
    end = FramesForBytes(v, v.playLength);
  }
  const double step = double(EffectiveFrequency(v)) / kOutputRate;
  const uint32_t base = v.data + v.playStart;
  const bool adpcm = v.formatTag == kTagXboxAdpcm;
  const bool stereo = v.channels >= 2;
  PcmSource pcm{base, nullptr, 0, std::max<uint16_t>(v.blockAlign, 1), v.bitsPerSample == 8,
                unsigned(v.channels - 1)};
  if (!adpcm && v.data) {
    pcm.span = kernel::GuestSpan(base, v.playLength);
    pcm.spanBytes = pcm.span ? v.playLength : 0;
  }
  auto sample = [&](uint64_t f, unsigned c) {
    return adpcm ? AdpcmSample(v, base, f, c) : pcm.Sample(v, f, c);
  };
  uint32_t w = 0;
  for (unsigned i = 0; i < frames; ++i) {
    uint64_t f = uint64_t(v.position);
    if (f >= end) {
      if (!v.looping || end <= start) {
        v.playing = 0;
        v.position = 0;
        break;
      }
      v.position = std::fmod(v.position - double(start), double(end - start)) + double(start);
      f = uint64_t(v.position);
    }
    if (v.data == 0) break;
    uint64_t next = f + 1;
    if (next >= end) next = v.looping ? start : f;
    const float a0 = sample(f, 0), b0 = sample(next, 0);
    const float a1 = stereo ? sample(f, 1) : a0, b1 = stereo ? sample(next, 1) : b0;
    const float t = float(v.position - double(f));
    const float c0 = a0 + (b0 - a0) * t, c1 = a1 + (b1 - a1) * t;
    if (scratch) {
      scratch[2 * i] = c0;
      scratch[2 * i + 1] = c1;
    }
    out[2 * i] += c0 * g.l0 + c1 * g.l1;
    out[2 * i + 1] += c0 * g.r0 + c1 * g.r1;
    v.position += step;
    ++w;
  }
  return w;
}

// The pin is let go while a packet completes: completion may set a kernel
// event, and no kernel lock is taken while guest memory is pinned. Its
// completed-size and status writes need no pin: each write checks and copies
// with no decommit in between, so a word the title freed meanwhile is
// dropped, not written.
uint32_t RenderStream(Voice& v, const Gains& g, float* out, float* scratch, unsigned frames,
                      kernel::GuestReadPin& pin) {
  const double step = double(EffectiveFrequency(v)) / kOutputRate;
  const bool stereo = v.channels >= 2;
  uint32_t w = 0;
  unsigned i = 0;
  while (i < frames) {
    if (v.packets.empty()) {
      v.position = 0;
      if (v.endOfStreamPending) {
        v.deferred = 0;
        if (v.streamStarted) {
          v.paused = 0;
          v.streamStarted = 0;
          v.endOfStreamPending = 0;
        }
      }
      break;
    }
    const StreamPacket& front = v.packets.front();
    const uint64_t packetFrames = FramesForBytes(v, front.size);
    const uint64_t f = uint64_t(v.position);
    if (f >= packetFrames) {
      StreamPacket done = front;
      v.packets.pop_front();
      done.consumed = done.size;
      v.position -= double(packetFrames);
      pin.Release();
      CompletePacket(v, done, kOk);
      pin.Acquire();
      continue;
    }
    uint32_t nextBase = front.data;
    uint64_t next = f + 1;
    bool hasNext = true;
    if (next >= packetFrames) {
      if (v.packets.size() > 1) {
        nextBase = v.packets[1].data;
        next = 0;
      } else {
        hasNext = false;
      }
    }
    const float a0 = FetchSample(v, front.data, f, 0);
    const float a1 = stereo ? FetchSample(v, front.data, f, 1) : a0;
    const float b0 = hasNext ? FetchSample(v, nextBase, next, 0) : a0;
    const float b1 = hasNext ? (stereo ? FetchSample(v, nextBase, next, 1) : b0) : a1;
    const float t = float(v.position - double(f));
    const float c0 = a0 + (b0 - a0) * t, c1 = a1 + (b1 - a1) * t;
    if (scratch) {
      scratch[2 * i] = c0;
      scratch[2 * i + 1] = c1;
    }
    out[2 * i] += c0 * g.l0 + c1 * g.l1;
    out[2 * i + 1] += c0 * g.r0 + c1 * g.r1;
    v.position += step;
    ++w;
    ++i;
  }
  return w;
}

// Moves the audible-position clock of a buffer voice to this render: between
// renders the reported position runs from what the listener hears at the
// pull towards the mixer's own position, never past it.
void UpdateClock(Voice& v, uint32_t w, uint64_t nowNs) {
  const double step = double(EffectiveFrequency(v)) / kOutputRate;
  const audio::PullInfo* pull = audio::CurrentPull();
  const double q = pull ? pull->queuedFrames : 0, r = pull ? pull->renderedFrames : 0;
  v.clockRendered += double(w) * step;
  const double lead = std::min(step * (q + r + double(w)), v.clockRendered);
  v.clockBase = v.clockOrigin + v.clockRendered - lead;
  v.clockLimit = lead;
  v.clockFrequency = EffectiveFrequency(v);
  v.clockStart = pull ? pull->timeNs : nowNs;
}

void WriteVoiceRow(audio::CaptureFiles& cap, const Voice& v, const Gains& g, uint64_t nowNs) {
  std::fprintf(cap.events, "%llu,%llu,%u,voice,%u,%u,%u,%u,%u,%u,%u,%u,%.9f,%.9g,%.9g,%u,%.9g,%.9g,%.9g,%.9g\n",
               (unsigned long long)nowNs, (unsigned long long)cap.frameCounter, cap.framesPerRender, v.object,
               v.data, v.formatTag, v.bitsPerSample, v.channels, v.blockAlign, v.sampleRate, v.frequencyOverride,
               v.position, double(v.volume), double(v.headroom), v.outputVoice, double(g.l0), double(g.r0),
               double(g.l1), double(g.r1));
}

void LogStatistics(const Stats& stats) {
  uint32_t sounding = 0, queued = 0;
  uint64_t queuedBytes = 0;
  for (const auto& [object, v] : VoiceMap()) {
    if (v.stream) {
      if (!v.packets.empty()) ++sounding;
      queued += uint32_t(v.packets.size());
      for (const StreamPacket& p : v.packets) queuedBytes += p.size;
    } else if (v.playing) {
      ++sounding;
    }
  }
  app::LogPrint(1,
                "dsound: mix renders=%llu voices=%u sounding=%u queued_pk=%u queued_bytes=%llu process=%llu "
                "process_bytes=%llu completed=%llu plays=%llu setdata=%llu getstatus=%llu peak=%.4f",
                (unsigned long long)stats.mixRenders, unsigned(VoiceMap().size()), sounding, queued,
                (unsigned long long)queuedBytes, (unsigned long long)stats.processCalls,
                (unsigned long long)stats.processBytes, (unsigned long long)stats.packetsCompleted,
                (unsigned long long)stats.playCalls, (unsigned long long)stats.setBufferDataCalls,
                (unsigned long long)stats.streamGetStatusCalls, double(stats.mixerPeak));
}

}  // namespace

float FetchSample(Voice& voice, uint32_t base, uint64_t frame, unsigned channel) {
  channel = std::min<unsigned>(channel, voice.channels - 1u);
  if (voice.formatTag == kTagXboxAdpcm) return AdpcmSample(voice, base, frame, channel);
  const uint32_t at = base + uint32_t(frame * std::max<uint16_t>(voice.blockAlign, 1));
  if (voice.bitsPerSample == 8) {
    uint8_t v = 128;
    kernel::TryRead(at + channel, v);
    return float(int(v) - 128) / 128.0f;
  }
  int16_t v = 0;
  kernel::TryRead(at + 2 * channel, v);
  return float(v) / 32768.0f;
}

void Mix(float* out, unsigned frames) {
  std::memset(out, 0, sizeof(float) * 2 * frames);
  std::lock_guard lock(StateMutex());
  // The title may free the samples of a voice at any moment, from any
  // thread: the free waits for the render instead of unmapping pages the
  // render is reading. A voice whose samples are gone then reads silence.
  kernel::GuestReadPin pin;
  ForgetDecodesOfUnmappedMemory();
  const uint64_t now = audio::SteadyNowNs();
  audio::CaptureFiles* cap = audio::Capture();
  if (cap) {
    cap->framesPerRender = frames;
    cap->scratch.resize(2 * size_t(frames));
  }
  float* scratch = cap ? cap->scratch.data() : nullptr;
  for (auto& [object, v] : VoiceMap()) {
    if (v.paused || v.deferred || (!v.stream && !v.playing)) continue;
    const Gains g = ComputeGains(v);
    if (cap) {
      if (cap->events) WriteVoiceRow(*cap, v, g, now);
      std::fill(cap->scratch.begin(), cap->scratch.end(), 0.0f);
    }
    if (v.stream) {
      RenderStream(v, g, out, scratch, frames, pin);
    } else {
      UpdateClock(v, RenderBuffer(v, g, out, scratch, frames), now);
    }
    if (cap) WriteCaptureDump(*cap, "voice-" + std::to_string(object), scratch);
  }
  if (cap) WriteCaptureDump(*cap, "premix", out);
  float peak = 0;
  for (unsigned i = 0; i < 2 * frames; ++i) {
    // A non-finite sample would reach the device as noise or worse: silence it.
    const float s = std::isfinite(out[i]) ? std::clamp(out[i], -1.0f, 1.0f) : 0.0f;
    out[i] = s;
    peak = std::max(peak, std::fabs(s));
  }
  if (cap) WriteCaptureDump(*cap, "mixer", out);
  Stats& stats = GetStats();
  stats.mixerPeak = std::max(stats.mixerPeak, peak);
  if (++stats.mixRenders % 500 == 0) {
    LogStatistics(stats);
    stats.mixerPeak = 0;
  }
}

}  // namespace dsound
