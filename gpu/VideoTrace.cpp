#include "gpu/VideoTrace.h"

#include <cstdlib>

#include "app/services/Exit.h"
#include "app/services/RenderTrace.h"
#include "kernel/Thread.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace gpu {
namespace {

constexpr size_t kBufferBytes = 0x10000;
constexpr unsigned kFlushEveryRows = 128;

// Writer state; guarded by VideoTraceMutex. Lives for the process, so rows
// from threads still running at exit never meet a destroyed object.
struct VideoTrace {
  bool opened = false;  // tried already (the file may still be null)
  std::FILE* file = nullptr;
  unsigned rowsSinceFlush = 0;
  std::string pathOverride;
};

VideoTrace& Trace() {
  static VideoTrace* trace = new VideoTrace;
  return *trace;
}

bool VideoTraceEnabled() {
  static const bool enabled = std::getenv("XBE_VIDEO_TRACE") != nullptr;
  return enabled;
}

void ThreadRow(const char* event, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  WriteVideoTraceRow(event, a, b, c, d);
}

// The kernel sits below this layer and writes its thread rows into this file
// through the writer handed to it here (kept only when XBE_VIDEO_TRACE is set).
[[maybe_unused]] const bool kThreadRowsWired = (kernel::SetThreadTraceWriter(&ThreadRow), true);

}  // namespace

std::mutex& VideoTraceMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::FILE* OpenVideoTrace() {
  const VideoTrace& trace = Trace();
  const char* env = std::getenv("XBE_VIDEO_TRACE");
  const std::string path = !trace.pathOverride.empty() ? trace.pathOverride : (env ? env : "");
  if (path.empty()) return nullptr;
  std::FILE* file = platform::FopenCloexec(path, "w");
  if (!file) return nullptr;
  // glibc ignores the size without a buffer of our own; it lives as long as
  // the file, which is the process.
  std::setvbuf(file, new char[kBufferBytes], _IOFBF, kBufferBytes);
  std::fputs("ns,event,a,b,c,d,host_thread\n", file);
  return file;
}

void VideoTraceEvent(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  if (VideoTraceEnabled()) WriteVideoTraceRow(name, a, b, c, d);
  if (app::RenderTraceEnabled()) app::RenderTraceEvent(name, a, b, c, d);
}

void WriteVideoTraceRow(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  // The clock is read before the lock, so rows of different threads may
  // appear slightly out of time order.
  const uint64_t ns = uint64_t(platform::MonotonicNanoseconds());
  thread_local const uint64_t thread = app::RenderTraceThreadHash(platform::CurrentThreadId());
  VideoTrace& trace = Trace();
  std::lock_guard<std::mutex> lock(VideoTraceMutex());
  if (!trace.opened) {
    trace.opened = true;
    trace.file = OpenVideoTrace();
    // ExitNow ends the process without flushing streams: flush the rows
    // written since the last 128th on the way out.
    if (trace.file) app::AddExitHook(FlushVideoTrace);
  }
  if (!trace.file) return;
  std::fprintf(trace.file, "%llu,%s,%llu,%llu,%llu,%llu,%llu\n", (unsigned long long)ns, name ? name : "",
               (unsigned long long)a, (unsigned long long)b, (unsigned long long)c, (unsigned long long)d,
               (unsigned long long)thread);
  if (++trace.rowsSinceFlush >= kFlushEveryRows) {
    trace.rowsSinceFlush = 0;
    std::fflush(trace.file);
  }
}

void FlushVideoTrace() {
  std::lock_guard<std::mutex> lock(VideoTraceMutex());
  if (Trace().file) std::fflush(Trace().file);
}

void SetVideoTracePathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(VideoTraceMutex());
  Trace().pathOverride = path;
}

}  // namespace gpu
