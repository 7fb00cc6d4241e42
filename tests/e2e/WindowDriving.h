#pragma once
// A running program's window as a test drives it: found once by the
// program's process id and kept, then given keys, photographed or asked to
// close. Nothing is ever sent to window 0, the id of a lookup that found
// nothing: it would go to no window without a word, and the program would
// wait for it for ever. Each such case fails the test, naming whose window it
// was.
#include <string>

namespace e2e {

// The last window of process pid (whose: the test's name for it), looked for
// until one is there; after `seconds` without one, a failure naming whose and
// 0.
unsigned long FindWindowOf(int pid, const std::string& whose, int seconds = 30);

// Asks the window to close, as a user closing it does. Window 0 or no display
// fails the test, naming whose.
void CloseWindow(unsigned long window, const std::string& whose);

// Runs the shell command with $w set to the window's id (keys, a photograph);
// a command that fails fails the test. Window 0 fails the test, naming whose,
// and the command is not run.
void RunOnWindow(unsigned long window, const std::string& whose, const std::string& command);

}  // namespace e2e
