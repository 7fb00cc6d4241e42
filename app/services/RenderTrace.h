#pragma once
// A low-overhead recorder of points in time across threads, for diagnosing
// frame pacing. An event costs one clock read, one atomic increment and a few
// stores into a preallocated slot: no lock, no allocation. Active only when
// XBE_RENDER_TRACE names the output CSV, which is written once at exit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace app {

// One slot, one cache line. `valid` is stored last with release order and
// read with acquire by the writer, so a row is never half-written.
struct alignas(64) RenderTraceRecord {
  const char* name;  // a string literal of the caller, not copied
  uint64_t ns;       // steady clock when recorded
  uint64_t a, b, c, d;
  uint64_t host_thread;  // FNV-1a of the thread id's four bytes
  std::atomic<uint8_t> valid;
};
static_assert(sizeof(RenderTraceRecord) == 64);

constexpr size_t kRenderTraceSlots = 1048576;

// Whether XBE_RENDER_TRACE was set when first asked (read once, any thread).
bool RenderTraceEnabled();

// Records one event (any thread). Callers test RenderTraceEnabled() first.
void RenderTraceEvent(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// Writes the CSV once and freezes the recorder; called by ExitNow.
void WriteRenderTrace();

// 64-bit FNV-1a of a thread id's four bytes, least significant first.
uint64_t RenderTraceThreadHash(uint32_t thread_id);

// The recorder itself, so tests and benchmarks can run one of their own.
class RenderTraceRecorder {
 public:
  explicit RenderTraceRecorder(size_t slots = kRenderTraceSlots);
  ~RenderTraceRecorder();
  RenderTraceRecorder(const RenderTraceRecorder&) = delete;
  RenderTraceRecorder& operator=(const RenderTraceRecorder&) = delete;

  bool allocated() const { return slots_ != nullptr; }
  void Record(const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
  // Freezes and writes the CSV to path; false when already frozen (nothing
  // written). Logs the outcome lines.
  bool Write(const std::string& path);
  uint64_t claimed() const { return counter_.load(std::memory_order_relaxed); }

 private:
  void* memory_ = nullptr;
  RenderTraceRecord* slots_ = nullptr;
  size_t capacity_ = 0;
  std::atomic<uint64_t> counter_{0};
  std::atomic<bool> frozen_{false};
};

}  // namespace app
