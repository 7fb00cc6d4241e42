#pragma once
// The orderly end of the process.

namespace app {

// Writes the render trace, logs "Exit (%d)", flushes the log and ends the
// process at once with the code: other threads are neither stopped nor joined,
// and no exit handlers or static destructors run. Callable from any thread.
// The registered exit hooks run first, in registration order.
[[noreturn]] void ExitNow(int code);

// Layers above this one register what must happen before the process ends
// (the shell puts the desktop's display mode back, the network layer closes
// its sockets). Hooks are called from whichever thread exits, so they must
// not need the main thread's loop. At most kMaxExitHooks; false past that.
// A hook already registered is not added twice.
constexpr int kMaxExitHooks = 8;
bool AddExitHook(void (*hook)());

// Runs the registered hooks in registration order (ExitNow's first step).
void RunExitHooks();

}  // namespace app
