#pragma once
// Hooks around the title's movie player. A decoder thread of the title decodes
// frames into 4:2:0 buffers that the title's render code acquires, converts
// and releases. Two entries change behaviour: frame acquire hands the title a
// private copy of each acquired frame (so the decoder may reuse its buffer
// while the frame is still drawn), and border sync replaces the title's wait
// for its decoder thread by a bounded wait on the host thread object. Two
// guard against null objects. The rest run the title's routine unchanged and,
// when XBE_VIDEO_TRACE is set, time it and write video-trace rows.
//
// Every entry runs on the calling title thread. The frame copies are shared by
// the threads that acquire frames and close streams, under one mutex.
#include <cstddef>
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

// Guest data of the border synchronisation.
inline constexpr uint32_t kDecoderThreadHandle = 0x3AC588;
inline constexpr uint32_t kDecoderPriority = 0x369EF8;
inline constexpr uint32_t kRestorePriority = 0x369F0C;
inline constexpr uint32_t kDecoderBusyFlag = 0x369F14;
// How long border sync waits for the decoder before the title's fallback.
inline constexpr int kBorderSyncTimeoutMs = 200;

void SofdecFrameAcquireHook(X86Context& ctx, uint8_t* mem);   // 37 (player, frame info)
void SofdecBorderSyncHook(X86Context& ctx, uint8_t* mem);     // 34 cdecl ()
void SofdecStreamCloseHook(X86Context& ctx, uint8_t* mem);    // 35 (player)
void SofdecFrameReleaseHook(X86Context& ctx, uint8_t* mem);   // 36 (player)
void SofdecPlaybackClockHook(X86Context& ctx, uint8_t* mem);  // 38 (player, P, Q)
void SofdecConvertHook(X86Context& ctx, uint8_t* mem);        // 39 (player, frame info)
// 40 (object): the routine for a non-zero object; else eax = 1, esp += 4.
void SofdecGuardedCall153280(X86Context& ctx, uint8_t* mem);
void SofdecSyncBarrierHook(X86Context& ctx, uint8_t* mem);    // 41 (player)
// 42 (object): the routine when the object and its +60 are non-zero; else
// eax = 0, esp += 4.
void SofdecGuardedCall1556A0(X86Context& ctx, uint8_t* mem);
void SofdecDecoderReadyHook(X86Context& ctx, uint8_t* mem);   // 43 (decoder)
void SofdecDecoderReady4Hook(X86Context& ctx, uint8_t* mem);  // 44 (decoder)
void SofdecMpegDecodeHook(X86Context& ctx, uint8_t* mem);     // 45 (stream, picture)

// A player's frame copy: a system-pool block (32-byte aligned) and its size.
struct MovieFrameCopy {
  uint32_t buffer = 0;
  uint32_t size = 0;
};
// The copy of a player, {0, 0} when it has none. Takes the copies' mutex.
MovieFrameCopy FindMovieFrameCopy(uint32_t player);
size_t MovieFrameCopyCount();

// Bytes of a 4:2:0 planar frame of width and height as the title lays it
// out, or 0 when the dimensions are outside what the player makes (1..0x7FF0,
// aligned height at most 0x7FE0).
uint64_t MovieFrameBytes(uint32_t width, uint32_t height);

// Whether the trace rows are written: XBE_VIDEO_TRACE set, read on first use.
bool MovieTraceOn();
// Test seam: forces the trace switch (the rows go to the video trace file).
void SetMovieTraceForTesting(bool on);

// Shared by the movie entries: the elapsed steady-clock nanoseconds since
// `start`, and a u32 field of a guest record (0 for a null record).
uint64_t MovieNowNs();
uint32_t MovieField(uint32_t record, uint32_t offset);

}  // namespace title
