#pragma once
// Facts about the running process.
#include <cstdint>
#include <string>

namespace platform {

// Full path of the running executable (/proc/self/exe, symlinks resolved);
// empty when it cannot be read.
std::string ExecutablePath();

// Names the calling thread as shown in /proc/self/task/*/comm; names longer
// than the kernel's 15 bytes are cut.
void SetCurrentThreadName(const char* name);

// Current name of the calling thread.
std::string CurrentThreadName();

// The kernel's id of the calling thread (gettid).
uint32_t CurrentThreadId();

// Ends the process at once with the code: no exit handlers, no static
// destructors, unflushed stdio buffers are dropped.
[[noreturn]] void ExitImmediately(int code);

}  // namespace platform
