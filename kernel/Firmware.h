#pragma once
// Leaving the title: HalReturnToFirmware and HalInitiateShutdown end the
// program in order, except that a launch of another translated executable
// (routine 2 with a launch data page) continues in a new process.
#include <cstdint>
#include <string>

#include "kernel/X86Context.h"

namespace kernel {

constexpr uint32_t kQuickRebootRoutine = 2;
constexpr uint32_t kLaunchPathOffset = 8;
constexpr uint32_t kLaunchPathLimit = 520;

// Starts the translated image for a launch path in a new process, saving the
// 4096-byte launch data page at the given guest address first; does not return
// then. Returns false when the path has no translated image. Installed by
// title loading; while none is installed, every launch ends the process.
using LaunchHandler = bool (*)(const std::string& path, uint32_t launchDataPage);
void SetLaunchHandler(LaunchHandler handler);

// The whole of HalReturnToFirmware on the calling guest thread.
[[noreturn]] void ReturnToFirmware(X86Context& ctx, uint32_t routine);

}  // namespace kernel
