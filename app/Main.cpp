// The shell's start-up steps before any window: command line, crash
// handlers, userdata, log, settings and the system report, then title
// preparation through the seams and the windowed half of start-up.
#include "app/Startup.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <SDL.h>

#include "app/CrashHandlers.h"
#include "app/DisplayMode.h"
#include "app/StartupPhases.h"
#include "app/SystemReport.h"
#include "app/Window.h"
#include "app/services/Exit.h"
#include "app/services/Folders.h"
#include "app/services/Instance.h"
#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "gpu/vulkan/Instance.h"

namespace app {
namespace {

// The start-up steps, in the order Main runs them. A step returning false ends
// start-up with exit code 1.

// Nothing can be logged yet: the log lives in userdata. A player who started
// the program from a file manager has no terminal either, so the same words
// go into an error box (it returns at once where no box can be shown).
bool StepProveUserdataWritable() {
  if (ProbeUserdataWritable()) return true;
  const std::string folder = UserdataDirectory().string();
  std::fprintf(stderr,
               "FATAL: Cannot write to userdata directory: %s\n"
               "Please ensure the game directory has write permissions.\n",
               folder.c_str());
  const std::string text = "Cannot write to userdata directory: " + folder +
                           "\nPlease ensure the game directory has write permissions.";
  const char* title = Profile().message_box_title;
  ShowErrorBox(title ? title : "", text.c_str(), nullptr);
  return false;
}

// The short name, with "-N" for instances 2 and up.
std::string LogName() {
  std::string name = Profile().short_name ? Profile().short_name : "log";
  int instance = InstanceNumber();
  if (instance >= 2) name += "-" + std::to_string(instance);
  return name;
}

// A relaunched process takes its instance over from the old process, which
// lets go just before the new one runs; a moment's grace covers a copy of the
// old lock still open in a process the old one forked then.
constexpr int kRelaunchClaimWaitMs = 5000;

// One running copy per instance: a second copy on the same hard disk would
// overwrite the first's saves and truncate its log. Decided before the log is
// opened, so a refused copy leaves the running one's log and saves alone; the
// refusal is appended to that log, and told on the terminal and in a box.
bool StepClaimInstance(bool relaunched) {
  const std::filesystem::path hdd = UserdataDirectory() / HardDiskFolderName(InstanceNumber());
  const InstanceClaim claim = ClaimInstanceFolder(hdd, relaunched ? kRelaunchClaimWaitMs : 0);
  if (claim != InstanceClaim::Busy) return true;  // an unusable folder is reported once the log is open
  const char* word = Profile().title_word ? Profile().title_word : "The game";
  const int running = std::max(InstanceNumber(), 1);
  const int free = FreeInstanceNumber(UserdataDirectory());
  const std::string where = "userdata/" + HardDiskFolderName(InstanceNumber()) + ", log userdata/logs/" +
                            LogName() + ".log";
  std::string text = std::string(word) + " is already running as instance " + std::to_string(running) +
                     " from this folder (" + where + "). ";
  if (free != 0)
    text += "To run another copy beside it, start it with --instance " + std::to_string(free) + ".";
  else
    text += "Instances 2 to 8 are running as well; close one of them first.";
  OpenLogFile((UserdataDirectory() / "logs").string(), LogName(), true);
  LogPrint(3, "%s", text.c_str());
  FlushLog();
  const char* title = Profile().message_box_title;
  ShowErrorBox(title ? title : "", text.c_str(), nullptr);
  return false;
}

// Appended to after a relaunch so one file holds the runs on both sides of it.
void StepOpenLog(bool relaunched) { OpenLogFile((UserdataDirectory() / "logs").string(), LogName(), relaunched); }

// The emulated hard disk holds the saves: a folder that cannot be written
// loses them, so the user hears of it as of an unwritable userdata, though
// the game can still run.
void StepCheckHardDisk() {
  const std::filesystem::path hdd = UserdataDirectory() / HardDiskFolderName(InstanceNumber());
  if (!ProbeFolderWritable(hdd))
    LogPrint(3, "userdata: cannot write to %s: the game's saves cannot be stored", hdd.string().c_str());
}

void StepAfterSettingsHook() {
  if (Profile().after_settings) Profile().after_settings();
}

void StepReportStart(bool relaunched) {
  if (relaunched) {
    LogPrint(4, "Relaunched: %s", "default.xbe");
    return;
  }
  LogSystemInfo();
}

}  // namespace

int MainWith(int argc, char** argv, const StartupSeams& seams) {
  MarkStartupPhase("startup entered main");
  SetCommandLine(argc, argv);
  SDL_SetMainReady();
  InstallCrashHandlers();
  // Whichever thread ends the process puts the desktop's monitor mode back first.
  AddExitHook(RestoreDisplayModeBeforeExit);
  if (!StepProveUserdataWritable()) return 1;
  MoveLegacyUserData();
  MarkStartupPhase("startup userdata");
  const bool relaunched = IsRelaunched(argc, argv);
  if (!StepClaimInstance(relaunched)) return 1;
  StepOpenLog(relaunched);
  StepCheckHardDisk();
  MarkStartupPhase("startup log");
  LoadSettings();
  StepAfterSettingsHook();
  MarkStartupPhase("startup settings");
  StepReportStart(relaunched);
  MarkStartupPhase("startup report");
  // The driver loads while the guest is prepared and SDL video starts; the
  // game window waits for it.
  gpu::StartVulkanDriverLoad();
  if (!seams.prepareGuest || !seams.prepareGuest()) return 1;
  MarkStartupPhase("startup preparation");
  return RunWindowedStartup(seams);
}

}  // namespace app
