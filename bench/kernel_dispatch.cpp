// Computed guest calls through the dispatcher against direct C++ calls of the
// same translated function, measured side by side in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/BenchSupport.h"
#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace {

// Times batches of emulated guest calls made through guest::CallIndirect against direct C++ calls,
// and reports nanoseconds per call and their ratio. Each benchmark first runs InstallBinding,
// which reserves guest space and fills the dispatch table once per process. Every iteration then
// runs a direct batch and a dispatched batch back to back on one X86Context, so both sides see
// similar machine load. The caller lowers esp before each call and the callee raises it again.
constexpr uint32_t kLow = 0x00011000;
constexpr uint32_t kTargets = 4096;
constexpr uint32_t kStride = 16;

// Kept out of line so that the direct loop makes real calls; inlined, its 4096 increments could
// fold into one addition.
__attribute__((noinline)) void Translated(X86Context& ctx, uint8_t*) {
  ctx.eax += 1;
  ctx.esp += 4;  // ret
}

void InstallBinding() {
  // The static initializer runs once, however often the library re-enters the benchmarks. The
  // range covers 4096 * 16 = 0x10000 bytes, so it ends at 0x00021000.
  static bool done = [] {
    kernel::ReserveGuestSpace();
    static std::vector<guest::TranslatedFunction> functions;
    for (uint32_t i = 0; i < kTargets; ++i) functions.push_back({kLow + i * kStride, 0, Translated});
    functions.push_back({0, 0, nullptr});
    // This address lies between the entries at kLow and kLow + 16, so it matches no function
    // start.
    static const uint32_t resumes[] = {kLow + 3, 0};
    return guest::InitDispatch(functions.data(), resumes, kLow, kLow + kTargets * kStride);
  }();
  (void)done;
}

using Clock = std::chrono::steady_clock;

void BM_DispatchVersusDirect(benchmark::State& state) {
  InstallBinding();
  X86Context ctx;
  uint8_t* mem = GuestMemoryBase;
  constexpr int kBatch = 4096;
  double directNs = 0, dispatchNs = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      ctx.esp -= 4;  // the call site's push
      Translated(ctx, mem);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      ctx.esp -= 4;
      // The batch size equals kTargets, so each batch visits every entry once: i = 1 calls
      // 0x00011010, i = 4095 calls 0x00020FF0.
      guest::CallIndirect(ctx, mem, kLow + uint32_t(i % kTargets) * kStride);
    }
    auto t2 = Clock::now();
    directNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    dispatchNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    calls += kBatch;
    benchmark::DoNotOptimize(ctx.eax);
  }
  state.counters["direct_ns"] = directNs / double(calls);
  state.counters["dispatch_ns"] = dispatchNs / double(calls);
  state.counters["ratio"] = dispatchNs / directNs;
  benchsupport::Result(state, "kernel_dispatch: computed guest call through the dispatcher vs a direct call",
                       dispatchNs / double(calls), directNs / double(calls), "ns");
}
BENCHMARK(BM_DispatchVersusDirect);

// A trivial kernel export (MmQueryAddressProtect) through its thunk, against
// the same direct call baseline.
void BM_KernelThunkVersusDirect(benchmark::State& state) {
  InstallBinding();
  X86Context ctx;
  uint8_t* mem = GuestMemoryBase;
  // Commits the one page from 0x000FF000 to 0x000FFFFF as guest stack; esp starts 0x100 bytes
  // below its top.
  kernel::CommitGuestPages(0x00100000 - 0x1000, 0x1000);
  ctx.esp = 0x00100000 - 0x100;
  constexpr int kBatch = 4096;
  double directNs = 0, thunkNs = 0;
  uint64_t calls = 0;
  const uint32_t thunk = guest::KernelThunkAddress(179);
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      ctx.esp -= 4;
      Translated(ctx, mem);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      // The callee has to pop all 8 bytes, or esp would sink 32 KiB per batch and leave the
      // committed page.
      ctx.esp -= 8;  // argument and return address
      guest::CallIndirect(ctx, mem, thunk);
    }
    auto t2 = Clock::now();
    directNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    thunkNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    calls += kBatch;
    benchmark::DoNotOptimize(ctx.eax);
  }
  state.counters["direct_ns"] = directNs / double(calls);
  state.counters["thunk_ns"] = thunkNs / double(calls);
  // Both sides make the same number of calls, so the totals give the per-call ratio.
  state.counters["ratio"] = thunkNs / directNs;
  benchsupport::Result(state, "kernel_dispatch: kernel import thunk vs a direct call", thunkNs / double(calls),
                       directNs / double(calls), "ns");
}
BENCHMARK(BM_KernelThunkVersusDirect);

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
