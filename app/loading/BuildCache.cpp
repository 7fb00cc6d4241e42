#include "app/loading/BuildCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/StartupPhases.h"
#include "app/loading/BuildKey.h"
#include "app/loading/GuestModule.h"
#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "platform/FileLock.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace app {
namespace {

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

void WaitOrCancel(const Progress& progress, int fd, int ms) {
  if (progress.cancel.load()) {
    platform::CloseLockFile(fd);
    Fail("Preparation cancelled.");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Opens the lock file, replacing anything but a regular file in its place (a
// FIFO, socket, folder or link) with a log line. Every starting copy shares
// the lock file, so the replacing is done under a lock on the guest folder
// itself: two copies that both find a FIFO there never remove the file the
// other has just made and may hold. A regular file is never replaced.
int OpenBuildLockFile(const fs::path& file, const Progress& progress) {
  const int folder = platform::OpenFolderForLock(file.parent_path().string());
  bool guarded = false;
  while (folder >= 0) {
    const platform::LockResult r = platform::TryLockFile(folder);
    if (r == platform::LockResult::Failed) break;
    if (r == platform::LockResult::Locked) {
      guarded = true;
      break;
    }
    WaitOrCancel(progress, folder, 5);  // held only while one copy opens the file
  }
  // Unguarded (a folder that cannot be locked), nothing is removed: what
  // stands there then fails the open below and is named in the log.
  if (guarded) MakeRoomForOwnedFile(file);
  const int fd = platform::OpenLockFile(file.string());
  const int error = errno;
  platform::CloseLockFile(folder);
  errno = error;
  return fd;
}

// Holds the build lock until the task ends, on every path.
class BuildLock {
 public:
  BuildLock(const fs::path& file, const Progress& progress) {
    fd_ = OpenBuildLockFile(file, progress);
    if (fd_ < 0) {
      // Never waited on: what stays in its place is named, and it fails.
      const int error = errno;
      const std::string kind = platform::DescribePathKind(file.string());
      if (kind == "nothing" || kind == "a file")
        LogPrint(3, "guest: cannot open the build lock %s (%s)", file.string().c_str(), std::strerror(error));
      else
        LogPrint(3, "guest: cannot open the build lock %s: %s stands there (%s); remove it and start again",
                 file.string().c_str(), kind.c_str(), std::strerror(error));
      Fail("cannot open guest build lock");
    }
    for (;;) {
      const platform::LockResult r = platform::TryLockFile(fd_);
      if (r == platform::LockResult::Locked) return;
      if (r == platform::LockResult::Failed) {
        platform::CloseLockFile(fd_);
        Fail("cannot lock guest build directory");
      }
      WaitOrCancel(progress, fd_, 50);
    }
  }
  ~BuildLock() { platform::CloseLockFile(fd_); }
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

 private:
  int fd_ = -1;
};

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
  return fs::is_regular_file(status);
}

// The build key covers every file of the compiler folder, so without it not
// even a prepared module can be checked: say what is missing and what to do
// rather than how the folder walk failed.
void RequireCompilerFolder(const fs::path& compilerDir) {
  std::error_code ec;
  const fs::file_status status = fs::status(compilerDir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("status", compilerDir, ec);
  if (fs::is_directory(status)) return;
  Fail("The compiler folder is missing. It comes with the program and is needed at every start to check the "
       "prepared game code: copy it back beside the program, or install the program again. Missing folder: " +
       compilerDir.string());
}

void WriteManifest(const fs::path& path, const std::string& key, const std::string& hash) {
  const std::string text = key + "\n" + hash + "\n";
  const int fd = platform::OpenCloexec(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0 && platform::WriteAll(fd, text.data(), text.size());
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (!ok) Fail("Could not write the guest cache manifest.");
}

void Rebuild(const PreparePaths& paths, GameFiles& game, Progress& progress, const fs::path& guestDir,
             const fs::path& compilerDir, const std::string& key) {
  const fs::path scratch = guestDir / "build";
  fs::remove_all(scratch);
  {
    // Emptied for this build's tool runs, which append to it. A FIFO or
    // folder in its place is replaced, never waited on.
    const fs::path logs = paths.userdata / "logs";
    std::error_code ignored;
    fs::create_directories(logs, ignored);
    MakeRoomForOwnedFile(logs / "guest-build.log");
    const int fd = platform::OpenRegularFile((logs / "guest-build.log").string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
  }
  LogPrint(4, "guest: preparing local game code");
  try {
    Build(paths, game, compilerDir, scratch, progress);
    const fs::path built = scratch / "guest.so";
    const std::string hash = ModuleHash(built);
    const fs::path published = PublishedGuestPath(guestDir, hash);
    WriteManifest(scratch / "guest.key", key, hash);
    if (progress.cancel.load()) Fail("Preparation cancelled.");
    if (!LoadGuestModule(built, false)) Fail("Could not load the prepared game code.");
    // An identical module published before is kept as it is.
    if (!(IsRegularFile(published) && ModuleHash(published) == hash)) {
      MakeRoomForOwnedFile(published);
      fs::rename(built, published);
    }
    if (!LoadGuestModule(published, true)) Fail("Could not load the published game code.");
    MakeRoomForOwnedFile(guestDir / "guest.key");
    fs::rename(scratch / "guest.key", guestDir / "guest.key");
    fs::remove_all(scratch);
    LogPrint(4, "guest: published %s", published.filename().c_str());
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    throw;
  }
}

}  // namespace

void PrepareGuestCache(GameFiles& game, Progress& progress) {
  PrepareGuestCacheWith(DefaultPreparePaths(), game, progress);
}

void PrepareGuestCacheWith(const PreparePaths& paths, GameFiles& game, Progress& progress) {
  if (!FindGameFilesIn(paths.assets, paths.supportedSha1, game)) Fail(game.error);
  MarkStartupPhase("preparation game found");
  if (progress.cancel.load()) Fail("Preparation cancelled.");
  const fs::path guestDir = paths.userdata / "guest";
  const fs::path compilerDir = paths.exeDirectory / "compiler";
  fs::create_directories(guestDir);
  BuildLock lock(guestDir / "build.lock", progress);

  if (paths.executable.empty()) Fail("Could not locate the runtime executable.");
  RequireCompilerFolder(compilerDir);
  const std::string key = ComputeBuildKey(paths.executable, compilerDir, paths.supportedSha1, &progress.cancel);
  MarkStartupPhase("preparation build key");

  std::string hash;
  if (ReadTrustedManifest(guestDir / "guest.key", key, hash)) {
    const fs::path published = PublishedGuestPath(guestDir, hash);
    if (IsRegularFile(published) && ModuleHash(published) == hash) {
      MarkStartupPhase("preparation module hash");
      if (LoadGuestModule(published, true)) {
        MarkStartupPhase("preparation module loaded");
        return;
      }
    }
  }
  Rebuild(paths, game, progress, guestDir, compilerDir, key);
}

}  // namespace app
