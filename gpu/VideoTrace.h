#pragma once
// Trace points of the video path (kernel waits and threads, swaps, locks) for
// diagnosing frame pacing: rows of a CSV named by XBE_VIDEO_TRACE, and events
// of the render-trace recorder when XBE_RENDER_TRACE is set. Any thread.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace gpu {

// A trace point: writes a video-trace row when XBE_VIDEO_TRACE is set and
// records a render-trace event when XBE_RENDER_TRACE is set (each variable
// read once, on first use). No result, no failure.
void VideoTraceEvent(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// Appends one row "ns,name,a,b,c,d,host_thread" to the video trace, opening
// it (with its header) on first use; a file that cannot be opened is not
// tried again. Flushed every 128 rows. Callers call it only when
// XBE_VIDEO_TRACE was set; it does not test the variable itself.
void WriteVideoTraceRow(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// Opens the file XBE_VIDEO_TRACE names (truncating it) with a 64 KiB buffer
// and writes the header line; null when the variable is unset or the open
// fails. Used once, by the first row, under VideoTraceMutex.
std::FILE* OpenVideoTrace();

// Serialises the rows of all threads; each row is written whole.
std::mutex& VideoTraceMutex();

// Flushes what the video trace holds. Registered as an exit hook when the
// trace opens, so rows since the last 128th are not lost at ExitNow.
void FlushVideoTrace();

// Test seam: the file the video trace opens instead of XBE_VIDEO_TRACE's, set
// before the first row.
void SetVideoTracePathForTesting(const std::string& path);

}  // namespace gpu
