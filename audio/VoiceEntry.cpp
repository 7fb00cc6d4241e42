/*
 * Voice entry points that find a voice by its guest object address and read or change it under
 * StateMutex. SetVoice3DParameters stores pre-calculated levels and SetVoicePreset3D sets a
 * separate switch. GetVoiceProperties copies five of those levels out only while the switch is on.
 * A pitch ends up as frequencyOverride, which EffectiveFrequency in Voices.cpp prefers to the
 * sample rate.
 */
#include "audio/VoiceEntry.h"

#include <cmath>

#include "app/services/Log.h"
#include "audio/DirectSound.h"
#include "kernel/GuestMemory.h"

namespace dsound {
namespace {

constexpr uint32_t kParameterBlockBytes = 56;
constexpr uint32_t kPropertiesBytes = 92;

// Which of the 13 values each flag bit selects.
struct FlagValues {
  uint32_t bit;
  unsigned first;
  unsigned count;
};
// A value's index is also its block word minus one: bit 0x08 selects values 4 and 5, read from
// words 5 and 6. The ranges do not overlap and end at value 12, the last of the block's 14 words.
constexpr FlagValues kFlagValues[] = {{0x01, 0, 1}, {0x02, 1, 1}, {0x04, 2, 2}, {0x08, 4, 2},
                                      {0x10, 6, 2}, {0x20, 8, 1}, {0x40, 9, 2}, {0x80, 11, 2}};

}  // namespace

uint32_t SetVoicePreset3D(uint32_t object, uint32_t flag) {
  std::lock_guard lock(StateMutex());
  Voice* v = FindVoice(object);
  if (!v) return kInvalidArgument;
  v->precalc3D = flag ? 1 : 0;
  if (GetStats().presetLines++ < 8)
    app::LogPrint(1, "dsound: voice %08X precomputed 3D=%d", object, int(flag));
  return kOk;
}

uint32_t SetVoice3DParameters(uint32_t object, uint32_t blockAddress) {
  std::lock_guard lock(StateMutex());
  Voice* v = FindVoice(object);
  if (!v || blockAddress == 0) return kInvalidArgument;
  uint32_t block[kParameterBlockBytes / 4];
  // The whole block is read before the voice is touched, so a failed read changes nothing.
  if (!kernel::ReadGuest(blockAddress, block, sizeof(block))) return kInvalidArgument;
  const uint32_t flags = block[0];
  if (flags & 0xFF) v->precalc3DFlags = flags;
  for (const FlagValues& f : kFlagValues) {
    if (!(flags & f.bit)) continue;
    for (unsigned i = 0; i < f.count; ++i) v->precalc3DValues[f.first + i] = int32_t(block[1 + f.first + i]);
  }
  return kOk;
}

uint32_t GetVoiceProperties(uint32_t object, uint32_t outAddress) {
  std::lock_guard lock(StateMutex());
  Voice* v = FindVoice(object);
  if (!v || outAddress == 0) return kInvalidArgument;
  unsigned d = v->binCount;
  if (d == 0) {
    // With no bins of its own, a voice gets a count from its channels: 1 or 2 give 2, 3 or 4 give
    // 4, and more give 6.
    const unsigned e = ((v->channels - 1u) / 2) * 2;
    d = e < 4 ? e + 2 : 6;
  }
  uint32_t record[kPropertiesBytes / 4] = {};
  record[0] = d;
  for (unsigned k = 0; k < 8; ++k) {
    const uint32_t bin = v->binCount ? v->bins[k] : k;
    // Slot 0 is filled whatever the count. A mono voice without bins has d = 2, so slots 2 to 7
    // get the unused mark and -10000, which DbToGain turns into silence.
    if (k == 0 || d >= k + 1) {
      record[1 + 2 * k] = bin;
      record[2 + 2 * k] = uint32_t(v->binVolumes[bin & 31]);
    } else {
      record[1 + 2 * k] = 0xFFFFFFFF;
      record[2 + 2 * k] = uint32_t(-10000);
    }
  }
  if (v->precalc3D) {
    record[18] = uint32_t(v->precalc3DValues[0]);
    record[19] = uint32_t(v->precalc3DValues[1]);
    record[20] = uint32_t(v->precalc3DValues[8]);
    record[21] = uint32_t(v->precalc3DValues[6]);
    record[22] = uint32_t(v->precalc3DValues[7]);
  }
  kernel::WriteGuest(outAddress, record, sizeof(record));
  return kOk;
}

uint32_t PitchToFrequency(int32_t pitch) {
  // Pitch 0 gives 48000, 4096 gives 96000 and -4096 gives 24000.
  const double hz = std::round(std::exp2(double(pitch) / 4096.0) * 48000.0);
  // Held before the conversion: a high pitch would not fit a u32, and a
  // frequency of 0 would mean "the voice's own rate" instead of a very low one.
  if (!(hz >= 1.0)) return 1;
  if (hz >= 4294967295.0) return 0xFFFFFFFF;
  return uint32_t(hz);
}

uint32_t SetVoicePitch(uint32_t object, int32_t pitch) {
  std::lock_guard lock(StateMutex());
  Voice* v = FindVoice(object);
  if (!v) return kFail;
  v->frequencyOverride = PitchToFrequency(pitch);
  return kOk;
}

uint32_t VoiceNoOp(uint32_t, uint32_t) { return kOk; }

}  // namespace dsound
