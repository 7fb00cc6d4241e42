// What the X server says of a window, apart from the GoogleTest sources
// (Xlib's macros clash with GoogleTest's).
#include <X11/Xlib.h>

#include <string>

namespace shelltest {
namespace {
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

// Whether a top-level window whose name is exactly `name` is mapped and
// viewable, as the X server sees it.
bool IsWindowNamedViewable(const std::string& name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  auto previous = XSetErrorHandler(IgnoreXError);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  bool viewable = false;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !viewable; ++i) {
      char* windowName = nullptr;
      if (!XFetchName(display, children[i], &windowName) || !windowName) continue;
      const bool match = name == windowName;
      XFree(windowName);
      XWindowAttributes attributes{};
      viewable = match && XGetWindowAttributes(display, children[i], &attributes) &&
                 attributes.map_state == IsViewable;
    }
    if (children) XFree(children);
  }
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return viewable;
}

}  // namespace shelltest
