/*
 * Routes calls from translated code to host functions by guest address. InitDispatch must finish
 * before other threads dispatch: it builds a table with one slot per code address and a bitmap of
 * resume addresses, then publishes both through plain globals. CallIndirect tries that table, then
 * the kernel exports, and leaves pseudo functions and host callbacks, which are guarded by
 * mutexes, to CallIndirectSlow. CallGuest enters the same path from host code, and a call that
 * finds no target ends in Trap.
 */
#include "kernel/Dispatch.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "app/services/Log.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "platform/Breakpoint.h"

namespace guest {
namespace {

// The hot state, read without locks after InitDispatch.
uint32_t g_low = 0;
// While this is 0, the check offset < g_span fails for every address, so the null tables are not
// touched before InitDispatch.
uint32_t g_span = 0;
HostFunction* g_table = nullptr;
const uint64_t* g_resumeBits = nullptr;

// Owns the arrays that g_table and g_resumeBits point into; replacing them frees the old ones, so
// no thread may be dispatching at that time.
struct DispatchTables {
  std::unique_ptr<HostFunction[]> table;
  std::unique_ptr<uint64_t[]> resumeBits;
};
DispatchTables& Tables() {
  static DispatchTables tables;
  return tables;
}

std::mutex g_pseudoMutex;
std::map<uint32_t, HostFunction>& PseudoFunctions() {
  static std::map<uint32_t, HostFunction> map;
  return map;
}

// Entries are only appended, never moved or removed, because an entry's index determines its guest
// address.
std::mutex g_callbackMutex;
std::vector<HostFunction>& Callbacks() {
  static std::vector<HostFunction> list;
  return list;
}

std::mutex g_privilegedMutex;
std::set<uint32_t>& PrivilegedSeen() {
  static std::set<uint32_t> seen;
  return seen;
}

// Kept out of line so the hot path carries no exception set-up. The exception holds what ResumeAt
// needs.
[[noreturn]] __attribute__((noinline, cold)) void ThrowResume(uint32_t target, uint32_t esp) {
  throw X86Resume{target, esp};
}

[[noreturn]] void UnimplementedExport(X86Context& ctx, uint32_t ordinal) {
  uint32_t returnAddress = kernel::ReadU32(ctx.esp);
  app::LogPrint(3, "kernel export %u (%s) is not implemented, return address %08X", ordinal,
                KernelExportName(ordinal), returnAddress);
  Trap(ctx, returnAddress, "unimplemented kernel export");
}

// Steps 3 to 5 of a computed call, kept out of the hot path.
__attribute__((noinline)) void CallIndirectSlow(X86Context& ctx, uint8_t* mem, uint32_t target) {
  if (target >= kKernelThunkBase && target < kKernelThunkEnd) {
    // Each ordinal takes four bytes of the range: kKernelThunkBase + 12 is ordinal 3.
    uint32_t ordinal = (target - kKernelThunkBase) / 4;
    if (HostFunction fn = KernelExportFunction(ordinal)) return fn(ctx, mem);
    UnimplementedExport(ctx, ordinal);
  }
  if (target >= kHostCallbackBase) {
    HostFunction fn = nullptr;
    if (target >= kPseudoAddressBase) {
      fn = LookupPseudoFunction(target);
    } else {
      std::lock_guard lock(g_callbackMutex);
      uint32_t index = (target - kHostCallbackBase) / 4;
      if (index < Callbacks().size()) fn = Callbacks()[index];
    }
    // Called after the lookup's lock is released, so the function may itself register callbacks
    // without deadlocking.
    if (fn) return fn(ctx, mem);
  }
  uint32_t returnAddress = kernel::ReadU32(ctx.esp);
  app::LogPrint(3, "indirect call to %08X has no recompiled function (return address %08X, esp %08X)", target,
                returnAddress, ctx.esp);
  app::LogPrint(3, "add 0x%X to [functions] in the image's config/*.toml and rebuild", target);
  Trap(ctx, returnAddress, "indirect call to unknown code");
}

}  // namespace

bool InitDispatch(const TranslatedFunction* functions, const uint32_t* resumes, uint32_t low, uint32_t high) {
  // Testing the order first keeps high - low from wrapping.
  if (low >= high || high - low > kMaxCodeRange) {
    app::LogPrint(3, "dispatch: code range %08X..%08X refused", low, high);
    return false;
  }
  uint32_t span = high - low;
  // Both arrays start zeroed: a null slot means no function, a clear bit no resume address.
  auto table = std::make_unique<HostFunction[]>(span);
  auto bits = std::make_unique<uint64_t[]>((span + 63) / 64);
  size_t count = 0;
  {
    std::lock_guard lock(g_pseudoMutex);
    // This also drops entries added by RegisterPseudoFunction, so those must be registered after
    // this call.
    PseudoFunctions().clear();
    for (const TranslatedFunction* f = functions; f && f->function; ++f, ++count) {
      // An address below low wraps to a huge offset, so one unsigned comparison checks both ends.
      // With low 0x11000, address 0x10FFF gives 0xFFFFFFFF.
      if (f->address - low < span) {
        table[f->address - low] = f->function;
      } else if (f->address >= kPseudoAddressBase) {
        PseudoFunctions()[f->address] = f->function;
      }
    }
  }
  for (const uint32_t* r = resumes; r && *r; ++r) {
    uint32_t offset = *r - low;
    // Offset 70 is bit 6 of word 1.
    if (offset < span) bits[offset / 64] |= uint64_t(1) << (offset % 64);
  }
  DispatchTables& tables = Tables();
  tables.table = std::move(table);
  tables.resumeBits = std::move(bits);
  g_table = tables.table.get();
  g_resumeBits = tables.resumeBits.get();
  g_low = low;
  g_span = span;
  app::LogPrint(1, "dispatch: %zu functions over %08X..%08X", count, low, high);
  return true;
}

uint32_t CodeLow() { return g_low; }
uint32_t CodeHigh() { return g_low + g_span; }

HostFunction LookupGuestFunction(uint32_t address) {
  uint32_t offset = address - g_low;
  return offset < g_span ? g_table[offset] : nullptr;
}

HostFunction LookupPseudoFunction(uint32_t address) {
  std::lock_guard lock(g_pseudoMutex);
  auto it = PseudoFunctions().find(address);
  return it == PseudoFunctions().end() ? nullptr : it->second;
}

void RegisterPseudoFunction(uint32_t address, HostFunction function) {
  std::lock_guard lock(g_pseudoMutex);
  PseudoFunctions()[address] = function;
}

uint32_t HostCallbackAddress(HostFunction function) {
  std::lock_guard lock(g_callbackMutex);
  auto& list = Callbacks();
  for (size_t i = 0; i < list.size(); ++i) {
    // A known function keeps its address, so repeated requests do not grow the list. The third
    // entry is at kHostCallbackBase + 8.
    if (list[i] == function) return kHostCallbackBase + 4 * uint32_t(i);
  }
  list.push_back(function);
  return kHostCallbackBase + 4 * uint32_t(list.size() - 1);
}

void CallIndirect(X86Context& ctx, uint8_t* mem, uint32_t target) {
  // Recorded before any lookup, so a call that fails still leaves its target in the context.
  ctx.lastCallTarget = target;
  uint32_t offset = target - g_low;
  if (offset < g_span) {
    // Tested before the function slot, because a resume address has a function there too: ResumeAt
    // fetches it from this table. Throwing unwinds host frames instead of nesting another call.
    if ((g_resumeBits[offset >> 6] >> (offset & 63)) & 1) ThrowResume(target, ctx.esp);
    if (HostFunction fn = g_table[offset]) return fn(ctx, mem);
  }
  // Kernel imports are the other frequent target: straight to the adapter.
  if (target - kKernelThunkBase < kKernelThunkEnd - kKernelThunkBase) {
    if (HostFunction fn = KernelExportFunction((target - kKernelThunkBase) / 4)) return fn(ctx, mem);
  }
  return CallIndirectSlow(ctx, mem, target);
}

void ResumeAt(X86Context& ctx, uint8_t* mem, const X86Resume& resume) {
  ctx.esp = resume.esp;
  HostFunction fn = LookupGuestFunction(resume.target);
  if (!fn) Trap(ctx, resume.target, "resume address without translated function");
  return fn(ctx, mem);
}

void CallKernelExport(X86Context& ctx, uint8_t* mem, uint32_t ordinal) {
  if (HostFunction fn = KernelExportFunction(ordinal)) return fn(ctx, mem);
  UnimplementedExport(ctx, ordinal);
}

void Trap(X86Context& ctx, uint32_t address, const char* reason) {
  app::LogPrint(3, "guest trap at %08X: %s", address, reason);
  DumpRegisters(ctx, 64);
  // Flushed before the breakpoint, which may end the process and lose buffered lines.
  app::FlushLog();
  platform::RaiseBreakpointTrap();
}

void PrivilegedInstruction(X86Context&, uint32_t address, const char* instruction) {
  bool first;
  {
    std::lock_guard lock(g_privilegedMutex);
    // second is true only when the address was new, so each address is logged once.
    first = PrivilegedSeen().insert(address).second;
  }
  if (first) app::LogPrint(2, "privileged instruction %s at %08X ignored", instruction, address);
}

uint32_t TraceCall(X86Context& ctx, uint32_t target, uint32_t value) {
  using kernel::ReadU32;
  // A value of 0 selects the entry line. The return address handed back is what the later call
  // passes as value, since esp may no longer point at it by then.
  if (value == 0) {
    uint32_t returnAddress = ReadU32(ctx.esp);
    app::LogPrint(1, "trace %08X from %08X (%08X, %08X, %08X, %08X) ecx %08X", target, returnAddress,
                  ReadU32(ctx.esp + 4), ReadU32(ctx.esp + 8), ReadU32(ctx.esp + 12), ReadU32(ctx.esp + 16), ctx.ecx);
    return returnAddress;
  }
  app::LogPrint(1, "trace %08X returned %08X to %08X", target, ctx.eax, value);
  return value;
}

uint64_t ReadTimeStampCounter() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point origin = Clock::now();
  uint64_t d = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count());
  constexpr uint64_t kHz = 733333333, kNs = 1000000000;
  // Whole seconds and the remainder are scaled separately, because d * kHz would overflow 64 bits
  // after about 25 seconds. For 1.5 s this gives 733333333 + 366666666 = 1099999999.
  return (d / kNs) * kHz + ((d % kNs) * kHz) / kNs;
}

void Cpuid(X86Context& ctx) {
  switch (ctx.eax) {
    case 0:
      ctx.eax = 2;
      ctx.ebx = 0x756E6547;
      ctx.ecx = 0x6C65746E;
      ctx.edx = 0x49656E69;
      break;
    case 1:
      ctx.eax = 0x68A;
      ctx.ebx = 0;
      ctx.ecx = 0;
      ctx.edx = 0x0383F9FF;
      break;
    default:
      // Other leaves clear all four registers, so no stale value looks like an answer.
      ctx.eax = ctx.ebx = ctx.ecx = ctx.edx = 0;
      break;
  }
}

uint32_t CallGuest(X86Context& ctx, uint32_t target, const uint32_t* arguments, size_t count) {
  // Restoring these eight afterwards also undoes the pushes below, whether or not the callee
  // removed its arguments.
  const uint32_t saved[8] = {ctx.eax, ctx.ecx, ctx.edx, ctx.ebx, ctx.esp, ctx.ebp, ctx.esi, ctx.edi};
  bool ok = true;
  // Pushed last to first: with two arguments, the callee finds the sentinel at esp, arguments[0]
  // at esp+4 and arguments[1] at esp+8.
  for (size_t i = count; i-- > 0;) {
    ctx.esp -= 4;
    // The write stands left of && so it still runs after an earlier failure; the result is checked
    // once, after the last push.
    ok = kernel::WriteU32(ctx.esp, arguments[i]) && ok;
  }
  ctx.esp -= 4;
  ok = kernel::WriteU32(ctx.esp, kReturnSentinel) && ok;
  if (!ok) Trap(ctx, target, "guest stack cannot hold the call's arguments");
  CallIndirect(ctx, GuestMemoryBase, target);
  uint32_t eax = ctx.eax;
  ctx.eax = saved[0];
  ctx.ecx = saved[1];
  ctx.edx = saved[2];
  ctx.ebx = saved[3];
  ctx.esp = saved[4];
  ctx.ebp = saved[5];
  ctx.esi = saved[6];
  ctx.edi = saved[7];
  return eax;
}

void DumpRegisters(const X86Context& ctx, int words) { DumpRegisters(ctx, words, 3, ""); }

void DumpRegisters(const X86Context& ctx, int words, int level, const char* prefix) {
  app::LogPrint(level, "%s  eax %08X ecx %08X edx %08X ebx %08X esp %08X ebp %08X esi %08X edi %08X", prefix, ctx.eax,
                ctx.ecx, ctx.edx, ctx.ebx, ctx.esp, ctx.ebp, ctx.esi, ctx.edi);
  for (int i = 0; i < words; ++i) {
    // Computed in 64 bits so that an esp near the top of the address space cannot wrap round to 0.
    uint64_t address = uint64_t(ctx.esp) + 4 * uint64_t(i);
    uint32_t value;
    // Both ends of the word must be readable: an unaligned esp can straddle
    // into an uncommitted page.
    if (address + 4 > kernel::kGuestSpaceSize || !kernel::TryRead(uint32_t(address), value)) break;
    // Only values inside the code range are printed, as likely return addresses, so words limits
    // the stack words examined, not the lines logged.
    if (value - g_low < g_span) app::LogPrint(level, "%s  [esp+%03X] %08X", prefix, unsigned(4 * i), value);
  }
}

}  // namespace guest
