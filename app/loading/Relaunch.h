#pragma once
// Relaunch: a launch of a translated image (the title restarting itself)
// continues in a new copy of this program, started with "--relaunched"; the
// old process waits for the new one's first frames (the handover) and ends.
#include <string>
#include <vector>

namespace app {

// The image name for a launch path: the first translated image of the title
// profile whose suffix ends the lower-cased path, right after '\' or ';' or as
// the whole path. Null when none matches.
const char* FindTranslatedImage(std::string launchPath);

// The new process's argument vector: the executable path, then this process's
// arguments from the second on, then "--relaunched" unless one of them already
// contains it.
std::vector<std::string> RelaunchArguments(const std::string& executable, int argc, char** argv);

// Starts the image (beside the running executable) as a new process and ends
// this one: exit code 0 after the handover (or its time-out), 1 when the new
// process could not be started. Never returns.
[[noreturn]] void RelaunchProcess(const char* imageName);

// HalReturnToFirmware's launch: saves the launch data page as launch.bin and
// relaunches when the path names a translated image; false otherwise.
bool LaunchTranslatedImage(const std::string& launchPath, uint32_t launchDataPage);

// Installs LaunchTranslatedImage as the kernel's launch handler.
void InstallLaunchHandler();

}  // namespace app
