/*
 * Saves a picture for the next process as a header followed by its pixels. The launch data path,
 * shared under a mutex, decides the folder, so it has to be set before a snapshot is written.
 */
#include "app/services/DisplaySnapshot.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "platform/Files.h"

namespace app {
namespace {

std::mutex g_pathMutex;
std::string g_launchDataPath;

}  // namespace

std::string LaunchDataPath() {
  std::lock_guard lock(g_pathMutex);
  return g_launchDataPath;
}

void SetLaunchDataPath(const std::string& path) {
  std::lock_guard lock(g_pathMutex);
  g_launchDataPath = path;
}

std::string DisplaySnapshotPath() {
  const std::string path = LaunchDataPath();
  const size_t slash = path.find_last_of("/\\");
  // For "hdd/launch.bin" the slash is at 3, so the first 4 characters are kept, giving
  // "hdd/display.bin".
  return slash == std::string::npos ? "display.bin" : path.substr(0, slash + 1) + "display.bin";
}

void WriteDisplaySnapshot(uint32_t common, uint32_t format, uint32_t size, const void* data, uint32_t length) {
  // Boot would refuse anything else, so such a file would only be deleted.
  if (length == 0 || length > kDisplaySnapshotMaxData || !data) return;
  std::string bytes(kDisplaySnapshotHeaderSize, '\0');
  // The marked flag and note length start at 0; no note is appended here.
  const DisplaySnapshotHeader h{kDisplaySnapshotMagic, common, format, size, length, 0, 0};
  std::memcpy(bytes.data(), &h, sizeof h);
  bytes.append(static_cast<const char*>(data), length);
  const std::string path = DisplaySnapshotPath();
  // Clears the target name before the atomic write.
  MakeRoomForOwnedFile(path);
  if (!platform::WriteFileAtomically(path, bytes.data(), bytes.size()))
    LogPrint(3, "display: cannot write %s (%s); the next process starts without the kept picture", path.c_str(),
             std::strerror(errno));
}

}  // namespace app
