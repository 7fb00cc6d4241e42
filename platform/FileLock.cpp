#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"

namespace platform {

int OpenLockFile(const std::string& path) {
  // The lock file is never read or written, but its open must not wait on
  // whatever stands there; only a regular file serves.
  return OpenRegularFile(path, O_RDWR | O_CREAT, 0644);
}

int OpenFolderForLock(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

LockResult TryLockFile(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Locked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
  }
}

void CloseLockFile(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
