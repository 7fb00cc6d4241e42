#pragma once
// Pieces of the thread module shared between its source files.
#include <cstdint>

#include "kernel/Thread.h"

namespace kernel {

void SetCurrentThread(ThreadPtr thread);
void AddRunningThread(const ThreadPtr& thread);

// Records a thread event in the render trace when it is on, and writes a
// video-trace row when XBE_VIDEO_TRACE is set and a writer is installed.
void TraceThreadEvent(const char* event, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

}  // namespace kernel
