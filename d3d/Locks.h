#pragma once
// Resource locks, busy tests, fences and the constant hooks around them. The
// title asks these before its CPU touches memory the GPU may use; the answers
// come from the back end (no back end: header bits only, fences 0, waits
// return at once, nothing read back). Each takes d3d::DeviceMutex around its
// back-end calls; waits and read-backs may block the calling title thread.
#include <cstdint>

#include "kernel/X86Context.h"

namespace d3d {

void BlockOnResource(X86Context& ctx, uint8_t* mem);    // (header); reads back textures and surfaces
void LockSurface(X86Context& ctx, uint8_t* mem);        // continues into the library's own lock
void BlockUntilNotBusy(X86Context& ctx, uint8_t* mem);  // (header)
void ResourceIsBusy(X86Context& ctx, uint8_t* mem);     // (header) -> 0 or 1
void InsertFence(X86Context& ctx, uint8_t* mem);        // () -> fence
void GetCurrentFence(X86Context& ctx, uint8_t* mem);    // (unused) -> a new fence
void IsFencePending(X86Context& ctx, uint8_t* mem);     // (fence) -> 0 or 1
void BlockOnFence(X86Context& ctx, uint8_t* mem);       // (fence)
void KickOff(X86Context& ctx, uint8_t* mem);            // () flushes

// Constant answers: 236 -> 1; 124, 229 -> 0; 90, 91, 227 pop one word, 126 two.
void Stub236(X86Context& ctx, uint8_t* mem);
void Stub124(X86Context& ctx, uint8_t* mem);
void Stub229(X86Context& ctx, uint8_t* mem);
void Stub90(X86Context& ctx, uint8_t* mem);
void Stub91(X86Context& ctx, uint8_t* mem);
void Stub227(X86Context& ctx, uint8_t* mem);
void Stub126(X86Context& ctx, uint8_t* mem);

// Bytes a read-back of a texture or surface covers: (height) x (pitch) from
// its Size word, 0 when Size is 0 (swizzled).
uint32_t SurfaceBytes(uint32_t sizeWord);

}  // namespace d3d
