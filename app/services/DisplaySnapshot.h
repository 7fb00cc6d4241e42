#pragma once
// display.bin: the front buffer a title persisted before it relaunched, kept
// beside launch.bin in the hard-disk folder for the next process. Written by
// the Direct3D layer, read by boot. Little-endian: a 28-byte header ("DPSP",
// the surface's Common, Format and Size words, data length, marked flag, note
// length), then the pixels and the note.
#include <cstdint>
#include <string>

namespace app {

inline constexpr uint32_t kDisplaySnapshotMagic = 0x50535044;  // "DPSP"
inline constexpr uint32_t kDisplaySnapshotHeaderSize = 28;
inline constexpr uint32_t kDisplaySnapshotMaxData = 0x800000;
inline constexpr uint32_t kDisplaySnapshotMaxNote = 1040;

struct DisplaySnapshotHeader {
  uint32_t magic, common, format, size, dataLength, marked, noteLength;
};
static_assert(sizeof(DisplaySnapshotHeader) == kDisplaySnapshotHeaderSize);

// The hard-disk folder followed by "/launch.bin"; empty before boot set it.
// Any thread.
std::string LaunchDataPath();
void SetLaunchDataPath(const std::string& path);

// The launch data path up to and including its last '/' or '\', followed by
// "display.bin"; just "display.bin" when there is no separator.
std::string DisplaySnapshotPath();

// Writes display.bin (replacing an old one, or a FIFO, device or folder in its
// place). Nothing when length is 0 or above the 8 MiB that boot accepts; a
// file that cannot be written is logged.
void WriteDisplaySnapshot(uint32_t common, uint32_t format, uint32_t size, const void* data, uint32_t length);

}  // namespace app
