/*
 * Bridges guest calls to the DirectSound layer: each hook instantiates one shared template, which
 * reads the guest stack, runs the entry point and puts the stack and eax back as the caller
 * expects.
 */
#include "title/VoiceAdapters.h"

#include "audio/VoiceEntry.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"

namespace title {
namespace {

// The entry point is a template argument, so it must have exactly this signature; those that
// differ go through a wrapper below.
template <uint32_t (*Entry)(uint32_t object, uint32_t value)>
void Adapt(X86Context& ctx) {
  // The return address sits at esp, so the arguments start at esp + 4.
  const uint32_t object = kernel::ReadU32(ctx.esp + 4);
  const uint32_t value = kernel::ReadU32(ctx.esp + 8);
  ctx.eax = Entry(object, value);
  // Return address (4) plus two arguments (8), since a stdcall callee cleans up.
  ctx.esp += 12;
}

// Pitch is signed: 0xFFFFFFFF arrives as -1.
uint32_t Pitch(uint32_t object, uint32_t value) { return dsound::SetVoicePitch(object, static_cast<int32_t>(value)); }
// Collapses every nonzero value to 1, so 4 becomes 1.
uint32_t Preset3D(uint32_t object, uint32_t value) { return dsound::SetVoicePreset3D(object, value != 0 ? 1 : 0); }

}  // namespace

void SetVoicePitchHook(X86Context& ctx, uint8_t*) { Adapt<&Pitch>(ctx); }
void SetVoicePitchHook2(X86Context& ctx, uint8_t*) { Adapt<&Pitch>(ctx); }
void VoiceNoOpHook(X86Context& ctx, uint8_t*) { Adapt<&dsound::VoiceNoOp>(ctx); }
void VoiceNoOpHook2(X86Context& ctx, uint8_t*) { Adapt<&dsound::VoiceNoOp>(ctx); }
void GetVoicePropertiesHook(X86Context& ctx, uint8_t*) { Adapt<&dsound::GetVoiceProperties>(ctx); }
void SetVoice3DParametersHook(X86Context& ctx, uint8_t*) { Adapt<&dsound::SetVoice3DParameters>(ctx); }
void SetVoicePreset3DHook(X86Context& ctx, uint8_t*) { Adapt<&Preset3D>(ctx); }

namespace {
// Slot numbers must agree with those in the header; 165 and 182 both end in Pitch.
const guest::HookInstaller kInstallers[] = {
    {165, "title::SetVoicePitchHook", &SetVoicePitchHook},
    {182, "title::SetVoicePitchHook2", &SetVoicePitchHook2},
    {166, "title::VoiceNoOpHook", &VoiceNoOpHook},
    {181, "title::VoiceNoOpHook2", &VoiceNoOpHook2},
    {178, "title::GetVoicePropertiesHook", &GetVoicePropertiesHook},
    {179, "title::SetVoice3DParametersHook", &SetVoice3DParametersHook},
    {180, "title::SetVoicePreset3DHook", &SetVoicePreset3DHook},
};
}  // namespace

}  // namespace title
