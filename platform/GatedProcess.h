#pragma once
// A process started behind a gate: the child exists (its id is known) but
// waits to run the program until the parent opens the gate, so the parent can
// prepare what the child will look for under its id. The child outlives the
// parent (no parent-death signal), stays in its process group (a terminal's
// interrupt reaches it) and inherits no descriptor but the standard streams.
#include <string>
#include <vector>

namespace platform {

struct GatedProcess {
  int pid = -1;
  int gateFd = -1;   // write end; closing it lets the child go on
  int errorFd = -1;  // read end; the child's exec error, EOF after a good exec
};

// Forks the child, which waits at the gate. False with errorCode (errno) when
// no process could be made.
bool StartGatedProcess(const std::string& program, const std::vector<std::string>& arguments, GatedProcess& out,
                       int& errorCode);

// Opens the gate and waits until the child has run the program. False with
// errorCode when the program could not be run (the child has ended then).
bool OpenGate(GatedProcess& process, int& errorCode);

}  // namespace platform
