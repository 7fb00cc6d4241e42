#pragma once
// Adapters from the title's calls on its sound voices to the DirectSound
// layer's voice entry points: two stdcall arguments (the voice object, then a
// value), the entry point's result in eax, 12 bytes popped.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

void SetVoicePitchHook(X86Context& ctx, uint8_t* mem);         // slot 165
void SetVoicePitchHook2(X86Context& ctx, uint8_t* mem);        // slot 182
void VoiceNoOpHook(X86Context& ctx, uint8_t* mem);             // slot 166, eax 0
void VoiceNoOpHook2(X86Context& ctx, uint8_t* mem);            // slot 181, eax 0
void GetVoicePropertiesHook(X86Context& ctx, uint8_t* mem);    // slot 178, value = out record
void SetVoice3DParametersHook(X86Context& ctx, uint8_t* mem);  // slot 179, value = parameter block
void SetVoicePreset3DHook(X86Context& ctx, uint8_t* mem);      // slot 180, value != 0

}  // namespace title
