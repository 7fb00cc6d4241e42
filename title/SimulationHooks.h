#pragma once
// Frame-rate corrections of the title's per-frame simulation routines: the
// particle update and the blending of a trail's node chain. Both run on the
// title's simulation thread and scale what the title does per 1/30-s frame by
// the real frame time.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

inline constexpr uint32_t kParticleValueLimit = 0x2B8270;  // f32
inline constexpr uint32_t kAudioSampleCounter = 0xFE80200C;
inline constexpr uint32_t kMaxBlendedNodes = 512;

// Reads a guest word for the particle update: the audio processor's sample
// counter comes from the sample clock, every other address from memory.
uint32_t ReadParticleWord(uint32_t address);

// Hook-table entries.
void ParticleUpdateHook(X86Context& ctx, uint8_t* mem);      // ecx object; pops the return address
void TrailInterpolateHook(X86Context& ctx, uint8_t* mem);    // ecx object, [esp+4] u16 node, [esp+20] f32; 0x124090

}  // namespace title
