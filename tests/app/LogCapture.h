/*
 * Lets a test read back what was logged: the constructor installs a callback that appends to a
 * locked list, and the query methods search a copy of it taken by Lines, so logging can go on
 * meanwhile.
 */
#pragma once
// Collects every log line (all levels) while alive, as "<level>|<message>".
#include <mutex>
#include <string>
#include <vector>

#include "app/Log.h"

namespace testlog {

class Capture {
 public:
  Capture() {
    app::SetLogCapture([this](int level, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::to_string(level) + "|" + message);
    });
  }
  // Clears the callback, which holds a pointer to this object. It does not put back an earlier
  // capture, so two of them must not overlap.
  ~Capture() { app::SetLogCapture(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines())
      if (l == line) return true;
    return false;
  }
  bool HasSubstring(const std::string& part) const {
    for (const std::string& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Whether the lines appear in this order (others may lie between).
  bool InOrder(const std::vector<std::string>& wanted) const {
    // Index of the next wanted line. With a, b, c logged and a, c wanted it goes 1, 1, 2 and the
    // result is true.
    size_t next = 0;
    for (const std::string& l : Lines())
      if (next < wanted.size() && l == wanted[next]) ++next;
    return next == wanted.size();
  }
  std::string Dump() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testlog
