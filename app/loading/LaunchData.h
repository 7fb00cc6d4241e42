#pragma once
// The launch data page and the display snapshot that a relaunch hands from one
// process to the next, through two files in the hard-disk folder:
// launch.bin (a byte copy of the 4096-byte guest launch data page) and
// display.bin (the persisted front buffer: a 28-byte header "DPSP", the three
// surface words, data length, marked flag, note length; then the pixels and
// the note).
#include <cstdint>
#include <string>

namespace app {

inline constexpr uint32_t kLaunchDataPageSize = 4096;
inline constexpr uint32_t kDisplaySnapshotMagic = 0x50535044;  // "DPSP"
inline constexpr uint32_t kDisplaySnapshotHeaderSize = 28;
inline constexpr uint32_t kDisplaySnapshotMaxData = 0x800000;
inline constexpr uint32_t kDisplaySnapshotMaxNote = 1040;

// The hard-disk folder followed by "/launch.bin"; empty before boot set it.
std::string LaunchDataPath();
void SetLaunchDataPath(const std::string& path);

// The launch data path up to and including its last '/' or '\', followed by
// "display.bin"; just "display.bin" when there is no separator.
std::string DisplaySnapshotPath();

// Writes display.bin (replacing an old one). Silently nothing when the file
// cannot be created, or when length is 0 or above the 8 MiB that boot accepts.
void WriteDisplaySnapshot(uint32_t common, uint32_t format, uint32_t size, const void* data, uint32_t length);

// Boot's take-over: reads launch.bin into a fresh contiguous guest page, stores
// its address in LaunchDataPage and deletes the file; with valid launch data,
// reads display.bin into a kept surface and sets the saved display address.
// display.bin is deleted in every case. Missing or invalid pieces are skipped.
void TakeOverLaunchData();

// The guest address of the display surface kept from the previous run, 0 when
// none. One value shared with the Av exports (the kernel holds it).
uint32_t GetSavedDisplayAddress();
void SetSavedDisplayAddress(uint32_t address);

}  // namespace app
