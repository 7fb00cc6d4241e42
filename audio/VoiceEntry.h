#pragma once
// Voice entry points for the title layer, whose hooks forward their two
// stdcall arguments here and put the result in eax. The title computes part of
// its 3D sound itself and talks to voices below the buffer methods: it hands a
// voice pre-calculated 3D levels, reads back its mix bins and levels, and sets
// its pitch. Voices are named by the guest address of the buffer or stream
// object. Every entry point except VoiceNoOp holds StateMutex while it works.
#include <cstdint>

namespace dsound {

// Pre-calculated 3D on (1) or off (0). Unknown object: 0x80070057.
uint32_t SetVoicePreset3D(uint32_t object, uint32_t flag);
// Copies the values selected by the flag word of a 56-byte parameter block.
// Unknown object, a null or unreadable block: 0x80070057.
uint32_t SetVoice3DParameters(uint32_t object, uint32_t blockAddress);
// Writes the 92-byte voice-properties record. Unknown object or a null out
// address: 0x80070057.
uint32_t GetVoiceProperties(uint32_t object, uint32_t outAddress);
// Frequency = 2^(pitch / 4096) x 48,000 Hz, relative to 48 kHz whatever the
// voice's rate. Unknown object: 0x80004005.
uint32_t SetVoicePitch(uint32_t object, int32_t pitch);
// The frequency SetVoicePitch stores for a pitch: rounded half away from zero
// and held to [1, 0xFFFFFFFF] Hz.
uint32_t PitchToFrequency(int32_t pitch);
// Nothing; result 0.
uint32_t VoiceNoOp(uint32_t first, uint32_t second);

}  // namespace dsound
