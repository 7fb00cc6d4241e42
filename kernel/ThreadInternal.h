#pragma once
// Pieces of the thread module shared between its source files.
#include <cstdint>

#include "kernel/Thread.h"

namespace kernel {

void SetCurrentThread(ThreadPtr thread);
void AddRunningThread(const ThreadPtr& thread);

// Video-trace rows of thread events; written only when XBE_VIDEO_TRACE is set
// and a writer was installed (the graphics layer owns the trace file).
using ThreadTraceWriter = void (*)(const char* event, uint32_t a, uint32_t b, uint32_t c,
                                   uint32_t d);
void SetThreadTraceWriter(ThreadTraceWriter writer);
void TraceThreadEvent(const char* event, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

}  // namespace kernel
