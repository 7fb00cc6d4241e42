#pragma once
// An install folder in a fresh temporary folder, laid out as a user has it:
// the test executable "Kestrelmoor", compiler/ (the kit's, with the test
// title's full code as game.toml), assets/ and userdata/. Run() starts the
// executable there on the test display and waits for it (and any process it
// relaunched into) with a generous watchdog; a run that expects an error box
// has it closed, so the failure ends instead of waiting for a user.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/TempDir.h"

namespace e2e {

struct RunEnd {
  int exitCode = -1;  // -1: killed by the watchdog or by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  bool watchdog = false;
};

class InstallFolder {
 public:
  InstallFolder();
  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Assets() const { return root_ / "assets"; }
  std::filesystem::path Hdd() const { return root_ / "userdata" / "hdd"; }
  // The sample game files (data/hello.txt, data/other.bin, readme.txt).
  void AddGameFiles() const;
  // The same files and default.xbe as assets/game.iso, without the folder.
  void MakeDiscImage() const;
  // Gives the executable another name (a relaunch then finds no image).
  void RenameExecutable(const std::string& name);
  // Adds a line under [title] of the translator's configuration.
  void AddTitleLine(const std::string& line) const;
  // boxAfter: a log text after which an error box is expected and closed.
  // whileRunning: called with the process id every 20 ms until it ends.
  // afterEnd: called with the process id once it ended, before whatever is
  // left of its process group is killed.
  RunEnd Run(const std::vector<std::string>& arguments = {}, bool display = true,
             const std::string& boxAfter = {}, const std::function<void(int)>& whileRunning = {},
             const std::function<void(int)>& afterEnd = {}) const;
  // Sets (or, with a null value, removes) a variable of the environment the
  // following runs get, after the defaults (SDL_VIDEODRIVER=x11).
  void SetEnvironment(const std::string& name, const char* value);
  // Like Run, but the program's stdout and stderr are one pipe, as in
  // `./Kestrelmoor 2>&1 | head -3`: the first `lines` lines are read, then
  // the pipe's reading end is closed while the program runs on.
  RunEnd RunIntoClosedPipe(int lines, const std::vector<std::string>& arguments = {}) const;
  // Later runs are bound by file permissions even when the tests run as root
  // (who otherwise writes into any folder): the program runs without the
  // power to override them, as any user does. A test skips first where that
  // power cannot be dropped (WhyPermissionOverridesStay); a run that still
  // keeps it ends with code 125 before the program starts.
  void BindFilePermissions() { bindPermissions_ = true; }
  // Bounds every later run (default 120 s): a run that would wait for ever
  // fails in that time.
  void SetWatchdogSeconds(int seconds) { watchdogSeconds_ = seconds; }
  // Prepares the guest module without a display, so later runs start warm.
  // Without a display the run ends once the module is bound, when SDL video
  // cannot start for the game window: exit code 1 with that one error. Any
  // other end is reported as a test failure.
  void Prepare() const;
  // Takes a prepared module over from another folder with the same title.
  void CopyPreparedModule(const InstallFolder& from) const;
  std::string Log() const;
  std::string Console() const;
  std::string Read(const std::filesystem::path& relative) const;

 private:
  fixtures::TempDir dir_;
  std::filesystem::path root_;
  std::string executable_ = "Kestrelmoor";
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_;
  int watchdogSeconds_ = 120;
  bool bindPermissions_ = false;
  [[noreturn]] void ExecProgram(const std::vector<std::string>& arguments, bool display) const;
  RunEnd Wait(int pid, const std::string& boxAfter, const std::function<void(int)>& whileRunning,
              const std::function<void(int)>& afterEnd = {}) const;
};

// In a forked child before exec: what it runs next is bound by file
// permissions even as root, as any user is (no power to override them).
// False when the child keeps that power (root without CAP_SETPCAP).
bool DropPermissionOverrides();
// Empty when a child of this process can drop that power; otherwise why it
// cannot, for a test that needs it to skip with.
std::string WhyPermissionOverridesStay();

// The lines of a log without their time stamps.
std::vector<std::string> LogLines(const std::string& log);
bool HasLine(const std::vector<std::string>& lines, const std::string& line);

}  // namespace e2e
