#pragma once
// The command line: the instance number (side-by-side instances for local
// network play) and the relaunch flag.
namespace app {

// Stores the C runtime's arguments for later parsing; called first by Main.
void SetCommandLine(int argc, char** argv);
int ArgumentCount();
char** ArgumentVector();

// First argument from the second on matching "--instance" N, "--instance=N" or
// "--instanceN" decides; atoi rules, clamped to 8, 0 or less gives 0, none 0.
int ParseInstanceArgument(int argc, char** argv);

// The parsed instance number of this process, computed once (any thread).
int InstanceNumber();

// Some argument from the second on contains "--relaunched".
bool IsRelaunched(int argc, char** argv);

}  // namespace app
