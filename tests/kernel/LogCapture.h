#pragma once
// Collects every log message (all levels) while in scope.
#include <mutex>
#include <string>
#include <vector>

#include "app/services/Log.h"

namespace kestrel_test {

class LogCapture {
 public:
  LogCapture() {
    app::SetLogCapture([this](int level, const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, message});
    });
  }
  ~LogCapture() { app::SetLogCapture(nullptr); }
  struct Line {
    int level;
    std::string text;
  };
  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Contains(int level, const std::string& text) {
    for (auto& l : Lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kestrel_test
