#pragma once
// Ends the process with a breakpoint trap (SIGTRAP), which the crash handlers
// report. When a handler returns, the default action is restored and the trap
// raised again; the process never continues.

namespace platform {

[[noreturn]] void RaiseBreakpointTrap();

}  // namespace platform
