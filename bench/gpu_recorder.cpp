// The recorder's hot path against copying the whole GpuState, in the same
// run. Each iteration sets one render state and records a draw, 4096 times,
// into a recorder whose inner back end does nothing, then flushes, so the time
// covers recording on this thread and replay on the render thread. The
// baseline copies the whole state (its 46,792 state bytes) as many times,
// with memcpy ("vs_copy", the strict baseline) and with gpu::CopyGpuState, the
// word-wise copy that is safe beside the title's setters ("vs_copy_state").
// Counters: "vs_copy" = ns per recorded and replayed draw / ns per whole copy
// (goal: at most 0.1); "draws_per_s" through record and replay (goal: at
// least 2 million); "record_ns" the title thread's share per draw.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "gpu/GpuState.h"
#include "gpu/Threaded.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

using benchsupport::NullBackend;

constexpr int kDraws = 4096;

// Scenario 0: one render state per draw. 1: also one bound texture and
// render target (snapshots reused). 2: sixteen vertex constants per draw.
void BM_RecordAndReplayDraw(benchmark::State& state) {
  kernel::ReserveGuestSpace();
  const int scenario = int(state.range(0));
  auto live = std::make_unique<GpuState>();
  auto recorder = gpu::MakeThreaded(std::make_unique<NullBackend>());
  auto* threaded = static_cast<gpu::Threaded*>(recorder.get());
  if (scenario == 1) {
    const uint32_t header = kernel::AllocateContiguousMemory(4096, 0, 0x03FFFFFF, 0);
    const uint32_t words[5] = {0x00040001, 0x1000, 0, 0x1234, 0};
    kernel::WriteGuest(header, words, sizeof words);
    gpu::SetGpuStateField(*live, live->textures[0], header);
    gpu::SetGpuStateField(*live, live->renderTarget, gpu::SurfaceDesc{header, 0x1000, 0, 0});
  }
  recorder->Draw(live.get(), 5, 0, 3, nullptr);  // the defaults go once
  recorder->Flush();

  std::vector<uint8_t> copy(GpuState::kStateBytes);
  auto copyState = std::make_unique<GpuState>();
  double copyStateNs = 0;
  const float constants[16][4] = {};
  double oursNs = 0, copyNs = 0, recordNs = 0;
  uint64_t draws = 0;
  uint32_t value = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
      std::memcpy(copy.data(), live.get(), GpuState::kStateBytes);
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
      gpu::SetGpuStateField(*live, live->renderStates[value % 166], value);
      if (scenario == 2)
        gpu::SetGpuStateBytes(*live, gpu::GpuStatePosition(*live, live->vertexConstants[value % 176]), constants,
                              sizeof constants);
      ++value;
      recorder->Draw(live.get(), 5, 0, 3, nullptr);
    }
    const auto t2 = Clock::now();
    recorder->Flush();
    const auto t3 = Clock::now();
    for (int i = 0; i < kDraws / 16; ++i) {
      gpu::CopyGpuState(*live, *copyState);
      benchmark::ClobberMemory();
    }
    const auto t4 = Clock::now();
    copyStateNs += Ns(t3, t4) * 16;
    copyNs += Ns(t0, t1);
    recordNs += Ns(t1, t2);
    oursNs += Ns(t1, t3);
    draws += kDraws;
  }
  benchmark::DoNotOptimize(threaded->CompletedSequence());
  const double perDraw = oursNs / double(draws);
  const double perCopy = copyNs / double(draws);
  state.counters["ns_per_draw"] = perDraw;
  state.counters["copy_ns"] = perCopy;
  state.counters["record_ns"] = recordNs / double(draws);
  state.counters["vs_copy"] = perDraw / perCopy;
  state.counters["copy_state_ns"] = copyStateNs / double(draws);
  state.counters["vs_copy_state"] = perDraw / (copyStateNs / double(draws));
  state.counters["draws_per_s"] = 1e9 / perDraw;
  static const char* const kScenarios[] = {"render states", "a texture and a target bound", "vertex constants too"};
  benchsupport::Result(state, std::string("gpu_recorder: record and replay of a draw (") + kScenarios[scenario] +
                           ") vs memcpy of the whole state",
                       perDraw, perCopy, "ns", benchsupport::AtMost(0.1));
  // The second goal is a rate of ours alone; the baseline column shows how
  // many whole-state copies fit in a second, for scale.
  benchsupport::Result(state, std::string("gpu_recorder: draws per second through record and replay (") +
                           kScenarios[scenario] + ") vs whole-state memcpys per second",
                       1e9 / perDraw, 1e9 / perCopy, "per s", benchsupport::OursAtLeast(2e6));
}
BENCHMARK(BM_RecordAndReplayDraw)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(benchsupport::MinTime(1.0));

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
