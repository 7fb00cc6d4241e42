/*
 * Walks the calling thread's chain of registration records from its head, calling each handler as
 * guest code. Raising stops at the first handler that returns 0 and traps if none does; unwinding
 * ignores the answers and unlinks each record before the target. Both first zero a scratch area
 * below the guest esp, move esp to its bottom and restore esp when they return.
 */
#include "kernel/Exception.h"

#include <atomic>

#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace kernel {
namespace {

constexpr uint32_t kChainEnd = 0xFFFFFFFF;
constexpr uint32_t kDispatchScratch = 1024;
constexpr uint32_t kUnwindScratch = 1120;

bool EndsChain(uint32_t frame) { return frame == 0 || frame == kChainEnd; }

// A registration record the host can read whole; a corrupt chain ends in a
// trap with its own reason instead of a host fault.
uint32_t CheckedHandler(X86Context& ctx, uint32_t frame, uint32_t returnAddress) {
  // Eight bytes cover both Next and Handler, so the link the callers follow later is checked here
  // too.
  uint32_t handler;
  if (!IsGuestRangeCommitted(frame, 8) || !TryRead(frame + 4, handler)) {
    app::LogPrint(3, "exception chain record %08X is not readable guest memory", frame);
    guest::Trap(ctx, returnAddress, "corrupt exception chain");
  }
  return handler;
}

}  // namespace

std::string ThrownObjectText(uint32_t record) {
  std::string text;
  uint32_t code = 0, parameters = 0, object = 0;
  if (!TryRead(record, code) || code != kCppExceptionCode) return text;
  // The object pointer is the second parameter, at 20 + 4 = 24, so at least two must be present.
  if (!TryRead(record + 16, parameters) || parameters <= 1) return text;
  if (!TryRead(record + 24, object) || !IsGuestPageCommitted(object)) return text;
  // The object's first word is followed as a pointer to its text; an unreadable unit ends the text
  // instead of faulting.
  uint32_t p = 0;
  if (!TryRead(object, p)) return text;
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t unit;
    if (!TryRead(p + 2 * i, unit) || unit == 0) break;
    text += unit < 128 ? static_cast<char>(unit) : '?';
  }
  return text;
}

void ReportGuestException(X86Context& ctx, uint32_t esp) {
  const uint32_t record = ReadU32(esp + 4);
  const std::string thrown = ThrownObjectText(record);
  if (!thrown.empty()) {
    static std::atomic<int> lines{0};
    if (lines.fetch_add(1, std::memory_order_relaxed) < 64) app::LogPrint(1, "c++ throw: %s", thrown.c_str());
  }
  const uint32_t saved = ctx.esp;
  const uint32_t base = esp & ~15u;
  const uint32_t returnAddress = ReadU32(esp);
  FillGuest(base - kDispatchScratch, 0, kDispatchScratch);
  // What the handlers push must land below the scratch area they receive as context. An esp of
  // 0x1238 gives base 0x1230 and a new esp of 0xE30.
  ctx.esp = base - kDispatchScratch;
  uint32_t frame = ReadU32(ctx.fsBase);
  while (!EndsChain(frame)) {
    const uint32_t handler = CheckedHandler(ctx, frame, returnAddress);
    const uint32_t arguments[4] = {record, frame, base - kDispatchScratch, base - 8};
    if (guest::CallGuest(ctx, handler, arguments, 4) == 0) {
      ctx.esp = saved;
      return;
    }
    frame = ReadU32(frame);
  }
  ctx.esp = saved;
  const uint32_t parameters = ReadU32(record + 16);
  app::LogPrint(3, "RtlRaiseException code %08X flags %X address %08X params %u, not handled", ReadU32(record),
                ReadU32(record + 4), ReadU32(record + 12), parameters);
  for (uint32_t i = 0; i < parameters && i < 4; ++i)
    app::LogPrint(3, "  param %u = %08X", i, ReadU32(record + 20 + 4 * i));
  if (!thrown.empty()) app::LogPrint(3, "  thrown: %s", thrown.c_str());
  guest::Trap(ctx, returnAddress, "guest raised an exception");
}

void UnwindGuestFrames(X86Context& ctx, uint32_t targetFrame, uint32_t record) {
  const uint32_t saved = ctx.esp;
  const uint32_t base = ctx.esp & ~15u;
  const uint32_t returnAddress = ReadU32(ctx.esp);
  FillGuest(base - kUnwindScratch, 0, kUnwindScratch);
  ctx.esp = base - kUnwindScratch;
  if (record == 0) {
    // The area was just zeroed, so every field but the code starts at 0, flags included. The
    // 80-byte record ends 16 bytes below base.
    record = base - 96;
    WriteU32(record, kStatusUnwind);
  }
  uint32_t flags = ReadU32(record + 4) | kExceptionUnwinding;
  if (targetFrame == 0) flags |= kExceptionExitUnwind;
  WriteU32(record + 4, flags);
  uint32_t frame = ReadU32(ctx.fsBase);
  while (frame != targetFrame && !EndsChain(frame)) {
    const uint32_t handler = CheckedHandler(ctx, frame, returnAddress);
    const uint32_t arguments[4] = {record, frame, base - kUnwindScratch, base - 104};
    guest::CallGuest(ctx, handler, arguments, 4);
    const uint32_t next = ReadU32(frame);
    // A record is unlinked only after its handler returns. If the target is not on the chain, the
    // loop unlinks everything and leaves the end marker as the head.
    WriteU32(ctx.fsBase, next);
    frame = next;
  }
  ctx.esp = saved;
}

}  // namespace kernel

namespace {

KERNEL_EXPORT(302, RtlRaiseException, Stdcall, 1) {
  kernel::ReportGuestException(ctx, ctx.esp);
  return 0;
}

KERNEL_EXPORT(26, ExRaiseException, Stdcall, 1) {
  kernel::ReportGuestException(ctx, ctx.esp);
  return 0;
}

// TargetIp is not used: the export returns to its caller.
KERNEL_EXPORT(312, RtlUnwind, Stdcall, 4) {
  // Arguments count from 1: the first is the target frame, the third the record, and the fourth is
  // the value handed back.
  kernel::UnwindGuestFrames(ctx, args.U32(1), args.U32(3));
  return args.U32(4);
}

}  // namespace
