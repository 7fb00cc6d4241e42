#pragma once
// The title's push buffer and immediate mode.
//
// The parts of the title's library that are not hooks still write NV2A
// commands at the put pointer of its device record. The layer never executes
// them: d3d::Walk interprets the few kinds that matter (vertex-constant loads,
// immediate-mode begin/end and vertex attributes) into GpuState and draws, at
// every draw and before the buffer is moved or re-armed. BeginPush hands the
// title a block to fill with its own commands and EndPush interprets it.
//
// Everything here runs on a title thread with d3d::DeviceMutex held (the
// hooks take it); the records need no other lock.
#include <cstdint>
#include <vector>

#include "kernel/X86Context.h"

namespace d3d {

// The title's device record: +0 put, +4 threshold (the library calls its
// make-space function there), +8 flags.
constexpr uint32_t kDevicePut = 0x25BDB0;
constexpr uint32_t kDeviceThreshold = 0x25BDB4;
constexpr uint32_t kDeviceFlags = 0x25BDB8;
constexpr uint32_t kMinPushBufferBytes = 0x10000;

// --- The push-buffer record and its arming (shared with device creation) ---
// The push buffer the title's library writes NV2A commands into. Under
// d3d::DeviceMutex. base 0 until the device exists; walked is where
// interpretation has reached; pushStart is the open BeginPush block or 0.
struct PushBufferRecord {
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t walked = 0;
  uint32_t pushStart = 0;
};
extern PushBufferRecord PushBuffer;
// put = base and threshold = base + size - 4096 in the device record; walked
// = base. Nothing without a buffer.
void ArmPushBuffer();
// Makes the buffer at least `size` bytes: a new block is allocated before the
// old one is freed, so a failed allocation (logged, false) keeps the old one.
bool GrowPushBuffer(uint32_t size);
// --- end of the shared record ---

// Interprets the commands from walked up to `target`; nothing when no buffer
// is armed, target is below walked or past the buffer's end. walked becomes
// target before interpretation, so draws issued meanwhile walk nothing again.
void Walk(uint32_t target);

// Immediate mode: the latest value of each vertex attribute (0 = position),
// the vertices of the open primitive (each a copy of the 16 attributes), the
// open primitive (0 = none) and the attributes written since it opened. Only
// the vertices one draw can copy (2 MiB at the written attributes' stride)
// are kept; `dropped` counts those completed beyond them.
struct ImmediateModeRecord {
  float attributes[16][4] = {};
  std::vector<float> vertices;  // 64 floats per vertex
  uint32_t primitive = 0;
  uint32_t mask = 0;
  uint32_t dropped = 0;
};
extern ImmediateModeRecord ImmediateMode;

// Applies one walked method to immediate mode; false for a method it does not
// model (begin/end at 0x17FC, attributes 0x1500-0x1527, 0x1880-0x18FF,
// 0x1940-0x197F, 0x1A00-0x1AFF).
bool ApplyImmediateMethod(uint32_t method, uint32_t value);
// Opens a primitive: collected vertices are dropped, the mask cleared.
void OpenImmediatePrimitive(uint32_t primitive);
// Draws and closes the open primitive through a temporary vertex shader whose
// stream 0 holds the written attributes as four floats each.
void DrawImmediate();
// The open primitive's vertices as its draw takes them: the written
// attributes, four floats each, lowest first, for as many vertices as one
// user-pointer draw copies (whole primitives for lists), so never more than
// its 2 MiB.
std::vector<uint8_t> PackImmediateVertices(uint32_t primitive);

// Hooks: (primitive); (); (word count) -> block address; (end) -> end.
// BeginPush never hands out a block smaller than the words asked for: when
// the buffer cannot grow to it (beyond guest RAM, or the allocation fails)
// the title stops with a guest trap and a log line naming the size.
void Begin(X86Context& ctx, uint8_t* mem);
void End(X86Context& ctx, uint8_t* mem);
void BeginPush(X86Context& ctx, uint8_t* mem);
void EndPush(X86Context& ctx, uint8_t* mem);
// Make-space hooks: walk, re-arm (at least 64 KiB) and return the new put;
// a trap, as in BeginPush, when there is no buffer and none can be made.
void MakeSpace(X86Context& ctx, uint8_t* mem);           // ()
void MakeRequestedSpace(X86Context& ctx, uint8_t* mem);  // (two unused words)

// The bytes BeginPush needs for `words` words: (4 x words + 8191) rounded
// down to 4 KiB, at least 64 KiB, in 64 bits.
uint64_t PushBlockBytes(uint64_t words);

}  // namespace d3d
