/*
 * Keeps the window's state in file-level atomics, so readers and the writer need no lock. Requests
 * travel the other way: the shell stores two function pointers here, and a request runs the stored
 * function on the caller's own thread, so those functions must be callable from there.
 */
#include "app/services/WindowState.h"

#include <atomic>


namespace app {
namespace {
std::atomic<uint64_t> g_desktop{PackSize(1280, 720)};
std::atomic<int32_t> g_drawableWidth{0};
std::atomic<int32_t> g_drawableHeight{0};

std::atomic<bool> g_focused{false};
std::atomic<bool> g_minimized{false};
std::atomic<uint32_t> g_applyState{0};

std::atomic<void (*)()> g_applyDisplayMode{nullptr};
std::atomic<void (*)()> g_quit{nullptr};
}  // namespace

uint64_t DesktopSize() { return g_desktop.load(); }

void SetDesktopSize(uint32_t width, uint32_t height) { g_desktop.store(PackSize(width, height)); }

uint64_t DrawableSize() {
  return PackSize(uint32_t(g_drawableWidth.load()), uint32_t(g_drawableHeight.load()));
}

void SetDrawableSize(int width, int height) {
  // Clamped before DrawableSize casts to uint32_t, where a width of -1 would otherwise read as
  // 4294967295.
  g_drawableWidth.exchange(width > 0 ? width : 0);
  g_drawableHeight.exchange(height > 0 ? height : 0);
}

bool IsWindowFocused() { return g_focused.load(); }
bool IsWindowMinimized() { return g_minimized.load(); }
uint32_t DisplayApplyState() { return g_applyState.load(); }

void SetDisplayApplyState(uint32_t state) { g_applyState.exchange(state); }
void SetWindowFocused(bool focused) { g_focused.exchange(focused); }
void SetWindowMinimized(bool minimized) { g_minimized.exchange(minimized); }

void SetWindowRequests(const WindowRequests& requests) {
  g_applyDisplayMode.store(requests.applyDisplayMode);
  g_quit.store(requests.quit);
}

void RequestApplyDisplayMode() {
  // One load serves both the test and the call, so a pointer changed in between cannot be called
  // as null.
  if (auto apply = g_applyDisplayMode.load()) apply();
}

bool RequestQuit() {
  if (auto quit = g_quit.load()) {
    quit();
    return true;
  }
  // Before the window exists the caller ends the program itself: no fault.
  return false;
}

std::recursive_mutex& ImGuiMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

}  // namespace app
