#pragma once
// The device-level DirectSound hooks: the one DirectSound object, the
// listener, DirectSoundDoWork, synchronised playback, and the download of DSP
// effects images. There is no DSP: an effects image is parsed only far enough
// to hand the title a well-formed descriptor whose segments are zero-filled
// guest memory, and effect data reads back as zeros. Title threads.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/X86Context.h"

namespace dsound {

// Entry points of the title's DirectSound library that the hook table
// replaces, as configured for this port; only the report below uses them.
const std::vector<uint32_t>& HookedAddresses();

// The guest address of the DirectSound object, 0 before the first create.
uint32_t DirectSoundObject();

// Once, with the object's creation: the library functions of the title that
// still run their own translated code, from the XBE's ".XTLID" entries.
// Returns the text appended to the log line (empty when nothing is reported).
std::string LibraryReport();

// A new descriptor for an effects image: 8 + 32 x max(count, 1) bytes with a
// zero-filled block of at least 64 bytes per segment. 0 when the guest pool
// cannot supply the descriptor; a segment the pool cannot supply gets 0.
uint32_t ParseEffectsImage(const std::vector<uint8_t>& image, const std::string& name);

void DirectSoundCreate(X86Context& ctx, uint8_t* mem);                    // 197
void DirectSoundDoWork(X86Context& ctx, uint8_t* mem);                    // 184
void IDirectSound_SynchronizePlayback(X86Context& ctx, uint8_t* mem);     // 267
void IDirectSound_SetPosition(X86Context& ctx, uint8_t* mem);             // 264
void IDirectSound_SetOrientation(X86Context& ctx, uint8_t* mem);          // 263
void IDirectSound_SetVelocity(X86Context& ctx, uint8_t* mem);             // 266
void IDirectSound_SetRolloffFactor(X86Context& ctx, uint8_t* mem);        // 265
void IDirectSound_GetSpeakerConfig(X86Context& ctx, uint8_t* mem);        // 259
void XAudioDownloadEffectsImage(X86Context& ctx, uint8_t* mem);           // 185
void IDirectSound_DownloadEffectsImage(X86Context& ctx, uint8_t* mem);    // 256
void IDirectSound_GetEffectData(X86Context& ctx, uint8_t* mem);           // 258
void IDirectSound_SetEffectData(X86Context& ctx, uint8_t* mem);           // 262
void NoOp139(X86Context& ctx, uint8_t* mem);
void NoOp194(X86Context& ctx, uint8_t* mem);
void NoOp255(X86Context& ctx, uint8_t* mem);
void NoOp246(X86Context& ctx, uint8_t* mem);
void NoOp257(X86Context& ctx, uint8_t* mem);
void NoOp162(X86Context& ctx, uint8_t* mem);
void NoOp196(X86Context& ctx, uint8_t* mem);
void NoOp260(X86Context& ctx, uint8_t* mem);
void NoOp261(X86Context& ctx, uint8_t* mem);

}  // namespace dsound
