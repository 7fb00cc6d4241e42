#include "gpu/VideoTrace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/services/RenderTrace.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace gpu {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;
constexpr unsigned kFlushEveryRows = 128;

struct VideoTrace {
  std::mutex mutex;
  bool opened = false;  // tried already (the file may still be null)
  std::FILE* file = nullptr;
  unsigned rowsSinceFlush = 0;
  std::string pathOverride;
};

VideoTrace& Trace() {
  static VideoTrace* trace = new VideoTrace;  // lives for the process (no exit-time destructor)
  return *trace;
}

bool VideoTraceEnabled() {
  static const bool enabled = std::getenv("XBE_VIDEO_TRACE") != nullptr;
  return enabled;
}

}  // namespace

void VideoTraceEvent(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  if (VideoTraceEnabled()) WriteVideoTraceRow(name, a, b, c, d);
  if (app::RenderTraceEnabled()) app::RenderTraceEvent(name, a, b, c, d);
}

void WriteVideoTraceRow(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  const uint64_t ns = uint64_t(platform::MonotonicNanoseconds());
  thread_local const uint64_t thread = app::RenderTraceThreadHash(platform::CurrentThreadId());
  VideoTrace& trace = Trace();
  std::lock_guard<std::mutex> lock(trace.mutex);
  if (!trace.opened) {
    trace.opened = true;
    const char* env = std::getenv("XBE_VIDEO_TRACE");
    const std::string path = !trace.pathOverride.empty() ? trace.pathOverride : (env ? env : "");
    if (!path.empty()) trace.file = platform::FopenCloexec(path, "w");
    if (trace.file) {
      // glibc ignores the size without a buffer of our own; it lives as long
      // as the trace, which is the process.
      std::setvbuf(trace.file, new char[kBufferBytes], _IOFBF, kBufferBytes);
      std::fputs("ns,event,a,b,c,d,host_thread\n", trace.file);
    }
  }
  if (!trace.file) return;
  std::fprintf(trace.file, "%llu,%s,%llu,%llu,%llu,%llu,%llu\n", (unsigned long long)ns,
               name ? name : "", (unsigned long long)a, (unsigned long long)b,
               (unsigned long long)c, (unsigned long long)d, (unsigned long long)thread);
  if (++trace.rowsSinceFlush >= kFlushEveryRows) {
    trace.rowsSinceFlush = 0;
    std::fflush(trace.file);
  }
}

void FlushVideoTrace() {
  VideoTrace& trace = Trace();
  std::lock_guard<std::mutex> lock(trace.mutex);
  if (trace.file) std::fflush(trace.file);
}

void SetVideoTracePathForTesting(const std::string& path) {
  VideoTrace& trace = Trace();
  std::lock_guard<std::mutex> lock(trace.mutex);
  trace.pathOverride = path;
}

}  // namespace gpu
