#pragma once
// The process entry: start-up in order, the main loop, and the orderly exit.

namespace app {

// Runs the program; returns the process exit code (1 for every start-up failure).
int Main(int argc, char** argv);

}  // namespace app
