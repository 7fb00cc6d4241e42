#pragma once
// The game window's state as every thread sees it, and the requests any thread
// may make of the window. The main thread owns the window and writes this
// state; the renderer, the Direct3D layer and the title's menus read it. The
// window itself lives in the shell, which registers the two requests when its
// event types exist, so nothing here needs SDL.
//
// A size is packed as one 64-bit value: width in the low 32 bits, height in
// the high 32 bits.
#include <cstdint>
#include <mutex>

namespace app {

constexpr uint64_t PackSize(uint32_t width, uint32_t height) {
  return uint64_t(width) | (uint64_t(height) << 32);
}
constexpr uint32_t PackedWidth(uint64_t size) { return uint32_t(size); }
constexpr uint32_t PackedHeight(uint64_t size) { return uint32_t(size >> 32); }

// Desktop size in pixels; 1280 x 720 until first captured. Main thread writes.
uint64_t DesktopSize();
inline uint64_t GetDesktopSize() { return DesktopSize(); }
void SetDesktopSize(uint32_t width, uint32_t height);

// Drawable size of the game window in pixels; 0 x 0 until the window exists.
// The halves are separate atomics: a reader may see a new width with an old
// height for one read.
uint64_t DrawableSize();
void SetDrawableSize(int width, int height);  // values of 0 or less become 0

// --- State read by any thread, written by the main thread -------------------

bool IsWindowFocused();
bool IsWindowMinimized();
// 0 applied (or nothing asked), 1 a request is pending, 2 the last one failed.
uint32_t DisplayApplyState();

void SetDisplayApplyState(uint32_t state);
void SetWindowFocused(bool focused);
void SetWindowMinimized(bool minimized);

// --- Requests from any thread -------------------------------------------------

// What the shell does for the two requests; registered once the window's
// event types exist. Both entries are called from any thread.
struct WindowRequests {
  void (*applyDisplayMode)() = nullptr;
  void (*quit)() = nullptr;
};
void SetWindowRequests(const WindowRequests& requests);

// Asks the main thread to apply the display mode of the settings; does
// nothing before the window and its event types exist.
void RequestApplyDisplayMode();

// Asks the main thread to quit; true when the request was handed on. Before
// the window exists it does nothing and gives false (the caller ends the
// program another way); that is not logged as an error.
bool RequestQuit();

// Serialises every use of Dear ImGui (main thread, render thread, the network
// layer's copy of join_ip). Recursive.
std::recursive_mutex& ImGuiMutex();

}  // namespace app
