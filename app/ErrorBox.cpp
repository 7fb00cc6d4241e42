// The error boxes of start-up failures.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "app/Window.h"
#include "platform/Signals.h"

namespace app {
namespace {

std::atomic<bool> g_failureBoxShown{false};

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first `columns` code points of line (all of it when shorter).
size_t BytesOfColumns(const std::string& line, size_t columns) {
  size_t at = 0;
  for (size_t seen = 0; at < line.size(); ++at) {
    if (IsContinuationByte(line[at])) continue;
    if (seen == columns) break;
    ++seen;
  }
  return at;
}

void WrapLine(std::string line, size_t columns, std::string& out) {
  for (;;) {
    const size_t limit = BytesOfColumns(line, columns);
    if (limit == line.size()) break;
    // A blank right after the limit still lets the whole first part stay.
    size_t cut = line.rfind(' ', limit);
    size_t resume = cut + 1;
    if (cut == std::string::npos || cut == 0) {
      cut = line.rfind('/', limit - 1);
      if (cut == std::string::npos || cut == 0) cut = limit;
      else ++cut;  // the slash stays at the end of the line
      resume = cut;
    }
    out.append(line, 0, cut);
    out += '\n';
    line.erase(0, resume);
  }
  out += line;
}

// SDL's X11 box puts a box that has a parent at twice the parent's distance
// from the screen's corner, off the screen for a window in its middle; a box
// without one is centred on the screen.
SDL_Window* BoxParent(SDL_Window* parent) {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver && !std::strcmp(driver, "x11") ? nullptr : parent;
}

}  // namespace

std::string WrapMessageText(const std::string& text, size_t columns) {
  if (columns == 0) return text;
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    WrapLine(text.substr(start, end == std::string::npos ? std::string::npos : end - start), columns, out);
    if (end == std::string::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

bool FailureBoxShown() { return g_failureBoxShown.load(); }

bool ShowErrorBox(const char* title, const char* text, SDL_Window* parent) {
  g_failureBoxShown.store(true);
  const std::string wrapped = WrapMessageText(text ? text : "", kMessageBoxColumns);
  // SDL's X11 box draws in a forked process: it must end with the program.
  platform::EndForkedHelpersWithProcess(true);
  bool shown = false;
  for (int attempt = 0;; ++attempt) {
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, wrapped.c_str(), BoxParent(parent)) == 0) {
      shown = true;
      break;
    }
    if (attempt == 9) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * (attempt + 1)));
  }
  platform::EndForkedHelpersWithProcess(false);
  return shown;
}

}  // namespace app
