#pragma once
// Host threads for the kernel: detached POSIX threads with a chosen stack
// reservation (pages are committed lazily, so a large reservation is cheap).
#include <cstddef>
#include <functional>

namespace platform {

// Starts a detached thread that runs fn, with a stack of stackBytes. Returns
// false when the thread could not be created; fn is then destroyed unrun.
bool StartDetachedThread(std::function<void()> fn, size_t stackBytes);

// Gives the rest of the calling thread's time slice to other threads.
void YieldThread();

}  // namespace platform
