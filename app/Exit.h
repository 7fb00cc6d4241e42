#pragma once
// The orderly end of the process.

namespace app {

// Writes the render trace, logs "Exit (%d)", flushes the log and ends the
// process at once with the code: other threads are neither stopped nor joined,
// and no exit handlers or static destructors run. Callable from any thread.
[[noreturn]] void ExitNow(int code);

}  // namespace app
