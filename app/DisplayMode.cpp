#include "app/DisplayMode.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/Window.h"
#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/WindowState.h"

namespace app {
namespace {

// The fullscreen kind last set on the window, for Alt+Return.
Uint32 g_lastFullscreenKind = SDL_WINDOW_FULLSCREEN_DESKTOP;

constexpr Uint32 kFullscreenMask = SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP;
constexpr int kSyncTimeoutMs = 2000;  // generous: a loaded X server can be slow

int WindowDisplayIndex(SDL_Window* window) {
  int index = window ? SDL_GetWindowDisplayIndex(window) : 0;
  return index < 0 ? 0 : index;
}

std::string Format(const char* format, uint32_t a, uint32_t b) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// SDL2 has no SDL_SyncWindow: pump events until the window shows the wanted
// fullscreen kind and (when shown and a size is given) the wanted logical
// size, for a bounded time. A hidden window gets its fullscreen state only
// when shown, so only its flags can be checked.
bool SyncWindow(SDL_Window* window, Uint32 wantedKind, int wantWidth, int wantHeight) {
  const Uint32 deadline = SDL_GetTicks() + kSyncTimeoutMs;
  for (;;) {
    SDL_PumpEvents();
    const Uint32 flags = SDL_GetWindowFlags(window);
    bool ok = (flags & kFullscreenMask) == wantedKind;
    if (ok && wantWidth > 0 && !(flags & SDL_WINDOW_HIDDEN)) {
      int w = 0, h = 0;
      SDL_GetWindowSize(window, &w, &h);
      ok = (w == wantWidth && h == wantHeight);
    }
    if (ok) return true;
    if (SDL_TICKS_PASSED(SDL_GetTicks(), deadline)) {
      int w = 0, h = 0;
      SDL_GetWindowSize(window, &w, &h);
      SDL_SetError("the window system did not apply the window state in time (%dx%d, flags %x)",
                   w, h, unsigned(flags));
      return false;
    }
    SDL_Delay(5);
  }
}

// Borderless fullscreen. Without a window manager nobody acts on SDL's
// fullscreen request and the window keeps its own size and place, which may
// reach past the screen: a window that is not fullscreen yet is first made
// the display's size at its corner, which a window manager then overrides.
bool EnterDesktopFullscreen(SDL_Window* window) {
  g_lastFullscreenKind = SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_Rect bounds{};
  SDL_GetDisplayBounds(WindowDisplayIndex(window), &bounds);
  if ((SDL_GetWindowFlags(window) & kFullscreenMask) == 0 && bounds.w > 0 && bounds.h > 0) {
    SDL_SetWindowPosition(window, bounds.x, bounds.y);
    SDL_SetWindowSize(window, bounds.w, bounds.h);
  }
  if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) return false;
  return SyncWindow(window, SDL_WINDOW_FULLSCREEN_DESKTOP, bounds.w, bounds.h);
}

}  // namespace

DisplayPlan PlanDisplayMode(uint32_t mode, uint32_t width, uint32_t height, bool useDesktopSize,
                            const DisplayFacts& facts) {
  DisplayPlan plan;
  if (mode == 2) {
    const float density = std::max(0.1f, facts.windowDensity);
    float lw = std::max(float(width) / density, 1.0f);
    float lh = std::max(float(height) / density, 1.0f);
    if (facts.hasUsableBounds) {
      // The frame a window manager adds must fit as well.
      const float roomW = float(std::max(facts.usableWidth - facts.frameWidth, 1));
      const float roomH = float(std::max(facts.usableHeight - facts.frameHeight, 1));
      float factor = std::min({1.0f, roomW / lw, roomH / lh});
      lw = std::max(lw * factor, 1.0f);
      lh = std::max(lh * factor, 1.0f);
    }
    plan.action = DisplayAction::Windowed;
    plan.logicalWidth = int(std::lround(lw));
    plan.logicalHeight = int(std::lround(lh));
    return plan;
  }
  if (mode == 0 && !useDesktopSize) {
    if (facts.videoDriver == "wayland") {
      if (facts.desktop.width == width && facts.desktop.height == height) {
        plan.action = DisplayAction::Desktop;
        return plan;
      }
      plan.error = "Wayland cannot switch the monitor mode. Use Borderless for this resolution.";
      return plan;
    }
    const int target = facts.hasCurrent ? facts.current.refresh : facts.desktop.refresh;
    int best = -1;
    for (size_t i = 0; i < facts.modes.size(); ++i) {
      const MonitorMode& m = facts.modes[i];
      if (m.width != width || m.height != height) continue;
      if (best < 0 || std::abs(m.refresh - target) < std::abs(facts.modes[size_t(best)].refresh - target))
        best = int(i);
    }
    if (best < 0) {
      plan.error = Format("No enumerated fullscreen mode matches %ux%u on this display.", width, height);
      return plan;
    }
    plan.action = DisplayAction::Exclusive;
    plan.modeIndex = best;
    return plan;
  }
  plan.action = DisplayAction::Desktop;
  return plan;
}

bool ReadDisplayFacts(SDL_Window* window, DisplayFacts& facts) {
  const int display = WindowDisplayIndex(window);
  SDL_DisplayMode desktop{};
  if (SDL_GetDesktopDisplayMode(display, &desktop) != 0) return false;
  facts.desktop = {uint32_t(desktop.w), uint32_t(desktop.h), desktop.refresh_rate};
  SDL_DisplayMode current{};
  facts.hasCurrent = SDL_GetCurrentDisplayMode(display, &current) == 0;
  if (facts.hasCurrent) facts.current = {uint32_t(current.w), uint32_t(current.h), current.refresh_rate};
  facts.modes.clear();
  const int count = SDL_GetNumDisplayModes(display);
  for (int i = 0; i < count; ++i) {
    SDL_DisplayMode m{};
    if (SDL_GetDisplayMode(display, i, &m) == 0)
      facts.modes.push_back({uint32_t(m.w), uint32_t(m.h), m.refresh_rate});
  }
  facts.windowDensity = 1.0f;
  if (window) {
    int pw = 0, ph = 0, lw = 0, lh = 0;
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    SDL_GetWindowSize(window, &lw, &lh);
    if (lw > 0 && pw > 0) facts.windowDensity = float(pw) / float(lw);
  }
  SDL_Rect usable{};
  facts.hasUsableBounds = SDL_GetDisplayUsableBounds(display, &usable) == 0;
  facts.usableWidth = usable.w;
  facts.usableHeight = usable.h;
  int top = 0, left = 0, bottom = 0, right = 0;
  if (window && SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) == 0) {
    facts.frameWidth = std::max(left, 0) + std::max(right, 0);
    facts.frameHeight = std::max(top, 0) + std::max(bottom, 0);
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  facts.videoDriver = driver ? driver : "";
  return true;
}

void CaptureDesktopSize(SDL_Window* window) {
  SDL_DisplayMode desktop{};
  if (SDL_GetDesktopDisplayMode(WindowDisplayIndex(window), &desktop) != 0) return;
  // SDL2 display modes are in pixels already (no separate pixel density).
  SetDesktopSize(uint32_t(desktop.w), uint32_t(desktop.h));
}

bool SetWindowDisplayMode(uint32_t mode, uint64_t size, bool useDesktopSize) {
  SDL_Window* window = MainWindow();
  if (!window) {
    SDL_SetError("there is no game window");
    return false;
  }
  DisplayFacts facts;
  if (!ReadDisplayFacts(window, facts)) return false;
  const DisplayPlan plan =
      PlanDisplayMode(mode, PackedWidth(size), PackedHeight(size), useDesktopSize, facts);
  switch (plan.action) {
    case DisplayAction::Fail:
      SDL_SetError("%s", plan.error.c_str());
      return false;
    case DisplayAction::Windowed: {
      if (SDL_SetWindowFullscreen(window, 0) != 0) return false;
      if (!SyncWindow(window, 0, 0, 0)) return false;
      SDL_SetWindowBordered(window, SDL_TRUE);
      SDL_SetWindowResizable(window, SDL_TRUE);
      SDL_SetWindowSize(window, plan.logicalWidth, plan.logicalHeight);
      if (facts.videoDriver != "wayland") {
        const int display = WindowDisplayIndex(window);
        SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                              SDL_WINDOWPOS_CENTERED_DISPLAY(display));
      }
      if (!SyncWindow(window, 0, plan.logicalWidth, plan.logicalHeight)) return false;
      // A window manager frames the window only now (it had none in
      // fullscreen): once its frame is known, fit again with it.
      DisplayFacts framed;
      if (!ReadDisplayFacts(window, framed) || (framed.frameWidth == facts.frameWidth &&
                                                framed.frameHeight == facts.frameHeight))
        return true;
      const DisplayPlan refit = PlanDisplayMode(mode, PackedWidth(size), PackedHeight(size), false, framed);
      if (refit.logicalWidth == plan.logicalWidth && refit.logicalHeight == plan.logicalHeight) return true;
      SDL_SetWindowSize(window, refit.logicalWidth, refit.logicalHeight);
      if (framed.videoDriver != "wayland") {
        const int display = WindowDisplayIndex(window);
        SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                              SDL_WINDOWPOS_CENTERED_DISPLAY(display));
      }
      return SyncWindow(window, 0, refit.logicalWidth, refit.logicalHeight);
    }
    case DisplayAction::Exclusive: {
      const MonitorMode& chosen = facts.modes[size_t(plan.modeIndex)];
      SDL_DisplayMode m{};
      const int display = WindowDisplayIndex(window);
      // Take SDL's own record of the mode, so SDL does not pick a "closest" one.
      if (SDL_GetDisplayMode(display, plan.modeIndex, &m) != 0) return false;
      if (uint32_t(m.w) != chosen.width || uint32_t(m.h) != chosen.height) {
        SDL_SetError("the display's modes changed");
        return false;
      }
      if (SDL_SetWindowDisplayMode(window, &m) != 0) return false;
      g_lastFullscreenKind = SDL_WINDOW_FULLSCREEN;
      if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0) return false;
      return SyncWindow(window, SDL_WINDOW_FULLSCREEN, m.w, m.h);
    }
    case DisplayAction::Desktop:
      return EnterDesktopFullscreen(window);
  }
  return false;
}

void ApplyDisplayMode(bool startup) {
  // A size of 0 in the settings means the desktop's: take the desktop as it
  // is now (it may have changed since start-up) before the request is built.
  if (SDL_Window* window = MainWindow()) CaptureDesktopSize(window);
  ApplyDisplayModeWith(startup, DisplayRequestFromSettings());
}

void ApplyDisplayModeWith(bool startup, const DisplayRequest& request) {
  SDL_Window* window = MainWindow();
  if (!window) return;
  CaptureDesktopSize(window);
  const uint32_t width = PackedWidth(request.size), height = PackedHeight(request.size);
  const bool wasHidden = (SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN) != 0;
  const bool ok = SetWindowDisplayMode(request.mode, request.size, request.useDesktopSize);
  if (!ok) {
    LogPrint(3, "display: could not apply mode %u at %ux%u: %s", request.mode, width, height,
             SDL_GetError());
    if (startup && request.mode == 0) {
      if (SetWindowDisplayMode(2, request.size, false))
        LogPrint(4, "display: unavailable startup fullscreen mode, using a fitted window");
      else
        LogPrint(3, "display: could not fit the startup window: %s", SDL_GetError());
    }
  }
  if (wasHidden) SDL_HideWindow(window);
  RefreshDrawableSize();
  SetDisplayApplyState(ok ? 0 : 2);
  int logicalW = 0, logicalH = 0;
  SDL_GetWindowSize(window, &logicalW, &logicalH);
  const uint64_t drawable = DrawableSize();
  SDL_DisplayMode monitor{};
  if (SDL_GetCurrentDisplayMode(WindowDisplayIndex(window), &monitor) != 0) monitor = SDL_DisplayMode{};
  LogPrint(4,
           "display: mode %u, selected %ux%u, logical %dx%d, drawable %ux%u, monitor mode %ux%u at "
           "%.2f Hz, applied %d",
           request.mode, width, height, logicalW, logicalH, PackedWidth(drawable),
           PackedHeight(drawable), uint32_t(monitor.w), uint32_t(monitor.h),
           double(monitor.refresh_rate), ok ? 1 : 0);
}

void ToggleFullscreen() {
  SDL_Window* window = MainWindow();
  if (!window) return;
  const bool fullscreen = (SDL_GetWindowFlags(window) & kFullscreenMask) != 0;
  bool ok;
  if (fullscreen) {
    // SDL would give back the size the window had before, which for a window
    // that started fullscreen is the desktop's: with a frame added it runs
    // off the screen. A fitted window, as windowed mode makes, stays on it.
    ok = SetWindowDisplayMode(2, WindowSizeFromSettings(), false);
  } else if (g_lastFullscreenKind == SDL_WINDOW_FULLSCREEN_DESKTOP) {
    ok = EnterDesktopFullscreen(window);
  } else {
    ok = SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) == 0;
  }
  RefreshDrawableSize();
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  if (!ok)
    LogPrint(3, "display: Alt+Enter could not switch to %s: %s", fullscreen ? "a window" : "fullscreen",
             SDL_GetError());
  else
    LogPrint(4, "display: Alt+Enter switched to %s, logical %dx%d", fullscreen ? "a window" : "fullscreen", w, h);
}

bool RestoreDisplayMode() {
  SDL_Window* window = MainWindow();
  if (!window) return false;
  if ((SDL_GetWindowFlags(window) & kFullscreenMask) != SDL_WINDOW_FULLSCREEN) return false;
  // Leaving exclusive fullscreen puts the desktop's monitor mode back.
  SDL_SetWindowFullscreen(window, 0);
  SyncWindow(window, 0, 0, 0);
  return true;
}

}  // namespace app

namespace app {

void RestoreDisplayModeFromAnyThread(int timeoutMs) {
  if (!MainWindow()) return;
  if (IsMainThread()) {
    RestoreDisplayMode();
    return;
  }
  if (ApplyDisplayModeEvent() == 0) return;
  // Not destroyed: after a time-out the main thread may still signal it, and
  // the process ends right after this anyway.
  SDL_sem* done = SDL_CreateSemaphore(0);
  if (!done) return;
  SDL_Event event{};
  event.type = ApplyDisplayModeEvent();
  event.user.code = kRestoreDisplayModeCode;
  event.user.data1 = done;
  if (SDL_PushEvent(&event) == 1) SDL_SemWaitTimeout(done, Uint32(timeoutMs));
}

void RestoreDisplayModeBeforeExit() { RestoreDisplayModeFromAnyThread(500); }

}  // namespace app
