#pragma once
// The three display modes of the game window on SDL2: 0 exclusive fullscreen
// in an enumerated monitor mode, 1 borderless fullscreen on the desktop, 2 a
// window fitted to the display. Main thread only, except the pure planner.
#include <cstdint>
#include <string>
#include <vector>

struct SDL_Window;

namespace app {

// What is asked: the mode, the configured size in pixels, and whether the
// size came from the desktop (width or height configured as 0).
struct DisplayRequest {
  uint32_t mode = 1;
  uint64_t size = 0;  // packed, see PackSize
  bool useDesktopSize = false;
};

// The request the settings make: display_mode, WindowSizeFromSettings, and
// whether width or height is 0.
DisplayRequest DisplayRequestFromSettings();

// --- Planning (pure, for any thread and for tests) -----------------------------

struct MonitorMode {
  uint32_t width = 0;   // in pixels
  uint32_t height = 0;
  int refresh = 0;      // Hz; SDL2 reports whole numbers (0 when unknown)
};

struct DisplayFacts {
  MonitorMode desktop;
  bool hasCurrent = false;
  MonitorMode current;                // the monitor mode in force
  std::vector<MonitorMode> modes;     // the display's fullscreen modes, SDL's order
  float windowDensity = 1.0f;         // window pixels per logical unit
  bool hasUsableBounds = false;
  int usableWidth = 0, usableHeight = 0;
  // The window manager's frame around the window (left + right, top +
  // bottom); 0 without a window manager or before it framed the window.
  int frameWidth = 0, frameHeight = 0;
  std::string videoDriver;
};

enum class DisplayAction { Windowed, Exclusive, Desktop, Fail };

struct DisplayPlan {
  DisplayAction action = DisplayAction::Fail;
  int logicalWidth = 0, logicalHeight = 0;  // Windowed: the window size to set
  int modeIndex = -1;                       // Exclusive: index into facts.modes
  std::string error;                        // Fail: the reason, as SDL's error text
};

DisplayPlan PlanDisplayMode(uint32_t mode, uint32_t width, uint32_t height, bool useDesktopSize,
                            const DisplayFacts& facts);

// --- On the window (main thread) -------------------------------------------------

// Reads the facts of the window's display (the primary one without a window);
// false when the display has no desktop mode.
bool ReadDisplayFacts(SDL_Window* window, DisplayFacts& facts);

// Re-captures the desktop size (SetDesktopSize) from the window's display,
// or the primary display when window is null.
void CaptureDesktopSize(SDL_Window* window);

// Carries the mode out on the main window; false with SDL's error text set
// to the reason. Waits (bounded) until the window system applied the change.
bool SetWindowDisplayMode(uint32_t mode, uint64_t size, bool useDesktopSize);

// Applies the settings' display mode: re-captures the desktop size, builds
// the request from the settings, logs failures and the "display: mode" line,
// falls back to a fitted window for an unavailable exclusive mode at
// start-up, keeps a hidden window hidden, and sets DisplayApplyState.
void ApplyDisplayMode(bool startup);
void ApplyDisplayModeWith(bool startup, const DisplayRequest& request);

// Alt+Return: fullscreen in the kind last set (exclusive or desktop) <-> a
// window of the settings' size fitted, with its frame, to the display's usable
// area, as windowed mode makes it. Logs the result.
void ToggleFullscreen();

// Leaves exclusive fullscreen so the desktop's monitor mode is back in force
// before the process ends (X11 does not restore it for us). Main thread only;
// false when there was nothing to restore.
bool RestoreDisplayMode();

// The same from any thread before the process ends: on the main thread
// directly, else through the apply event and a wait of at most timeoutMs for
// the main thread (which may be busy or gone).
void RestoreDisplayModeFromAnyThread(int timeoutMs);

// The exit hook the shell registers at start-up: RestoreDisplayModeFromAnyThread
// with the 500 ms the exiting thread may wait for the main thread.
void RestoreDisplayModeBeforeExit();

// The apply event's code that asks for RestoreDisplayMode; data1 is an
// SDL semaphore to signal.
constexpr int kRestoreDisplayModeCode = 1;

}  // namespace app
