#include "app/Main.h"

#include <cstdio>
#include <string>

#include <SDL.h>

#include "app/CrashHandlers.h"
#include "app/Boot.h"
#include "app/Folders.h"
#include "app/GameFiles.h"
#include "app/Instance.h"
#include "app/Log.h"
#include "app/Preparation.h"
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
// The located game lives from preparation to boot on the main thread.
GameFiles& TheGame() {
  static GameFiles game;
  return game;
}

bool ProductPrepareGuest() { return PreparePortableGuest(TheGame()); }

// Boots the prepared title into the instance's hard-disk folder.
bool ProductBootTitle(const std::filesystem::path& hardDiskFolder) {
  GameFiles& game = TheGame();
  return BootTitle(std::move(game.xbe), "default.xbe", game.location.string(), hardDiskFolder.string());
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
