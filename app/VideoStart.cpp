// Starting SDL video on a display the player can see.
#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/Window.h"

namespace app {
namespace {

const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// SDL falls back to its offscreen or dummy driver when no display answers,
// and a window there is one nobody sees. These are the drivers that show
// windows; Wayland only where libwayland has somewhere to look (it complains
// on the error stream otherwise).
std::string ShowingVideoDrivers() {
  std::string list;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
    const char* name = SDL_GetVideoDriver(i);
    if (!name || !std::strcmp(name, "offscreen") || !std::strcmp(name, "dummy") || !std::strcmp(name, "evdev"))
      continue;
    if (!std::strcmp(name, "wayland") && !Environment("WAYLAND_DISPLAY") && !Environment("XDG_RUNTIME_DIR")) continue;
    if (!list.empty()) list += ",";
    list += name;
  }
  return list;
}

bool InitVideo() {
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  if (!asked || !*asked) {
    const std::string drivers = ShowingVideoDrivers();
    if (drivers.empty()) return SDL_SetError("SDL has no video driver that shows windows"), false;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
  }
  return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

}  // namespace

std::string NoDisplayText(const char* sdlError) {
  std::string text = "no display could be opened: ";
  if (const char* x = Environment("DISPLAY"))
    text += "the X display \"" + std::string(x) + "\" cannot be reached";
  else
    text += "DISPLAY is not set";
  if (const char* wayland = Environment("WAYLAND_DISPLAY"))
    text += ", nor can the Wayland display \"" + std::string(wayland) + "\"";
  text += " (" + std::string(sdlError ? sdlError : "") + ")";
  return text;
}

bool StartSdlVideo() {
  for (int attempt = 0;; ++attempt) {
    if (InitVideo()) return true;
    if (attempt == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
  }
  const std::string text = NoDisplayText(SDL_GetError());
  SDL_SetError("%s", text.c_str());
  return false;
}

}  // namespace app
