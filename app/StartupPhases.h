#pragma once
// Start-up phase marks. With the render trace on (XBE_RENDER_TRACE), the end
// of each start-up phase leaves a row named after the phase, so a traced run
// shows where the time from launch to the first guest instruction goes; the
// rows' steady-clock times are comparable with a launcher's own clock.
// Without the trace a mark costs one test of a cached flag.
#include "app/services/RenderTrace.h"

namespace app {

// name: a string literal without commas (it becomes a CSV field as it is).
inline void MarkStartupPhase(const char* name) {
  if (RenderTraceEnabled()) RenderTraceEvent(name, 0, 0, 0, 0);
}

}  // namespace app
