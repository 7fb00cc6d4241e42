#include "app/Main.h"

#include <cstdio>
#include <string>

#include <SDL.h>

#include "app/CrashHandlers.h"
#include "app/Folders.h"
#include "app/Instance.h"
#include "app/Log.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "app/SystemReport.h"
#include "app/TitleProfile.h"

namespace app {
namespace {

// The start-up steps, in the order Main runs them. A step returning false ends
// start-up with exit code 1.

// Nothing can be logged yet: the log lives in userdata.
bool StepProveUserdataWritable() {
  if (ProbeUserdataWritable()) return true;
  std::fprintf(stderr,
               "FATAL: Cannot write to userdata directory: %s\n"
               "Please ensure the game directory has write permissions.\n",
               UserdataDirectory().string().c_str());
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

// Finds, checks, translates and loads the game before any window exists.
bool ProductPrepareGuest() {
  LogPrint(3, "guest: game preparation is not available in this build yet; stopping");
  return false;
}

// Boots the prepared title into the instance's hard-disk folder.
bool ProductBootTitle(const std::filesystem::path&) {
  LogPrint(3, "boot: booting the title is not available in this build yet");
  return false;
}

}  // namespace

int Main(int argc, char** argv) {
  StartupSeams seams;
  seams.prepareGuest = ProductPrepareGuest;
  seams.bootTitle = ProductBootTitle;
  return MainWith(argc, argv, seams);
}

int MainWith(int argc, char** argv, const StartupSeams& seams) {
  SetCommandLine(argc, argv);
  SDL_SetMainReady();
  InstallCrashHandlers();
  if (!StepProveUserdataWritable()) return 1;
  MoveLegacyUserData();
  const bool relaunched = IsRelaunched(argc, argv);
  StepOpenLog(relaunched);
  LoadSettings();
  StepAfterSettingsHook();
  StepReportStart(relaunched);
  if (!seams.prepareGuest || !seams.prepareGuest()) return 1;
  return RunWindowedStartup(seams);
}

}  // namespace app
