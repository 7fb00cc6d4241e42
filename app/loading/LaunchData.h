#pragma once
// The launch data page and the display snapshot that a relaunch hands from one
// process to the next, through two files in the hard-disk folder:
// launch.bin (a byte copy of the 4096-byte guest launch data page) and
// display.bin (the persisted front buffer: a 28-byte header "DPSP", the three
// surface words, data length, marked flag, note length; then the pixels and
// the note).
#include <cstdint>
#include <string>

#include "app/services/DisplaySnapshot.h"

namespace app {

inline constexpr uint32_t kLaunchDataPageSize = 4096;

// The launch data path, display.bin's path and its writer live with the
// shared services (app/services/DisplaySnapshot.h), where the Direct3D layer
// reaches the writer too.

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
