#include "app/loading/LaunchData.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/services/Log.h"
#include "kernel/Av.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "platform/Files.h"

namespace app {
namespace {

constexpr uint32_t kLaunchDataPageOrdinal = 164;
constexpr uint32_t kKeptSurfaceHeader = 64;

std::mutex g_pathMutex;
std::string g_launchDataPath;

struct SnapshotHeader {
  uint32_t magic, common, format, size, dataLength, marked, noteLength;
};
static_assert(sizeof(SnapshotHeader) == kDisplaySnapshotHeaderSize);

bool ReadExactly(std::FILE* f, void* out, size_t size) { return size == 0 || std::fread(out, 1, size, f) == size; }

// Reads a launch.bin into a fresh zeroed page; 0 when there is none or no page.
uint32_t TakeLaunchPage(const std::string& path) {
  std::FILE* f = platform::FopenCloexec(path, "rb");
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
  std::FILE* f = platform::FopenCloexec(path, "rb");
  if (!f) return;
  SnapshotHeader h{};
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
  return slash == std::string::npos ? "display.bin" : path.substr(0, slash + 1) + "display.bin";
}

void WriteDisplaySnapshot(uint32_t common, uint32_t format, uint32_t size, const void* data, uint32_t length) {
  // Boot would refuse anything else, so such a file would only be deleted.
  if (length == 0 || length > kDisplaySnapshotMaxData || !data) return;
  std::string bytes(kDisplaySnapshotHeaderSize, '\0');
  const SnapshotHeader h{kDisplaySnapshotMagic, common, format, size, length, 0, 0};
  std::memcpy(bytes.data(), &h, sizeof h);
  bytes.append(static_cast<const char*>(data), length);
  platform::WriteFileAtomically(DisplaySnapshotPath(), bytes.data(), bytes.size());
}

void TakeOverLaunchData() {
  const uint32_t page = TakeLaunchPage(LaunchDataPath());
  if (page != 0) {
    kernel::WriteU32(guest::KernelDataAddress(kLaunchDataPageOrdinal), page);
    LogPrint(1, "boot: launch data from the previous run, type %u", kernel::ReadU32(page));
    TakeDisplaySnapshot(DisplaySnapshotPath());
  }
  // A snapshot only ever goes with the launch data of the same handover.
  std::remove(DisplaySnapshotPath().c_str());
}

uint32_t GetSavedDisplayAddress() { return kernel::SavedDisplayAddress(); }
void SetSavedDisplayAddress(uint32_t address) { kernel::SetSavedDisplayAddress(address); }

}  // namespace app
