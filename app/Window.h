#pragma once
// The game window's process-wide state and the bridge from other threads to
// the main thread. SDL windows may only be changed on the main thread; other
// threads ask through two registered SDL user events (apply the display mode;
// reveal the window, waiting on a semaphore) and read the window state from
// atomics written by the main thread.
#include <cstdint>
#include <mutex>
#include <string>

#include "app/Instance.h"
#include "app/WindowState.h"

struct SDL_Window;
struct SDL_semaphore;
union SDL_Event;

namespace app {

// The command line (SetCommandLine, InstanceNumber, ParseInstanceArgument)
// lives in app/Instance.h, the packed sizes and the desktop and drawable
// sizes in app/WindowState.h.

// True when an argument of the stored command line (from the second on)
// contains "--relaunched".
bool IsRelaunchedProcess();

// --- Window and event types (set by the main thread at start-up) -------------

SDL_Window* MainWindow();
void SetMainWindow(SDL_Window* window);

// The two registered event types; 0 before RegisterWindowEvents.
uint32_t ApplyDisplayModeEvent();
uint32_t RevealWindowEvent();

// Registers the two consecutive event types and remembers the calling thread
// as the main thread; false when SDL has no event types left.
bool RegisterWindowEvents();

// Starts (or counts one more user of) SDL's video subsystem; false with SDL's
// error set when it cannot. The first connection to the X server is retried a
// few times over about 300 ms: a server that is busy accepting other clients
// refuses a connection now and then, and that must not end the program.
bool StartSdlVideo();

// True on the thread that registered the events (the main thread).
bool IsMainThread();

// Payload of a reveal event, on the requesting thread's stack.
struct RevealRequest {
  uint8_t apply_mode = 0;          // 1: apply the display mode before showing
  SDL_semaphore* done = nullptr;   // signalled by the main thread when shown
};

// --- State read by any thread -----------------------------------------------

inline uint64_t GetDesktopSize() { return DesktopSize(); }
bool IsWindowFocused();
bool IsWindowMinimized();

// 0 applied (or nothing asked), 1 a request is pending, 2 the last one failed.
uint32_t DisplayApplyState();

// --- Written by the main thread ----------------------------------------------

void SetDisplayApplyState(uint32_t state);
void SetWindowFocused(bool focused);
void SetWindowMinimized(bool minimized);
// Re-reads the window's size in pixels into the drawable-size atomics.
void RefreshDrawableSize();

// --- Requests from any thread --------------------------------------------------

// Asks the main thread to apply the display mode of the settings; does
// nothing before the window and the event types exist.
void RequestApplyDisplayMode();

// Pushes SDL's quit event; logs "Could not queue quit event: %s" on failure.
void RequestQuit();

// Has the main thread close the splash, optionally apply the display mode,
// and show and raise the game window; returns when that is done. On the main
// thread itself (or before the event types exist) the work is done directly.
void RevealGameWindow(bool apply_mode);

// The main thread's side of a reveal (also the direct path).
void DoReveal(bool apply_mode);

// Main thread: carries out an apply-display-mode or reveal event (signalling
// the reveal's semaphore); false for any other event.
bool HandleWindowRequest(const SDL_Event& event);

// Serialises every use of Dear ImGui (main thread, render thread, the network
// layer's copy of join_ip). Recursive.
std::recursive_mutex& ImGuiMutex();

// UTF-32 (Linux wchar_t) to UTF-8; null gives an empty string.
std::string WideToUtf8(const wchar_t* text);

}  // namespace app
