/*
 * Answers questions about the running process and its threads with thin wrappers over Linux calls,
 * none of which keeps state between calls.
 */
#include "platform/Process.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace platform {

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts silently, so a count of 4096 in a 4096-byte buffer may be partial and is
    // retried with 8192.
    if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
    buffer.resize(buffer.size() * 2);
  }
}

void SetCurrentThreadName(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name ? name : "", sizeof(cut) - 1);
  pthread_setname_np(pthread_self(), cut);
}

uint32_t CurrentThreadId() { return uint32_t(::gettid()); }

void ExitImmediately(int code) { ::_exit(code); }

std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

}  // namespace platform
