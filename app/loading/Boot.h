#pragma once
// Boot: turns the bound guest module and the bytes of default.xbe into a
// running title. Runs once per process on the main thread, after preparation
// has loaded and bound the module; returns as soon as the first guest thread
// is started.
#include <cstdint>
#include <string>
#include <vector>

namespace app {

struct XbeImage;

// Lays the image into guest memory, fills the kernel data and the dispatch,
// binds the kernel imports, mounts the drives, takes over the launch data and
// display snapshot of a previous run, and starts the first guest thread at
// the entry point. False after a logged failure. xbe is empty afterwards.
bool BootTitle(std::vector<uint8_t> xbe, std::string imageName, std::string gameLocation,
               std::string hardDiskFolder);

// The TLS bytes a thread gets for the image: 0 without a TLS directory,
// otherwise template plus zero fill rounded up to 16, plus 4.
uint32_t TlsSizeOf(const XbeImage& image);

// The first thread's stack: at least 64 KB, else the XBE's stack commit.
uint32_t FirstThreadStackSize(const XbeImage& image);

// Largest first-thread stack boot accepts (a larger commit fails the boot
// rather than exhausting the kernel-stack range).
inline constexpr uint32_t kMaxFirstThreadStack = 0x1000000;

}  // namespace app
