// Frame acquire and stream close: the players' private frame copies.
#include <cstdio>
#include <map>
#include <mutex>

#include "gpu/VideoTrace.h"
#include "kernel/GuestMemory.h"
#include "title/GuestAccess.h"
#include "title/MoviePlayer.h"

namespace title {
namespace {

constexpr uint32_t kAcquireRoutine = 0x14B960;
constexpr uint32_t kCloseRoutine = 0x14AE20;
constexpr uint32_t kPendingFrameRoutine = 0x156A20;
constexpr uint32_t kPendingFrameReturn = 0x156C25;
constexpr uint32_t kPlanarMode = 3;

// Each entry owns one system-memory block. CopyFrame creates or replaces it and the stream close
// frees it, both under the mutex. An entry whose first allocation fails is erased, so the entries
// that remain hold a real buffer.
struct Copies {
  std::mutex mutex;
  std::map<uint32_t, MovieFrameCopy> byPlayer;
};
Copies& FrameCopies() {
  static Copies copies;
  return copies;
}

// Rounds up to a multiple of `to`, which must be a power of two for the mask to work: 481 to 16
// gives 496, and 480 stays 480.
constexpr uint64_t Align(uint64_t value, uint64_t to) { return (value + to - 1) & ~(to - 1); }

// Copies the frame at `source` into the player's buffer, growing it when
// needed; the buffer's address, or 0 when no buffer could be had.
uint32_t CopyFrame(uint32_t player, uint32_t source, uint32_t length) {
  Copies& copies = FrameCopies();
  std::lock_guard<std::mutex> lock(copies.mutex);
  auto [it, added] = copies.byPlayer.try_emplace(player);
  MovieFrameCopy& copy = it->second;
  // A buffer that is already large enough is reused, so a player's next frame overwrites its
  // previous copy at the same address.
  if (copy.size < length) {
    // The new block is obtained before the old one is freed, so a failed allocation leaves an
    // existing copy and its entry intact.
    const uint32_t buffer = kernel::AllocateSystemMemory(length, 32);
    if (buffer == 0) {
      if (added) copies.byPlayer.erase(it);
      return 0;
    }
    if (copy.buffer != 0) kernel::FreeSystemMemory(copy.buffer);
    copy = {buffer, length};
  }
  // A failed move also reports 0, but the buffer stays with the player for the next frame or the
  // close.
  if (!kernel::MoveGuest(copy.buffer, source, length)) return 0;
  return copy.buffer;
}

// Runs the decoder's pending-frame step the way the title's own caller does,
// then puts every register (x87 included) back.
void FinishPendingFrame(X86Context& ctx, uint8_t* mem, uint32_t decoder) {
  // The step runs in the middle of another routine's entry, whose arguments are found through esp,
  // so its register changes must not leak out.
  const X86Context saved = ctx;
  // The routine takes the decoder in esi rather than on the stack; only a return address is
  // pushed.
  ctx.esi = decoder;
  ctx.esp -= 4;
  kernel::WriteU32(ctx.esp, kPendingFrameReturn);
  CallReplaced(ctx, mem, kPendingFrameRoutine);
  ctx = saved;
}

}  // namespace

// Luma takes the aligned rows and the two half-width chroma planes together take half as many,
// each part rounded to 32 rows. For 640x480 that is 640 * (480 + 256) = 471040 bytes. The largest
// accepted size is about 1.6 billion bytes, which still fits the 32-bit length used by CopyFrame.
uint64_t MovieFrameBytes(uint32_t width, uint32_t height) {
  if (width < 1 || width > 0x7FF0 || height < 1 || height > 0x7FF0) return 0;
  const uint64_t rows = Align(height, 16);
  if (rows > 0x7FE0) return 0;
  return Align(width, 16) * (Align(rows, 32) + Align(rows / 2, 32));
}

MovieFrameCopy FindMovieFrameCopy(uint32_t player) {
  Copies& copies = FrameCopies();
  std::lock_guard<std::mutex> lock(copies.mutex);
  const auto it = copies.byPlayer.find(player);
  return it == copies.byPlayer.end() ? MovieFrameCopy{} : it->second;
}

size_t MovieFrameCopyCount() {
  Copies& copies = FrameCopies();
  std::lock_guard<std::mutex> lock(copies.mutex);
  return copies.byPlayer.size();
}

void SofdecFrameAcquireHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t player = kernel::ReadU32(ctx.esp + 4);
  const uint32_t info = kernel::ReadU32(ctx.esp + 8);
  const uint32_t decoder = MovieField(player, 60);
  // The pending step runs before the acquire and outside the measured time, and only when all
  // three decoder conditions hold.
  if (decoder != 0 && MovieField(decoder, 72) != 0 && MovieField(decoder, 2856) == 1)
    FinishPendingFrame(ctx, mem, decoder);

  const uint64_t start = MovieNowNs();
  CallReplaced(ctx, mem, kAcquireRoutine);
  const uint64_t elapsed = MovieNowNs() - start;
  const bool trace = MovieTraceOn();

  // Read after the routine, which fills in the frame info; a null info or a null first word counts
  // as no frame.
  const uint32_t source = MovieField(info, 0);
  const bool acquired = info != 0 && source != 0;
  if (acquired && MovieField(player, 124) > MovieField(player, 128)) {
    const uint32_t height = MovieField(info, 12);
    const uint32_t width = MovieField(info, 16);
    const uint32_t mode = MovieField(info, 8);
    // Any other mode gets length 0 and so takes the failure path below, where the title keeps the
    // decoder's own buffer.
    const uint64_t length = mode == kPlanarMode ? MovieFrameBytes(width, height) : 0;
    uint32_t buffer = 0;
    // The whole source range must be committed before it is read, since its length comes from
    // dimensions in guest memory.
    if (length != 0 && kernel::IsGuestRangeCommitted(source, length))
      buffer = CopyFrame(player, source, static_cast<uint32_t>(length));
    if (buffer != 0) {
      // Only the pointer in the frame info is redirected, so the title's later steps read the
      // copy.
      kernel::WriteU32(info, buffer);
      if (trace) gpu::WriteVideoTraceRow("frame_snapshot", player, MovieField(info, 52), source, buffer);
    } else {
      std::fprintf(stderr, "[Sofdec] Cannot snapshot frame: player=%08X mode=%u size=%ux%u source=%08X\n", player,
                   mode, height, width, source);
    }
  }
  if (!trace) return;
  gpu::WriteVideoTraceRow("frame_acquire", player, acquired ? 1 : 0, info != 0 ? MovieField(info, 52) : 0, elapsed);
  gpu::WriteVideoTraceRow("frame_counts", player, MovieField(player, 124), MovieField(player, 128),
                          MovieField(player, 132));
  if (decoder != 0)
    gpu::WriteVideoTraceRow("core_clock", player, MovieField(decoder, 4028), MovieField(decoder, 4032), 0);
  if (acquired)
    gpu::WriteVideoTraceRow("frame_info", player, MovieField(info, 32), MovieField(info, 36), MovieField(info, 52));
}

void SofdecStreamCloseHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t player = kernel::ReadU32(ctx.esp + 4);
  const bool trace = MovieTraceOn();
  if (trace)
    gpu::WriteVideoTraceRow("stream_close_begin", player, MovieField(player, 60), MovieField(player, 92),
                            MovieField(player, 96));
  CallReplaced(ctx, mem, kCloseRoutine);
  if (trace)
    gpu::WriteVideoTraceRow("stream_close_end", player, MovieField(player, 60), MovieField(player, 92),
                            MovieField(player, 96));
  // The lock is taken after the title's routine has returned, so the copy stays allocated during
  // the close and no guest code runs under the mutex. A player that never had a copy has nothing
  // to free.
  Copies& copies = FrameCopies();
  std::lock_guard<std::mutex> lock(copies.mutex);
  const auto it = copies.byPlayer.find(player);
  if (it == copies.byPlayer.end()) return;
  kernel::FreeSystemMemory(it->second.buffer);
  copies.byPlayer.erase(it);
}

}  // namespace title
