// The draw hooks and the push-buffer walker against native baselines in the
// same run.
//
// Draw hooks: DrawVertices (slot 107: the frame, an empty walk, the state
// sync, the back end's Draw) and DrawVerticesUP of one 3-vertex triangle
// (slot 226: the same plus the ring copy and the stream-0 swap), on a back end
// that records each call into a preallocated list. Baseline: a native program
// handing the same triangle to a driver with none of our layers, stood for by
// one plain call (through a function pointer, so not inlined) that copies the
// 72 vertex bytes the draw consumes into a host buffer. Counters:
// "ns_per_draw" (ours), "baseline_ns" and "vs_native" = baseline / ours.
//
// Ring stream: 100 MiB of vertex data through 64 KiB user-pointer draws, as
// GB/s against memcpy of the same bytes, and the fence waits it needed per
// 100 MiB ("waits_per_100MiB"; the ring waits at most once per 2 MiB).
//
// Walk: d3d::Walk over 64 KiB of commands, either methods the walker drops
// or immediate-mode attributes (four floats each, no primitive open), as
// words per second; baseline: memcpy of the same bytes. "words_per_s",
// "memcpy_words_per_s" and "vs_memcpy".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "d3d/Device.h"
#include "d3d/Draws.h"
#include "d3d/PushBuffer.h"
#include "gpu/Backend.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "kernel/X86Context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1024;
constexpr uint32_t kStackTop = 0x00300000;
constexpr uint32_t kVertices = 0x00280000;

double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// Records the calls it gets (op and arguments), as a test back end does.
class Recorder final : public benchsupport::NullBackend {
 public:
  struct Call {
    uint32_t op, a, b, c;
  };
  Recorder() { calls.reserve(1 << 16); }
  void Draw(const GpuState*, uint32_t primitive, uint32_t start, uint32_t count, const uint16_t*) override {
    if (calls.size() == calls.capacity()) calls.clear();
    calls.push_back({1, primitive, start, count});
  }
  uint32_t InsertFence() override {
    calls.push_back({2, 0, 0, 0});
    return Backend::InsertFence();
  }
  void BlockOnFence(uint32_t fence) override {
    if (fence != 0) ++waits;
  }
  uint64_t waits = 0;
  std::vector<Call> calls;
};

Recorder* Prepare() {
  static Recorder* recorder = [] {
    if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(0x10000, 0x2A0000) ||
        !kernel::CommitGuestPages(kStackTop - 0x10000, 0x10000))
      return static_cast<Recorder*>(nullptr);
    d3d::InstallHooks();
    auto made = std::make_unique<Recorder>();
    Recorder* r = made.get();
    d3d::SetCurrentBackend(std::move(made));
    d3d::GrowPushBuffer(d3d::kMinPushBufferBytes);
    d3d::ArmPushBuffer();
    const float triangle[18] = {0, 0, 0.5f, 1, 640, 0, 0.5f, 1, 0, 480, 0.5f, 1};
    kernel::WriteGuest(kVertices, triangle, sizeof triangle);
    return r;
  }();
  return recorder;
}

void Run(guest::HostFunction hook, X86Context& ctx, uint32_t esp) {
  ctx.esp = esp;
  hook(ctx, GuestMemoryBase);
}

// The native baseline's draw: the vertex bytes copied into a host buffer,
// the least a program does to hand a triangle to a driver.
constexpr size_t kTriangleBytes = 3 * 24;
void NativeDraw(uint8_t* target, const uint8_t* vertices, size_t bytes) {
  std::memcpy(target, vertices, bytes);
  benchmark::ClobberMemory();
}

uint32_t PushArguments(std::initializer_list<uint32_t> args) {
  const uint32_t esp = kStackTop - 0x100;
  uint32_t at = esp;
  kernel::WriteU32(at, 0x11000);
  for (uint32_t a : args) kernel::WriteU32(at += 4, a);
  return esp;
}

void DrawHook(benchmark::State& state, size_t slot, std::initializer_list<uint32_t> args) {
  Recorder* recorder = Prepare();
  if (!recorder) {
    state.SkipWithError("no guest space");
    return;
  }
  const guest::HostFunction hook = guest::HookTableEntries()[slot];
  const uint32_t esp = PushArguments(args);
  X86Context ctx{};
  const uint8_t* vertices = kernel::GuestSpan(kVertices, kTriangleBytes);
  std::vector<uint8_t> host(kBatch * kTriangleBytes);
  void (*native)(uint8_t*, const uint8_t*, size_t) = NativeDraw;
  benchmark::DoNotOptimize(native);  // an opaque call, as a driver's entry is
  double ours = 0, baseline = 0;
  uint64_t draws = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) Run(hook, ctx, esp);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) native(host.data() + size_t(i) * kTriangleBytes, vertices, kTriangleBytes);
    const auto t2 = Clock::now();
    benchmark::ClobberMemory();
    ours += Ns(t0, t1);
    baseline += Ns(t1, t2);
    draws += kBatch;
  }
  state.counters["ns_per_draw"] = ours / double(draws);
  state.counters["baseline_ns"] = baseline / double(draws);
  state.counters["vs_native"] = baseline / ours;
  benchsupport::Result(state, std::string("d3d_draws: ") + (slot == 107 ? "DrawVertices" : "DrawVerticesUP") +
                           " hook vs a native call copying the draw's 72 vertex bytes",
                       ours / double(draws), baseline / double(draws), "ns");
}

void BM_DrawVertices(benchmark::State& state) { DrawHook(state, 107, {5, 0, 3}); }
void BM_DrawVerticesUP(benchmark::State& state) { DrawHook(state, 226, {5, 3, kVertices, 24}); }

void BM_UserRingStream(benchmark::State& state) {
  Recorder* recorder = Prepare();
  if (!recorder) {
    state.SkipWithError("no guest space");
    return;
  }
  constexpr uint32_t kDrawBytes = 0x10000;
  constexpr int kDraws = 1600;  // 100 MiB
  const guest::HostFunction hook = guest::HookTableEntries()[226];
  const uint32_t esp = PushArguments({1, kDrawBytes / 64, kVertices, 64});
  const uint8_t* source = kernel::GuestSpan(kVertices, kDrawBytes);
  std::vector<uint8_t> target(4 << 20);
  X86Context ctx{};
  double ours = 0, baseline = 0;
  uint64_t bytes = 0, waits = 0;
  for (auto _ : state) {
    const uint64_t waitsBefore = recorder->waits;
    const auto t0 = Clock::now();
    for (int i = 0; i < kDraws; ++i) Run(hook, ctx, esp);
    const auto t1 = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
      std::memcpy(target.data() + size_t(i % 64) * kDrawBytes, source, kDrawBytes);
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    ours += Ns(t0, t1);
    baseline += Ns(t1, t2);
    bytes += uint64_t{kDraws} * kDrawBytes;
    waits += recorder->waits - waitsBefore;
  }
  state.counters["GB_per_s"] = double(bytes) / ours;
  state.counters["memcpy_GB_per_s"] = double(bytes) / baseline;
  state.counters["vs_memcpy"] = baseline / ours;
  benchsupport::Result(state, "d3d_draws: user-pointer ring stream vs memcpy", double(bytes) / ours,
                       double(bytes) / baseline, "GB/s");
  state.counters["waits_per_100MiB"] = double(waits) * double(100u << 20) / double(bytes);
}

uint32_t Header(uint32_t method, uint32_t count) { return (count << 18) | method; }

void Walk(benchmark::State& state, bool attributes) {
  if (!Prepare()) {
    state.SkipWithError("no guest space");
    return;
  }
  std::vector<uint32_t> words;
  const size_t total = 0x10000 / 4;
  while (words.size() + 5 <= total) {
    if (attributes) {
      words.insert(words.end(), {Header(0x1A10, 4), 0x3F800000, 0x40000000, 0x40400000, 0x40800000});
    } else {
      const uint32_t method = 0x0B00 + 4 * uint32_t(words.size() % 64);
      words.insert(words.end(), {Header(method, 1), uint32_t(words.size())});
    }
  }
  const uint32_t base = d3d::PushBuffer.base;
  kernel::WriteGuest(base, words.data(), 4 * words.size());
  const uint32_t target = base + uint32_t(4 * words.size());
  std::vector<uint32_t> copy(words.size());
  const uint8_t* source = kernel::GuestSpan(base, 4 * words.size());
  double ours = 0, baseline = 0;
  uint64_t walked = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      d3d::PushBuffer.walked = base;
      d3d::Walk(target);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      std::memcpy(copy.data(), source, 4 * words.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    ours += Ns(t0, t1);
    baseline += Ns(t1, t2);
    walked += 16 * words.size();
  }
  state.counters["words_per_s"] = double(walked) / ours * 1e9;
  state.counters["memcpy_words_per_s"] = double(walked) / baseline * 1e9;
  state.counters["vs_memcpy"] = baseline / ours;
  benchsupport::Result(state, std::string("d3d_draws: push-buffer walk of ") +
                           (attributes ? "immediate attributes" : "dropped methods") + " vs memcpy of the words",
                       double(walked) / ours * 1e3, double(walked) / baseline * 1e3, "Mwords/s");
}

void BM_WalkDroppedMethods(benchmark::State& state) { Walk(state, false); }
void BM_WalkImmediateAttributes(benchmark::State& state) { Walk(state, true); }

}  // namespace

BENCHMARK(BM_DrawVertices);
BENCHMARK(BM_DrawVerticesUP);
BENCHMARK(BM_UserRingStream);
BENCHMARK(BM_WalkDroppedMethods);
BENCHMARK(BM_WalkImmediateAttributes);
int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
