#pragma once
// Pieces of the thread module shared between its source files.
#include <cstdint>

#include "kernel/Thread.h"

namespace kernel {

// Also sets the calling host thread's owner id to the thread's KTHREAD (0,
// "not yet known", when thread is empty).
void SetCurrentThread(ThreadPtr thread);

// The calling host thread's owner id once known, else 0: read inline by the
// critical sections' uncontended path; CurrentOwnerId fills it in.
extern constinit thread_local uint32_t tOwnerId;

void AddRunningThread(const ThreadPtr& thread);

// Records a thread event in the render trace when it is on, and writes a
// video-trace row when XBE_VIDEO_TRACE is set and a writer is installed.
void TraceThreadEvent(const char* event, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

}  // namespace kernel
