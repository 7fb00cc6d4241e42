#pragma once
// The splash: a picture beside the executable (stem + ".bmp", else ".png")
// shown in a borderless window in the middle of the primary screen while the
// title boots. The game window waits hidden; the first presented frame
// reveals it, but not before the splash was up for one second.
#include <cstdint>
#include <string>
#include <vector>

union SDL_Event;

namespace app {

// A decoded picture: premultiplied BGRA, rows top-down, stride width * 4.
struct SplashImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;
};

// Decodes a BMP or PNG file; false (with a reason code) when it cannot be
// read or has no pixels. Only a regular file of at most 64 MiB is read: one
// that is not a regular file gives EINVAL, a larger one EFBIG (both logged).
// The picture's size is read from its header before anything is decoded: a
// side above maxWidth or maxHeight gives EFBIG too (logged), since a small
// file can hold a picture that takes gigabytes once decoded.
bool DecodeSplashImage(const std::string& path, SplashImage& image, uint32_t& failureCode,
                       uint32_t maxWidth = UINT32_MAX, uint32_t maxHeight = UINT32_MAX);

// The largest splash shown on a screen of the given size: twice the screen
// in each direction. A larger picture than the screen is still shown centred
// and cut by its edges; beyond this little of it would be seen.
uint32_t SplashSideLimit(int screenSide);

// Main thread, once, after preparation: false after a relaunch, without an
// image, or when it cannot be shown. Starts SDL video itself when needed.
bool ShowSplash();

// The same from a given folder, stem and window title (UTF-8).
bool ShowSplashFrom(const std::string& folder, const std::string& stem, const std::string& title);

// Presenting thread, at every swap: the first call after the splash appeared
// sleeps until it has been up for one second, then reveals the game window.
void WaitSplashMinimum();

// Main thread: destroys the splash window when there is one.
void CloseSplash();

// The splash window's SDL id, 0 when none (its events are not the game's).
uint32_t SplashWindowId();

// Main thread: repaints the splash when the window system asks (X11 keeps
// no window contents). Returns true when the event belonged to the splash.
bool HandleSplashEvent(const SDL_Event& event);

}  // namespace app
