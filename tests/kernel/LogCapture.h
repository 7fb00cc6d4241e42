#pragma once
// The kernel suite's view of the shared log capture: every line of every
// level while in scope, as level and text.
#include <string>
#include <vector>

#include "tests/fixtures/LogCapture.h"

namespace kestrel_test {

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };
  std::vector<Line> Lines() const {
    std::vector<Line> out;
    for (const std::string& line : capture_.Lines()) {
      const size_t bar = line.find('|');
      out.push_back({std::stoi(line.substr(0, bar)), line.substr(bar + 1)});
    }
    return out;
  }
  bool Contains(int level, const std::string& text) const { return capture_.Has(std::to_string(level) + "|" + text); }

 private:
  testlog::Capture capture_;
};

}  // namespace kestrel_test
