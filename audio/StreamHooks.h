#pragma once
// The title's DirectSound streams: a 128-byte guest object per stream names a
// stream voice whose queued packets the mixer plays in turn. Every method
// except creation and NoOp183 ends by delivering, on the calling thread and
// after StateMutex is released, the callbacks a flush moved to that thread;
// so a stream's aborted packets are reported before the flushing call returns.
// A method on an unknown object answers 0x80004005 and changes nothing.
#include <cstdint>

#include "kernel/X86Context.h"

namespace dsound {

// The title's two stream method tables, the first words of every stream
// object, so its virtual calls through the object reach the hooked methods.
constexpr uint32_t kStreamMethodTable = 0x2D4348;
constexpr uint32_t kStreamMethodTable2 = 0x2D4338;

void DirectSoundCreateStream(X86Context& ctx, uint8_t* mem);            // 245
void CDirectSoundStream_AddRef(X86Context& ctx, uint8_t* mem);          // 149
void CDirectSoundStream_Release(X86Context& ctx, uint8_t* mem);         // 150
void CDirectSoundStream_Process(X86Context& ctx, uint8_t* mem);         // 155
void CDirectSoundStream_GetStatus(X86Context& ctx, uint8_t* mem);       // 154
void CDirectSoundStream_GetInfo(X86Context& ctx, uint8_t* mem);         // 151
void CDirectSoundStream_Discontinuity(X86Context& ctx, uint8_t* mem);   // 152
void CDirectSoundStream_Flush(X86Context& ctx, uint8_t* mem);           // 153
void CDirectSoundStream_FlushEx(X86Context& ctx, uint8_t* mem);         // 157
void CDirectSoundStream_Pause(X86Context& ctx, uint8_t* mem);           // 156
void CDirectSoundStream_SetFormat(X86Context& ctx, uint8_t* mem);       // 191
void CDirectSoundStream_SetVolume(X86Context& ctx, uint8_t* mem);       // 158
void CDirectSoundStream_SetHeadroom(X86Context& ctx, uint8_t* mem);     // 160
void CDirectSoundStream_SetFrequency(X86Context& ctx, uint8_t* mem);    // 216
void CDirectSoundStream_SetMixBinVolumes(X86Context& ctx, uint8_t* mem);  // 161
void CDirectSoundStream_SetMixBins(X86Context& ctx, uint8_t* mem);      // 186
void CDirectSoundStream_SetMaxDistance(X86Context& ctx, uint8_t* mem);  // 218
void CDirectSoundStream_SetMinDistance(X86Context& ctx, uint8_t* mem);  // 219
void CDirectSoundStream_SetPosition(X86Context& ctx, uint8_t* mem);     // 220
void CDirectSoundStream_SetVelocity(X86Context& ctx, uint8_t* mem);     // 221
void StreamNoOp159(X86Context& ctx, uint8_t* mem);
void StreamNoOp217(X86Context& ctx, uint8_t* mem);
// No lock, no lookup, no delivery.
void NoOp183(X86Context& ctx, uint8_t* mem);

}  // namespace dsound
