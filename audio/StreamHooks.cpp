/*
 * Answers the title's calls on DirectSound streams by reading arguments from the guest context and
 * changing the Voice that stands for the guest object. Creation allocates the object and fills in
 * its voice. Nearly all later calls go through StreamMethod, which finds the voice by the object
 * address in argument 0 and runs a short lambda on it under StateMutex. Process appends packets to
 * the voice's queue, while Flush, FlushEx, Discontinuity, SetFormat and the last Release can empty
 * it through FlushStreamPackets. The table at the end ties each handler to its hook number.
 */
#include "audio/StreamHooks.h"

#include <algorithm>

#include "app/services/Log.h"
#include "audio/Completion.h"
#include "audio/HookSupport.h"
#include "kernel/HookTable.h"

namespace dsound {
namespace {

// Creation writes just the first two words of this block. The stream's settings and queue live in
// the Voice, with the block's address as the key.
constexpr uint32_t kStreamObjectBytes = 128;

// The frame of every stream method: fn(voice) under StateMutex gives the
// result (0x80004005 for an unknown object), then the thread's pending
// callbacks run with the lock released.
template <typename Fn>
void StreamMethod(X86Context& ctx, unsigned argumentDwords, Fn fn) {
  // A unique_lock rather than a lock_guard, because RunPendingCallbacks receives it and has to let
  // go of it before calling into the title.
  std::unique_lock lock(StateMutex());
  uint32_t result = kFail;
  if (Voice* voice = FindVoice(Arg(ctx, 0))) result = fn(*voice);
  // The count covers all of the guest call's arguments, the object included, even those the
  // handler ignores: SetPosition passes 5 but reads only 0 to 3.
  RunPendingCallbacks(ctx, lock, result, argumentDwords);
}

// Answers kOk whether or not packets were queued.
uint32_t Flush(Voice& v) {
  FlushStreamPackets(v);
  return kOk;
}

// Passed to StreamMethod for calls whose arguments are ignored; the lookup still happens, so an
// unknown object still gets the failure code.
uint32_t NoEffect(Voice&) { return kOk; }

}  // namespace

// Takes the lock itself instead of using StreamMethod, since no voice exists yet to look up. Both
// failure paths store 0 at the title's out address.
void DirectSoundCreateStream(X86Context& ctx, uint8_t*) {
  const uint32_t description = Arg(ctx, 0), outAddress = Arg(ctx, 1);
  std::lock_guard lock(StateMutex());
  Start();
  // The description holds the format's address at offset 8. Checking it before the allocation
  // means a rejected format leaves no object or voice to undo.
  if (!FormatHasSampleRate(kernel::ReadU32(description + 8))) {
    kernel::WriteU32(outAddress, 0);
    return Return(ctx, kInvalidArgument, 2);
  }
  const uint32_t object = kernel::AllocateSystemMemory(kStreamObjectBytes, 16);
  if (object == 0) {
    app::LogPrint(3, "dsound: no guest memory for a sound stream object");
    kernel::WriteU32(outAddress, 0);
    return Return(ctx, kOutOfMemory, 2);
  }
  kernel::WriteU32(object, kStreamMethodTable);
  kernel::WriteU32(object + 4, kStreamMethodTable2);
  Voice& v = FindOrAddVoice(object);
  v.stream = 1;
  // Description layout as read here: flags at 0, packet limit at 4, format address at 8, callback
  // at 12, callback context at 16, mix bins at 20.
  const uint32_t flags = kernel::ReadU32(description);
  // At least 1: with a limit of 0, GetStatus could never report room, as no queue size is below 0.
  v.maximumPackets = std::max<uint32_t>(kernel::ReadU32(description + 4), 1);
  ParseWaveFormat(v, kernel::ReadU32(description + 8));
  v.callback = kernel::ReadU32(description + 12);
  v.callbackContext = kernel::ReadU32(description + 16);
  AssignMixBins(v, kernel::ReadU32(description + 20));
  v.is3D = (flags & kCreate3D) ? 1 : 0;
  v.headroom = HeadroomForFlags(flags);
  const uint64_t number = ++GetStats().streamsCreated;
  app::LogPrint(1,
                "dsound: stream #%llu obj=%08X tag=%X ch=%u rate=%u bits=%u align=%u maxpk=%u flags=%08X bins=%u "
                "cb=%08X",
                (unsigned long long)number, object, v.formatTag, v.channels, v.sampleRate, v.bitsPerSample,
                v.blockAlign, v.maximumPackets, flags, v.binCount, v.callback);
  // The title receives the address only once the voice is completely set up.
  kernel::WriteU32(outAddress, object);
  Return(ctx, kOk, 2);
}

void CDirectSoundStream_AddRef(X86Context& ctx, uint8_t*) {
  StreamMethod(ctx, 1, [](Voice& v) { return uint32_t(++v.referenceCount); });
}

void CDirectSoundStream_Release(X86Context& ctx, uint8_t*) {
  StreamMethod(ctx, 1, [](Voice& v) -> uint32_t {
    // The comparison uses the count before the decrement. From 2 it leaves 1 and returns 1; from 1
    // it leaves 0 and falls through to the teardown.
    if (v.referenceCount-- > 1) return uint32_t(v.referenceCount);
    // The aborted packets' callbacks move to this thread and run after the
    // stream is gone.
    FlushStreamPackets(v);
    // Copied first because EraseVoice ends the life of v, and the address is still needed to free
    // the guest block. Nothing after the erase may touch v.
    const uint32_t object = v.object;
    EraseVoice(object);
    kernel::FreeSystemMemory(object);
    return 0;
  });
}

void CDirectSoundStream_Process(X86Context& ctx, uint8_t*) {
  const uint32_t input = Arg(ctx, 1);
  StreamMethod(ctx, 3, [&](Voice& v) {
    // A null packet description is accepted as success and queues nothing.
    if (input == 0) return kOk;
    uint32_t words[5];
    // An unreadable description returns before the statistics or the queue change.
    if (!kernel::ReadGuest(input, words, sizeof(words))) return kInvalidArgument;
    StreamPacket packet{words[0], words[1], words[2], words[3], words[4], 0};
    Stats& stats = GetStats();
    const uint64_t number = ++stats.processCalls;
    stats.processBytes += packet.size;
    // Only the first 24 calls in the process are logged. The logged queue length adds 1 because
    // this packet is pushed further down.
    if (number <= 24)
      app::LogPrint(1, "dsound: process #%llu obj=%08X data=%08X size=%u tag=%X ch=%u rate=%u queued=%u",
                    (unsigned long long)number, v.object, packet.data, packet.size, v.formatTag, v.channels,
                    v.sampleRate, unsigned(v.packets.size() + 1));
    // Either address may be 0 when the title wants no report. Both starting values are written
    // before the packet is queued, so they cannot overwrite a completion's results.
    if (packet.completedSizeAddress) kernel::WriteU32(packet.completedSizeAddress, 0);
    if (packet.statusAddress) kernel::WriteU32(packet.statusAddress, kPacketPending);
    v.packets.push_back(packet);
    // Discontinuity and FlushEx consult this mark to tell a stream that has been fed from one that
    // has not.
    v.streamStarted = 1;
    return kOk;
  });
}

void CDirectSoundStream_GetStatus(X86Context& ctx, uint8_t*) {
  const uint32_t out = Arg(ctx, 1);
  StreamMethod(ctx, 2, [&](Voice& v) {
    ++GetStats().streamGetStatusCalls;
    // Answers 1 while there is room. With a limit of 2, one queued packet gives 1 and two give 0.
    // Process does not consult this limit.
    kernel::WriteU32(out, v.packets.size() < v.maximumPackets ? 1 : 0);
    return kOk;
  });
}

void CDirectSoundStream_GetInfo(X86Context& ctx, uint8_t*) {
  const uint32_t info = Arg(ctx, 1);
  StreamMethod(ctx, 2, [&](Voice& v) {
    // The input unit is one whole block: for ADPCM the per-channel block size times the channels,
    // so stereo reports twice the mono figure; for other formats the block alignment.
    const uint32_t input =
        v.formatTag == kTagXboxAdpcm ? kAdpcmBlockBytesPerChannel * v.channels : uint32_t(v.blockAlign);
    const uint32_t words[4] = {3, input, 0, 0};
    kernel::WriteGuest(info, words, sizeof(words));
    return kOk;
  });
}

void CDirectSoundStream_Discontinuity(X86Context& ctx, uint8_t*) {
  StreamMethod(ctx, 1, [](Voice& v) {
    // Queued packets are kept and the end is only marked. With an empty queue a started stream is
    // flushed at once, and one not started is left alone.
    if (!v.packets.empty()) {
      v.endOfStreamPending = 1;
    } else if (v.streamStarted) {
      FlushStreamPackets(v);
    }
    return kOk;
  });
}

void CDirectSoundStream_Flush(X86Context& ctx, uint8_t*) { StreamMethod(ctx, 1, Flush); }

void CDirectSoundStream_FlushEx(X86Context& ctx, uint8_t*) {
  const uint32_t flags = Arg(ctx, 3);  // after the 8-byte time stamp
  StreamMethod(ctx, 4, [&](Voice& v) {
    // Zero flags flush unconditionally; nonzero flags flush only a started stream. The time stamp
    // is not read, so a flush is never postponed to it.
    if (flags == 0 || v.streamStarted) FlushStreamPackets(v);
    return kOk;
  });
}

void CDirectSoundStream_Pause(X86Context& ctx, uint8_t*) {
  const uint32_t mode = Arg(ctx, 1);
  StreamMethod(ctx, 2, [&](Voice& v) {
    // Both marks are rewritten on every call, so mode 2 after mode 1 clears the pause, and any
    // value other than 1 or 2 clears both.
    v.paused = mode == 1;
    v.deferred = mode == 2;
    return kOk;
  });
}

void CDirectSoundStream_SetFormat(X86Context& ctx, uint8_t*) {
  const uint32_t format = Arg(ctx, 1);
  StreamMethod(ctx, 2, [&](Voice& v) {
    // Tested before the flush, so a rejected format keeps the queued packets and the current
    // format.
    if (!FormatHasSampleRate(format)) return kInvalidArgument;
    // Packets already queued were laid out for the old format, so they go before the new one is
    // parsed.
    FlushStreamPackets(v);
    ParseWaveFormat(v, format);
    // An earlier SetFrequency does not outlive a format change.
    v.frequencyOverride = 0;
    v.decodedBlock = ~uint64_t(0);
    return kOk;
  });
}

void CDirectSoundStream_SetVolume(X86Context& ctx, uint8_t*) {
  // The guest passes a raw dword that is reinterpreted as signed: 0xFFFFFC18 becomes -1000. The
  // voice stores the converted gain, not this value.
  const int32_t volume = int32_t(Arg(ctx, 1));
  StreamMethod(ctx, 2, [&](Voice& v) {
    v.volume = DbToGain(volume);
    return kOk;
  });
}

void CDirectSoundStream_SetHeadroom(X86Context& ctx, uint8_t*) {
  const int32_t headroom = int32_t(Arg(ctx, 1));
  StreamMethod(ctx, 2, [&](Voice& v) {
    // Replaces the headroom that creation derived from the flags.
    v.headroom = HeadroomToGain(headroom);
    return kOk;
  });
}

void CDirectSoundStream_SetFrequency(X86Context& ctx, uint8_t*) {
  const uint32_t frequency = Arg(ctx, 1);
  StreamMethod(ctx, 2, [&](Voice& v) {
    // Stored unchecked. Passing 0 leaves the same state as SetFormat does, with no override.
    v.frequencyOverride = frequency;
    return kOk;
  });
}

void CDirectSoundStream_SetMixBinVolumes(X86Context& ctx, uint8_t*) {
  const uint32_t mixBins = Arg(ctx, 1);
  StreamMethod(ctx, 2, [&](Voice& v) {
    AssignMixBinVolumes(v, mixBins);
    return kOk;
  });
}

void CDirectSoundStream_SetMixBins(X86Context& ctx, uint8_t*) {
  const uint32_t mixBins = Arg(ctx, 1);
  StreamMethod(ctx, 2, [&](Voice& v) {
    AssignMixBins(v, mixBins);
    return kOk;
  });
}

void CDirectSoundStream_SetMaxDistance(X86Context& ctx, uint8_t*) {
  const float distance = ArgF32(ctx, 1);
  // The third argument is counted but not read, so the distance is stored at once; SetMinDistance
  // does the same.
  StreamMethod(ctx, 3, [&](Voice& v) {
    v.maximumDistance = distance;
    return kOk;
  });
}

void CDirectSoundStream_SetMinDistance(X86Context& ctx, uint8_t*) {
  const float distance = ArgF32(ctx, 1);
  StreamMethod(ctx, 3, [&](Voice& v) {
    v.minimumDistance = distance;
    return kOk;
  });
}

void CDirectSoundStream_SetPosition(X86Context& ctx, uint8_t*) {
  const float x = ArgF32(ctx, 1), y = ArgF32(ctx, 2), z = ArgF32(ctx, 3);
  StreamMethod(ctx, 5, [&](Voice& v) {
    // All three coordinates change under one hold of the lock, so code holding StateMutex never
    // sees a mix of old and new.
    v.position3D[0] = x;
    v.position3D[1] = y;
    v.position3D[2] = z;
    return kOk;
  });
}

void CDirectSoundStream_SetVelocity(X86Context& ctx, uint8_t*) { StreamMethod(ctx, 5, NoEffect); }
void StreamNoOp159(X86Context& ctx, uint8_t*) { StreamMethod(ctx, 2, NoEffect); }
void StreamNoOp217(X86Context& ctx, uint8_t*) { StreamMethod(ctx, 3, NoEffect); }
void NoOp183(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 2); }

namespace {

// Each row joins a hook number, a name and a handler. The number must be the one belonging to that
// handler, as the rows follow no numeric order.
const guest::HookInstaller kInstallers[] = {
    {245, "dsound::DirectSoundCreateStream", &DirectSoundCreateStream},
    {149, "dsound::CDirectSoundStream_AddRef", &CDirectSoundStream_AddRef},
    {150, "dsound::CDirectSoundStream_Release", &CDirectSoundStream_Release},
    {155, "dsound::CDirectSoundStream_Process", &CDirectSoundStream_Process},
    {154, "dsound::CDirectSoundStream_GetStatus", &CDirectSoundStream_GetStatus},
    {151, "dsound::CDirectSoundStream_GetInfo", &CDirectSoundStream_GetInfo},
    {152, "dsound::CDirectSoundStream_Discontinuity", &CDirectSoundStream_Discontinuity},
    {153, "dsound::CDirectSoundStream_Flush", &CDirectSoundStream_Flush},
    {157, "dsound::CDirectSoundStream_FlushEx", &CDirectSoundStream_FlushEx},
    {156, "dsound::CDirectSoundStream_Pause", &CDirectSoundStream_Pause},
    {191, "dsound::CDirectSoundStream_SetFormat", &CDirectSoundStream_SetFormat},
    {158, "dsound::CDirectSoundStream_SetVolume", &CDirectSoundStream_SetVolume},
    {160, "dsound::CDirectSoundStream_SetHeadroom", &CDirectSoundStream_SetHeadroom},
    {216, "dsound::CDirectSoundStream_SetFrequency", &CDirectSoundStream_SetFrequency},
    {161, "dsound::CDirectSoundStream_SetMixBinVolumes", &CDirectSoundStream_SetMixBinVolumes},
    {186, "dsound::CDirectSoundStream_SetMixBins", &CDirectSoundStream_SetMixBins},
    {218, "dsound::CDirectSoundStream_SetMaxDistance", &CDirectSoundStream_SetMaxDistance},
    {219, "dsound::CDirectSoundStream_SetMinDistance", &CDirectSoundStream_SetMinDistance},
    {220, "dsound::CDirectSoundStream_SetPosition", &CDirectSoundStream_SetPosition},
    {221, "dsound::CDirectSoundStream_SetVelocity", &CDirectSoundStream_SetVelocity},
    {159, "dsound::StreamNoOp159", &StreamNoOp159},
    {217, "dsound::StreamNoOp217", &StreamNoOp217},
    {183, "dsound::NoOp183", &NoOp183},
};

}  // namespace
}  // namespace dsound
