#pragma once
// Host file access for the emulated file system: positioned reads and writes
// on descriptors, and name resolution confined beneath a root folder.
//
// Every call works on raw byte paths and returns -1 (or false) with errno set
// on failure; nothing here logs. Every descriptor is close-on-exec.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// Reads up to length bytes at offset, restarting on EINTR and short counts,
// until length bytes arrived or end of file. Returns the bytes read, or -1
// when nothing could be read because of an error (EFAULT for a bad buffer).
ssize_t ReadAt(int fd, uint64_t offset, void* buffer, size_t length);

// Writes length bytes at offset, restarting on EINTR and short counts. Returns
// the bytes written (less than length when the disk is full), -1 on an error
// before any byte went out.
ssize_t WriteAt(int fd, uint64_t offset, const void* buffer, size_t length);

// Opens a folder to serve as a resolution root (O_PATH | O_DIRECTORY, links
// followed for the root itself). -1 on failure.
int OpenRoot(const std::string& folder);

// Opens relative beneath rootFd. With strict set, no component (symbolic links
// included) may leave the root: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, or, where the kernel lacks openat2, a walk that opens
// every component with O_NOFOLLOW. Without strict, links are followed freely
// (the relative path itself never holds ".." since callers resolve those
// lexically). An empty relative path opens the root itself.
int OpenBeneath(int rootFd, const std::string& relative, int flags, int mode, bool strict);

// Longest path, in bytes without the terminator, the host accepts in one call.
size_t MaxPathBytes();

// One step of a walk from folder to folder beneath a root: opens the entry
// name (one component, no '/') inside the folder dirFd as O_PATH. An entry
// that is no symbolic link opens directly; a link is followed, and with strict
// set resolved again from the root (parentRelative + "/" + name) so that it
// cannot leave it. -1 when there is no such entry (or it leads outside).
// Each step costs a constant number of calls, so a walk is linear in its
// length.
int OpenStepBeneath(int rootFd, int dirFd, const std::string& parentRelative, const std::string& name,
                    bool strict);

// Names in the folder open as dirFd (any kind of descriptor, O_PATH
// included), without "." and "..". False when it cannot be listed.
bool ListFolder(int dirFd, std::vector<std::string>& names);

// Splits relative into its parent folder (opened beneath the root as O_PATH)
// and its last component, for the *at calls. Returns the parent descriptor or
// -1; name receives the last component. Refuses an empty relative path.
int OpenParentBeneath(int rootFd, const std::string& relative, bool strict, std::string& name);

struct HostStat {
  bool exists = false;
  bool isDirectory = false;
  uint64_t size = 0;
  bool haveTime = false;
  uint64_t lastWrite = 0;  // 100 ns units since 1601-01-01
  // Identity and status-change time, for caches that must notice any change:
  // st_ctim moves with every change of a folder's entries and cannot be set
  // back by anyone (unlike the last-write time).
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t changeNs = 0;  // st_ctim in ns since 1970
};

// Status of relative beneath rootFd (links inside the root followed when not
// strict; a link leaving the root reads as absent when strict).
HostStat StatBeneath(int rootFd, const std::string& relative, bool strict);

// Status of an open descriptor.
HostStat StatDescriptor(int fd);

// Names in a folder opened beneath the root, without "." and "..". False when
// the folder cannot be listed.
bool ListBeneath(int rootFd, const std::string& relative, bool strict, std::vector<std::string>& names);

// Creates a folder and its missing parents beneath the root. False on failure.
bool MakeFoldersBeneath(int rootFd, const std::string& relative, bool strict);

// Removes a file or an empty folder beneath the root.
bool RemoveBeneath(int rootFd, const std::string& relative, bool strict);

// Renames from (beneath fromRoot) to to (beneath toRoot); with noReplace an
// existing target fails with EEXIST (renameat2 RENAME_NOREPLACE, or a check
// first where the file system refuses the flag). EXDEV across file systems.
bool RenameBeneath(int fromRoot, const std::string& from, bool fromStrict, int toRoot, const std::string& to,
                   bool toStrict, bool noReplace);

// Capacity and available bytes of the file system holding path; false when the
// query fails.
bool SpaceOf(const std::string& path, uint64_t& total, uint64_t& available);

}  // namespace platform
