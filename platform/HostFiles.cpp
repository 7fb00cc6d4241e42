/*
 * Resolves relative paths against a root descriptor and does file work on the result. Strict opens
 * go through openat2 and fall back to WalkNoFollow once the kernel proves to lack that call; the
 * other opens use plain openat. Calls that create, remove or rename an entry first open its parent
 * folder through OpenParentBeneath and then act on the last component alone, so the confinement of
 * OpenBeneath covers them too. The one shared state is the flag that remembers the missing
 * openat2.
 */
#include "platform/HostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <type_traits>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Relaxed order is enough: the flag guards no other data, and a thread that reads it late only
// makes one more failing call.
std::atomic<bool> g_noOpenat2{false};

// Keeps close from overwriting the errno the caller is to see; the constant -1 lets an error path
// close and return in one statement.
int CloseKeepErrno(int fd) {
  int saved = errno;
  if (fd >= 0) ::close(fd);
  errno = saved;
  return -1;
}

// Empty components drop out: "a//b/" gives "a" and "b", and an empty string gives no parts. The
// last round sets start to size + 1, which ends the loop.
std::vector<std::string> SplitRelative(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The fallback for kernels without openat2: every component is opened with
// O_NOFOLLOW, so no symbolic link is taken at all, and ".." never appears
// because callers resolve it lexically.
int WalkNoFollow(int rootFd, const std::string& relative, int flags, int mode) {
  std::vector<std::string> parts = SplitRelative(relative);
  int dir = ::openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  if (parts.empty()) {
    // The root already exists, so the flags that create or truncate are dropped for it.
    int fd = ::openat(dir, ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
    CloseKeepErrno(dir);
    return fd;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      // The same errno openat2 gives for a path that would leave the root, so callers see one
      // error for both ways.
      errno = EXDEV;
      return CloseKeepErrno(dir);
    }
    int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return CloseKeepErrno(dir);
    ::close(dir);
    dir = next;
  }
  if (parts.back() == "..") {
    errno = EXDEV;
    return CloseKeepErrno(dir);
  }
  int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  CloseKeepErrno(dir);
  // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so the link is looked
  // for here and refused with the ELOOP other flags would give.
  if (fd >= 0 && (flags & O_PATH)) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

uint64_t FileTimeOf(const struct stat& st) {
  // Shifts the epoch from 1970 to 1601 (11644473600 seconds) and counts in 100 ns units: 1 s and
  // 250 ns after 1970 becomes 116444736010000002, the last 50 ns being cut off.
  return (uint64_t(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(st.st_mtim.tv_nsec) / 100;
}

HostStat FromStat(const struct stat& st) {
  HostStat out;
  out.exists = true;
  out.isDirectory = S_ISDIR(st.st_mode);
  out.size = uint64_t(st.st_size);
  out.haveTime = true;
  out.lastWrite = FileTimeOf(st);
  out.device = uint64_t(st.st_dev);
  out.inode = uint64_t(st.st_ino);
  out.changeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return out;
}

}  // namespace

namespace {
// Repeats a positioned transfer until length bytes moved, the end of the file,
// or an error; a partial transfer before an error still counts.
template <typename Buffer, typename Call>
ssize_t TransferAt(int fd, uint64_t offset, Buffer* buffer, size_t length, Call call) {
  // Carries the buffer's constness over to the char pointer, so one template serves both pread and
  // pwrite.
  auto* p = reinterpret_cast<std::conditional_t<std::is_const_v<Buffer>, const char, char>*>(buffer);
  size_t done = 0;
  while (done < length) {
    // Goes on where the last call stopped: if 4 of 10 bytes moved, the next call asks for 6 at
    // offset + 4.
    ssize_t n = call(fd, p + done, length - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? ssize_t(done) : -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}
}  // namespace

ssize_t ReadAt(int fd, uint64_t offset, void* buffer, size_t length) {
  return TransferAt(fd, offset, buffer, length, ::pread);
}

ssize_t WriteAt(int fd, uint64_t offset, const void* buffer, size_t length) {
  return TransferAt(fd, offset, buffer, length, ::pwrite);
}

int OpenRoot(const std::string& folder) {
  return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int OpenBeneath(int rootFd, const std::string& relative, int flags, int mode, bool strict) {
  const char* path = relative.empty() ? "." : relative.c_str();
  if (!strict) {
    int fd;
    do {
      fd = ::openat(rootFd, path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  if (!g_noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? uint64_t(mode) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      // The kernel answers EAGAIN when a rename or mount elsewhere kept it from proving that a
      // ".." stayed beneath the root, so the call is repeated.
      fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof(how));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    // Only ENOSYS leads on to the walk. Any other error, such as EXDEV for a path leaving the
    // root, is the final answer.
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    g_noOpenat2.store(true, std::memory_order_relaxed);
  }
  return WalkNoFollow(rootFd, relative, flags, mode);
}

int OpenParentBeneath(int rootFd, const std::string& relative, bool strict, std::string& name) {
  // "a/b/c" splits into parent "a/b" and name "c"; a lone "c" gets an empty parent, which
  // OpenBeneath takes as the root. A trailing slash leaves an empty name and is refused.
  size_t slash = relative.rfind('/');
  name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  return OpenBeneath(rootFd, parent, O_PATH | O_DIRECTORY, 0, strict);
}

HostStat StatBeneath(int rootFd, const std::string& relative, bool strict) {
  // O_PATH needs no read permission on the file itself and does not wait on a FIFO.
  int fd = OpenBeneath(rootFd, relative, O_PATH, 0, strict);
  if (fd < 0) return {};
  HostStat out = StatDescriptor(fd);
  ::close(fd);
  return out;
}

HostStat StatDescriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return FromStat(st);
}

// PATH_MAX counts the terminating null byte.
size_t MaxPathBytes() { return PATH_MAX - 1; }

int OpenStepBeneath(int rootFd, int dirFd, const std::string& parentRelative, const std::string& name,
                    bool strict) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    // O_PATH with O_NOFOLLOW gives a descriptor of the entry itself, even for a link, so fstat can
    // tell which of the two it is.
    fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
  ::close(fd);
  if (!strict) {
    do {
      fd = ::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  // Resolving from dirFd would make that folder the limit: a link "../c" inside "a/b" would be
  // refused although "a/c" lies within the root.
  return OpenBeneath(rootFd, parentRelative.empty() ? name : parentRelative + "/" + name, O_PATH, 0, true);
}

bool ListFolder(int dirFd, std::vector<std::string>& names) {
  names.clear();
  int fd;
  do {
    // Opening "." anew gives a readable descriptor even from an O_PATH one, and closedir then
    // closes this one while dirFd stays open for the caller.
    fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    CloseKeepErrno(fd);
    return false;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

bool ListBeneath(int rootFd, const std::string& relative, bool strict, std::vector<std::string>& names) {
  names.clear();
  int fd = OpenBeneath(rootFd, relative, O_RDONLY | O_DIRECTORY, 0, strict);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds, so on failure it is closed here.
  if (!dir) {
    CloseKeepErrno(fd);
    return false;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

bool MakeFoldersBeneath(int rootFd, const std::string& relative, bool strict) {
  std::vector<std::string> parts = SplitRelative(relative);
  std::string path;
  for (const std::string& part : parts) {
    // Grows the path by one component a round: "a/b/c" makes "a", then "a/b", then "a/b/c", since
    // mkdirat needs the parent to exist.
    path += path.empty() ? part : "/" + part;
    std::string name;
    int parent = OpenParentBeneath(rootFd, path, strict, name);
    if (parent < 0) return false;
    int rc = ::mkdirat(parent, name.c_str(), 0755);
    CloseKeepErrno(parent);
    // EEXIST is accepted for whatever stands there, even a file; the status check after the loop
    // decides whether the full path is a folder.
    if (rc != 0 && errno != EEXIST) return false;
  }
  HostStat st = StatBeneath(rootFd, relative, strict);
  if (!st.isDirectory) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool RemoveBeneath(int rootFd, const std::string& relative, bool strict) {
  std::string name;
  int parent = OpenParentBeneath(rootFd, relative, strict, name);
  if (parent < 0) return false;
  int rc = ::unlinkat(parent, name.c_str(), 0);
  // Without AT_REMOVEDIR unlinkat refuses a folder, with EISDIR on Linux and EPERM under POSIX, so
  // either one leads to a second try as a folder.
  if (rc != 0 && (errno == EISDIR || errno == EPERM)) rc = ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  CloseKeepErrno(parent);
  return rc == 0;
}

bool RenameBeneath(int fromRoot, const std::string& from, bool fromStrict, int toRoot, const std::string& to,
                   bool toStrict, bool noReplace) {
  std::string fromName, toName;
  int fromParent = OpenParentBeneath(fromRoot, from, fromStrict, fromName);
  if (fromParent < 0) return false;
  int toParent = OpenParentBeneath(toRoot, to, toStrict, toName);
  if (toParent < 0) {
    CloseKeepErrno(fromParent);
    return false;
  }
  int rc = ::renameat2(fromParent, fromName.c_str(), toParent, toName.c_str(), noReplace ? RENAME_NOREPLACE : 0);
  if (rc != 0 && noReplace && errno == EINVAL) {
    // The file system refuses the flag: check, then rename.
    struct stat st;
    // The link itself is checked, so a dangling link at the target counts as existing too.
    if (::fstatat(toParent, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      rc = ::renameat(fromParent, fromName.c_str(), toParent, toName.c_str());
    }
  }
  CloseKeepErrno(fromParent);
  CloseKeepErrno(toParent);
  return rc == 0;
}

bool SpaceOf(const std::string& path, uint64_t& total, uint64_t& available) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return false;
  total = uint64_t(vfs.f_blocks) * vfs.f_frsize;
  // f_bavail leaves out the blocks kept for privileged users, so total minus available is not the
  // space in use. Both counts are in units of f_frsize.
  available = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

}  // namespace platform
