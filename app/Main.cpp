// The shell's start-up steps before any window: command line, crash
// handlers, userdata, log, settings and the system report, then title
// preparation through the seams and the windowed half of start-up.
#include "app/Startup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// What helps when userdata cannot be written. On a read-only file system no
// permission helps, nor for a link to a folder that is not there (a disk not
// mounted), so the text says what the matter is and what does help.
std::string UserdataAdvice(int error) {
  const std::filesystem::path userdata = UserdataDirectory();
  const std::string missing = MissingLinkTarget(userdata);
  if (!missing.empty())
    return "userdata is a symbolic link to a folder that is missing: " + userdata.string() + " points to " +
           missing +
           ". If that folder is on a disk that is not mounted, mount it and start the game again; if it was "
           "moved, point the link at its new place.";
  if (error == EROFS)
    return "It is on a read-only file system, where no change of permissions helps. Copy the game folder to a "
           "place you can write to, such as your home folder, and start it from there, or remount that file "
           "system read-write.";
  return "Please ensure the game directory has write permissions.";
}

// Nothing can be logged yet: the log lives in userdata. A player who started
// the program from a file manager has no terminal either, so the same words
// go into an error box (it returns at once where no box can be shown).
bool StepProveUserdataWritable() {
  const int error = ProbeUserdataWritableWhy();
  if (error == 0) return true;
  const std::string folder = UserdataDirectory().string();
  const std::string advice = UserdataAdvice(error);
  std::fprintf(stderr, "FATAL: Cannot write to userdata directory: %s\n%s\n", folder.c_str(), advice.c_str());
  const std::string text = "Cannot write to userdata directory: " + folder + "\n" + advice;
  const char* title = Profile().message_box_title;
  ShowErrorBox(title ? title : "", text.c_str(), nullptr);
  return false;
}

// The short name, with "-N" for instances 2 and up.
std::string LogName() {
  std::string name = Profile().short_name ? Profile().short_name : "log";
  int instance = InstanceNumber();
  if (instance >= 2) {
    // Two appends: a literal put in front of a temporary string reads to
    // GCC 12's Release optimiser as an overlapping copy.
    name += '-';
    name += std::to_string(instance);
  }
  return name;
}

// A relaunched process takes its instance over from the old process, which
// lets go just before the new one runs; a moment's grace covers a copy of the
// old lock still open in a process the old one forked then.
constexpr int kRelaunchClaimWaitMs = 5000;

// One running copy per instance: a second copy on the same hard disk would
// overwrite the first's saves and truncate its log. Decided before the log is
// opened, so a refused copy leaves the running one's log and saves alone; the
// refusal is added to that log as one line, and told on the terminal and in
// a box.
bool StepClaimInstance(bool relaunched) {
  const std::filesystem::path hdd = UserdataDirectory() / HardDiskFolderName(InstanceNumber());
  const InstanceClaim claim = ClaimInstanceFolder(hdd, relaunched ? kRelaunchClaimWaitMs : 0);
  if (claim != InstanceClaim::Busy) return true;  // an unusable folder is reported once the log is open
  const char* word = Profile().title_word ? Profile().title_word : "The game";
  const int running = ShownInstanceNumber(InstanceNumber());
  const int free = FreeInstanceNumber(UserdataDirectory());
  const std::string where = "userdata/" + HardDiskFolderName(InstanceNumber()) + ", log userdata/logs/" +
                            LogName() + ".log";
  std::string text = std::string(word) + " is already running as instance " + std::to_string(running) +
                     " from this folder (" + where + "). ";
  if (free != 0)
    text += "To run another copy beside it, start it with --instance " + std::to_string(free) + ".";
  else
    text += "Instances 1 to 8 are all running; close one of them first.";
  // This copy opens no log of its own: the running copy's log gets the one
  // refusal line, in its own time, and whatever this copy says later (a quit
  // asked for while its box shows, its exit) reaches only the terminal.
  LogPrint(3, "%s", text.c_str());
  AppendLineToRunningLog((UserdataDirectory() / "logs" / (LogName() + ".log")).string(), 3, text);
  const char* title = Profile().message_box_title;
  ShowErrorBox(title ? title : "", text.c_str(), nullptr);
  return false;
}

// Appended to after a relaunch so one file holds the runs on both sides of it.
void StepOpenLog(bool relaunched) { OpenLogFile((UserdataDirectory() / "logs").string(), LogName(), relaunched); }

// The save folders on partition E, found as the file system finds them (in
// any case of letters); only those there already: the title makes them.
std::vector<std::filesystem::path> SaveFolders(const std::filesystem::path& partition) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(partition, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name == "TDATA" || name == "UDATA") found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The emulated hard disk: the title keeps its saves on partition E (its
// TDATA and UDATA folders), and a relaunch leaves its launch data and last
// frame in the hard-disk folder itself. Each is probed on its own, so the
// warning names what is really lost; the game can still run either way. The
// probe must keep what it writes: a full disk takes the probe file but not a
// save.
void StepCheckHardDisk() {
  const std::filesystem::path hdd = UserdataDirectory() / HardDiskFolderName(InstanceNumber());
  struct Place {
    std::filesystem::path folder;
    const char* loses;
  };
  static const char kSaves[] = "the game's saves cannot be stored";
  std::vector<Place> places = {
      {hdd, "a relaunch cannot carry its launch data over and the last frame cannot be kept"},
      {hdd / "E", kSaves},
  };
  for (const std::filesystem::path& folder : SaveFolders(hdd / "E")) places.push_back({folder, kSaves});
  for (const Place& place : places) {
    const int error = ProbeFolderKeepsWritesWhy(place.folder);
    if (error != 0)
      LogPrint(3, "userdata: cannot write to %s (%s): %s. Make that folder writable and start the game again.",
               place.folder.string().c_str(), std::strerror(error), place.loses);
  }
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

// Which instance runs, and, when that is not the number the command line
// gave as written (out of range, not a number, missing), what was given and
// what is used instead: a player who typed --instance 9 must not wonder why
// the saves of instance 8 appear. Instances count from 1 in every message:
// no number (or 0) is the same copy as 1.
void StepReportInstance() {
  const InstanceChoice choice = InstanceNumberChoice();
  const int number = InstanceNumber();
  const int shown = ShownInstanceNumber(number);
  const std::string running = "instance " + std::to_string(shown) + (number == 0 ? " (the default)" : "");
  if (choice.given && !choice.asWritten) {
    const std::string given = choice.text.empty()
                                  ? std::string("--instance was given without a number")
                                  : "--instance \"" + choice.text + "\" is not a whole number from 1 to 8";
    LogPrint(3, "instance: %s, so this copy runs as %s. Give a number from 1 to 8 to choose the instance.",
             given.c_str(), running.c_str());
  }
  LogPrint(4, "Instance: %d (hard disk userdata/%s, log userdata/logs/%s.log)", shown,
           HardDiskFolderName(number).c_str(), LogName().c_str());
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
  StepReportInstance();
  MarkStartupPhase("startup report");
  // The driver loads while the guest is prepared and SDL video starts; the
  // game window waits for it.
  gpu::StartVulkanDriverLoad();
  if (!seams.prepareGuest || !seams.prepareGuest()) return 1;
  MarkStartupPhase("startup preparation");
  return RunWindowedStartup(seams);
}

}  // namespace app
