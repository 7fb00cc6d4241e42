#pragma once
// The game window's process-wide state and the bridge from other threads to
// the main thread. SDL windows may only be changed on the main thread; other
// threads ask through two registered SDL user events (apply the display mode;
// reveal the window, waiting on a semaphore) and read the window state from
// atomics written by the main thread.
#include <cstdint>
#include <mutex>
#include <string>

#include "app/services/Instance.h"
#include "app/services/WindowState.h"

struct SDL_Window;
struct SDL_semaphore;
union SDL_Event;

namespace app {

// The command line (SetCommandLine, InstanceNumber, ParseInstanceArgument)
// lives in app/services/Instance.h; the state every thread reads (sizes,
// focus, the display-apply state), the two requests and ImGuiMutex live in
// app/services/WindowState.h.

// True when an argument of the stored command line (from the second on)
// contains "--relaunched".
bool IsRelaunchedProcess();

// --- Window and event types (set by the main thread at start-up) -------------

SDL_Window* MainWindow();
void SetMainWindow(SDL_Window* window);

// The two registered event types; 0 before RegisterWindowEvents.
uint32_t ApplyDisplayModeEvent();
uint32_t RevealWindowEvent();

// Registers the two consecutive event types, remembers the calling thread as
// the main thread and registers the window's side of RequestApplyDisplayMode
// and RequestQuit; false when SDL has no event types left.
bool RegisterWindowEvents();

// Starts (or counts one more user of) SDL's video subsystem; false with SDL's
// error set when it cannot. The first connection to the X server is retried a
// few times over about 300 ms: a server that is busy accepting other clients
// refuses a connection now and then, and that must not end the program.
bool StartSdlVideo();

// Shows a modal error box and returns when the user closed it; false when no
// box could be shown (SDL_GetError says why). Like StartSdlVideo it asks again, for up to about 1.4 s, since
// the box opens its own connection to the X server, which a busy server may
// refuse.
bool ShowErrorBox(const char* title, const char* text, SDL_Window* parent);

// True on the thread that registered the events (the main thread).
bool IsMainThread();

// Payload of a reveal event, on the requesting thread's stack.
struct RevealRequest {
  uint8_t apply_mode = 0;          // 1: apply the display mode before showing
  SDL_semaphore* done = nullptr;   // signalled by the main thread when shown
};

// Re-reads the window's size in pixels into the drawable-size atomics.
void RefreshDrawableSize();

// Has the main thread close the splash, optionally apply the display mode,
// and show and raise the game window; returns when that is done. On the main
// thread itself (or before the event types exist) the work is done directly.
// When the event cannot be queued the request is left for the main thread's
// next pass of its loop (ServicePendingReveal), so the window never stays
// hidden and is still only touched on the main thread.
void RevealGameWindow(bool apply_mode);

// Main thread, once per pass of the loop: carries out a reveal left by
// RevealGameWindow and wakes its caller; false when none was waiting.
bool ServicePendingReveal();

// The main thread's side of a reveal (also the direct path).
void DoReveal(bool apply_mode);

// Main thread: carries out an apply-display-mode or reveal event (signalling
// the reveal's semaphore); false for any other event.
bool HandleWindowRequest(const SDL_Event& event);

// UTF-32 (Linux wchar_t) to UTF-8; null gives an empty string.
std::string WideToUtf8(const wchar_t* text);

}  // namespace app
