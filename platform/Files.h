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
// so a reader never sees a truncated file; false on error (the old file stays).
bool WriteFileAtomically(const std::string& path, const void* data, size_t size);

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
