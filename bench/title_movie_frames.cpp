// Cost of the movie player's frame-acquire hook, which copies each acquired
// 640x480 4:2:0 frame into the player's own buffer, against a native copy of
// the same bytes in the same run; and the cost of the Lua protected-call
// entry (a normal return and a caught error) against a direct call of the
// protected function.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "kernel/Dispatch.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/LuaGuards.h"
#include "title/MoviePlayer.h"

namespace {

constexpr uint32_t kStackTop = 0x00100000;
constexpr uint32_t kReturn = 0x0001ABC0;
constexpr uint32_t kPlayer = 0x2C0000;
constexpr uint32_t kInfo = 0x2C1000;
// Lies above the 0x00010000 to 0x003B0000 range that holds the stack, player, info and state
// addresses, so Prepare commits its pages separately.
constexpr uint32_t kSource = 0x01000000;
constexpr uint32_t kState = 0x2C2000;
constexpr uint32_t kWidth = 640, kHeight = 480;

uint64_t FrameBytes() { return title::MovieFrameBytes(kWidth, kHeight); }

// The title's acquire routine: hands out the decoder's frame and pops its two
// arguments.
void AcquireRoutine(X86Context& ctx, uint8_t*) {
  // Stores to kInfo directly instead of reading the pointer from the stack, which works because
  // BM_FrameAcquireHook passes no other info address.
  kernel::WriteU32(kInfo, kSource);
  ctx.eax = 0;
  // Four bytes of return address plus eight of arguments.
  ctx.esp += 12;
}
// A protected function that returns, and one that raises an error.
void Returns(X86Context& ctx, uint8_t*) { ctx.esp += 4; }
void Raises(X86Context& ctx, uint8_t* mem) {
  // The record address is read from the state on each call. Prepare does not set that field, so
  // this function is run only through CallProtected, never directly as Returns is.
  const uint32_t record = kernel::ReadU32(kState + title::kLuaStateRecord);
  // Builds a call frame below the current stack pointer: the return address, the address four
  // bytes into the record, and the value 2.
  ctx.esp -= 12;
  kernel::WriteU32(ctx.esp, kReturn);
  kernel::WriteU32(ctx.esp + 4, record + 4);
  kernel::WriteU32(ctx.esp + 8, 2);
  guest::HookTableEntries()[48](ctx, mem);
}

// Finds a slot by its generated name, with the address as eight uppercase hex digits: 0x14B960
// gives "__imp__sub_0014B960". Returns kGuestImportCount when no name matches, so callers must
// check before using the result as an index.
size_t ImportSlotOf(uint32_t address) {
  char name[32];
  std::snprintf(name, sizeof name, "__imp__sub_%08X", address);
  for (size_t slot = 0; slot < guest::kGuestImportCount; ++slot)
    if (std::strcmp(guest::GuestImportName(slot), name) == 0) return slot;
  return guest::kGuestImportCount;
}

bool Prepare() {
  // The order matters: space is reserved before pages are committed, and the writes further down
  // need those pages.
  if (!kernel::ReserveGuestSpace()) return false;
  if (!kernel::CommitGuestPages(0x00010000, 0x003B0000 - 0x00010000)) return false;
  if (!kernel::CommitGuestPages(kSource, static_cast<uint32_t>(FrameBytes()))) return false;
  const size_t slot = ImportSlotOf(0x14B960);
  if (slot == guest::kGuestImportCount) return false;
  guest::RestoreGuestImport(slot, &AcquireRoutine);
  // AcquireRoutine fills only the first word of kInfo, so the height at +12 and the width at +16
  // have to be in place before the first hook call.
  kernel::WriteU32(kPlayer + 124, 2);
  kernel::WriteU32(kPlayer + 128, 1);
  kernel::WriteU32(kInfo + 8, 3);
  kernel::WriteU32(kInfo + 12, kHeight);
  kernel::WriteU32(kInfo + 16, kWidth);
  return true;
}

void BM_NativeFrameCopy(benchmark::State& state) {
  const uint64_t bytes = FrameBytes();
  std::vector<uint8_t> to(bytes);
  // The same guest bytes AcquireRoutine hands out, so the baseline and the hook copy from one
  // source.
  const uint8_t* from = kernel::GuestSpan(kSource, bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_FrameAcquireHook(benchmark::State& state) {
  X86Context ctx;
  // The index is a position in the hook table and must follow any reordering there. Looking it up
  // here keeps the lookup out of the timed loop.
  const guest::HostFunction hook = guest::HookTableEntries()[37];
  for (auto _ : state) {
    // Reset on every pass because the call pops its frame. The frame starts at 0xFFEF4, and
    // popping 12 bytes leaves 0xFFF00.
    ctx.esp = kStackTop - 0x100 - 12;
    kernel::WriteU32(ctx.esp, kReturn);
    kernel::WriteU32(ctx.esp + 4, kPlayer);
    kernel::WriteU32(ctx.esp + 8, kInfo);
    hook(ctx, GuestMemoryBase);
    benchmark::DoNotOptimize(ctx.eax);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FrameBytes()));
}

// The function is a template parameter so that each one gets its own static target. With an
// ordinary parameter, the single static would keep the callback address of whichever function came
// first.
template <guest::HostFunction Function>
void CallProtected(X86Context& ctx) {
  static const uint32_t target = guest::HostCallbackAddress(Function);
  // Sixteen bytes: the return address and three arguments, namely the state, the function to call
  // and 0.
  ctx.esp = kStackTop - 0x100 - 16;
  kernel::WriteU32(ctx.esp, kReturn);
  kernel::WriteU32(ctx.esp + 4, kState);
  kernel::WriteU32(ctx.esp + 8, target);
  kernel::WriteU32(ctx.esp + 12, 0);
  guest::HookTableEntries()[24](ctx, GuestMemoryBase);
}

void BM_DirectProtectedFunction(benchmark::State& state) {
  X86Context ctx;
  for (auto _ : state) {
    // Returns pops only the return address, so the stack pointer is set afresh each time rather
    // than drifting upward.
    ctx.esp = kStackTop - 0x100 - 12;
    kernel::WriteU32(ctx.esp, kReturn);
    Returns(ctx, GuestMemoryBase);
    benchmark::DoNotOptimize(ctx.esp);
  }
}

void BM_ProtectedCallReturn(benchmark::State& state) {
  X86Context ctx;
  for (auto _ : state) {
    CallProtected<&Returns>(ctx);
    benchmark::DoNotOptimize(ctx.eax);
  }
}

void BM_ProtectedCallError(benchmark::State& state) {
  X86Context ctx;
  for (auto _ : state) {
    CallProtected<&Raises>(ctx);
    benchmark::DoNotOptimize(ctx.eax);
  }
}

using benchsupport::RatioReporter;

}  // namespace

BENCHMARK(BM_NativeFrameCopy);
BENCHMARK(BM_FrameAcquireHook);
BENCHMARK(BM_DirectProtectedFunction);
BENCHMARK(BM_ProtectedCallReturn);
BENCHMARK(BM_ProtectedCallError);

int main(int argc, char** argv) {
  // Must come before any benchmark runs, since their loops write guest memory and call hooks
  // without checking.
  if (!Prepare()) {
    std::fprintf(stderr, "title_movie_frames: guest memory could not be prepared\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered function names, and the lookups must follow the run that
  // fills the reporter.
  auto ratio = [&](const char* what, const char* measured, const char* base) {
    benchsupport::Result(std::string("title_movie_frames: ") + what, reporter.Find(measured), reporter.Find(base),
                         "ns");
  };
  ratio("frame acquire with copy vs native copy", "BM_FrameAcquireHook", "BM_NativeFrameCopy");
  ratio("protected call, normal return vs direct call", "BM_ProtectedCallReturn", "BM_DirectProtectedFunction");
  // Shares the baseline of the normal return, which raises nothing, so this ratio includes the
  // cost of raising the error as well as catching it.
  ratio("protected call, caught error vs direct call", "BM_ProtectedCallError", "BM_DirectProtectedFunction");
  benchmark::Shutdown();
  return benchsupport::ExitCode();
}
