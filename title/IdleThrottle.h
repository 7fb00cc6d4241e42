#pragma once
// The idle throttle: after the title's stream polling routine returns to its
// idle loop with nothing busy, the calling thread sleeps a few microseconds
// so that the loop does not spin a host core at full speed.
#include <cstdint>

#include "kernel/X86Context.h"

namespace title {

inline constexpr uint32_t kNwfsxIdleReturn = 0x145059;   // the idle loop's call site
inline constexpr uint32_t kNwfsxStreamsOpen = 0x36B89C;  // u32, throttle only while not 0
inline constexpr uint32_t kNwfsxStreamSlots = 0x393760;  // 32 records of 108 bytes
inline constexpr uint32_t kNwfsxStreamSlotCount = 32;
inline constexpr uint32_t kNwfsxStreamSlotSize = 108;

// Microseconds to sleep from a value of "XBE_NWFSX_IDLE_US": a decimal
// integer filling the whole text within 0 to 250; anything else (null,
// empty, negative, trailing text, larger) gives 0, which turns it off.
uint32_t ParseNwfsxIdleUs(const char* text);
// The setting, read from the environment once on first use.
uint32_t ReadNwfsxIdleEnv();

// Whether any stream slot is busy (state 1 with sub-state 1 or 2).
bool AnyNwfsxStreamBusy();

// Hook-table entry: runs 0x11C14, then sleeps when the call came from the
// idle loop, the setting is above 0, streams are open and none is busy.
void NwfsxIdleHook(X86Context& ctx, uint8_t* mem);
// The same with an explicit setting (tests and the entry above).
void NwfsxIdleHookWith(X86Context& ctx, uint8_t* mem, uint32_t idleUs);

}  // namespace title
