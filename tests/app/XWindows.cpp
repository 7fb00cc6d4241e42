#include "tests/app/XWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace shelltest {
namespace {
// Windows of other programs come and go while we look: ignore their errors.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

// Closes (as a user would, through the window manager's close request) the
// mapped top-level windows whose name contains `part`, other than `keep`.
// Returns how many it asked to close.
int CloseWindowsNamed(const std::string& part, unsigned long keep) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  auto previous = XSetErrorHandler(IgnoreXError);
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
  XSync(display, False);
  XCloseDisplay(display);
  XSetErrorHandler(previous);
  return closed;
}

std::pair<int, int> ScreenSize() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {0, 0};
  std::pair<int, int> size{DisplayWidth(display, DefaultScreen(display)),
                           DisplayHeight(display, DefaultScreen(display))};
  XCloseDisplay(display);
  return size;
}

PrivateXServer::PrivateXServer(const char* screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 30000) == 1) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return;
  }
  pid_ = pid;
  if (const char* d = std::getenv("DISPLAY")) {
    hadDisplay_ = true;
    previousDisplay_ = d;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

PrivateXServer::~PrivateXServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  if (hadDisplay_) setenv("DISPLAY", previousDisplay_.c_str(), 1);
  else unsetenv("DISPLAY");
}

}  // namespace shelltest
