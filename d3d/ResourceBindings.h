#pragma once
// The title's texture, palette and vertex-stream bindings. Each hook holds
// d3d::DeviceMutex for its whole body, including the library's AddRef and
// Release, which run in guest code on the calling thread (they must not call
// a hook that takes the mutex). References are taken before they are dropped,
// so binding the bound resource again is harmless.
#include <cstdint>

#include "kernel/X86Context.h"

namespace d3d {

// (stage, texture header): the library's binding and textures[stage & 3];
// also raises the device's dirty flags by 0x4800.
void SetTexture(X86Context& ctx, uint8_t* mem);
// (stage, palette header): the library's binding and palettes[stage & 3].
void SetPalette(X86Context& ctx, uint8_t* mem);
// ecx method (stage in bits 6-7), edx data address, stack: format word. Binds
// the stage's private 20-byte header (a copy of the bound header with the new
// Data and Format) without touching the library or reference counts. eax
// 0x8007000E, nothing bound, when the private header cannot be allocated.
void SwitchTexture(X86Context& ctx, uint8_t* mem);
// (stream, vertex-buffer header, stride): the library's stream record and
// streams[stream & 15].
void SetStreamSource(X86Context& ctx, uint8_t* mem);

// The private header of each stage's SwitchTexture (0 until its first use).
uint32_t SwitchTextureHeader(uint32_t stage);

}  // namespace d3d
