#pragma once
// The command line: the instance number (side-by-side instances for local
// network play) and the relaunch flag; and the claim that keeps one running
// copy per instance: two copies on one emulated hard disk would overwrite
// each other's saves and log.
#include <filesystem>
#include <string>

namespace app {

// Stores the C runtime's arguments for later parsing; called first by Main.
void SetCommandLine(int argc, char** argv);
int ArgumentCount();
char** ArgumentVector();

// First argument from the second on matching "--instance" N, "--instance=N" or
// "--instanceN" decides; atoi rules, clamped to 8, 0 or less gives 0, none 0.
int ParseInstanceArgument(int argc, char** argv);

// What the command line asked for and what it gives: the number in use, and
// the text given with "--instance" (given is false when there is none).
// asWritten is false when that text is not the number in use written out
// (letters, a number outside 0 to 8, a missing value), so start-up can say
// which number runs instead.
struct InstanceChoice {
  int number = 0;
  bool given = false;
  bool asWritten = true;
  std::string text;  // the value as given, empty when "--instance" had none
};
InstanceChoice ParseInstanceChoice(int argc, char** argv);

// The parsed instance number of this process, computed once (any thread).
int InstanceNumber();

// The number a player is shown for an instance: no number (0) and 1 are one
// copy, with the hard disk hdd and the log without a number, shown as 1.
int ShownInstanceNumber(int number);

// This process's choice (ParseInstanceChoice of the stored command line).
InstanceChoice InstanceNumberChoice();

// Some argument from the second on contains "--relaunched".
bool IsRelaunched(int argc, char** argv);

enum class InstanceClaim { Claimed, Busy, Unavailable };

// Claims an instance's hard-disk folder (created when missing) for the rest
// of this process's life: an exclusive lock on the folder itself, tried
// without blocking and again every 50 ms for up to waitMs. Busy: another
// running copy holds it. Unavailable: the folder cannot be created, opened
// or locked (the copy then runs unguarded). Once per process; a second call
// replaces the first claim.
InstanceClaim ClaimInstanceFolder(const std::filesystem::path& folder, int waitMs);

// Lets the claim go: the old process of a relaunch, just before the new one
// runs and takes it.
void ReleaseInstanceClaim();

// The lowest instance number from 1 to 8 whose hard-disk folder in userdata
// no running copy holds; 0 when every one is held.
int FreeInstanceNumber(const std::filesystem::path& userdata);

}  // namespace app
