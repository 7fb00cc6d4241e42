// The shell's start-up steps before any window: command line, crash
// handlers, userdata, log, settings and the system report, then title
// preparation through the seams and the windowed half of start-up.
#include "app/Startup.h"

#include <cstdio>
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

// The short name, with "-N" for instances 2 and up; appended to after a relaunch
// so one file holds the runs on both sides of it.
void StepOpenLog(bool relaunched) {
  std::string name = Profile().short_name ? Profile().short_name : "log";
  int instance = InstanceNumber();
  if (instance >= 2) name += "-" + std::to_string(instance);
  OpenLogFile((UserdataDirectory() / "logs").string(), name, relaunched);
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
  StepOpenLog(relaunched);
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
