#include "gpu/shaders/AppendFormat.h"

#include <cstdarg>
#include <cstdio>

namespace gpu {

std::string AppendFormat(const char* format, ...) {
  // Most generated lines are short: one pass into a stack buffer, and a second
  // pass into the string only when the text is longer.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::string text;
  if (length < 0) {
    va_end(again);
    return text;
  }
  if (static_cast<size_t>(length) < sizeof(buffer)) {
    text.assign(buffer, static_cast<size_t>(length));
  } else {
    text.resize(static_cast<size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace gpu
