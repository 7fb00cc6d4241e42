#pragma once
// Trace points of the video path (kernel waits and threads, swaps, locks) for
// diagnosing frame pacing: rows of a CSV named by XBE_VIDEO_TRACE, and events
// of the render-trace recorder when XBE_RENDER_TRACE is set. Any thread.
#include <cstdint>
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

// Flushes what the video trace holds (the exit path; tests).
void FlushVideoTrace();

// Test seam: the file the video trace opens instead of XBE_VIDEO_TRACE's, set
// before the first row.
void SetVideoTracePathForTesting(const std::string& path);

}  // namespace gpu
