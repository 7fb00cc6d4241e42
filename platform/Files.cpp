#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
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

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  // Unique per process and call, so two threads saving one path never share
  // a temporary file.
  static std::atomic<unsigned> counter{0};
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  int fd = OpenCloexec(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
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

bool ReadFileAtMost(const std::string& path, size_t maxSize, std::string& out) {
  out.clear();
  int fd = OpenCloexec(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxSize) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  bool ok = true;
  // A file that grows while it is read is refused rather than cut.
  for (;;) {
    char probe;
    char* at = done < out.size() ? out.data() + done : &probe;
    size_t want = done < out.size() ? out.size() - done : 1;
    ssize_t n = ::read(fd, at, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (done >= out.size()) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  ::close(fd);
  out.resize(done);
  if (!ok) out.clear();
  return ok;
}

}  // namespace platform
