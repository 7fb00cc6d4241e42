// The buffer methods that set how a voice sounds: volume, headroom, frequency,
// mix bins, submix output, format and the 3D values. Every change takes
// effect at the next render; "apply" arguments are ignored.
#include "audio/BufferHooks.h"

#include <algorithm>

#include "audio/Capture.h"
#include "audio/HookSupport.h"
#include "kernel/HookTable.h"

namespace dsound {

// The argument dword is reinterpreted as signed before conversion, so 0xFFFFFC18 reaches DbToGain
// as -1000. The count 2 given to BufferMethod covers the object and the volume, and the voice
// stores the resulting gain rather than the title's value.
void IDirectSoundBuffer_SetVolume(X86Context& ctx, uint8_t*) {
  const int32_t volume = int32_t(Arg(ctx, 1));
  BufferMethod(ctx, 2, [&](Voice& v) {
    v.volume = DbToGain(volume);
    return kOk;
  });
}

void IDirectSoundBuffer_SetHeadroom(X86Context& ctx, uint8_t*) {
  const int32_t headroom = int32_t(Arg(ctx, 1));
  BufferMethod(ctx, 2, [&](Voice& v) {
    v.headroom = HeadroomToGain(headroom);
    return kOk;
  });
}

// The capture row is written before the override changes, so both positions in it belong to the
// old frequency. The Capture() test comes first to spare the clock and position work when nothing
// is recorded.
void IDirectSoundBuffer_SetFrequency(X86Context& ctx, uint8_t*) {
  const uint32_t frequency = Arg(ctx, 1);
  BufferMethod(ctx, 2, [&](Voice& v) {
    if (audio::Capture())
      audio::WriteControlRow("frequency", v.object, v.position, VoicePosition(v, audio::SteadyNowNs()), frequency);
    v.frequencyOverride = frequency;
    return kOk;
  });
}

void IDirectSoundBuffer_SetMixBinVolumes(X86Context& ctx, uint8_t*) {
  const uint32_t mixBins = Arg(ctx, 1);
  BufferMethod(ctx, 2, [&](Voice& v) {
    AssignMixBinVolumes(v, mixBins);
    return kOk;
  });
}

void IDirectSoundBuffer_SetMixBins(X86Context& ctx, uint8_t*) {
  const uint32_t mixBins = Arg(ctx, 1);
  BufferMethod(ctx, 2, [&](Voice& v) {
    AssignMixBins(v, mixBins);
    return kOk;
  });
}

// Routes the voice into another buffer's voice, or detaches it when the target is 0. The target
// must be a known voice other than this one; a refused target leaves the previous routing in
// place. FindVoice runs inside the lambda because the voice map may only be read under StateMutex.
void IDirectSoundBuffer_SetOutputBuffer(X86Context& ctx, uint8_t*) {
  const uint32_t target = Arg(ctx, 1);
  BufferMethod(ctx, 2, [&](Voice& v) {
    if (target == 0) {
      v.outputVoice = 0;
      return kOk;
    }
    if (target == v.object || !FindVoice(target)) return kInvalidArgument;
    v.outputVoice = target;
    return kOk;
  });
}

// The format is checked before anything changes, so a refused one leaves the voice as it was. The
// clock is restarted at the mixer's current position because elapsed time counted at the old rate
// would be wrong at the new one. Clearing the override drops an earlier SetFrequency.
void IDirectSoundBuffer_SetFormat(X86Context& ctx, uint8_t*) {
  const uint32_t format = Arg(ctx, 1);
  BufferMethod(ctx, 2, [&](Voice& v) {
    if (!FormatHasSampleRate(format)) return kInvalidArgument;
    RestartClock(v, audio::SteadyNowNs(), v.position);
    ParseWaveFormat(v, format);
    v.frequencyOverride = 0;
    // All ones matches no real block number, so samples decoded under the old format are not
    // reused for the new one.
    v.decodedBlock = ~uint64_t(0);
    return kOk;
  });
}

// The distance is stored without comparing it with the minimum, so the title may set the two in
// either order. The count 3 includes the ignored "apply" argument.
void IDirectSoundBuffer_SetMaxDistance(X86Context& ctx, uint8_t*) {
  const float distance = ArgF32(ctx, 1);
  BufferMethod(ctx, 3, [&](Voice& v) {
    v.maximumDistance = distance;
    return kOk;
  });
}

void IDirectSoundBuffer_SetMinDistance(X86Context& ctx, uint8_t*) {
  const float distance = ArgF32(ctx, 1);
  BufferMethod(ctx, 3, [&](Voice& v) {
    v.minimumDistance = distance;
    return kOk;
  });
}

// The three coordinates are stored in one BufferMethod call, so a thread that takes StateMutex
// cannot see a half-moved point. The count 5 is the object, x, y, z and the ignored "apply"
// argument.
void IDirectSoundBuffer_SetPosition(X86Context& ctx, uint8_t*) {
  const float x = ArgF32(ctx, 1), y = ArgF32(ctx, 2), z = ArgF32(ctx, 3);
  BufferMethod(ctx, 5, [&](Voice& v) {
    v.position3D[0] = x;
    v.position3D[1] = y;
    v.position3D[2] = z;
    return kOk;
  });
}

// The whole 64-byte record is copied before any field is set, so a failed read changes nothing.
// Only words 1 to 3 and 13 to 15 are used, which puts the minimum distance at byte 52, the maximum
// at 56 and the mode at 60.
void IDirectSoundBuffer_SetAllParameters(X86Context& ctx, uint8_t*) {
  const uint32_t record = Arg(ctx, 1);
  BufferMethod(ctx, 3, [&](Voice& v) {
    uint32_t words[16];
    // An unreadable record would otherwise zero every 3D value.
    if (!kernel::ReadGuest(record, words, sizeof(words))) return kInvalidArgument;
    v.position3D[0] = BitsToF32(words[1]);
    v.position3D[1] = BitsToF32(words[2]);
    v.position3D[2] = BitsToF32(words[3]);
    v.minimumDistance = BitsToF32(words[13]);
    v.maximumDistance = BitsToF32(words[14]);
    v.mode3D = words[15];
    return kOk;
  });
}

// Replaces the curve instead of extending it, and a null pointer just leaves it empty. At most 64
// points are kept, so a count of 100 stores 64. An unreadable point ends the copy without an
// error: if the third one fails, the curve holds two points and the title still gets kOk.
void IDirectSoundBuffer_SetRolloffCurve(X86Context& ctx, uint8_t*) {
  const uint32_t points = Arg(ctx, 1), count = Arg(ctx, 2);
  BufferMethod(ctx, 4, [&](Voice& v) {
    v.rolloffCurve.clear();
    if (points == 0) return kOk;
    const uint32_t n = std::min<uint32_t>(count, 64);
    for (uint32_t i = 0; i < n; ++i) {
      float point;
      if (!kernel::TryRead(points + 4 * i, point)) break;
      v.rolloffCurve.push_back(point);
    }
    return kOk;
  });
}

namespace {
// Used for methods that change nothing. They still go through BufferMethod, so an unknown object
// is refused and the method's own argument count is applied.
uint32_t NoEffect(Voice&) { return kOk; }
}  // namespace

void IDirectSoundBuffer_SetVelocity(X86Context& ctx, uint8_t*) { BufferMethod(ctx, 5, NoEffect); }
void BufferNoOp140(X86Context& ctx, uint8_t*) { BufferMethod(ctx, 5, NoEffect); }
void BufferNoOp249(X86Context& ctx, uint8_t*) { BufferMethod(ctx, 3, NoEffect); }
void BufferNoOp167(X86Context& ctx, uint8_t*) { BufferMethod(ctx, 2, NoEffect); }

namespace {

// Each row's number must agree with the one beside the handler's declaration in BufferHooks.h or,
// for the BufferNoOp functions, with the one in its name.
const guest::HookInstaller kInstallers[] = {
    {164, "dsound::IDirectSoundBuffer_SetVolume", &IDirectSoundBuffer_SetVolume},
    {168, "dsound::IDirectSoundBuffer_SetHeadroom", &IDirectSoundBuffer_SetHeadroom},
    {187, "dsound::IDirectSoundBuffer_SetFrequency", &IDirectSoundBuffer_SetFrequency},
    {169, "dsound::IDirectSoundBuffer_SetMixBinVolumes", &IDirectSoundBuffer_SetMixBinVolumes},
    {189, "dsound::IDirectSoundBuffer_SetMixBins", &IDirectSoundBuffer_SetMixBins},
    {188, "dsound::IDirectSoundBuffer_SetOutputBuffer", &IDirectSoundBuffer_SetOutputBuffer},
    {192, "dsound::IDirectSoundBuffer_SetFormat", &IDirectSoundBuffer_SetFormat},
    {250, "dsound::IDirectSoundBuffer_SetMaxDistance", &IDirectSoundBuffer_SetMaxDistance},
    {251, "dsound::IDirectSoundBuffer_SetMinDistance", &IDirectSoundBuffer_SetMinDistance},
    {252, "dsound::IDirectSoundBuffer_SetPosition", &IDirectSoundBuffer_SetPosition},
    {248, "dsound::IDirectSoundBuffer_SetAllParameters", &IDirectSoundBuffer_SetAllParameters},
    {253, "dsound::IDirectSoundBuffer_SetRolloffCurve", &IDirectSoundBuffer_SetRolloffCurve},
    {254, "dsound::IDirectSoundBuffer_SetVelocity", &IDirectSoundBuffer_SetVelocity},
    {140, "dsound::BufferNoOp140", &BufferNoOp140},
    {249, "dsound::BufferNoOp249", &BufferNoOp249},
    {167, "dsound::BufferNoOp167", &BufferNoOp167},
};

}  // namespace
}  // namespace dsound
