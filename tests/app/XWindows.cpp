#include "tests/app/XWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

// Closes (as a user would, through the window manager's close request) the
// mapped top-level windows whose name contains `part`, other than `keep`.
// Returns how many it asked to close.
int CloseWindowsNamed(const std::string& part, unsigned long keep) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  int closed = 0;
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == keep) continue;
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display, children[i], &attributes) ||
          attributes.map_state != IsViewable)
        continue;
      // SDL's message box is the one window without a class: the program's
      // own windows (and those of tests running beside this one) have one.
      XClassHint hint{};
      if (XGetClassHint(display, children[i], &hint)) {
        XFree(hint.res_name);
        XFree(hint.res_class);
        continue;
      }
      XTextProperty name{};
      if (!XGetWMName(display, children[i], &name) || !name.value) continue;
      const bool match = std::string(reinterpret_cast<const char*>(name.value), name.nitems)
                             .find(part) != std::string::npos;
      XFree(name.value);
      if (!match) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = long(deleteWindow);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, children[i], False, NoEventMask, &event);
      ++closed;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return closed;
}

}  // namespace testsupport
