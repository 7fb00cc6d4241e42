#pragma once
// The one logger of the program. Every line goes to the log file (flushed at
// once) and to stderr as "[%9.3f] %s%s\n": seconds since start, "error: " for
// level 3, the message cut to 4095 bytes. Levels below 3 are dropped before any
// formatting. Callable from any thread; the log mutex is innermost.
#include <functional>
#include <string>

namespace app {

enum LogLevel : int { Debug = 1, Warning = 2, Error = 3, Info = 4 };

// Opens folder/(name + ".log"), creating the folder. After a relaunch
// (append) the file is continued; otherwise the previous run's log is first
// kept as name + ".previous.log" (one generation, replacing an older one), so
// a crash report survives the next start, and the file starts empty. Lines
// are always appended at the end, so a line another process adds (a second
// copy that was refused) is never overwritten. Nothing at the path is waited
// on: a FIFO, device or folder there is replaced. When the file cannot be
// opened, that is said on stderr, where every line then goes. When the
// previous log cannot be kept aside (a folder that takes no rename), the file
// is continued instead of emptied, and the log says so. A line that cannot be
// written to the file later (a full disk) is said once on stderr, with why.
void OpenLogFile(const std::string& folder, const std::string& name, bool append);

// Adds one line to the log another running copy of the program writes (at
// path), as that copy's own lines read: "[%9.3f] %s%s\n" with the seconds of
// that copy's clock, taken from its last line and the time since the file
// last changed, so the line stays in time order with the lines around it.
// Nothing else of this process goes there. False when the file does not
// exist or cannot be written (no file is created).
bool AppendLineToRunningLog(const std::string& path, int level, const std::string& message);

// The name of the previous run's log kept beside name + ".log".
std::string PreviousLogName(const std::string& name);

void LogPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// As LogPrint; a line logged before the log file is open is also kept and
// written into the file when it opens, so what start-up did before the log
// existed (a replaced file in userdata) is on record.
void LogPrintKept(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lines reach the file as they are logged (one write each); this waits for a
// line another thread is writing. A no-op before OpenLogFile.
void FlushLog();

// Full path of the open log file, empty before OpenLogFile.
std::string LogPath();

// The descriptor of the log file, -1 when none: for crash handlers that must
// write with write(2) alone.
int LogFileDescriptor();

// Test seam: while set, every message of every level is also handed, formatted,
// to the capture (outside the log mutex), without changing what is written.
using LogCapture = std::function<void(int level, const std::string& message)>;
void SetLogCapture(LogCapture capture);
// The capture installed now (empty when none), so a nested capture can hand
// lines on to it and put it back when done.
LogCapture CurrentLogCapture();

// Writes a message without taking the log mutex, with write(2) only. For the
// crash path, where the interrupted thread may hold the mutex. Not formatted.
// The stderr copy is skipped when stderr would block (a pipe nobody drains).
void LogWriteRaw(const char* text, size_t size);

// Called by a crash handler on its own thread before it logs: from then on
// this thread waits for the log mutex only briefly and, when another thread
// keeps holding it (for example blocked on a full stderr pipe), writes its
// lines raw instead, so the handler never hangs.
void EnterCrashLogging();

}  // namespace app
