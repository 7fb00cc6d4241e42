#pragma once
// Facts about the running process.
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

}  // namespace platform
