#include "app/services/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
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
// Each line is one write(2) on an O_APPEND descriptor: nothing is buffered, so
// a line is in the file (or known lost) as soon as LogPrint returns.
int g_logFile = -1;
std::atomic<int> g_logFd{-1};
// Set once a line could not be written to the file, so that is said once.
bool g_linesLost = false;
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

constexpr size_t kLineBytes = 4300;

// One line as the log keeps it, "[   12.500] error: message\n", into a buffer
// of kLineBytes; its length, or 0 when it cannot be formatted.
size_t FormatLine(char* line, double seconds, int level, const char* message) {
  const int len =
      std::snprintf(line, kLineBytes, "[%9.3f] %s%.4095s\n", seconds, level == 3 ? "error: " : "", message);
  if (len <= 0) return 0;
  return size_t(len) < kLineBytes ? size_t(len) : kLineBytes - 1;
}

// Under the log mutex: a line that did not reach the file is said once on
// stderr with the reason (a full disk, a file size limit), since a log that
// silently stays empty hides whatever went wrong in this run.
void WriteLineToFile(const char* line, size_t size, bool crashPath) {
  if (g_logFile < 0) return;
  if (platform::WriteAll(g_logFile, line, size) || g_linesLost) return;
  const int error = errno;
  g_linesLost = true;
  char message[4096], notice[kLineBytes];
  std::snprintf(message, sizeof(message),
                "log: cannot write to %s (%s): log lines are being lost from here on; they still reach this "
                "terminal. Free some space on that disk (or lift the file size limit), then start the game again "
                "to keep a log.",
                g_logPath ? g_logPath->c_str() : "the log file", std::strerror(error));
  const double elapsed = double(platform::MonotonicNanoseconds() - g_startNs) / 1e9;
  const size_t n = FormatLine(notice, elapsed, 3, message);
  if (n == 0) return;
  if (crashPath) WriteStderrIfRoom(notice, n);
  else std::fwrite(notice, 1, n, stderr);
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
  bool truncate = !append;
  if (!append) {
    makeRoom(previous);
    if (::rename(path.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
      // The folder takes no rename (read-only, no write permission) while the
      // file may still take lines: emptying it would lose the previous run's
      // log, crash report and all, so this run's lines follow it instead.
      truncate = false;
      notes.push_back("log: the previous log could not be kept as " + previous + " (" + std::strerror(errno) +
                      "); this run's lines follow it in " + path);
    }
  }
  const int file = platform::OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0), 0644);
  const int openError = errno;
  std::vector<std::string> kept;
  {
    LogLock lock;
    if (!g_logPath) g_logPath = new std::string;
    *g_logPath = path;
    // Opened once by start-up; a second call (tests) must not leak the first file.
    if (g_logFile >= 0) ::close(g_logFile);
    g_logFile = file;
    g_linesLost = false;
    g_logFd.store(g_logFile, std::memory_order_release);
    if (g_keptLines) kept.swap(*g_keptLines);
    // Lines from before the file existed reached stderr already.
    for (const std::string& line : kept) WriteLineToFile(line.data(), line.size(), false);
  }
  if (file < 0)
    LogPrint(3, "log: cannot write %s (%s); this run keeps no log, its lines reach only this terminal",
             path.c_str(), std::strerror(openError));
  for (const std::string& note : notes) LogPrint(3, "%s", note.c_str());
}

namespace {

// The time stamp of the last whole line in text, or a negative number.
double LastLineSeconds(const std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = text.rfind('\n', end - 1);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    double seconds = -1;
    if (begin < end && text[begin] == '[' && std::sscanf(text.c_str() + begin, "[%lf]", &seconds) == 1 &&
        seconds >= 0)
      return seconds;
    if (start == std::string::npos) break;
    end = start;
  }
  return -1;
}

}  // namespace

bool AppendLineToRunningLog(const std::string& path, int level, const std::string& message) {
  const int fd = platform::OpenRegularFile(path, O_RDWR | O_APPEND, 0644);
  if (fd < 0) return false;
  struct stat st {};
  double seconds = double(platform::MonotonicNanoseconds() - g_startNs) / 1e9;
  if (::fstat(fd, &st) == 0) {
    // The tail holds the last line whole: lines are at most 4300 bytes.
    constexpr off_t kTail = 8192;
    const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
    std::string tail(size_t(st.st_size - from), '\0');
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
    tail.resize(got > 0 ? size_t(got) : 0);
    const double last = LastLineSeconds(tail);
    if (last >= 0) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      const double since = double(now.tv_sec - st.st_mtim.tv_sec) + double(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
      seconds = last + (since > 0 ? since : 0);
    }
  }
  char line[kLineBytes];
  const size_t len = FormatLine(line, seconds, level, message.c_str());
  const bool ok = len > 0 && platform::WriteAll(fd, line, len);
  ::close(fd);
  return ok;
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
  char line[kLineBytes];
  const size_t len = FormatLine(line, elapsed, level, message);
  if (len == 0) return;
  if (!lock.locked) {
    // Re-entered from a signal handler while this thread was inside LogPrint:
    // the stream may be mid-write, so go straight to the descriptors.
    LogWriteRaw(line, len);
    return;
  }
  // The file first: a stderr pipe nobody drains must not keep a line from it.
  WriteLineToFile(line, len, t_crashLogging);
  if (t_crashLogging) {
    WriteStderrIfRoom(line, len);  // a crash report must not block on stderr
    return;
  }
  std::fwrite(line, 1, len, stderr);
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
  if (!lock.locked || g_logFile >= 0) return;
  if (!g_keptLines) g_keptLines = new std::vector<std::string>;
  if (g_keptLines->size() >= kMaxKeptLines) return;
  char line[kLineBytes];
  const size_t len = FormatLine(line, elapsed, level, message);
  if (len == 0) return;
  g_keptLines->emplace_back(line, len);
}

void FlushLog() {
  // Every line is written with write(2) as it is logged; waiting for the
  // mutex still lets a line being written by another thread finish first.
  LogLock lock;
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
