/*
 * Works out from the stored command line which instance this process is, and guards that
 * instance's hard-disk folder with a lock. SetCommandLine must run before the first InstanceNumber
 * call, which parses once and keeps the result. Claiming a folder and looking for a free one use
 * the same non-blocking lock attempt. A claim keeps its descriptor open in g_claimFd until it is
 * released, while a look closes its own at once.
 */
#include "app/services/Instance.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/services/Folders.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"

namespace app {
namespace {
int g_argc = 0;
char** g_argv = nullptr;
int g_claimFd = -1;  // main thread at start-up; the relaunching thread at the end

constexpr int64_t kClaimRetryNs = 50'000'000;
}  // namespace

void SetCommandLine(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

int ArgumentCount() { return g_argc; }
char** ArgumentVector() { return g_argv; }

InstanceChoice ParseInstanceChoice(int argc, char** argv) {
  static const char kPrefix[] = "--instance";
  const size_t prefix = sizeof(kPrefix) - 1;
  InstanceChoice choice;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg || std::strncmp(arg, kPrefix, prefix) != 0) continue;
    const char* text = nullptr;
    if (arg[prefix] == '\0') {
      text = i + 1 < argc ? argv[i + 1] : nullptr;
      if (!text) {
        choice.given = true;
        choice.asWritten = false;
        return choice;
      }
    } else if (arg[prefix] == '=') {
      text = arg + prefix + 1;
    } else if (std::isdigit(static_cast<unsigned char>(arg[prefix]))) {
      text = arg + prefix;
    } else {
      continue;  // "--instanceabc" is some other argument
    }
    choice.given = true;
    choice.text = text;
    // atoi's rules without its overflow: sign, then leading digits.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const char* digits = p;
    long value = 0;
    // Capping at 1000 on each digit keeps a long number from overflowing yet still out of range:
    // "12345" goes 1, 12, 123, 1000, 1000.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) value = std::min(value * 10 + (*p - '0'), 1000L);
    if (negative) value = -value;
    // "9" runs as 8 and "-3" as 0; both differ from value, so asWritten becomes false.
    choice.number = value <= 0 ? 0 : int(std::min(value, 8L));
    // Written out as the number in use: digits only, nothing after them, and
    // not cut to the range ("-0" and "+3" still mean 0 and 3).
    choice.asWritten = p != digits && *p == '\0' && value == choice.number;
    return choice;
  }
  return choice;
}

int ParseInstanceArgument(int argc, char** argv) { return ParseInstanceChoice(argc, argv).number; }

int InstanceNumber() {
  static const int number = ParseInstanceArgument(g_argc, g_argv);
  return number;
}

int ShownInstanceNumber(int number) { return std::max(number, 1); }

InstanceChoice InstanceNumberChoice() { return ParseInstanceChoice(g_argc, g_argv); }

bool IsRelaunched(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strstr(argv[i], "--relaunched")) return true;
  return false;
}

InstanceClaim ClaimInstanceFolder(const std::filesystem::path& folder, int waitMs) {
  // The earlier claim is gone even when the new one fails.
  ReleaseInstanceClaim();
  std::error_code ec;
  // The error is not checked here: a folder that could not be made shows up as a failed open
  // below.
  std::filesystem::create_directories(folder, ec);
  const int fd = platform::OpenFolderForLock(folder.string());
  if (fd < 0) return InstanceClaim::Unavailable;
  // With waitMs 0 the lock is still tried once, since the deadline is checked only after an
  // attempt.
  const int64_t deadline = platform::MonotonicNanoseconds() + int64_t(waitMs) * 1'000'000;
  for (;;) {
    const platform::LockResult r = platform::TryLockFile(fd);
    if (r == platform::LockResult::Locked) {
      g_claimFd = fd;
      return InstanceClaim::Claimed;
    }
    if (r == platform::LockResult::Failed || platform::MonotonicNanoseconds() >= deadline) {
      platform::CloseLockFile(fd);
      return r == platform::LockResult::Failed ? InstanceClaim::Unavailable : InstanceClaim::Busy;
    }
    platform::SleepNanoseconds(kClaimRetryNs);
  }
}

void ReleaseInstanceClaim() {
  platform::CloseLockFile(g_claimFd);
  // Back to -1, so a second release cannot close a descriptor number reused since.
  g_claimFd = -1;
}

int FreeInstanceNumber(const std::filesystem::path& userdata) {
  // Starts at 1 because 0 and 1 share the folder hdd.
  for (int n = 1; n <= 8; ++n) {
    const int fd = platform::OpenFolderForLock((userdata / HardDiskFolderName(n)).string());
    if (fd < 0) return n;  // no such folder yet: nobody runs as n
    // A lock that fails for another reason counts as held too. The answer is only a snapshot, so
    // the caller still has to claim the folder.
    const bool free = platform::TryLockFile(fd) == platform::LockResult::Locked;
    platform::CloseLockFile(fd);  // a lock taken just to look is let go at once
    if (free) return n;
  }
  return 0;
}

}  // namespace app
