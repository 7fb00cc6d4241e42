#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform {

int OpenCloexec(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::FILE* FopenCloexec(const std::string& path, const char* mode) {
  std::string m = mode;
  if (m.find('e') == std::string::npos) m += 'e';
  return std::fopen(path.c_str(), m.c_str());
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

int OpenRegularFile(const std::string& path, int flags, int mode) {
  // Never through a symbolic link: a link (even a dangling one) fails with
  // ELOOP rather than opening or creating its target, wherever that is.
  int fd = OpenCloexec(path, flags | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == ENXIO) errno = EINVAL;  // a FIFO nobody reads, a device without its driver
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const char* DescribePathKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "a file";
}

namespace {

// Removes what stands at path. Gone already (another copy cleared it first)
// is as good as removed: the place is free either way.
RoomOutcome Unlinked(int result) {
  if (result == 0) return RoomOutcome::Removed;
  return errno == ENOENT ? RoomOutcome::Free : RoomOutcome::Failed;
}

}  // namespace

RoomOutcome MakeRoomForFile(const std::string& path, std::string& movedTo) {
  movedTo.clear();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)  // nothing there, or no folder to hold it
    return errno == ENOENT || errno == ENOTDIR ? RoomOutcome::Free : RoomOutcome::Failed;
  if (S_ISREG(st.st_mode)) return RoomOutcome::Free;
  // A symbolic link is removed whatever it points at: a write through it would
  // land outside the program's folder. Its target is never touched.
  if (!S_ISDIR(st.st_mode)) return Unlinked(::unlink(path.c_str()));
  if (::rmdir(path.c_str()) == 0) return RoomOutcome::Removed;
  if (errno == ENOENT) return RoomOutcome::Free;
  if (errno != ENOTEMPTY && errno != EEXIST) return RoomOutcome::Failed;
  for (int n = 1; n <= 9; ++n) {
    const std::string aside = path + (n == 1 ? ".aside" : ".aside-" + std::to_string(n));
    struct stat taken;
    if (::lstat(aside.c_str(), &taken) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return errno == ENOENT ? RoomOutcome::Free : RoomOutcome::Failed;
    movedTo = aside;
    return RoomOutcome::MovedAside;
  }
  errno = EEXIST;
  return RoomOutcome::Failed;
}

bool MakeRoomForFileSaying(const std::string& path, std::string& said) {
  said.clear();
  const std::string kind = DescribePathKind(path);
  std::string movedTo;
  switch (MakeRoomForFile(path, movedTo)) {
    case RoomOutcome::Free:
      return true;
    case RoomOutcome::Removed:
      said = path + " was " + kind + ", not a file; it was removed";
      return true;
    case RoomOutcome::MovedAside:
      said = path + " was " + kind + ", not a file; it was moved to " + movedTo;
      return true;
    case RoomOutcome::Failed:
      break;
  }
  said = path + " is " + kind + ", not a file, and cannot be replaced (" + std::strerror(errno) + ")";
  return false;
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  // Unique per process and call, so two threads saving one path never share
  // a temporary file.
  static std::atomic<unsigned> counter{0};
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  // The name is this call's own: whatever a crash or anyone else left there
  // goes, and the file is made new, never opened through a link.
  ::unlink(temp.c_str());
  int fd = OpenRegularFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  const int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

bool ReadFile(const std::string& path, std::string& out) {
  int fd = OpenCloexec(path, O_RDONLY);
  if (fd < 0) return false;
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  return true;
}

ReadOutcome ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out) {
  out.clear();
  int fd = OpenCloexec(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Failed;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ReadOutcome::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::NotAFile;
  }
  if (uint64_t(st.st_size) > maxBytes) {
    ::close(fd);
    return ReadOutcome::TooLarge;
  }
  out.reserve(size_t(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      out.clear();
      errno = saved;
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    // The file may grow while it is read: the limit holds for what is read.
    if (out.size() + size_t(n) > maxBytes) {
      ::close(fd);
      out.clear();
      return ReadOutcome::TooLarge;
    }
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  return ReadOutcome::Read;
}

}  // namespace platform
