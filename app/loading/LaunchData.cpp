#include "app/loading/LaunchData.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "kernel/Av.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "platform/Files.h"

namespace app {
namespace {

constexpr uint32_t kLaunchDataPageOrdinal = 164;
constexpr uint32_t kKeptSurfaceHeader = 64;

bool ReadExactly(std::FILE* f, void* out, size_t size) { return size == 0 || std::fread(out, 1, size, f) == size; }

// Opens a file the previous process left, never waiting on what stands there:
// anything but a regular file (a link too) is refused and cleared away (with
// a log line), since both names are the program's own.
std::FILE* OpenLeftFile(const std::string& path) {
  const int fd = platform::OpenRegularFile(path, O_RDONLY);
  if (fd < 0) {
    if (errno == EISDIR || errno == EINVAL || errno == ELOOP) MakeRoomForOwnedFile(path);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) ::close(fd);
  return f;
}

// Reads a launch.bin into a fresh zeroed page; 0 when there is none or no page.
uint32_t TakeLaunchPage(const std::string& path) {
  std::FILE* f = OpenLeftFile(path);
  if (!f) return 0;
  const uint32_t page = kernel::AllocateContiguousMemory(kLaunchDataPageSize, 0, 0xFFFFFFFF, kLaunchDataPageSize);
  if (page == 0) {
    std::fclose(f);
    return 0;
  }
  uint8_t bytes[kLaunchDataPageSize] = {};
  const size_t got = std::fread(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  std::remove(path.c_str());
  kernel::WriteGuest(page, bytes, got);
  return page;
}

// Reads display.bin into a kept surface: a 20-byte surface header at the
// allocation and the pixels 64 bytes in.
void TakeDisplaySnapshot(const std::string& path) {
  std::FILE* f = OpenLeftFile(path);
  if (!f) return;
  DisplaySnapshotHeader h{};
  if (!ReadExactly(f, &h, sizeof h) || h.magic != kDisplaySnapshotMagic || h.dataLength < 1 ||
      h.dataLength > kDisplaySnapshotMaxData || h.noteLength > kDisplaySnapshotMaxNote) {
    std::fclose(f);
    return;
  }
  const uint32_t surface =
      kernel::AllocateContiguousMemory(h.dataLength + kKeptSurfaceHeader, 0, 0xFFFFFFFF, kLaunchDataPageSize);
  if (surface == 0) {
    std::fclose(f);
    return;
  }
  uint8_t* pixels = kernel::GuestSpan(surface + kKeptSurfaceHeader, h.dataLength);
  if (!pixels || !ReadExactly(f, pixels, h.dataLength)) {
    std::fclose(f);
    kernel::FreeContiguousMemory(surface);
    return;
  }
  std::fclose(f);  // the note is not used
  const uint32_t header[5] = {(h.common & 0xFFFF0000u) | 1, kernel::VirtualToPhysical(surface + kKeptSurfaceHeader),
                              0, h.format, h.size};
  kernel::WriteGuest(surface, header, sizeof header);
  SetSavedDisplayAddress(surface);
  LogPrint(1, "boot: display kept from the previous run, %u bytes%s", h.dataLength, h.marked ? ", marked" : "");
}

}  // namespace

void TakeOverLaunchData() {
  const uint32_t page = TakeLaunchPage(LaunchDataPath());
  if (page != 0) {
    kernel::WriteU32(guest::KernelDataAddress(kLaunchDataPageOrdinal), page);
    LogPrint(1, "boot: launch data from the previous run, type %u", kernel::ReadU32(page));
    TakeDisplaySnapshot(DisplaySnapshotPath());
  }
  // A snapshot only ever goes with the launch data of the same handover.
  const std::string snapshot = DisplaySnapshotPath();
  if (std::remove(snapshot.c_str()) != 0 && errno != ENOENT) MakeRoomForOwnedFile(snapshot);
}

uint32_t GetSavedDisplayAddress() { return kernel::SavedDisplayAddress(); }
void SetSavedDisplayAddress(uint32_t address) { kernel::SetSavedDisplayAddress(address); }

}  // namespace app
