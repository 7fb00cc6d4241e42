#pragma once
// A running program's window as a test drives it: found by the program's
// process id, then given keys, photographed or asked to close.
#include <string>
#include <vector>

namespace e2e {

// The top-level windows carrying process pid's id, in the order of the
// window tree (the last is the newest).
std::vector<unsigned long> WindowsOf(int pid);

// The last window of process pid, looked for until one is there or `seconds`
// passed; 0 when there is none.
unsigned long FindWindowOf(int pid, const std::string& whose, int seconds = 30);

// Asks the window to close, as a user closing it does.
void CloseWindow(unsigned long window, const std::string& whose);

// Runs the shell command with $w set to the window's id (keys, a photograph).
void RunOnWindow(unsigned long window, const std::string& whose, const std::string& command);

}  // namespace e2e
