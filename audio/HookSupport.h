#pragma once
// The calling convention every DirectSound hook follows, and the title records
// several hooks read. A hook gets the calling thread's X86Context with the
// return address at esp and its stdcall arguments at esp+4, esp+8, ...; it
// sets eax and pops the return address and its arguments.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "audio/DirectSound.h"
#include "kernel/GuestMemory.h"
#include "kernel/X86Context.h"

namespace dsound {

// Argument i (0 = the first, the object for methods); 0 when unreadable.
inline uint32_t Arg(const X86Context& ctx, unsigned i) { return kernel::ReadU32(ctx.esp + 4 * (i + 1)); }
inline float ArgF32(const X86Context& ctx, unsigned i) {
  const uint32_t bits = Arg(ctx, i);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
inline float BitsToF32(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
inline void Return(X86Context& ctx, uint32_t result, unsigned argumentDwords) {
  ctx.eax = result;
  ctx.esp += 4 + 4 * argumentDwords;
}

constexpr uint32_t kOutOfMemory = 0x8007000E;
constexpr uint32_t kCreate3D = 0x10;
constexpr uint32_t kFullHeadroomFlags = 0x382010;
constexpr float kDefaultHeadroom = 0.501187f;  // 6 dB for plain voices

// Headroom a voice is created with, from its creation flags.
inline float HeadroomForFlags(uint32_t flags) { return (flags & kFullHeadroomFlags) ? 1.0f : kDefaultHeadroom; }

// A DSMIXBINS record {u32 count, u32 address of {u32 bin, i32 volume} pairs}:
// the bin list becomes the first min(count, 8) bins with their volumes (the
// default pair when the address is 0, the count 0 or the record unreadable).
void AssignMixBins(Voice& voice, uint32_t mixBinsAddress);
// Only the volumes of the first min(count, 32) pairs; the bin list stays.
void AssignMixBinVolumes(Voice& voice, uint32_t mixBinsAddress);

// The frame of a buffer method taking `argumentDwords` arguments, the first
// the object: under StateMutex, fn(voice) gives the result; an unknown object
// gives 0x80004005 without calling fn.
template <typename Fn>
void BufferMethod(X86Context& ctx, unsigned argumentDwords, Fn fn) {
  uint32_t result = kFail;
  {
    std::lock_guard lock(StateMutex());
    if (Voice* voice = FindVoice(Arg(ctx, 0))) result = fn(*voice);
  }
  Return(ctx, result, argumentDwords);
}

}  // namespace dsound
