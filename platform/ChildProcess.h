#pragma once
// Child processes for the toolchain: each runs in a process group of its own,
// dies with the thread that started it (parent-death signal), inherits no
// descriptor but its three standard streams, and can be ended together with
// everything it started by killing its group.
#include <string>
#include <vector>

namespace platform {

struct ChildSpec {
  std::string program;                 // absolute path; PATH is never searched
  std::vector<std::string> arguments;  // argv, the first included
  std::string workingDirectory;
  int stdinFd = -1;   // becomes descriptor 0 of the child
  int outputFd = -1;  // becomes descriptors 1 and 2 of the child
};

enum class SpawnStage { Started, SpawnFailed, StartFailed };

// Starts the child. On failure, stage tells whether the process could not be
// created (fork or exec) or could not be set up (group, streams, folder), and
// errorCode holds the errno value. The returned pid leads its own group.
int SpawnChild(const ChildSpec& spec, SpawnStage& stage, int& errorCode);

// Waits up to timeoutMs for the child to end (0 polls). True when it ended:
// exitCode is its exit status, or 128 + the signal that killed it. Any process
// left in its group is killed and the child is reaped before returning true.
bool WaitChild(int pid, int timeoutMs, int& exitCode);

// Kills the child's whole group with SIGKILL and reaps the child.
void KillChildGroup(int pid);

}  // namespace platform
