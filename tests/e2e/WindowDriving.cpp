/*
 * Finds a process's window by polling, then passes close requests or shell commands to it. A
 * lookup that times out records a non-fatal failure and returns 0, so the test runs on and that 0
 * can reach the two senders, which then fail as well and send nothing.
 */
#include "tests/e2e/WindowDriving.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/XWindows.h"

namespace e2e {

unsigned long FindWindowOf(int pid, const std::string& whose, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const std::vector<unsigned long> windows = shelltest::WindowsOfProcess(pid);
    if (!windows.empty()) return windows.back();
    // The deadline is checked after a lookup, so even a `seconds` of 0 gets one try.
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no window of " << whose << " (process " << pid << ") was found by its process id within "
                << seconds << " s";
  return 0;
}

void CloseWindow(unsigned long window, const std::string& whose) {
  if (window == 0) {
    ADD_FAILURE() << "the close request for " << whose
                  << " has no window to go to: the lookup of its window found nothing (window 0)";
    return;
  }
  if (!shelltest::RequestClose(window)) ADD_FAILURE() << "no X display to close the window of " << whose << " on";
}

void RunOnWindow(unsigned long window, const std::string& whose, const std::string& command) {
  if (window == 0) {
    ADD_FAILURE() << "the keys or photograph for " << whose
                  << " have no window to go to: the lookup of its window found nothing (window 0); not run: "
                  << command;
    return;
  }
  // $w is a shell variable that is not exported: the shell expands it in the command's text, but a
  // program started by the command does not inherit it.
  EXPECT_EQ(std::system(("w=" + std::to_string(window) + " && " + command).c_str()), 0) << whose << ": " << command;
}

}  // namespace e2e
