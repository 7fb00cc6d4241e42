/*
 * Wraps the title's movie routines, mostly to trace them. Those hooks fetch their stack arguments
 * first, call the replaced routine, and write rows from guest records, where a null record reads
 * as 0. Two guards return a fixed result for a null object instead of calling the routine. Border
 * sync is the exception: it replaces the title's wait by driving the decoder's host thread object
 * directly, using a busy flag in guest memory together with the thread's parked state, and falls
 * back to a title routine on timeout.
 */
#include "title/MoviePlayer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "gpu/VideoTrace.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/HookTable.h"
#include "kernel/Thread.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

// -1 until first use, then 0 or 1.
std::atomic<int> g_trace{-1};

void Row(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d) { gpu::WriteVideoTraceRow(name, a, b, c, d); }

// The routine with the register file unchanged, between two rows of
// (object, +first, +second, 0) when tracing.
void Bracketed(X86Context& ctx, uint8_t* mem, uint32_t routine, const char* begin, const char* end, uint32_t first,
               uint32_t second) {
  // Taken before the call, because afterwards esp has moved past the return address and the
  // argument is no longer at +4.
  const uint32_t object = kernel::ReadU32(ctx.esp + 4);
  if (!MovieTraceOn()) return CallReplaced(ctx, mem, routine);
  Row(begin, object, MovieField(object, first), MovieField(object, second), 0);
  CallReplaced(ctx, mem, routine);
  Row(end, object, MovieField(object, first), MovieField(object, second), 0);
}

// Shared by the two ready hooks, which differ in the routine and the name of the first row. The
// fields are read after the routine, so the rows show the state it left.
void DecoderReady(X86Context& ctx, uint8_t* mem, uint32_t routine, const char* first) {
  const uint32_t decoder = kernel::ReadU32(ctx.esp + 4);
  CallReplaced(ctx, mem, routine);
  if (!MovieTraceOn()) return;
  Row(first, decoder, MovieField(decoder, 72), MovieField(decoder, 76), MovieField(decoder, 80));
  Row("decoder_scale", decoder, MovieField(decoder, 60), 0, 0);
  Row("decoder_buffer", decoder, MovieField(decoder, 8), 0, 0);
}

}  // namespace

bool MovieTraceOn() {
  int on = g_trace.load(std::memory_order_relaxed);
  if (on < 0) {
    on = std::getenv("XBE_VIDEO_TRACE") != nullptr ? 1 : 0;
    // The exchange stores only over -1, so a value forced by a test in the meantime wins and is
    // returned.
    int unknown = -1;
    if (!g_trace.compare_exchange_strong(unknown, on)) on = unknown;
  }
  return on == 1;
}

void SetMovieTraceForTesting(bool on) { g_trace.store(on ? 1 : 0); }

uint64_t MovieNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t MovieField(uint32_t record, uint32_t offset) { return record != 0 ? kernel::ReadU32(record + offset) : 0; }

void SofdecFrameReleaseHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t player = kernel::ReadU32(ctx.esp + 4);
  if (!MovieTraceOn()) return CallReplaced(ctx, mem, 0x14B3E0);
  // Two nested lookups, each tolerating null: a null player gives 0, and so does a null record at
  // +120. The frame is noted before the release, while the count at +128 is read after it.
  const uint32_t frame = MovieField(MovieField(player, 120), 48);
  CallReplaced(ctx, mem, 0x14B3E0);
  Row("frame_release", player, frame, MovieField(player, 128), 0);
}

void SofdecPlaybackClockHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t player = kernel::ReadU32(ctx.esp + 4);
  const uint32_t p = kernel::ReadU32(ctx.esp + 8);
  const uint32_t q = kernel::ReadU32(ctx.esp + 12);
  CallReplaced(ctx, mem, 0x14BBC0);
  // The two pointers were saved before the call, but what they point at is read now, so the row
  // holds the values present once the routine has returned.
  if (MovieTraceOn()) Row("playback_clock", player, MovieField(p, 0), MovieField(q, 0), 0);
}

void SofdecConvertHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t player = kernel::ReadU32(ctx.esp + 4);
  const uint32_t info = kernel::ReadU32(ctx.esp + 8);
  if (!MovieTraceOn()) return CallReplaced(ctx, mem, 0x14C580);
  Row("convert_begin", player, MovieField(info, 52), MovieField(info, 0), MovieField(info, 48));
  const uint64_t start = MovieNowNs();
  CallReplaced(ctx, mem, 0x14C580);
  Row("convert_end", player, MovieField(info, 52), MovieNowNs() - start, 0);
}

void SofdecGuardedCall153280(X86Context& ctx, uint8_t* mem) {
  if (kernel::ReadU32(ctx.esp + 4) != 0) return CallReplaced(ctx, mem, 0x153280);
  ctx.eax = 1;
  // Removes the return address only; the argument stays for the caller to drop, as cdecl requires.
  ctx.esp += 4;
}

void SofdecSyncBarrierHook(X86Context& ctx, uint8_t* mem) {
  Bracketed(ctx, mem, 0x155650, "sync_barrier_begin", "sync_barrier_end", 60, 96);
}

void SofdecGuardedCall1556A0(X86Context& ctx, uint8_t* mem) {
  const uint32_t object = kernel::ReadU32(ctx.esp + 4);
  // MovieField tolerates null, but the explicit test of the object keeps both conditions visible;
  // either one failing gives the fixed result 0.
  if (object != 0 && MovieField(object, 60) != 0) return CallReplaced(ctx, mem, 0x1556A0);
  ctx.eax = 0;
  ctx.esp += 4;
}

void SofdecDecoderReadyHook(X86Context& ctx, uint8_t* mem) { DecoderReady(ctx, mem, 0x157270, "decoder_ready"); }
void SofdecDecoderReady4Hook(X86Context& ctx, uint8_t* mem) { DecoderReady(ctx, mem, 0x157280, "decoder_ready4"); }

void SofdecMpegDecodeHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t stream = kernel::ReadU32(ctx.esp + 4);
  const uint32_t picture = kernel::ReadU32(ctx.esp + 8);
  if (!MovieTraceOn()) return CallReplaced(ctx, mem, 0x15F2F0);
  Row("mpeg_decode_begin", stream, 0, 0, 0);
  const uint64_t start = MovieNowNs();
  CallReplaced(ctx, mem, 0x15F2F0);
  const uint64_t elapsed = MovieNowNs() - start;
  // Joins two 32-bit words with +40 as the high half: 1 and 2 become 0x100000002.
  const uint64_t position = (uint64_t{MovieField(picture, 40)} << 32) | MovieField(picture, 44);
  Row("mpeg_decode_end", stream, ctx.eax, position, elapsed);
}

// Without a thread behind the handle there is nothing to wait on, so the title's own routine runs.
// Otherwise the decoder gets its working priority, is marked busy and resumed, and the call
// returns once it has cleared the flag and parked again, or after the time limit. Either way eax
// is 1.
void SofdecBorderSyncHook(X86Context& ctx, uint8_t* mem) {
  const kernel::ObjectPtr object = kernel::LookupHandle(kernel::ReadU32(kDecoderThreadHandle));
  if (!object || object->type != kernel::ObjectType::Thread) return CallReplaced(ctx, mem, 0x12F020);
  kernel::Thread& decoder = static_cast<kernel::Thread&>(*object);
  const bool trace = MovieTraceOn();

  // The priority put back at the end is the title's own setting, read up front, not the value the
  // host thread had on entry.
  const uint32_t restore = kernel::ReadU32(kRestorePriority);
  decoder.priority = static_cast<int32_t>(kernel::ReadU32(kDecoderPriority));
  if (trace)
    Row("border_sync_begin", decoder.threadId, static_cast<uint32_t>(decoder.suspendCount.load()),
        decoder.parked.load(), 0);

  // Set before the resume, so a decoder that is still parked from earlier cannot be taken for one
  // that has finished.
  kernel::WriteU32(kDecoderBusyFlag, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBorderSyncTimeoutMs);
  // Lets the decoder run: a parked or suspended thread gets one resume.
  auto resume = [&decoder] {
    int32_t count = decoder.suspendCount.load();
    // Takes one off the count only while it is positive. A failed exchange reloads the count, so a
    // concurrent change is respected: 2 becomes 1, and 0 stays 0.
    while (count > 0 && !decoder.suspendCount.compare_exchange_weak(count, count - 1)) {
    }
    decoder.resume.notify_all();
  };
  bool timedOut = false;
  {
    std::unique_lock<std::mutex> lock(decoder.mutex);
    if (decoder.parked.load() != 0 || decoder.suspendCount.load() > 0) resume();
    for (;;) {
      // Both conditions are needed: a clear flag alone may belong to a thread still running, and a
      // parked thread with the flag set has work left. Tested before the deadline, so finishing at
      // the last moment still counts as success.
      if (kernel::ReadU32(kDecoderBusyFlag) == 0 && decoder.parked.load() != 0) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        timedOut = true;
        break;
      }
      // A store to the guest flag wakes nobody, so the wait is cut into slices of at most 10 ms,
      // and about 20 of them fill the 200 ms limit when no signal arrives.
      decoder.parkedSignal.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
      // Parked again with the flag still set means the decoder stopped early, so it gets another
      // resume.
      if (kernel::ReadU32(kDecoderBusyFlag) != 0 && decoder.parked.load() != 0) resume();
    }
  }
  // Reached with the decoder's mutex released, so the title's routine does not run under it.
  if (timedOut) {
    // The title's own way out when its decoder is stuck.
    const uint32_t entryEsp = ctx.esp;
    // Pushes the argument first and the return address below it, the layout a call instruction
    // would leave.
    ctx.esp -= 4;
    kernel::WriteU32(ctx.esp, 0x2D45D4);
    ctx.esp -= 4;
    kernel::WriteU32(ctx.esp, 0x12F073);
    CallReplaced(ctx, mem, 0x1324C0);
    // Restoring esp discards the argument whether or not the routine popped it.
    ctx.esp = entryEsp;
  }
  decoder.priority = static_cast<int32_t>(restore);
  if (trace)
    Row("border_sync_end", decoder.threadId, static_cast<uint32_t>(decoder.suspendCount.load()),
        decoder.parked.load(), timedOut ? 1 : 0);
  ctx.eax = 1;
  ctx.esp += 4;
}

namespace {
// The slot number here and the routine address each hook passes to CallReplaced are stated
// separately, so they must be changed together.
const guest::HookInstaller kInstallers[] = {
    {34, "title::SofdecBorderSyncHook", &SofdecBorderSyncHook},
    {35, "title::SofdecStreamCloseHook", &SofdecStreamCloseHook},
    {36, "title::SofdecFrameReleaseHook", &SofdecFrameReleaseHook},
    {37, "title::SofdecFrameAcquireHook", &SofdecFrameAcquireHook},
    {38, "title::SofdecPlaybackClockHook", &SofdecPlaybackClockHook},
    {39, "title::SofdecConvertHook", &SofdecConvertHook},
    {40, "title::SofdecGuardedCall153280", &SofdecGuardedCall153280},
    {41, "title::SofdecSyncBarrierHook", &SofdecSyncBarrierHook},
    {42, "title::SofdecGuardedCall1556A0", &SofdecGuardedCall1556A0},
    {43, "title::SofdecDecoderReadyHook", &SofdecDecoderReadyHook},
    {44, "title::SofdecDecoderReady4Hook", &SofdecDecoderReady4Hook},
    {45, "title::SofdecMpegDecodeHook", &SofdecMpegDecodeHook},
};
}  // namespace

}  // namespace title
