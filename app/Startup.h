#pragma once
// The window half of start-up (after guest preparation), the SDL event loop
// on the main thread, and the orderly exit.
#include <filesystem>

union SDL_Event;

namespace app {

// Where title loading plugs into start-up. The product's entries are the
// real preparation and boot; the shell's test program passes stand-ins so
// the window, loop and exit run for real without a game.
struct StartupSeams {
  // Prepares and binds the guest module before any game window exists; false
  // after a failure (it showed its own error) or a cancel.
  bool (*prepareGuest)() = nullptr;
  // Boots the title with the instance's hard-disk folder; true when its first
  // guest thread runs.
  bool (*bootTitle)(const std::filesystem::path& hardDiskFolder) = nullptr;
};

// Main with explicit seams (Main uses the product's).
int MainWith(int argc, char** argv, const StartupSeams& seams);

// Splash and handover, SDL video, the two events, the window (hidden while a
// splash or handover is pending), the Vulkan instance and surface, Dear
// ImGui, gamepads, the display mode, boot, then the main loop and the exit.
// Returns (code 1) only when SDL video does not start; later failures end
// the process with _exit(1) after flushing the log, and a successful start
// ends in ExitNow.
int RunWindowedStartup(const StartupSeams& seams);

// One event on the main thread; true means quit.
bool HandleSdlEvent(const SDL_Event& event);

// The main loop: waits up to 16 ms for an event, drains the queue, updates
// the relative mouse and the overlay renderer; returns after a quit request.
void RunMainLoop();

// After the loop: Dear ImGui down, the desktop's monitor mode back, then
// ExitNow(0).
[[noreturn]] void ExitAfterMainLoop();

// A start-up failure once SDL (and with it other threads) runs: the monitor
// mode is restored, the log flushed, and the process ends with _exit(1) so
// no static destructor runs under live threads.
[[noreturn]] void FailStartupAfterThreads();

}  // namespace app
