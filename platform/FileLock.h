#pragma once
// An exclusive advisory lock on a whole file (flock), held through one
// close-on-exec descriptor: closing it releases the lock, and no child process
// can inherit it and keep the lock alive.
#include <string>

namespace platform {

enum class LockResult { Locked, Busy, Failed };

// Opens (creating) the lock file for reading and writing; -1 on failure.
int OpenLockFile(const std::string& path);

// Tries the exclusive lock without waiting: Busy when another descriptor holds it.
LockResult TryLockFile(int fd);

void CloseLockFile(int fd);

}  // namespace platform
