#pragma once
// Structured exceptions raised by the title: dispatch to the guest handlers
// registered on the calling thread's chain, and unwinding of that chain.
//
// Guest records:
//   EXCEPTION_RECORD  +0 Code, +4 Flags, +8 nested record, +12 Address,
//                     +16 NumberParameters, +20 Information[15]
//   registration      +0 Next (0xFFFFFFFF ends), +4 Handler
// The chain head is the u32 at +0 of the thread's KPCR (ctx.fsBase). Handlers
// are called as Handler(record, frame, context, dispatcher context) through
// guest::CallGuest on the calling thread; no host lock is held meanwhile, so a
// handler may leave through X86Resume.
#include <cstdint>
#include <string>

#include "kernel/X86Context.h"

namespace kernel {

constexpr uint32_t kCppExceptionCode = 0xE06D7363;
constexpr uint32_t kStatusUnwind = 0xC0000027;
constexpr uint32_t kExceptionUnwinding = 2;
constexpr uint32_t kExceptionExitUnwind = 4;

// Dispatches the record whose address is the u32 at esp + 4 (esp at the
// export's entry, pointing at the return address). Returns when a handler
// answers 0 (continue execution), with esp as it was; otherwise logs the
// record and traps, never returning.
void ReportGuestException(X86Context& ctx, uint32_t esp);

// Calls and unlinks the handlers above targetFrame (all of them when it is 0),
// flagging the record as unwinding; a record address of 0 uses a STATUS_UNWIND
// record in the scratch area. esp is unchanged on return.
void UnwindGuestFrames(X86Context& ctx, uint32_t targetFrame, uint32_t record);

// The thrown object's text for a C++ throw record (code 0xE06D7363), or empty:
// at most 256 UTF-16 units, those above 127 shown as '?'.
std::string ThrownObjectText(uint32_t record);

}  // namespace kernel
