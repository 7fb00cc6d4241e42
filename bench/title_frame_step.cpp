// Cost per frame of the frame-step hook that replaces a step argument near
// 1/30 (FixedStepArgHook) before handing over to the title's routine, against
// a direct call of that routine in the same run. The routine is a host
// function behind its import slot that pops its argument, as the title's own
// `ret 4` does; the per-frame advance of the step is measured alongside.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/BenchSupport.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/FrameStep.h"
#include "title/GuestAccess.h"

namespace {

constexpr uint32_t kStackTop = 0x00100000;
constexpr uint32_t kReturn = 0x0001ABC0;
constexpr size_t kStepArgSlot = 7;
constexpr size_t kAdvanceSlot = 6;

void TitleRoutine(X86Context& ctx, uint8_t*) {
  ctx.eax = ctx.esp;
  ctx.esp += 8;
}

size_t ImportSlotOf(uint32_t address) {
  char name[32];
  std::snprintf(name, sizeof name, "__imp__sub_%08X", address);
  for (size_t slot = 0; slot < guest::kGuestImportCount; ++slot)
    if (std::strcmp(guest::GuestImportName(slot), name) == 0) return slot;
  return guest::kGuestImportCount;
}

bool Prepare() {
  if (!kernel::ReserveGuestSpace()) return false;
  if (!kernel::CommitGuestPages(0x00010000, 0x003B0000 - 0x00010000)) return false;
  const size_t slot = ImportSlotOf(0x32950);
  if (slot == guest::kGuestImportCount) return false;
  guest::RestoreGuestImport(slot, &TitleRoutine);
  title::WriteF32(title::kLastFrameSeconds, 1.0f / 60.0f);
  title::WriteF32(title::kEffectiveStep, 1.0f / 60.0f);
  return true;
}

// Pushes the step argument and the return address and runs `call`.
template <typename Call>
void OneFrame(X86Context& ctx, Call call) {
  ctx.esp = kStackTop - 0x100 - 8;
  const float step = 1.0f / 30.0f;
  kernel::Write(ctx.esp + 4, step);
  kernel::WriteU32(ctx.esp, kReturn);
  call(ctx);
}

void BM_DirectRoutineCall(benchmark::State& state) {
  X86Context ctx;
  for (auto _ : state) {
    OneFrame(ctx, [](X86Context& c) { TitleRoutine(c, GuestMemoryBase); });
    benchmark::DoNotOptimize(ctx.eax);
  }
}

void BM_FixedStepArgHook(benchmark::State& state) {
  X86Context ctx;
  const guest::HostFunction hook = guest::HookTableEntries()[kStepArgSlot];
  for (auto _ : state) {
    OneFrame(ctx, [hook](X86Context& c) { hook(c, GuestMemoryBase); });
    benchmark::DoNotOptimize(ctx.eax);
  }
}

void BM_FrameStepAdvanceHook(benchmark::State& state) {
  X86Context ctx;
  const guest::HostFunction hook = guest::HookTableEntries()[kAdvanceSlot];
  for (auto _ : state) {
    ctx.esp = kStackTop - 0x100 - 4;
    kernel::WriteU32(ctx.esp, kReturn);
    hook(ctx, GuestMemoryBase);
    benchmark::DoNotOptimize(ctx.esp);
  }
}

using benchsupport::RatioReporter;

}  // namespace

BENCHMARK(BM_DirectRoutineCall);
BENCHMARK(BM_FixedStepArgHook);
BENCHMARK(BM_FrameStepAdvanceHook);

int main(int argc, char** argv) {
  if (!Prepare()) {
    std::fprintf(stderr, "title_frame_step: guest memory could not be prepared\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double direct = reporter.Find("BM_DirectRoutineCall");
  const double hook = reporter.Find("BM_FixedStepArgHook");
  benchsupport::Result("title_frame_step: frame-step hook vs a direct call of the routine", hook, direct, "ns");
  benchmark::Shutdown();
  return benchsupport::ExitCode();
}
