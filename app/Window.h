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
// Unless SDL_VIDEODRIVER names drivers, only drivers that show windows are
// tried (never SDL's offscreen or dummy one), and the error then says that no
// display could be opened and which one (VideoStart.cpp).
bool StartSdlVideo();

// "no display could be opened: ..." naming DISPLAY and WAYLAND_DISPLAY as
// they are set, followed by SDL's own reason in parentheses.
std::string NoDisplayText(const char* sdlError);

// Shows a modal error box and returns when the user closed it; false when no
// box could be shown (SDL_GetError says why). Like StartSdlVideo it asks again, for up to about 1.4 s, since
// the box opens its own connection to the X server, which a busy server may
// refuse. The text is wrapped (WrapMessageText) so the box fits the screen;
// while it is shown the box ends with the program (ErrorBox.cpp).
bool ShowErrorBox(const char* title, const char* text, SDL_Window* parent);

// True once a start-up failure was put in an error box: a quit request then
// ends the program with the failure's exit code.
bool FailureBoxShown();

// Columns a message box line holds at most (about 520 pixels in SDL's X11 box).
constexpr size_t kMessageBoxColumns = 72;

// Breaks every line of text longer than `columns` characters (UTF-8 code
// points): at its last blank within the limit (the blank goes), else after
// its last "/" within the limit (long paths), else after `columns` characters.
std::string WrapMessageText(const std::string& text, size_t columns);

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
