#pragma once
// Test support on the X display, kept apart from GoogleTest (Xlib's macros
// clash with it).
#include <string>
#include <utility>

namespace shelltest {

// Sends the window manager's close request to every mapped top-level window
// without a class hint (SDL's message boxes) whose name contains `part`,
// other than `keep`; returns how many.
int CloseWindowsNamed(const std::string& part, unsigned long keep);

// Width and height of the default screen; 0 x 0 without a display.
std::pair<int, int> ScreenSize();

// An X server of the test's own (Xvfb on a free display number), for tests
// whose windows must not meet other tests' windows (focus, fullscreen).
// Sets DISPLAY while it lives; valid() is false when Xvfb could not start.
class PrivateXServer {
 public:
  explicit PrivateXServer(const char* screen = "1280x720x24");
  ~PrivateXServer();
  bool valid() const { return pid_ > 0; }

 private:
  int pid_ = -1;
  std::string previousDisplay_;
  bool hadDisplay_ = false;
};

}  // namespace shelltest
