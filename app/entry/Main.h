#pragma once
// The process entry: start-up in order, the main loop, and the orderly exit.

namespace app {

// Runs the program with the C runtime's arguments; returns the process exit
// code (1 for every start-up failure). A successful start never returns: the
// main loop ends the process through ExitNow.
int Main(int argc, char** argv);

}  // namespace app
