#pragma once
// An exclusive advisory lock on a whole file (flock), held through one
// close-on-exec descriptor: closing it releases the lock, and no child process
// can inherit it and keep the lock alive.
#include <string>

namespace platform {

enum class LockResult { Locked, Busy, Failed };

// Opens (creating) the lock file for reading and writing, without waiting on
// whatever stands at the path and never through a link; -1 on failure, and
// for anything but a regular file (errno EISDIR, ELOOP or EINVAL, as
// OpenRegularFile).
int OpenLockFile(const std::string& path);

// Opens a folder for locking it as a whole (never waiting on what stands at
// the path: anything but a folder fails with ENOTDIR); -1 on failure.
int OpenFolderForLock(const std::string& path);

// Tries the exclusive lock without waiting: Busy when another descriptor holds it.
LockResult TryLockFile(int fd);

void CloseLockFile(int fd);

}  // namespace platform
