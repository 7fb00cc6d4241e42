// The Direct3D layer's per-call hot paths against a plain store (or memcpy)
// of the same bytes in the same run. Counters: "ns_per_call" is ours,
// "baseline_ns" the plain store's, "vs_plain" = baseline / ours (1 would be
// as fast as storing the bytes). The setters run on 1 and 4 threads, all
// writing the layer's one GpuState as title threads do. SyncGuestStates is
// timed with nothing to copy (the common case at a draw). Vertex assembly:
// the u16 index min/max scan of a 64 Ki-index draw and the gather of small
// indexed draws over a wide range, as GB/s and against memcpy of the bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "d3d/Device.h"
#include "d3d/StateSetters.h"
#include "d3d/VertexConstants.h"
#include "gpu/GpuState.h"
#include "gpu/VertexAssembly.h"
#include "kernel/GuestMemory.h"
#include "kernel/X86Context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1024;

double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

bool PrepareGuest() {
  static const bool ok = kernel::ReserveGuestSpace() && kernel::CommitGuestPages(0x10000, 0x2A0000) &&
                         kernel::CommitGuestPages(0x300000, 0x100000);
  return ok;
}

// A per-thread guest stack with the hook's stack arguments already in place.
struct HookCall {
  X86Context ctx{};
  uint32_t esp = 0;
  HookCall(int thread, std::initializer_list<uint32_t> args) {
    esp = 0x00300000 + 0x4000 * uint32_t(thread + 1) - 0x100;
    uint32_t at = esp;
    kernel::WriteU32(at, 0x11000);
    for (uint32_t a : args) kernel::WriteU32(at += 4, a);
  }
  void Run(guest::HostFunction hook, uint32_t ecx = 0, uint32_t edx = 0) {
    ctx.esp = esp;
    ctx.ecx = ecx;
    ctx.edx = edx;
    hook(ctx, GuestMemoryBase);
  }
};

void Report(benchmark::State& state, const char* what, double oursNs, double baselineNs, uint64_t calls) {
  state.counters["ns_per_call"] = benchmark::Counter(oursNs / double(calls), benchmark::Counter::kAvgThreads);
  state.counters["baseline_ns"] = benchmark::Counter(baselineNs / double(calls), benchmark::Counter::kAvgThreads);
  state.counters["vs_plain"] = benchmark::Counter(baselineNs / oursNs, benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0)
    benchsupport::Result(state, std::string("d3d_state: ") + what + ", " + std::to_string(state.threads()) +
                             " thread(s), vs a plain store",
                         oursNs / double(calls), baselineNs / double(calls), "ns");
}

// SetRenderState(100, v): a state word, the library's array and one mark.
void BM_SetRenderState(benchmark::State& state) {
  if (!PrepareGuest()) return state.SkipWithError("no guest space");
  HookCall call(state.thread_index(), {100, 0x1234});
  uint32_t plain[2][166] = {};
  benchmark::DoNotOptimize(plain);
  double ours = 0, baseline = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) call.Run(&d3d::SetRenderState);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      // The same bytes stored plainly: the state word and the library's word.
      const uint32_t v = 0x1234 + uint32_t(i);
      std::memcpy(&plain[0][100], &v, 4);
      std::memcpy(&plain[1][100], &v, 4);
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    ours += Ns(t0, t1);
    baseline += Ns(t1, t2);
    calls += kBatch;
  }
  Report(state, "SetRenderState", ours, baseline, calls);
}
BENCHMARK(BM_SetRenderState)->Threads(1)->Threads(4)->UseRealTime();

// SetVertexShaderConstant4: 64 bytes from guest memory, four constants marked.
void BM_SetVertexShaderConstant4(benchmark::State& state) {
  if (!PrepareGuest()) return state.SkipWithError("no guest space");
  const uint32_t data = 0x00300000 + 0x3000 + 0x100 * uint32_t(state.thread_index());
  for (uint32_t i = 0; i < 16; ++i) kernel::Write(data + 4 * i, float(i));
  HookCall call(state.thread_index(), {});
  float plain[192][4] = {};
  benchmark::DoNotOptimize(plain);
  const uint8_t* source = kernel::GuestSpan(data, 64);
  double ours = 0, baseline = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) call.Run(&d3d::SetVertexShaderConstant4, 100 + (i & 63), data);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(plain[100 + (i & 63)], source, 64);
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    ours += Ns(t0, t1);
    baseline += Ns(t1, t2);
    calls += kBatch;
  }
  Report(state, "SetVertexShaderConstant of 4 vectors", ours, baseline, calls);
}
BENCHMARK(BM_SetVertexShaderConstant4)->Threads(1)->Threads(4)->UseRealTime();

// SyncGuestStates with nothing changed: 176 + 4 x 88 bytes compared.
void BM_SyncGuestStates(benchmark::State& state) {
  if (!PrepareGuest()) return state.SkipWithError("no guest space");
  {
    std::lock_guard<std::mutex> lock(d3d::DeviceMutex);
    d3d::SyncGuestStates();
  }
  uint8_t plain[528];
  benchmark::DoNotOptimize(plain);
  const uint8_t* source = kernel::GuestSpan(d3d::kLibraryStageStates, 528);
  double ours = 0, baseline = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(d3d::DeviceMutex);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) d3d::SyncGuestStates();
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(plain, source, sizeof plain);
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    ours += Ns(t0, t1);
    baseline += Ns(t1, t2);
    calls += kBatch;
  }
  Report(state, "SyncGuestStates with nothing to copy", ours, baseline, calls);
}
BENCHMARK(BM_SyncGuestStates);

// Vertex assembly fixture: FVF position + colour, stride 16, in the RAM window.
struct Streams {
  std::unique_ptr<GpuState> state = std::make_unique<GpuState>();
  uint32_t data = 0;
  Streams() {
    PrepareGuest();
    data = kernel::AllocateContiguousMemory(0x100000, 0, 0xFFFFFFFF, 4096);
    kernel::WriteU32(0x00300000 + 0x3F00, 1);
    kernel::WriteU32(0x00300000 + 0x3F04, kernel::VirtualToPhysical(data));
    state->vertexShaderHandle = 0x42;
    state->streams[0] = {0x00300000 + 0x3F00, 16};
  }
  ~Streams() { kernel::FreeContiguousMemory(data); }
};

std::vector<uint16_t> RandomIndices(size_t n, uint32_t range) {
  std::mt19937 rng(7);
  std::vector<uint16_t> v(n);
  for (auto& i : v) i = uint16_t(rng() % range);
  return v;
}

// A 64 Ki-index triangle list over 60,000 vertices: the direct path scans
// the indices for their range and binds guest memory.
void BM_IndexMinMaxScan(benchmark::State& state) {
  Streams streams;
  const std::vector<uint16_t> indices = RandomIndices(65535, 60000);
  std::vector<uint16_t> copy(indices.size());
  gpu::VertexAssembly out;
  double ours = 0, baseline = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(gpu::AssembleVertices(*streams.state, 5, 0, 65535, indices.data(), out));
    const auto t1 = Clock::now();
    std::memcpy(copy.data(), indices.data(), 2 * indices.size());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    ours += Ns(t0, t1);
    baseline += Ns(t1, t2);
    ++runs;
  }
  state.counters["Gindices_per_s"] = double(indices.size()) * double(runs) / ours;
  state.counters["vs_memcpy"] = baseline / ours;
  benchsupport::Result(state, "d3d_state: u16 index min/max scan of 64 Ki indices vs memcpy", ours / double(runs),
                       baseline / double(runs), "ns");
}
BENCHMARK(BM_IndexMinMaxScan);

// Small indexed draws over a wide range are gathered: bytes copied per second
// against memcpy of the same bytes. range(0) = indices per draw.
void BM_Gather(benchmark::State& state) {
  Streams streams;
  const size_t count = size_t(state.range(0));
  std::vector<uint16_t> indices = RandomIndices(count, 60000);
  indices[0] = 0;
  indices[1] = 59999;  // a wide range, so the draw is gathered
  std::vector<uint8_t> copy(count * 16);
  const uint8_t* source = kernel::GuestSpan(streams.data, 16 * 60000);
  gpu::VertexAssembly out;
  double ours = 0, baseline = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(gpu::AssembleVertices(*streams.state, 5, 0, uint32_t(count), indices.data(), out));
    const auto t1 = Clock::now();
    for (size_t i = 0; i < count; ++i) std::memcpy(copy.data() + 16 * i, source + 16 * size_t(indices[i]), 16);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    ours += Ns(t0, t1);
    baseline += Ns(t1, t2);
    ++runs;
  }
  if (out.bindings[0].data != out.gather[0].data()) state.SkipWithError("the draw was not gathered");
  state.counters["ns_per_draw"] = ours / double(runs);
  state.counters["GBps"] = double(count * 16) * double(runs) / ours;
  state.counters["vs_memcpy"] = baseline / ours;
  benchsupport::Result(state, "d3d_state: gather of " + std::to_string(count) + " indexed vertices vs memcpy of each",
                       ours / double(runs), baseline / double(runs), "ns");
}
BENCHMARK(BM_Gather)->Arg(3)->Arg(1024)->Arg(12000);

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
