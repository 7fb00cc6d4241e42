#include "tests/e2e/WindowDriving.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/XWindows.h"

namespace e2e {

namespace {
// The output of a shell command, empty when it failed.
std::string Shell(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[256];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    if (pclose(pipe) != 0) text.clear();
  }
  return text;
}
}  // namespace

std::vector<unsigned long> WindowsOf(int pid) {
  std::istringstream ids(Shell("/usr/bin/xdotool search --pid " + std::to_string(pid) + " 2>/dev/null"));
  std::vector<unsigned long> found;
  for (unsigned long next; ids >> next;) found.push_back(next);
  return found;
}

unsigned long FindWindowOf(int pid, const std::string&, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const std::vector<unsigned long> windows = WindowsOf(pid);
    if (!windows.empty()) return windows.back();
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void CloseWindow(unsigned long window, const std::string&) { shelltest::RequestClose(window); }

void RunOnWindow(unsigned long window, const std::string& whose, const std::string& command) {
  EXPECT_EQ(std::system(("w=" + std::to_string(window) + " && " + command).c_str()), 0) << whose << ": " << command;
}

}  // namespace e2e
