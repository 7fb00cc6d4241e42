#pragma once
// File helpers on descriptors. Every descriptor the program opens is
// close-on-exec, so toolchain children and a relaunched process inherit none.
#include <cstdio>
#include <string>

namespace platform {

// open(2) with O_CLOEXEC added; returns -1 with errno set on failure.
int OpenCloexec(const std::string& path, int flags, int mode = 0644);

// fopen with the "e" (close-on-exec) flag added to the mode.
std::FILE* FopenCloexec(const std::string& path, const char* mode);

// Writes all bytes (restarting on EINTR and short writes); false on error.
bool WriteAll(int fd, const void* data, size_t size);

// Writes a whole file through a temporary file in the same folder and a rename,
// so a reader never sees a truncated file; false on error with errno kept (the
// old file stays). The temporary file is created new (a link at its name is
// removed, never followed), and the rename replaces a link at the path rather
// than writing where it points. A folder at the path makes the rename fail
// (EISDIR).
bool WriteFileAtomically(const std::string& path, const void* data, size_t size);

// Opens a regular file without ever waiting on what stands at the path: the
// open itself does not block (a FIFO nobody reads, a device), and only a
// regular file is kept (blocking mode restored). Anything else gives -1 with
// errno EISDIR (a folder), ELOOP (a symbolic link, never followed, so nothing
// is opened or created where it points) or EINVAL (a FIFO, socket or
// device); other failures keep open's errno. Close-on-exec like every
// descriptor here.
int OpenRegularFile(const std::string& path, int flags, int mode = 0644);

// What stands at a path itself (a link is not followed): "a symbolic link",
// "a folder", "a FIFO", "a socket", "a device", "a file" or "nothing". For
// log lines.
const char* DescribePathKind(const std::string& path);

// What MakeRoomForFile did.
enum class RoomOutcome { Free, Removed, MovedAside, Failed };

// Clears a path for a file of the program's own: a regular file and nothing
// at all are left as they are (Free); a FIFO, socket or device, or a symbolic
// link to anything (the link, never its target), is removed; an empty folder
// is removed; a folder with contents is renamed to path + ".aside" (or
// ".aside-2" to ".aside-9", the first free name) so nothing in it is lost.
// movedTo names that folder. Something that vanishes meanwhile (another copy
// cleared it) leaves the path Free. A regular file is never replaced, so
// another process's descriptor on it stays on the file at the path. Failed
// keeps errno.
RoomOutcome MakeRoomForFile(const std::string& path, std::string& movedTo);

// MakeRoomForFile, with what it did in words for a log line, empty when the
// path was free: "PATH was a FIFO, not a file; it was removed" (or "...; it
// was moved to PATH.aside"), or "PATH is a folder, not a file, and cannot be
// replaced (REASON)". False when something stays in the way.
bool MakeRoomForFileSaying(const std::string& path, std::string& said);

// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string& out);

// What ReadRegularFile found.
enum class ReadOutcome { Read, Missing, NotAFile, TooLarge, Failed };

// Reads a whole regular file of at most maxBytes into out. Missing: nothing
// by that name. NotAFile: a folder, pipe, device or socket (opened without
// blocking and never read, so a pipe cannot stall the caller). TooLarge: the
// file holds more than maxBytes (out is left empty). Failed: any other error,
// with errno kept.
ReadOutcome ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out);

}  // namespace platform
