// The shell's windowed start-up, loop and exit run for real: the test program
// (the product's start-up with stand-ins for preparation and boot) is copied
// into a temporary install folder and run there under the X display.
#include "app/Startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>

#include "app/Handover.h"
#include "tests/app/ShellProcess.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/XWindows.h"

namespace {

using shelltest::ChildEnd;
using shelltest::Field;
using shelltest::ReadText;
using shelltest::Shell;
using shelltest::TempDir;
namespace fs = std::filesystem;

const char kTitle[] = "Ozzel Quint: Kestrelmoor \xE2\x80\x93 PC Port";

// The window's _NET_WM_NAME as the X server holds it.
std::string WindowName(const std::string& xid) {
  // xprop escapes characters outside the locale's set, so the en dash of the
  // title needs a UTF-8 locale whatever the machine's own is.
  std::string command = "LC_ALL=C.UTF-8 xprop -id " + xid + " _NET_WM_NAME 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string text;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) text += buf;
  if (p) pclose(p);
  std::smatch m;
  if (std::regex_search(text, m, std::regex("= \"(.*)\""))) return m[1];
  return text;
}

// The window's place and size on the screen as the X server holds them (not
// as SDL believes them to be).
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

Geometry WindowGeometry(const std::string& xid) {
  FILE* p = popen(("xwininfo -id " + xid + " 2>&1").c_str(), "r");
  std::string text;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) text += buf;
  if (p) pclose(p);
  Geometry g;
  auto number = [&](const char* label) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(std::string(label) + ":\\s+(-?\\d+)")) ? std::stoi(m[1]) : 0;
  };
  g.x = number("Absolute upper-left X");
  g.y = number("Absolute upper-left Y");
  g.width = number("Width");
  g.height = number("Height");
  g.viewable = text.find("Map State: IsViewable") != std::string::npos;
  return g;
}

std::string Describe(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + " at " + std::to_string(g.x) + "," +
         std::to_string(g.y) + (g.viewable ? "" : " (not viewable)");
}

class StartupProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (Xvfb)";
  }
};

TEST_F(StartupProcess, InstanceThreeTitleLogAndHardDiskThenSigintExitsZero) {
  Shell shell("shell");
  shell.Start({"--instance", "3"});
  std::string boot = shell.Line("boot ");
  ASSERT_FALSE(boot.empty()) << ReadText(shell.dir() / "stderr.txt");
  EXPECT_EQ(Field(boot, "hdd"), (shell.userdata() / "hdd3").string());
  EXPECT_EQ(Field(boot, "hidden"), "0");
  EXPECT_EQ(WindowName(Field(boot, "xid")), std::string(kTitle) + " [3]");
  ASSERT_EQ(kill(shell.pid(), SIGINT), 0);
  ChildEnd end = shell.Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_FALSE(shell.ExitHandlersRan()) << "the orderly exit ends at once";
  const std::string log = shell.Log("kestrelmoor-3.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] Exit \(0\)\n$)"))) << log;
  EXPECT_FALSE(fs::exists(shell.userdata() / "logs" / "kestrelmoor.log"));
}

TEST_F(StartupProcess, QuitSignalsTakeTheOrderlyExit) {
  // A logout, kill or Ctrl+C asks the program to quit: it ends as when its
  // window is closed, not as a crash.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Shell shell("shell");
    shell.Start({});
    ASSERT_FALSE(shell.Line("boot ").empty()) << ReadText(shell.dir() / "stderr.txt");
    ASSERT_EQ(kill(shell.pid(), signal), 0);
    ChildEnd end = shell.Wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_FALSE(shell.ExitHandlersRan()) << "the orderly exit ends at once";
    const std::string log = shell.Log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] Quit requested by SIG(TERM|INT|HUP)
)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] Exit \(0\)\n$)"))) << log;
    EXPECT_EQ(log.find("error: signal"), std::string::npos) << log;
  }
}

TEST_F(StartupProcess, ASecondQuitSignalEndsAtOnce) {
  // Boot never returns, so the loop never takes the first request: the
  // program waits for its orderly exit until a second signal ends it.
  Shell shell("shell");
  shell.Start({}, {{"KESTREL_HARNESS_BOOT", "stall"}});
  ASSERT_FALSE(shell.Line("boot ").empty()) << ReadText(shell.dir() / "stderr.txt");
  ASSERT_EQ(kill(shell.pid(), SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shell.Log().find("Quit requested by SIGTERM") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    usleep(20000);
  EXPECT_FALSE(shell.Ended()) << "one signal asks; it does not kill";
  ASSERT_EQ(kill(shell.pid(), SIGTERM), 0);
  ChildEnd end = shell.Wait(10000);
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.signal, SIGTERM);
}

TEST_F(StartupProcess, InstanceOneAndNoInstance) {
  struct Row {
    std::vector<std::string> args;
    std::string title, log, hdd;
  };
  const Row rows[] = {
      {{"--instance=1"}, std::string(kTitle) + " [1]", "kestrelmoor.log", "hdd"},
      {{}, kTitle, "kestrelmoor.log", "hdd"},
  };
  for (const Row& r : rows) {
    Shell shell("shell");
    shell.Start(r.args, {{"KESTREL_HARNESS_BOOT", "quit"}});
    std::string boot = shell.Line("boot ");
    ASSERT_FALSE(boot.empty());
    EXPECT_EQ(Field(boot, "hdd"), (shell.userdata() / r.hdd).string());
    // The window may be gone already; the log holds the title's first line.
    ChildEnd end = shell.Wait();
    EXPECT_EQ(end.exitCode, 0) << "a quit queued during boot ends the first loop pass";
    const std::string log = shell.Log(r.log);
    EXPECT_NE(log.find(std::string("] ") + kTitle + " (default.xbe), "), std::string::npos) << log;
    EXPECT_NE(log.find("] Exit (0)\n"), std::string::npos);
  }
}

TEST_F(StartupProcess, ReportOnAFreshStartRelaunchedAppendsAndSkipsSplashAndReport) {
  Shell shell("shell");
  {
    // A fresh start writes the report; the splash beside the program is shown
    // and keeps the game window hidden until the first frames reveal it.
    std::vector<unsigned char> pixels(16 * 8 * 4, 200);
    FILE* f = std::fopen((shell.dir() / "splash.bmp").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A 16x8 24-bit BMP written by hand.
    const uint32_t rowBytes = 16 * 3, dataSize = rowBytes * 8, fileSize = 54 + dataSize;
    unsigned char header[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) { std::memcpy(header + at, &v, 4); };
    put32(2, fileSize);
    put32(10, 54);
    put32(14, 40);
    put32(18, 16);
    put32(22, 8);
    header[26] = 1;
    header[28] = 24;
    put32(34, dataSize);
    std::fwrite(header, 1, 54, f);
    std::fwrite(pixels.data(), 1, dataSize, f);
    std::fclose(f);
  }
  shell.Start({}, {{"KESTREL_HARNESS_BOOT", "present"}});
  std::string boot = shell.Line("boot ");
  EXPECT_EQ(Field(boot, "splash"), "1") << boot;
  EXPECT_EQ(Field(boot, "hidden"), "1") << boot;
  std::string presented = shell.Line("presented ");
  EXPECT_EQ(Field(presented, "hidden"), "0") << presented;
  EXPECT_EQ(Field(presented, "splash"), "0") << presented;
  EXPECT_EQ(shell.Wait().exitCode, 0);
  std::string log = shell.Log();
  const char* report[] = {R"(\] Path: .+\n)", R"(\] OS: .+\n)", R"(\] CPU: .+ \(\d+ threads\)\n)",
                          R"(\] RAM: \d+\.\d GB\n)", R"(\] Desktop: \d+x\d+\n)",
                          R"(\] Settings:\n)", R"(\]   display_mode = 'borderless'\n)"};
  for (const char* pattern : report)
    EXPECT_TRUE(std::regex_search(log, std::regex(pattern))) << pattern << "\n" << log;

  // The relaunched process appends, reports only "Relaunched", shows no splash.
  shell.Start({"--instance=2x", "foo--relaunchedbar"}, {{"KESTREL_HARNESS_BOOT", "quit"}});
  boot = shell.Line("boot ");
  EXPECT_EQ(Field(boot, "splash"), "0") << boot;
  EXPECT_EQ(Field(boot, "hidden"), "0") << boot;
  EXPECT_EQ(shell.Wait().exitCode, 0);
  std::string second = shell.Log("kestrelmoor-2.log");
  EXPECT_NE(second.find("] Relaunched: default.xbe\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("OS: "), std::string::npos);
  EXPECT_EQ(second.find("Settings:"), std::string::npos);

  std::ofstream(shell.userdata() / "logs" / "kestrelmoor-2.log") << "earlier run\n";
  shell.Start({"--instance=2", "--relaunched"}, {{"KESTREL_HARNESS_BOOT", "quit"}});
  EXPECT_EQ(shell.Wait().exitCode, 0);
  second = shell.Log("kestrelmoor-2.log");
  EXPECT_EQ(second.rfind("earlier run\n", 0), 0u) << second;
  EXPECT_NE(second.find("] Relaunched: default.xbe\n"), std::string::npos);
}

TEST_F(StartupProcess, ExitNowFromAnotherThreadInExclusiveFullscreen) {
  // A display of its own, so no other test's window takes the focus away
  // from the exclusive fullscreen window.
  shelltest::PrivateXServer server;
  ASSERT_TRUE(server.valid());
  Shell shell("shell");
  // Exclusive fullscreen in the display's own mode, which the exit gives back.
  const auto [w, h] = shelltest::ScreenSize();
  ASSERT_GT(w, 0);
  shell.WriteSettings("display_mode = 'fullscreen'\nwidth = " + std::to_string(w) +
                      "\nheight = " + std::to_string(h) + "\n");
  shell.Start({}, {{"KESTREL_HARNESS_BOOT", "exitnow"}});
  ChildEnd end = shell.Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_FALSE(shell.ExitHandlersRan());
  const std::string log = shell.Log();
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\] display: mode 0, selected " + size + ", logical " + size + ", .*applied 1\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] Exit \(0\)\n$)"))) << log;
}

TEST_F(StartupProcess, DisplayModesFromTheSettingsFile) {
  struct Row {
    std::string settings;
    std::vector<std::string> patterns;
  };
  const Row rows[] = {
      {"display_mode = 'windowed'\nwidth = 800\nheight = 600\n",
       {R"(\] display: mode 2, selected 800x600, logical 800x600, drawable 800x600, monitor mode \d+x\d+ at \d+\.\d\d Hz, applied 1\n)"}},
      {"display_mode = 'borderless'\n",
       {R"(\] display: mode 1, selected (\d+)x(\d+), logical \1x\2, drawable \1x\2, monitor mode \1x\2 at \d+\.\d\d Hz, applied 1\n)"}},
      {"display_mode = 'fullscreen'\nwidth = 1000\nheight = 700\n",
       {R"(\] error: display: could not apply mode 0 at 1000x700: No enumerated fullscreen mode matches 1000x700 on this display\.\n)",
        R"(\] display: unavailable startup fullscreen mode, using a fitted window\n)",
        R"(\] display: mode 0, selected 1000x700, logical 1000x700, drawable 1000x700, monitor mode \d+x\d+ at \d+\.\d\d Hz, applied 0\n)"}},
  };
  for (const Row& r : rows) {
    Shell shell("shell");
    shell.WriteSettings(r.settings);
    shell.Start({}, {{"KESTREL_HARNESS_BOOT", "quit"}});
    EXPECT_EQ(shell.Wait().exitCode, 0);
    const std::string log = shell.Log();
    size_t at = 0;
    for (const std::string& pattern : r.patterns) {
      std::smatch m;
      std::string rest = log.substr(at);
      ASSERT_TRUE(std::regex_search(rest, m, std::regex(pattern))) << pattern << "\n" << log;
      at += size_t(m.position(0) + m.length(0));
    }
  }
}

TEST_F(StartupProcess, FailuresAfterSdlStartedExitOneWithoutExitHandlers) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<const char*> patterns;
  };
  const Row rows[] = {
      {"window", {{"SDL_VIDEODRIVER", "offscreen"}}, {R"(\] error: sdl: window failed: .+\n$)"}},
      // The driver refuses the instance.
      {"surface",
       {{"KESTREL_HARNESS_VK_INSTANCE", "fail"}},
       {R"(\] error: vulkan: vkCreateInstance failed\n)",
        R"(\] error: vulkan: surface failed: .+\n$)"}},
      {"boot", {{"KESTREL_HARNESS_BOOT", "fail"}}, {R"(\] display: mode 1, .*applied 1\n$)"}},
  };
  for (const Row& r : rows) {
    Shell shell("shell");
    shell.Start({}, r.env);
    if (std::string(r.name) == "boot") {
      // The error box waits for the user when the X server can show it: close
      // it as the user would (it may also fail to appear and return at once).
      std::string boot = shell.Line("boot ");
      const unsigned long game = std::stoul(Field(boot, "xid"));
      // Asked again until the program ended: a box still being set up may
      // miss the first request.
      for (int i = 0; i < 3000 && !shell.Ended(); ++i) {
        shelltest::CloseWindowsNamed("Kestrelmoor", game);
        usleep(20000);
      }
    }
    ChildEnd end = shell.Wait();
    EXPECT_TRUE(end.exited) << r.name;
    EXPECT_EQ(end.exitCode, 1) << r.name;
    EXPECT_FALSE(shell.ExitHandlersRan()) << r.name << ": must end with _exit(1)";
    const std::string log = shell.Log();
    for (const char* pattern : r.patterns)
      EXPECT_TRUE(std::regex_search(log, std::regex(pattern))) << r.name << "\n" << log;
    EXPECT_EQ(log.find("Exit ("), std::string::npos) << r.name;
  }
}

// A userdata that cannot be written is told on the terminal and, since no log
// can hold it, in an error box the user closes.
TEST_F(StartupProcess, UnwritableUserdataIsReportedInABoxAndOnTheTerminal) {
  // A display of its own, so no other test's box is taken for this one's.
  shelltest::PrivateXServer server;
  ASSERT_TRUE(server.valid()) << "Xvfb did not start";
  Shell shell("shell");
  fs::create_directory_symlink("/proc", shell.userdata());
  shell.Start({});
  int closed = 0;
  // Asked again until the program ended: a box still being set up may miss
  // the first request.
  for (int i = 0; i < 3000 && !shell.Ended(); ++i) {
    closed += shelltest::CloseWindowsNamed("Kestrelmoor", 0);
    usleep(20000);
  }
  ChildEnd end = shell.Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_GE(closed, 1) << "no error box appeared";
  EXPECT_EQ(ReadText(shell.dir() / "stderr.txt"),
            "FATAL: Cannot write to userdata directory: " + shell.userdata().string() +
                "\nPlease ensure the game directory has write permissions.\n");
}

// One running copy per instance and folder: a second copy of a running
// instance would share its hard disk and truncate its log. It is refused on
// the terminal, in the running copy's log (added at its end, nothing lost)
// and in a box that names the instance number to use instead; a copy started
// with that number runs beside the first.
TEST_F(StartupProcess, ASecondCopyOfARunningInstanceIsRefusedAndNamesAFreeNumber) {
  shelltest::PrivateXServer server;
  ASSERT_TRUE(server.valid()) << "Xvfb did not start";
  Shell first("first");
  first.Start({});
  ASSERT_FALSE(first.Line("boot ").empty()) << first.Terminal();
  const std::string firstLog = first.Log();
  ASSERT_NE(firstLog.find(std::string("] ") + kTitle + " (default.xbe), "), std::string::npos) << firstLog;

  Shell second("second", first);
  second.Start({});
  int closed = 0;
  bool booted = false;
  // Bounded: a copy that is not refused boots and says so at once.
  for (int i = 0; i < 1500 && !second.Ended() && !booted; ++i) {
    closed += shelltest::CloseWindowsNamed("Kestrelmoor", 0);
    booted = !second.Line("boot ", 20).empty();
  }
  ASSERT_FALSE(booted) << "a second copy of instance 1 started";
  ChildEnd end = second.Wait(30000);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_GE(closed, 1) << "no error box appeared";
  const std::string refusal = std::string("Kestrelmoor is already running as instance 1 from this folder ") +
                              "(userdata/hdd, log userdata/logs/kestrelmoor.log). To run another copy beside it, " +
                              "start it with --instance 2.";
  EXPECT_NE(second.Terminal().find("error: " + refusal + "\n"), std::string::npos) << second.Terminal();
  const std::string after = first.Log();
  EXPECT_EQ(after.rfind(firstLog, 0), 0u) << "the running copy's log lost lines:\n" << after;
  EXPECT_NE(after.find("error: " + refusal + "\n", firstLog.size()), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(first.userdata() / "logs" / "kestrelmoor.previous.log"));

  // The number the message names runs beside the first.
  Shell beside("beside", first);
  beside.Start({"--instance", "2"}, {{"KESTREL_HARNESS_BOOT", "quit"}});
  const std::string boot = beside.Line("boot ");
  EXPECT_EQ(Field(boot, "hdd"), (first.userdata() / "hdd2").string()) << beside.Terminal();
  EXPECT_EQ(beside.Wait().exitCode, 0) << beside.Terminal();

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  end = first.Wait();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_TRUE(std::regex_search(first.Log(), std::regex(R"(\] Exit \(0\)\n$)"))) << first.Log();
}

TEST_F(StartupProcess, HandoverKeepsTheWindowHiddenUntilTheThirdFrame) {
  Shell shell("shell");
  shell.Start({"--relaunched"}, {{"KESTREL_HARNESS_BOOT", "present"}}, /*holdUntilGo=*/true);
  // The old side: the name exists before the new process can look for it.
  app::HandoverWaiter* waiter = app::CreateHandover(uint32_t(shell.pid()));
  ASSERT_NE(waiter, nullptr);
  shell.Go();
  std::string boot = shell.Line("boot ");
  EXPECT_EQ(Field(boot, "hidden"), "1") << boot;
  EXPECT_EQ(app::WaitForHandover(waiter, 60000), app::HandoverResult::Signalled);
  std::string presented = shell.Line("presented ");
  EXPECT_EQ(Field(presented, "hidden"), "0") << presented;
  EXPECT_EQ(shell.Wait().exitCode, 0);
}

}  // namespace

namespace {

// Without a window manager (Xvfb, a kiosk session) nobody carries out SDL's
// fullscreen request or frames a window: a borderless window configured
// larger than the desktop, and the window Alt+Enter makes of it, must still
// stay on the screen. The log gives the desktop's real size.
TEST_F(StartupProcess, WindowsStayWithinASmallerDesktop) {
  shelltest::PrivateXServer server("1280x1024x24");
  ASSERT_TRUE(server.valid());
  Shell shell("shell");
  shell.WriteSettings("display_mode = 'borderless'\nwidth = 2560\nheight = 1440\n");
  shell.Start({});
  const std::string xid = Field(shell.Line("boot "), "xid");
  ASSERT_FALSE(xid.empty());
  // The shown window settles within a bounded time; a slow machine only waits longer.
  auto settled = [&](int width, int height) {
    Geometry g;
    for (int i = 0; i < 400; ++i) {
      g = WindowGeometry(xid);
      if (g.viewable && g.width == width && g.height == height) break;
      usleep(50 * 1000);
    }
    return g;
  };
  auto within = [](const Geometry& g) {
    return g.viewable && g.x >= 0 && g.y >= 0 && g.x + g.width <= 1280 && g.y + g.height <= 1024;
  };
  // Waits for the log line that ends the switch.
  auto logged = [&](const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (shell.Log().find(text) != std::string::npos) return true;
      usleep(50 * 1000);
    }
    return false;
  };

  Geometry g = settled(1280, 1024);
  EXPECT_TRUE(within(g)) << Describe(g);
  EXPECT_EQ(Describe(g), "1280x1024 at 0,0");

  // Alt+Enter: a window of the configured shape fitted to the screen.
  ASSERT_EQ(std::system("xdotool mousemove 640 512 key alt+Return"), 0);
  ASSERT_TRUE(logged("] display: Alt+Enter switched to a window, logical 1280x720\n")) << shell.Log();
  g = settled(1280, 720);
  EXPECT_TRUE(within(g)) << Describe(g);
  EXPECT_EQ(Describe(g), "1280x720 at 0,152");

  // And back to borderless over the whole desktop.
  ASSERT_EQ(std::system("xdotool mousemove 640 512 key alt+Return"), 0);
  ASSERT_TRUE(logged("] display: Alt+Enter switched to fullscreen, logical 1280x1024\n")) << shell.Log();
  g = settled(1280, 1024);
  EXPECT_EQ(Describe(g), "1280x1024 at 0,0");

  kill(shell.pid(), SIGTERM);
  EXPECT_EQ(shell.Wait().exitCode, 0);
  const std::string log = shell.Log();
  EXPECT_NE(log.find("] Desktop: 1280x1024\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("] Desktop: 1280x720\n"), std::string::npos) << log;
}

}  // namespace
