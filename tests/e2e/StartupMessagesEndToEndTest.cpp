// What the player is told when start-up cannot go on, run as a user runs the
// program: no display, no compiler folder or an empty one, no game; and a quit asked for
// while such a failure waits in its box, or before the window exists.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/InstallFolder.h"
#include "tests/fixtures/XWindows.h"

namespace {

namespace fs = std::filesystem;
using shelltest::WindowPlace;

// The processes of group that have not ended (zombies have).
std::vector<int> LiveProcessesOfGroup(int group) {
  std::vector<int> live;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    int parent = 0, processGroup = 0;
    fields >> state >> parent >> processGroup;
    if (processGroup == group && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
  }
  return live;
}

// Waits up to `seconds` for check to hold; whether it did.
template <typename Check>
bool Within(int seconds, Check&& check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A display number nothing answers on.
std::string UnreachableDisplay() {
  for (int n = 90;; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
}

std::string ErrorLines(const std::string& log) {
  std::string out;
  for (const std::string& line : e2e::LogLines(log))
    if (line.rfind("error: ", 0) == 0) out += line + "\n";
  return out;
}

TEST(StartupMessages, NoDisplaySaysSoAndNamesItWithoutFallingBackToAnInvisibleDriver) {
  e2e::InstallFolder folder;
  folder.Prepare();
  struct Case {
    const char* name;
    const char* display;  // null: unset
    std::string says;
  };
  const std::string unreachable = UnreachableDisplay();
  const Case cases[] = {
      {"DISPLAY unset", nullptr, "no display could be opened: DISPLAY is not set ("},
      {"DISPLAY unreachable", unreachable.c_str(),
       "no display could be opened: the X display \"" + unreachable + "\" cannot be reached ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder.Root() / "console.txt");
    // As a user starts it: no driver asked for.
    folder.SetEnvironment("SDL_VIDEODRIVER", nullptr);
    folder.SetEnvironment("DISPLAY", c.display);
    const e2e::RunEnd end = folder.Run();
    const std::string log = folder.Log();
    EXPECT_FALSE(end.watchdog);
    EXPECT_EQ(end.exitCode, 1) << log;
    // The one error: the display named, SDL's reason after it.
    const std::string errors = ErrorLines(log);
    EXPECT_EQ(errors.rfind("error: sdl: video failed to start: " + c.says, 0), 0u) << log;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find("offscreen"), std::string::npos) << log;
    EXPECT_EQ(log.find("window failed"), std::string::npos) << log;
    const std::string console = folder.Console();
    EXPECT_EQ(console.find("XDG_RUNTIME_DIR"), std::string::npos) << console;
    EXPECT_EQ(console.find("offscreen"), std::string::npos) << console;
  }
  // Asked for by name, the invisible driver is still used: the window then
  // fails on it (it has no Vulkan), which is what the user asked for.
  folder.SetEnvironment("SDL_VIDEODRIVER", "offscreen");
  folder.SetEnvironment("DISPLAY", nullptr);
  const e2e::RunEnd end = folder.Run();
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_NE(folder.Log().find("] error: sdl: window failed: "), std::string::npos) << folder.Log();
}

// userdata as a symbolic link to a folder that is not there (a disk that is
// not mounted): the terminal says so, naming the link and where it points,
// instead of asking for write permissions; nothing is made at the target.
TEST(StartupMessages, AUserdataLinkToAMissingFolderIsNamedAsSuch) {
  struct Case {
    const char* name;
    std::string target;  // as the link holds it
    std::string named;   // relative to the install folder
  };
  const Case cases[] = {
      {"an absolute link", "", "unmounted disk/kestrelmoor"},
      {"a relative link", "unmounted disk/kestrelmoor", "unmounted disk/kestrelmoor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::InstallFolder folder;
    const fs::path userdata = folder.Root() / "userdata";
    const fs::path named = folder.Root() / c.named;
    fs::remove_all(userdata);
    fs::create_directory_symlink(c.target.empty() ? named : fs::path(c.target), userdata);
    // No display: the box that repeats the text returns at once.
    const e2e::RunEnd end = folder.Run({}, false);
    EXPECT_FALSE(end.watchdog);
    EXPECT_EQ(end.exitCode, 1);
    const std::string console = folder.Console();
    const std::string said = "FATAL: Cannot write to userdata directory: " + userdata.string() +
                             "\nuserdata is a symbolic link to a folder that is missing: " + userdata.string() +
                             " points to " + named.string() +
                             ". If that folder is on a disk that is not mounted, mount it and start the game "
                             "again; if it was moved, point the link at its new place.\n";
    EXPECT_EQ(console.rfind(said, 0), 0u) << console;
    EXPECT_EQ(console.find("write permissions"), std::string::npos) << console;
    EXPECT_FALSE(fs::exists(fs::symlink_status(named.parent_path())));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(userdata)));
  }
}

// The failure boxes on a 1280 x 720 screen: what they say, and that they lie
// within the screen however long the paths in them are.
TEST(StartupMessages, FailureBoxesSayWhatToDoAndFitTheScreen) {
  shelltest::PrivateXServer server("1280x720x24");
  ASSERT_TRUE(server.valid()) << "Xvfb did not start";
  struct Case {
    const char* name;
    std::function<void(const e2e::InstallFolder&)> make;
    std::function<std::string(const e2e::InstallFolder&)> text;
  };
  const Case cases[] = {
      {"no compiler folder",
       [](const e2e::InstallFolder& f) { fs::remove_all(f.Root() / "compiler"); },
       [](const e2e::InstallFolder& f) {
         return "The compiler folder is missing. It comes with the program and is needed at every start to check "
                "the prepared game code: copy it back beside the program, or install the program again. Missing "
                "folder: " +
                (f.Root() / "compiler").string();
       }},
      {"an empty compiler folder",
       [](const e2e::InstallFolder& f) {
         fs::remove_all(f.Root() / "compiler");
         fs::create_directories(f.Root() / "compiler");
       },
       [](const e2e::InstallFolder& f) {
         return "The compiler folder is incomplete. It comes with the program and is needed to prepare the game "
                "code: copy it back beside the program, or install the program again. Missing in " +
                (f.Root() / "compiler").string() + ": xbe_vantor, config/game.toml, clang, ld.lld";
       }},
      {"no game",
       [](const e2e::InstallFolder& f) { fs::remove(f.Assets() / "default.xbe"); },
       [](const e2e::InstallFolder& f) {
         return "Place your original Xbox game ISO in the assets folder. The folder is: " + f.Assets().string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A deep install folder, as a player's can be: the paths in the text are long.
    e2e::InstallFolder folder;
    c.make(folder);
    const std::string text = c.text(folder);
    std::vector<WindowPlace> boxes;
    const e2e::RunEnd end = folder.Run({}, true, {}, [&](int) {
      if (!boxes.empty() || folder.Log().find("error: guest: ") == std::string::npos) return;
      boxes = shelltest::WindowsNamed("Preparation Failed");
      if (!boxes.empty()) shelltest::CloseWindowsNamed("Preparation Failed", 0);
    });
    const std::string log = folder.Log();
    EXPECT_FALSE(end.watchdog) << log;
    EXPECT_EQ(end.exitCode, 1) << log;
    EXPECT_TRUE(e2e::HasLine(e2e::LogLines(log), "error: guest: " + text)) << log;
    EXPECT_EQ(log.find("filesystem error"), std::string::npos) << log;
    ASSERT_EQ(boxes.size(), 1u) << log;
    const WindowPlace& box = boxes[0];
    EXPECT_GE(box.x, 0) << box.width << "x" << box.height << "+" << box.x << "+" << box.y;
    EXPECT_GE(box.y, 0) << box.width << "x" << box.height << "+" << box.x << "+" << box.y;
    EXPECT_LE(box.x + box.width, 1280) << box.width << "x" << box.height << "+" << box.x << "+" << box.y;
    EXPECT_LE(box.y + box.height, 720) << box.width << "x" << box.height << "+" << box.x << "+" << box.y;
  }
}

// SIGTERM to the program, or Ctrl+C to its terminal's process group, while a
// preparation failure waits in its box: the program ends with the failure's
// exit code, and its box and preparation window go with it.
TEST(StartupMessages, QuitWhileAFailureBoxIsShownEndsItWithTheFailuresCode) {
  shelltest::PrivateXServer server("1280x720x24");
  ASSERT_TRUE(server.valid()) << "Xvfb did not start";
  struct Case {
    const char* name;
    bool toGroup;
    int signal;
    const char* logged;
  };
  const Case cases[] = {
      {"SIGTERM to the program", false, SIGTERM, "Quit requested by SIGTERM"},
      {"Ctrl+C in its terminal", true, SIGINT, "Quit requested by SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::InstallFolder folder;
    fs::remove(folder.Assets() / "default.xbe");
    bool sent = false;
    std::vector<int> left;
    std::vector<WindowPlace> windowsLeft;
    const e2e::RunEnd end = folder.Run(
        {}, true, {},
        [&](int pid) {
          if (sent || folder.Log().find("error: guest: ") == std::string::npos) return;
          if (shelltest::WindowsNamed("Preparation Failed").empty()) return;
          sent = true;
          kill(c.toGroup ? -pid : pid, c.signal);
        },
        [&](int pid) {
          Within(20, [&] { return (left = LiveProcessesOfGroup(pid)).empty(); });
          Within(20, [&] {
            windowsLeft = shelltest::WindowsNamed("Preparation");
            return windowsLeft.empty();
          });
        });
    const std::string log = folder.Log();
    EXPECT_TRUE(sent) << "no box appeared\n" << log;
    EXPECT_FALSE(end.watchdog) << log;
    EXPECT_EQ(end.exitCode, 1) << log;
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the program outlived it";
    EXPECT_TRUE(windowsLeft.empty()) << windowsLeft.size() << " window(s) stayed on the screen";
    const std::vector<std::string> lines = e2e::LogLines(log);
    EXPECT_TRUE(e2e::HasLine(lines, c.logged)) << log;
    EXPECT_EQ(log.find("Could not queue quit event"), std::string::npos) << log;
  }
}

// A quit while the guest module is built, before any game window exists:
// the orderly exit, without an error line.
TEST(StartupMessages, QuitDuringTheBuildIsNoError) {
  e2e::InstallFolder folder;
  bool sent = false;
  const e2e::RunEnd end = folder.Run({}, true, {}, [&](int pid) {
    if (sent || folder.Log().find("guest: translating game code") == std::string::npos) return;
    sent = true;
    kill(pid, SIGTERM);
  });
  const std::string log = folder.Log();
  ASSERT_TRUE(sent) << log;
  EXPECT_FALSE(end.watchdog) << log;
  EXPECT_EQ(end.exitCode, 0) << log;
  const std::vector<std::string> lines = e2e::LogLines(log);
  EXPECT_TRUE(e2e::HasLine(lines, "Quit requested by SIGTERM")) << log;
  EXPECT_TRUE(e2e::HasLine(lines, "Exit (0)")) << log;
  EXPECT_EQ(ErrorLines(log), "") << log;
}

}  // namespace
