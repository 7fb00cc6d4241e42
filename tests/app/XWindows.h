#pragma once
// Test support on the X display, kept apart from GoogleTest (Xlib's macros
// clash with it).
#include <string>

namespace testsupport {

// Sends the window manager's close request to every mapped top-level window
// without a class hint (SDL's message boxes) whose name contains `part`,
// other than `keep`; returns how many.
int CloseWindowsNamed(const std::string& part, unsigned long keep);

}  // namespace testsupport
