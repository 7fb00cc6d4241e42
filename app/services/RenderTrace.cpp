/*
 * Collects timed events from running threads into a fixed array and writes them out as CSV once.
 * RenderTraceEvent passes an event to a process-wide recorder, where Record claims a slot by
 * bumping an atomic counter, fills it and publishes it through its valid flag. Slots are not
 * reused, so once the array is full later events are counted and dropped. WriteRenderTrace does
 * nothing without an output path; otherwise Write freezes the recorder first and then walks the
 * claimed slots.
 */
#include "app/services/RenderTrace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/services/Log.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace app {
namespace {

uint64_t ThisThreadHash() {
  thread_local const uint64_t hash = RenderTraceThreadHash(platform::CurrentThreadId());
  return hash;
}

const char* TracePath() {
  static const char* const path = [] {
    const char* v = std::getenv("XBE_RENDER_TRACE");
    return v ? strdup(v) : nullptr;  // kept for the process
  }();
  return path;
}

// Made on first use and never destroyed: events may still arrive from running
// threads while the process ends.
RenderTraceRecorder& ProcessRecorder() {
  static RenderTraceRecorder* recorder = new RenderTraceRecorder(kRenderTraceSlots);
  return *recorder;
}

}  // namespace

uint64_t RenderTraceThreadHash(uint32_t thread_id) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (int i = 0; i < 4; ++i) {
    hash ^= (thread_id >> (8 * i)) & 0xFF;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

RenderTraceRecorder::RenderTraceRecorder(size_t slots) {
  // calloc hands large blocks out as fresh zero pages, so every valid byte
  // starts cleared without touching 64 MiB inside the first event.
  memory_ = std::calloc(slots * sizeof(RenderTraceRecord) + alignof(RenderTraceRecord), 1);
  if (!memory_) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(memory_);
  // Rounds up to a multiple of 64, so 0x1010 becomes 0x1040; the extra alignment bytes requested
  // above leave room for the shift.
  p = (p + alignof(RenderTraceRecord) - 1) & ~uintptr_t(alignof(RenderTraceRecord) - 1);
  slots_ = reinterpret_cast<RenderTraceRecord*>(p);
  capacity_ = slots;
}

// Frees the pointer calloc returned, since slots_ may have been moved past it by the alignment.
RenderTraceRecorder::~RenderTraceRecorder() { std::free(memory_); }

void RenderTraceRecorder::Record(const char* name, uint64_t a, uint64_t b, uint64_t c,
                                 uint64_t d) {
  if (!slots_ || frozen_.load(std::memory_order_relaxed)) return;
  // The clock is read before the slot is claimed, so rows in slot order can have slightly
  // out-of-order times.
  uint64_t ns = uint64_t(platform::MonotonicNanoseconds());
  uint64_t index = counter_.fetch_add(1, std::memory_order_relaxed);
  if (index >= capacity_) return;  // dropped, but counted
  RenderTraceRecord& slot = slots_[index];
  slot.name = name;
  slot.ns = ns;
  slot.a = a;
  slot.b = b;
  slot.c = c;
  slot.d = d;
  slot.host_thread = ThisThreadHash();
  slot.valid.store(1, std::memory_order_release);
}

bool RenderTraceRecorder::Write(const std::string& path) {
  // The exchange lets only the first caller through, and that one attempt is spent even if the
  // open below fails.
  if (frozen_.exchange(true)) return false;
  if (!slots_) {
    LogPrint(3, "render trace: could not allocate event buffer");
    return true;
  }
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (!file) {
    LogPrint(3, "render trace: could not open output");
    return true;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[65536]);
  if (buffer) std::setvbuf(file, buffer.get(), _IOFBF, 65536);

  const uint64_t claimed = counter_.load(std::memory_order_acquire);
  const uint64_t n = std::min<uint64_t>(claimed, capacity_);
  bool ok = std::fputs("ns,event,a,b,c,d,host_thread\n", file) >= 0;
  size_t written = 0;
  for (uint64_t i = 0; ok && i < n; ++i) {
    const RenderTraceRecord& slot = slots_[i];
    // A thread that passed the frozen check may still be filling its slot; such a row is skipped
    // and counts as dropped.
    if (slot.valid.load(std::memory_order_acquire) != 1) continue;
    ok = std::fprintf(file, "%llu,%s,%llu,%llu,%llu,%llu,%llu\n", (unsigned long long)slot.ns,
                      slot.name ? slot.name : "", (unsigned long long)slot.a,
                      (unsigned long long)slot.b, (unsigned long long)slot.c,
                      (unsigned long long)slot.d, (unsigned long long)slot.host_thread) >= 0;
    if (ok) ++written;
  }
  bool closed = std::fclose(file) == 0;
  if (!closed || written < n) LogPrint(3, "render trace: output may be incomplete");
  // With 1048576 slots, 1048580 claims and every row written, this reports 4 dropped.
  LogPrint(4, "render trace: wrote %zu events, dropped %zu", written, size_t(claimed - written));
  return true;
}

bool RenderTraceEnabled() { return TracePath() != nullptr; }

void RenderTraceEvent(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  ProcessRecorder().Record(name, a, b, c, d);
}

void WriteRenderTrace() {
  if (!RenderTraceEnabled()) return;
  ProcessRecorder().Write(TracePath());
}

}  // namespace app
