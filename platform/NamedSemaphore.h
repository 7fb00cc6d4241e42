#pragma once
// POSIX named semaphores (sem_open) for a one-shot signal between two
// processes, and a test for whether another process has ended.
#include <cstdint>
#include <string>

namespace platform {

struct NamedSemaphore;  // opaque; owned by the caller until CloseNamedSemaphore

// Creates name (which starts with "/") with count 0, exclusively. A name that
// already exists is a stale one left by a process that ended before removing
// it: it is removed and created afresh. Null on failure (errno set).
NamedSemaphore* CreateNamedSemaphore(const std::string& name);

// Opens an existing name; null when there is none.
NamedSemaphore* OpenNamedSemaphore(const std::string& name);

// Adds one to the count; false on failure.
bool PostNamedSemaphore(NamedSemaphore* semaphore);

// Waits until the count can be taken or timeoutNs passed; true when taken.
bool WaitNamedSemaphore(NamedSemaphore* semaphore, int64_t timeoutNs);

void CloseNamedSemaphore(NamedSemaphore* semaphore);

// Removes the name (open handles stay usable); false when there was none.
bool RemoveNamedSemaphore(const std::string& name);

// True when process pid has ended. A child of the caller that ended but was
// not yet waited for counts as ended (it is not reaped here).
bool ProcessHasEnded(int pid);

}  // namespace platform
