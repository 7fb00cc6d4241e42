#include "app/services/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"

namespace app {
namespace {

// Taken during static initialisation, before Main runs.
const int64_t g_startNs = platform::MonotonicNanoseconds();

// A plain constant-initialised mutex: usable before static initialisation ends.
pthread_mutex_t g_logMutex = PTHREAD_MUTEX_INITIALIZER;
std::FILE* g_logFile = nullptr;
std::atomic<int> g_logFd{-1};
std::string* g_logPath = nullptr;  // leaked on purpose: lives for the process
// Lines kept for the file until it opens (LogPrintKept); leaked on purpose too.
std::vector<std::string>* g_keptLines = nullptr;
constexpr size_t kMaxKeptLines = 64;

// Set while this thread holds the log mutex, so a crash signal taken inside
// LogPrint writes without locking again instead of deadlocking.
thread_local bool t_holdingLogMutex = false;
// Set on a thread that runs a crash handler: it waits for the mutex only briefly.
thread_local bool t_crashLogging = false;
constexpr long kCrashLockWaitNs = 500'000'000;

std::atomic<std::shared_ptr<LogCapture>*> g_capture{nullptr};
std::mutex g_captureMutex;  // serialises SetLogCapture against itself

struct LogLock {
  bool locked = false;
  LogLock() {
    if (t_holdingLogMutex) return;  // re-entered from a handler on this thread
    if (t_crashLogging) {
      timespec deadline{};
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_nsec += kCrashLockWaitNs;
      if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
      }
      if (pthread_mutex_timedlock(&g_logMutex, &deadline) != 0) return;  // write raw
    } else {
      pthread_mutex_lock(&g_logMutex);
    }
    t_holdingLogMutex = true;
    locked = true;
  }
  ~LogLock() {
    if (!locked) return;
    t_holdingLogMutex = false;
    pthread_mutex_unlock(&g_logMutex);
  }
};

void CallCapture(int level, const char* message) {
  std::shared_ptr<LogCapture>* holder = g_capture.load(std::memory_order_acquire);
  if (!holder) return;
  std::shared_ptr<LogCapture> capture;
  {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    holder = g_capture.load(std::memory_order_acquire);
    if (holder) capture = *holder;
  }
  if (capture && *capture) (*capture)(level, message);
}

// stderr may be a pipe that nobody drains: write only while it has room.
void WriteStderrIfRoom(const char* text, size_t size) {
  while (size > 0) {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    ssize_t n = ::write(STDERR_FILENO, text, size < 512 ? size : 512);
    if (n <= 0) return;
    text += n;
    size -= size_t(n);
  }
}

}  // namespace

std::string PreviousLogName(const std::string& name) { return name + ".previous.log"; }

void OpenLogFile(const std::string& folder, const std::string& name, bool append) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string path = (std::filesystem::path(folder) / (name + ".log")).string();
  const std::string previous = (std::filesystem::path(folder) / PreviousLogName(name)).string();
  // Nothing is locked yet: a FIFO at the path would otherwise hold the log
  // mutex (and with it every thread that logs, a quit signal's too) forever.
  std::vector<std::string> notes;
  auto makeRoom = [&notes](const std::string& file) {
    std::string said;
    platform::MakeRoomForFileSaying(file, said);
    if (!said.empty()) notes.push_back("log: " + said);
  };
  makeRoom(path);
  if (!append) {
    makeRoom(previous);
    if (::rename(path.c_str(), previous.c_str()) != 0 && errno != ENOENT)
      notes.push_back("log: the previous log could not be kept as " + previous + " (" + std::strerror(errno) + ")");
  }
  const int fd = platform::OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND | (append ? 0 : O_TRUNC), 0644);
  const int openError = errno;
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (fd >= 0 && !file) ::close(fd);
  std::vector<std::string> kept;
  {
    LogLock lock;
    if (!g_logPath) g_logPath = new std::string;
    *g_logPath = path;
    // Opened once by start-up; a second call (tests) must not leak the first stream.
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = file;
    g_logFd.store(g_logFile ? fileno(g_logFile) : -1, std::memory_order_release);
    if (g_keptLines) kept.swap(*g_keptLines);
  }
  // Lines from before the file existed reached stderr already.
  if (file) {
    for (const std::string& line : kept) std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  }
  if (!file)
    LogPrint(3, "log: cannot write %s (%s); this run keeps no log, its lines reach only this terminal",
             path.c_str(), std::strerror(openError));
  for (const std::string& note : notes) LogPrint(3, "%s", note.c_str());
}

void LogPrint(int level, const char* format, ...) {
  const bool capturing = g_capture.load(std::memory_order_relaxed) != nullptr;
  if (level < 3 && !capturing) return;

  char message[4096];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (n < 0) {
    // An unconvertible argument: keep the raw format rather than nothing.
    std::snprintf(message, sizeof(message), "%s", format);
  }
  if (capturing) CallCapture(level, message);
  if (level < 3) return;

  double elapsed = double(platform::MonotonicNanoseconds() - g_startNs) / 1e9;
  LogLock lock;
  char line[4300];
  int len = std::snprintf(line, sizeof(line), "[%9.3f] %s%s\n", elapsed,
                          level == 3 ? "error: " : "", message);
  if (len < 0) return;
  if (size_t(len) >= sizeof(line)) len = int(sizeof(line) - 1);
  if (!lock.locked) {
    // Re-entered from a signal handler while this thread was inside LogPrint:
    // the stream may be mid-write, so go straight to the descriptors.
    LogWriteRaw(line, size_t(len));
    return;
  }
  if (g_logFile) {
    std::fwrite(line, 1, size_t(len), g_logFile);
    std::fflush(g_logFile);
  }
  if (t_crashLogging) {
    WriteStderrIfRoom(line, size_t(len));  // a crash report must not block on stderr
    return;
  }
  std::fwrite(line, 1, size_t(len), stderr);
}

void LogPrintKept(int level, const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (n < 0) std::snprintf(message, sizeof(message), "%s", format);
  LogPrint(level, "%s", message);
  if (level < 3) return;
  double elapsed = double(platform::MonotonicNanoseconds() - g_startNs) / 1e9;
  LogLock lock;
  if (!lock.locked || g_logFile) return;
  if (!g_keptLines) g_keptLines = new std::vector<std::string>;
  if (g_keptLines->size() >= kMaxKeptLines) return;
  char line[4300];
  int len = std::snprintf(line, sizeof(line), "[%9.3f] %s%s\n", elapsed, level == 3 ? "error: " : "", message);
  if (len < 0) return;
  if (size_t(len) >= sizeof(line)) len = int(sizeof(line) - 1);
  g_keptLines->emplace_back(line, size_t(len));
}

void FlushLog() {
  LogLock lock;
  if (!lock.locked) return;
  if (g_logFile) std::fflush(g_logFile);
}

std::string LogPath() {
  LogLock lock;
  return g_logPath ? *g_logPath : std::string();
}

int LogFileDescriptor() { return g_logFd.load(std::memory_order_acquire); }

void SetLogCapture(LogCapture capture) {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  std::shared_ptr<LogCapture>* old = g_capture.load(std::memory_order_acquire);
  std::shared_ptr<LogCapture>* fresh =
      capture ? new std::shared_ptr<LogCapture>(std::make_shared<LogCapture>(std::move(capture)))
              : nullptr;
  g_capture.store(fresh, std::memory_order_release);
  // A concurrent LogPrint copies the shared_ptr under g_captureMutex, so the
  // holder can go now; the callable itself lives until its last user is done.
  delete old;
}

LogCapture CurrentLogCapture() {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  std::shared_ptr<LogCapture>* holder = g_capture.load(std::memory_order_acquire);
  return holder && *holder ? **holder : LogCapture();
}

void LogWriteRaw(const char* text, size_t size) {
  int fd = g_logFd.load(std::memory_order_acquire);
  if (fd >= 0) platform::WriteAll(fd, text, size);
  WriteStderrIfRoom(text, size);
}

void EnterCrashLogging() { t_crashLogging = true; }

}  // namespace app
