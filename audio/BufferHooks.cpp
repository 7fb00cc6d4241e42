/*
 * Answers the guest's sound buffer calls by changing a voice record kept for each buffer object.
 * Creation allocates a small guest object whose address names the voice; later calls reach that
 * voice through BufferMethod, which takes the change as a function. Positions are counted in
 * frames and follow from a clock, so calls that start, stop or move playback, or swap its data,
 * restart that clock. Byte offsets from the guest are converted on the way in and out.
 */
#include "audio/BufferHooks.h"

#include <algorithm>

#include "app/services/Log.h"
#include "audio/Capture.h"
#include "audio/HookSupport.h"
#include "kernel/HookTable.h"

namespace dsound {
namespace {

constexpr uint32_t kBufferObjectBytes = 64;
constexpr uint32_t kPlayLooping = 1;
constexpr uint32_t kPlayFromStart = 2;
constexpr uint32_t kPlaySynchronised = 4;
constexpr uint32_t kLockEntireBuffer = 1;

// Sample blocks come from contiguous memory and must go back through FreeContiguousMemory; the
// buffer object itself uses the system memory pair.
uint32_t AllocateSampleMemory(uint32_t bytes) { return kernel::AllocateContiguousMemory(bytes, 0, 0xFFFFFFFF, 4); }

bool IsAdpcm(const Voice& v) { return v.formatTag == kTagXboxAdpcm; }

uint32_t PlayVoice(Voice& v, uint32_t flags) {
  ++GetStats().playCalls;
  v.playing = 1;
  // Looping and deferral are set afresh by each play call: flags 3 loop from frame 0, while flags
  // 0 go on from the stored position without looping.
  v.looping = (flags & kPlayLooping) ? 1 : 0;
  if (flags & kPlayFromStart) v.position = 0;
  v.deferred = (flags & kPlaySynchronised) ? 1 : 0;
  // Comes after the position reset above, so that a play from the start restarts the clock at 0.
  RestartClock(v, audio::SteadyNowNs(), v.position);
  return kOk;
}

uint32_t Stop(Voice& v) {
  RestartClock(v, audio::SteadyNowNs(), v.position);
  v.playing = 0;
  return kOk;
}

}  // namespace

uint32_t CreateBuffer(uint32_t description, uint32_t outAddress) {
  // Held until return, so no other holder of this lock meets a voice whose format, bins or memory
  // are still being filled in.
  std::lock_guard lock(StateMutex());
  Start();
  // Checked before anything is allocated, so a refusal has nothing to free. Both failure paths
  // write 0 to the out address, leaving the guest no stale object pointer.
  if (!FormatHasSampleRate(kernel::ReadU32(description + 12))) {
    kernel::WriteU32(outAddress, 0);
    return kInvalidArgument;
  }
  const uint32_t object = kernel::AllocateSystemMemory(kBufferObjectBytes, 16);
  if (object == 0) {
    // Without an object there is no address to name the voice by.
    app::LogPrint(3, "dsound: no guest memory for a sound buffer object");
    kernel::WriteU32(outAddress, 0);
    return kOutOfMemory;
  }
  Voice& v = FindOrAddVoice(object);
  const uint32_t flags = kernel::ReadU32(description + 4);
  const uint32_t bytes = kernel::ReadU32(description + 8);
  ParseWaveFormat(v, kernel::ReadU32(description + 12));
  AssignMixBins(v, kernel::ReadU32(description + 16));
  v.is3D = (flags & kCreate3D) ? 1 : 0;
  v.headroom = HeadroomForFlags(flags);
  if (bytes > 0) {
    // Recording the block as owned is what lets Release and SetBufferData free it later; memory
    // supplied by the guest is never recorded so.
    v.data = v.ownedBlock = AllocateSampleMemory(bytes);
    v.dataSize = v.loopLength = v.playLength = bytes;
  }
  Stats& stats = GetStats();
  const uint64_t number = ++stats.buffersCreated;
  // The counter starts at 1 and keeps rising, but only the first 48 buffers get a log line.
  if (number <= 48)
    app::LogPrint(1, "dsound: buffer #%llu obj=%08X tag=%X ch=%u rate=%u bits=%u bytes=%u flags=%08X bins=%u",
                  (unsigned long long)number, object, v.formatTag, v.channels, v.sampleRate, v.bitsPerSample, bytes,
                  flags, v.binCount);
  kernel::WriteU32(outAddress, object);
  return kOk;
}

void IDirectSound_CreateSoundBuffer(X86Context& ctx, uint8_t*) {
  // The description and out address sit one argument later here than in DirectSoundCreateBuffer;
  // both share CreateBuffer.
  Return(ctx, CreateBuffer(Arg(ctx, 1), Arg(ctx, 2)), 4);
}

void DirectSoundCreateBuffer(X86Context& ctx, uint8_t*) { Return(ctx, CreateBuffer(Arg(ctx, 0), Arg(ctx, 1)), 2); }

void IDirectSoundBuffer_Release(X86Context& ctx, uint8_t*) {
  BufferMethod(ctx, 1, [](Voice& v) -> uint32_t {
    // Compares the count before the decrement: 2 becomes 1 and returns 1, while 1 becomes 0 and
    // falls through to the teardown.
    if (v.referenceCount-- > 1) return uint32_t(v.referenceCount);
    // Copied out first, because v must not be used once EraseVoice has removed the voice.
    const uint32_t object = v.object, owned = v.ownedBlock;
    if (owned) kernel::FreeContiguousMemory(owned);
    EraseVoice(object);
    kernel::FreeSystemMemory(object);
    return 0;
  });
}

void IDirectSoundBuffer_SetBufferData(X86Context& ctx, uint8_t*) {
  const uint32_t data = Arg(ctx, 1), bytes = Arg(ctx, 2);
  BufferMethod(ctx, 3, [&](Voice& v) {
    ++GetStats().setBufferDataCalls;
    // Setting the same data and size again leaves the play and loop regions, the clock and the
    // decoded block as they are.
    if (data == v.data && bytes == v.dataSize) return kOk;
    // An owned block is kept when the guest passes its own address back with a new size. Any other
    // address, 0 included, frees it before a replacement is allocated.
    if (v.ownedBlock && v.ownedBlock != data) {
      kernel::FreeContiguousMemory(v.ownedBlock);
      v.ownedBlock = 0;
    }
    v.data = data;
    if (data == 0 && bytes > 0) v.data = v.ownedBlock = AllocateSampleMemory(bytes);
    v.dataSize = v.loopLength = v.playLength = bytes;
    v.loopStart = v.playStart = 0;
    RestartClock(v, audio::SteadyNowNs(), 0);
    // All ones stands for no block, so samples decoded from the old data are not taken for the
    // new.
    v.decodedBlock = ~uint64_t(0);
    return kOk;
  });
}

// Play's flags follow two reserved dwords, PlayEx's an 8-byte time stamp:
// both are the fourth argument.
void IDirectSoundBuffer_Play(X86Context& ctx, uint8_t*) {
  const uint32_t flags = Arg(ctx, 3);
  BufferMethod(ctx, 4, [&](Voice& v) { return PlayVoice(v, flags); });
}

void IDirectSoundBuffer_PlayEx(X86Context& ctx, uint8_t*) {
  const uint32_t flags = Arg(ctx, 3);
  BufferMethod(ctx, 4, [&](Voice& v) { return PlayVoice(v, flags); });
}

void IDirectSoundBuffer_Stop(X86Context& ctx, uint8_t*) { BufferMethod(ctx, 1, Stop); }
void IDirectSoundBuffer_StopEx(X86Context& ctx, uint8_t*) { BufferMethod(ctx, 4, Stop); }

void IDirectSoundBuffer_Pause(X86Context& ctx, uint8_t*) {
  const uint32_t mode = Arg(ctx, 1);
  BufferMethod(ctx, 2, [&](Voice& v) {
    RestartClock(v, audio::SteadyNowNs(), v.position);
    // Both fields are written on each call: mode 1 pauses, mode 2 defers, and other values clear
    // both.
    v.paused = mode == 1;
    v.deferred = mode == 2;
    return kOk;
  });
}

void IDirectSoundBuffer_SetPlayRegion(X86Context& ctx, uint8_t*) {
  const uint32_t start = Arg(ctx, 1), length = Arg(ctx, 2);
  BufferMethod(ctx, 3, [&](Voice& v) {
    // The first test keeps the subtraction from wrapping, and start + length is never formed, so
    // it cannot overflow. With 1000 bytes and start 600, a length of 500 is refused and a length
    // of 0 takes the remaining 400.
    if (start > v.dataSize || length > v.dataSize - start) return kInvalidRegion;
    v.playStart = start;
    v.playLength = v.loopLength = length ? length : v.dataSize - start;
    // The loop region is relative to the play region, so a new play region resets it to cover the
    // whole of it.
    v.loopStart = 0;
    RestartClock(v, audio::SteadyNowNs(), 0);
    v.decodedBlock = ~uint64_t(0);
    return kOk;
  });
}

void IDirectSoundBuffer_SetLoopRegion(X86Context& ctx, uint8_t*) {
  const uint32_t start = Arg(ctx, 1), length = Arg(ctx, 2);
  BufferMethod(ctx, 3, [&](Voice& v) {
    // Bounded by the play region, not by the whole buffer. The clock is left alone, so a loop can
    // be changed while the voice plays.
    if (start > v.playLength || length > v.playLength - start) return kInvalidRegion;
    v.loopStart = start;
    v.loopLength = length ? length : v.playLength - start;
    return kOk;
  });
}

void IDirectSoundBuffer_GetStatus(X86Context& ctx, uint8_t*) {
  const uint32_t out = Arg(ctx, 1);
  BufferMethod(ctx, 2, [&](Voice& v) {
    // Gives 0 when stopped, 1 when playing and 5 when playing in a loop; a stopped voice never
    // reports the looping bit.
    kernel::WriteU32(out, v.playing + 4u * (v.playing && v.looping));
    return kOk;
  });
}

void IDirectSoundBuffer_GetCurrentPosition(X86Context& ctx, uint8_t*) {
  const uint32_t playOut = Arg(ctx, 1), writeOut = Arg(ctx, 2);
  BufferMethod(ctx, 3, [&](Voice& v) {
    const double x = VoicePosition(v, audio::SteadyNowNs());
    audio::WriteControlRow("position", v.object, v.position, x, v.frequencyOverride);
    // A negative position is raised to 0 first, as converting a negative double to an unsigned
    // integer is undefined.
    const uint64_t frame = uint64_t(std::max(x, 0.0));
    // For ADPCM the division comes first and drops the remainder, so the cursor always lands on
    // the start of a block. PCM frame 100 with a blockAlign of 4 gives byte 400.
    const uint32_t cursor =
        IsAdpcm(v) ? uint32_t(frame / kAdpcmFramesPerBlock * kAdpcmBlockBytesPerChannel * v.channels)
                   : uint32_t(frame * v.blockAlign);
    if (playOut) kernel::WriteU32(playOut, cursor);
    if (writeOut) {
      // The write cursor stays 256 frames ahead of the play cursor.
      const uint64_t ahead = IsAdpcm(v) ? 144ull * v.channels : 256ull * v.blockAlign;
      // The sum is 64-bit so it cannot wrap before the modulo: cursor 900 plus 1024 in a region of
      // 1000 bytes gives 924. An empty region gives 0 instead of dividing by zero.
      kernel::WriteU32(writeOut, v.playLength ? uint32_t((uint64_t(cursor) + ahead) % v.playLength) : 0);
    }
    return kOk;
  });
}

void IDirectSoundBuffer_SetCurrentPosition(X86Context& ctx, uint8_t*) {
  const uint32_t offset = Arg(ctx, 1);
  BufferMethod(ctx, 2, [&](Voice& v) {
    // The guest passes bytes while the clock counts frames, hence the conversion.
    RestartClock(v, audio::SteadyNowNs(), double(FramesForBytes(v, offset)));
    return kOk;
  });
}

void IDirectSoundBuffer_Lock(X86Context& ctx, uint8_t*) {
  const uint32_t offset = Arg(ctx, 1), bytes = Arg(ctx, 2), p1 = Arg(ctx, 3), b1 = Arg(ctx, 4), p2 = Arg(ctx, 5),
                 b2 = Arg(ctx, 6), flags = Arg(ctx, 7);
  BufferMethod(ctx, 8, [&](Voice& v) {
    audio::WriteControlRow("lock", v.object, v.position, offset, bytes);
    // A buffer whose sample memory could not be allocated has no region to
    // hand out either.
    if (v.dataSize == 0 || v.data == 0) return kFail;
    // The size was found non-zero above, so the modulo is defined. Offset 900 and 300 bytes in a
    // buffer of 1000 give 100 bytes at 900, then 200 at the buffer's start.
    const uint32_t o = offset % v.dataSize;
    // Never more than the whole buffer, so the two regions cannot reach past
    // its end or overlap.
    const uint32_t n = (flags & kLockEntireBuffer) ? v.dataSize : std::min(bytes, v.dataSize);
    const uint32_t first = v.dataSize - o;
    const uint32_t firstBytes = std::min(n, first);
    kernel::WriteU32(p1, v.data + o);
    kernel::WriteU32(b1, firstBytes);
    // The second region's outputs are optional. Without a wrap they receive address 0 and length
    // 0.
    if (p2) kernel::WriteU32(p2, n > first ? v.data : 0);
    if (b2) kernel::WriteU32(b2, n - firstBytes);
    return kOk;
  });
}

void ClearRecord163(X86Context& ctx, uint8_t*) {
  // A null record is skipped, and the call still reports success.
  if (const uint32_t record = Arg(ctx, 1)) kernel::FillGuest(record, 0, 64);
  Return(ctx, kOk, 3);
}

namespace {

// Ties each hook number and name to its handler; nothing else here refers to the handlers, so a
// new one needs its own row.
const guest::HookInstaller kInstallers[] = {
    {195, "dsound::IDirectSound_CreateSoundBuffer", &IDirectSound_CreateSoundBuffer},
    {244, "dsound::DirectSoundCreateBuffer", &DirectSoundCreateBuffer},
    {141, "dsound::IDirectSoundBuffer_Release", &IDirectSoundBuffer_Release},
    {193, "dsound::IDirectSoundBuffer_SetBufferData", &IDirectSoundBuffer_SetBufferData},
    {170, "dsound::IDirectSoundBuffer_Play", &IDirectSoundBuffer_Play},
    {313, "dsound::IDirectSoundBuffer_PlayEx", &IDirectSoundBuffer_PlayEx},
    {171, "dsound::IDirectSoundBuffer_Stop", &IDirectSoundBuffer_Stop},
    {172, "dsound::IDirectSoundBuffer_StopEx", &IDirectSoundBuffer_StopEx},
    {247, "dsound::IDirectSoundBuffer_Pause", &IDirectSoundBuffer_Pause},
    {190, "dsound::IDirectSoundBuffer_SetPlayRegion", &IDirectSoundBuffer_SetPlayRegion},
    {173, "dsound::IDirectSoundBuffer_SetLoopRegion", &IDirectSoundBuffer_SetLoopRegion},
    {174, "dsound::IDirectSoundBuffer_GetStatus", &IDirectSoundBuffer_GetStatus},
    {175, "dsound::IDirectSoundBuffer_GetCurrentPosition", &IDirectSoundBuffer_GetCurrentPosition},
    {176, "dsound::IDirectSoundBuffer_SetCurrentPosition", &IDirectSoundBuffer_SetCurrentPosition},
    {177, "dsound::IDirectSoundBuffer_Lock", &IDirectSoundBuffer_Lock},
    {163, "dsound::ClearRecord163", &ClearRecord163},
};

}  // namespace
}  // namespace dsound
