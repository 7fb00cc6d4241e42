#include "app/Window.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/DisplayMode.h"
#include "app/Splash.h"
#include "app/services/Log.h"

namespace app {
namespace {

std::atomic<SDL_Window*> g_window{nullptr};
std::atomic<uint32_t> g_applyEvent{0};
std::atomic<uint32_t> g_revealEvent{0};
std::atomic<std::thread::id> g_mainThread{};

constexpr int kPushAttempts = 100;

// A reveal the event queue would not take. Window calls are unsafe off the
// main thread with Xlib, so the requester does not touch the window itself:
// it leaves the request here and waits; the main thread carries it out at its
// next pass of the loop (ServicePendingReveal).
struct PendingReveal {
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool applyMode = false;
  uint64_t requested = 0;  // tickets handed out
  uint64_t done = 0;       // tickets carried out
};

PendingReveal& Pending() {
  static PendingReveal pending;
  return pending;
}

// Leaves a reveal for the main thread and waits until it was done.
void RevealOnTheMainThreadsNextPass(bool apply_mode) {
  PendingReveal& p = Pending();
  std::unique_lock<std::mutex> lock(p.mutex);
  p.applyMode = p.applyMode || apply_mode;
  const uint64_t ticket = ++p.requested;
  p.doneChanged.wait(lock, [&] { return p.done >= ticket; });
}

bool PushWithRetry(SDL_Event& event) {
  // SDL refuses a push only while its queue is full; the main thread drains it.
  for (int i = 0; i < kPushAttempts; ++i) {
    if (SDL_PushEvent(&event) == 1) return true;
    SDL_Delay(10);
  }
  return false;
}

// The window's side of the requests any thread may make (registered with the
// shell's services once the event types exist).
void PushApplyDisplayMode() {
  if (!MainWindow() || ApplyDisplayModeEvent() == 0) return;
  SetDisplayApplyState(1);
  SDL_Event event{};
  event.type = ApplyDisplayModeEvent();
  if (SDL_PushEvent(&event) != 1) SetDisplayApplyState(2);
}

void PushQuit() {
  SDL_Event event{};
  event.type = SDL_QUIT;
  if (SDL_PushEvent(&event) != 1) LogPrint(3, "Could not queue quit event: %s", SDL_GetError());
}

}  // namespace

bool IsRelaunchedProcess() { return IsRelaunched(ArgumentCount(), ArgumentVector()); }

SDL_Window* MainWindow() { return g_window.load(); }
void SetMainWindow(SDL_Window* window) { g_window.store(window); }

uint32_t ApplyDisplayModeEvent() { return g_applyEvent.load(); }
uint32_t RevealWindowEvent() { return g_revealEvent.load(); }

bool RegisterWindowEvents() {
  g_mainThread.store(std::this_thread::get_id());
  Uint32 first = SDL_RegisterEvents(2);
  if (first == Uint32(-1)) return false;
  g_applyEvent.store(first);
  g_revealEvent.store(first + 1);
  WindowRequests requests;
  requests.applyDisplayMode = PushApplyDisplayMode;
  requests.quit = PushQuit;
  SetWindowRequests(requests);
  return true;
}

bool IsMainThread() { return g_mainThread.load() == std::this_thread::get_id(); }

void RefreshDrawableSize() {
  SDL_Window* window = MainWindow();
  if (!window) return;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(window, &w, &h);
  SetDrawableSize(w, h);
}

void DoReveal(bool apply_mode) {
  SDL_Window* window = MainWindow();
  if (!window) return;
  CloseSplash();
  if (apply_mode) ApplyDisplayMode(true);
  SDL_ShowWindow(window);
  SDL_RaiseWindow(window);
  RefreshDrawableSize();
}

bool ServicePendingReveal() {
  PendingReveal& p = Pending();
  uint64_t target;
  bool applyMode;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.done == p.requested) return false;
    target = p.requested;
    applyMode = std::exchange(p.applyMode, false);
  }
  DoReveal(applyMode);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.done = target;
  }
  p.doneChanged.notify_all();
  return true;
}

bool HandleWindowRequest(const SDL_Event& event) {
  if (event.type == 0) return false;
  if (event.type == ApplyDisplayModeEvent()) {
    if (event.user.code == kRestoreDisplayModeCode) {
      RestoreDisplayMode();
      if (event.user.data1) SDL_SemPost(static_cast<SDL_sem*>(event.user.data1));
    } else {
      ApplyDisplayMode(false);
    }
    return true;
  }
  if (event.type == RevealWindowEvent()) {
    auto* request = static_cast<RevealRequest*>(event.user.data1);
    if (request) {
      DoReveal(request->apply_mode == 1);
      SDL_SemPost(request->done);
    }
    return true;
  }
  return false;
}

void RevealGameWindow(bool apply_mode) {
  if (!MainWindow()) return;
  if (RevealWindowEvent() == 0 || IsMainThread()) {
    DoReveal(apply_mode);
    return;
  }
  RevealRequest request;
  request.apply_mode = apply_mode ? 1 : 0;
  request.done = SDL_CreateSemaphore(0);
  if (!request.done) {
    LogPrint(3, "sdl: cannot wait for the window reveal (%s); the main thread reveals it at its next pass",
             SDL_GetError());
    RevealOnTheMainThreadsNextPass(apply_mode);
    return;
  }
  SDL_Event event{};
  event.type = RevealWindowEvent();
  event.user.data1 = &request;
  if (PushWithRetry(event)) {
    SDL_SemWait(request.done);
  } else {
    // The window must not stay hidden: the main thread reveals it anyway.
    LogPrint(3, "sdl: could not queue the window reveal (%s); the main thread reveals it at its next pass",
             SDL_GetError());
    RevealOnTheMainThreadsNextPass(apply_mode);
  }
  SDL_DestroySemaphore(request.done);
}

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) {
    uint32_t c = uint32_t(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace app
