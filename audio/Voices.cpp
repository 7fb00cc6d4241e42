/*
 * Holds the sound state shared by the process and the arithmetic on it: play positions from a
 * clock, and gains from hundredths of a decibel. Start launches the output and the callback thread
 * once. RestartClock sets the base from which VoicePosition later works out how far a voice has
 * played. The lookup functions take no lock themselves, so callers hold StateMutex for as long as
 * they use the returned voice.
 */
#include "audio/DirectSound.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "app/services/Log.h"
#include "audio/Completion.h"
#include "kernel/GuestMemory.h"
#include "kernel/Thread.h"

namespace dsound {
namespace {

bool g_started = false;  // under StateMutex
void (*g_outputStarter)(audio::MixFunction) = &audio::StartOutput;

}  // namespace

// The shared state lives until the process ends and is never destroyed: the
// "dsound" thread and SDL's audio thread keep using it while static
// destructors would run at a normal exit.
std::recursive_mutex& StateMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

std::map<uint32_t, Voice>& VoiceMap() {
  static auto* voices = new std::map<uint32_t, Voice>();
  return *voices;
}

Listener& GetListener() {
  static auto* listener = new Listener();
  return *listener;
}

Stats& GetStats() {
  static auto* stats = new Stats();
  return *stats;
}

void Start() {
  std::lock_guard lock(StateMutex());
  if (g_started) return;
  // Set before anything is launched: the mutex is recursive, so a nested Start on this thread gets
  // in and must find the flag already set.
  g_started = true;
  g_outputStarter(audio::MixFunction(&Mix));
  kernel::StartHostThread("dsound", &CallbackThreadMain);
}

void SetOutputStarterForTests(void (*starter)(audio::MixFunction)) {
  std::lock_guard lock(StateMutex());
  g_outputStarter = starter ? starter : &audio::StartOutput;
}

// Leaves g_started and the output starter alone, so a Start after this does nothing if one has
// already run.
void ResetStateForTests() {
  std::lock_guard lock(StateMutex());
  VoiceMap().clear();
  CompletedQueue().clear();
  PendingCallbacks().clear();
  GetListener() = Listener();
  GetStats() = Stats();
  LastDoWorkMs().store(0);
}

Voice& FindOrAddVoice(uint32_t object) {
  // An existing voice is returned unchanged. The map keeps references valid while other voices
  // come and go; only erasing this voice ends them.
  auto [it, inserted] = VoiceMap().try_emplace(object);
  if (inserted) it->second.object = object;
  return it->second;
}

Voice* FindVoice(uint32_t object) {
  auto it = VoiceMap().find(object);
  return it == VoiceMap().end() ? nullptr : &it->second;
}

void EraseVoice(uint32_t object) { VoiceMap().erase(object); }

bool FormatHasSampleRate(uint32_t formatAddress) {
  if (formatAddress == 0) return true;
  // An unreadable record would parse as all zeros.
  if (kernel::ReadU32(formatAddress + 4) != 0) return true;
  if (GetStats().refusedFormatLines++ < 8)
    app::LogPrint(3, "dsound: refused a sound format with no sample rate at %08X", formatAddress);
  return false;
}

void ParseWaveFormat(Voice& voice, uint32_t formatAddress) {
  if (formatAddress == 0) return;
  voice.formatTag = kernel::ReadU16(formatAddress);
  // The minimum of 1 here and for blockAlign keeps zero out of the divisions in FramesForBytes and
  // the channel arithmetic in GetVoiceProperties.
  voice.channels = std::max<uint16_t>(kernel::ReadU16(formatAddress + 2), 1);
  voice.sampleRate = kernel::ReadU32(formatAddress + 4);
  voice.blockAlign = std::max<uint16_t>(kernel::ReadU16(formatAddress + 12), 1);
  voice.bitsPerSample = kernel::ReadU16(formatAddress + 14);
  Stats& stats = GetStats();
  if (voice.formatTag != kTagPcm && voice.formatTag != kTagXboxAdpcm && stats.unsupportedTagLines++ < 8)
    app::LogPrint(1, "dsound: format tag %X not supported", voice.formatTag);
  if (stats.formatLines++ < 64)
    app::LogPrint(1, "dsound: format tag=%X ch=%u rate=%u align=%u bits=%u", voice.formatTag, voice.channels,
                  voice.sampleRate, voice.blockAlign, voice.bitsPerSample);
}

uint32_t EffectiveFrequency(const Voice& voice) {
  return voice.frequencyOverride ? voice.frequencyOverride : voice.sampleRate;
}

void RestartClock(Voice& voice, uint64_t nowNs, double position) {
  voice.position = position;
  voice.clockOrigin = voice.clockBase = position;
  voice.clockRendered = 0;
  // With a limit of 0, VoicePosition stays at the base until the limit is raised, however much
  // time passes.
  voice.clockLimit = 0;
  // The rate is copied here, so a later change of frequencyOverride alone does not alter positions
  // already timed by this clock.
  voice.clockFrequency = EffectiveFrequency(voice);
  voice.clockStart = nowNs;
}

uint64_t FramesForBytes(const Voice& voice, uint64_t bytes) {
  // Division comes first, so a partial ADPCM block counts for no frames.
  if (voice.formatTag == kTagXboxAdpcm)
    return bytes / (uint64_t(kAdpcmBlockBytesPerChannel) * voice.channels) * kAdpcmFramesPerBlock;
  return bytes / std::max<uint16_t>(voice.blockAlign, 1);
}

double VoicePosition(const Voice& voice, uint64_t nowNs) {
  // Streams and voices that are not running report the stored position; a clockStart of 0 means
  // that no clock was started.
  if (voice.stream || !voice.playing || voice.paused || voice.deferred || voice.clockStart == 0)
    return voice.position;
  const double elapsed = nowNs > voice.clockStart ? double(nowNs - voice.clockStart) : 0.0;
  // Frames since the clock started: 48000 Hz for 0.5 s gives 24000. The next line caps this at
  // clockLimit.
  const double e = double(voice.clockFrequency) * elapsed / 1e9;
  const double p = std::min(e, voice.clockLimit) + voice.clockBase;
  double start = 0, end = 0;
  if (voice.looping) {
    start = double(FramesForBytes(voice, voice.loopStart));
    end = double(FramesForBytes(voice, uint64_t(voice.loopStart) + voice.loopLength));
  } else {
    end = double(FramesForBytes(voice, voice.playLength));
  }
  // An empty range reports 0, which also keeps a zero divisor out of fmod.
  if (end <= start) return 0;
  // For a loop from 100 to 300, p = 750 becomes 650 mod 200 + 100 = 150. Positions before the
  // loop's start pass through unwrapped, and a voice that does not loop stays at its end.
  if (p >= end) return voice.looping ? std::fmod(p - start, end - start) + start : end;
  return p;
}

float DbToGain(int32_t hundredths) {
  if (hundredths < -9999) return 0.0f;
  // Titles may pass any i32; a gain beyond the float range is held at its
  // largest finite value, so no gain is ever infinite.
  const double gain = std::pow(10.0, double(hundredths) / 2000.0);
  return gain > double(FLT_MAX) ? FLT_MAX : float(gain);
}

float HeadroomToGain(int32_t hundredths) {
  // Headroom is attenuation, so 2000 gives 0.1 and negative values amplify. The cut-off mirrors
  // the one in DbToGain.
  if (hundredths > 9999) return 0.0f;
  const int64_t negated = -int64_t(hundredths);  // -INT32_MIN does not fit an i32
  return DbToGain(int32_t(std::min<int64_t>(negated, INT32_MAX)));
}

}  // namespace dsound
