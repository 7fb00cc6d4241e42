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

// Reads a whole file of at most maxSize bytes; false when it cannot be opened
// or read, or is larger (then nothing past maxSize is read).
bool ReadFileAtMost(const std::string& path, size_t maxSize, std::string& out);

}  // namespace platform
