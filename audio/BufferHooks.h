#pragma once
// The title's DirectSound buffers: creating one allocates a 64-byte guest
// object whose address names a buffer voice; every method lands here and
// reads or changes that voice under StateMutex. A method on an unknown object
// answers 0x80004005 and changes nothing. Buffer hooks deliver no callbacks.
// Every hook runs on the calling title thread.
#include <cstdint>

#include "kernel/X86Context.h"

namespace dsound {

// Both creation hooks: the DSBUFFERDESC at `description`, the new object's
// address written to `outAddress`. Returns the hook's result.
uint32_t CreateBuffer(uint32_t description, uint32_t outAddress);

void IDirectSound_CreateSoundBuffer(X86Context& ctx, uint8_t* mem);    // 195
void DirectSoundCreateBuffer(X86Context& ctx, uint8_t* mem);           // 244
void IDirectSoundBuffer_Release(X86Context& ctx, uint8_t* mem);        // 141
void IDirectSoundBuffer_SetBufferData(X86Context& ctx, uint8_t* mem);  // 193
void IDirectSoundBuffer_Play(X86Context& ctx, uint8_t* mem);           // 170
void IDirectSoundBuffer_PlayEx(X86Context& ctx, uint8_t* mem);         // 313
void IDirectSoundBuffer_Stop(X86Context& ctx, uint8_t* mem);           // 171
void IDirectSoundBuffer_StopEx(X86Context& ctx, uint8_t* mem);         // 172
void IDirectSoundBuffer_Pause(X86Context& ctx, uint8_t* mem);          // 247
void IDirectSoundBuffer_SetPlayRegion(X86Context& ctx, uint8_t* mem);  // 190
void IDirectSoundBuffer_SetLoopRegion(X86Context& ctx, uint8_t* mem);  // 173
void IDirectSoundBuffer_GetStatus(X86Context& ctx, uint8_t* mem);      // 174
void IDirectSoundBuffer_GetCurrentPosition(X86Context& ctx, uint8_t* mem);  // 175
void IDirectSoundBuffer_SetCurrentPosition(X86Context& ctx, uint8_t* mem);  // 176
void IDirectSoundBuffer_Lock(X86Context& ctx, uint8_t* mem);           // 177
void IDirectSoundBuffer_SetVolume(X86Context& ctx, uint8_t* mem);      // 164
void IDirectSoundBuffer_SetHeadroom(X86Context& ctx, uint8_t* mem);    // 168
void IDirectSoundBuffer_SetFrequency(X86Context& ctx, uint8_t* mem);   // 187
void IDirectSoundBuffer_SetMixBinVolumes(X86Context& ctx, uint8_t* mem);  // 169
void IDirectSoundBuffer_SetMixBins(X86Context& ctx, uint8_t* mem);     // 189
void IDirectSoundBuffer_SetOutputBuffer(X86Context& ctx, uint8_t* mem);  // 188
void IDirectSoundBuffer_SetFormat(X86Context& ctx, uint8_t* mem);      // 192
void IDirectSoundBuffer_SetMaxDistance(X86Context& ctx, uint8_t* mem);  // 250
void IDirectSoundBuffer_SetMinDistance(X86Context& ctx, uint8_t* mem);  // 251
void IDirectSoundBuffer_SetPosition(X86Context& ctx, uint8_t* mem);    // 252
void IDirectSoundBuffer_SetAllParameters(X86Context& ctx, uint8_t* mem);  // 248
void IDirectSoundBuffer_SetRolloffCurve(X86Context& ctx, uint8_t* mem);  // 253
void IDirectSoundBuffer_SetVelocity(X86Context& ctx, uint8_t* mem);    // 254
void BufferNoOp140(X86Context& ctx, uint8_t* mem);
void BufferNoOp249(X86Context& ctx, uint8_t* mem);
void BufferNoOp167(X86Context& ctx, uint8_t* mem);
// No lock, no lookup: zero-fills 64 bytes at the second argument when not 0.
void ClearRecord163(X86Context& ctx, uint8_t* mem);

}  // namespace dsound
