// The product executable run as a user would: copied into an empty folder and
// started as a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/fixtures/TestSupport.h"

namespace fs = std::filesystem;
using testsupport::Lines;
using testsupport::ReadText;
using testsupport::RunProgram;
using testsupport::TempDir;

namespace {

// Preparation finds no game in an empty folder and stops start-up there; the
// text ends with the assets folder's full path.
const char kNotPrepared[] = "error: guest: Place your original Xbox game ISO in the assets folder. The folder is: ";

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = testsupport::PlaceCopy(KESTREL_EXECUTABLE, install_.path());
    // Without a display the failure box of preparation cannot wait for a user.
    ::unsetenv("DISPLAY");
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  }
  fs::path Log(const char* name = "kestrelmoor.log") { return install_ / "userdata" / "logs" / name; }
  TempDir install_;
  fs::path exe_;
};

TEST_F(MainTest, FreshFolderGetsUserdataAndALogThenStopsBeforePreparation) {
  auto run = RunProgram(exe_, {}, install_.path());
  EXPECT_EQ(run.exit_code, 1);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(install_ / "userdata"))
    entries.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"cache/", "crashes/", "hdd/", "logs/"}));
  EXPECT_FALSE(fs::exists(install_ / "userdata" / "settings.toml"));

  auto lines = Lines(ReadText(Log()));
  ASSERT_FALSE(lines.empty());
  std::regex format(R"(^\[[ \d]{5}\.\d{3}\] .+$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, format)) << l;
  const std::string notPrepared = kNotPrepared + (install_ / "assets").string();
  EXPECT_EQ(lines.back().substr(12), notPrepared);
  // Every kept line also reaches stderr.
  EXPECT_NE(run.stderr_text.find(notPrepared), std::string::npos);
}

// Runs the product without a display: a userdata that cannot be written is
// also reported in an error box, which would have nowhere to appear and nobody
// here to close it (the shell's suite checks the box on a private server).
testsupport::RunResult RunWithoutDisplay(const fs::path& exe, const fs::path& cwd) {
  const char* value = std::getenv("DISPLAY");
  const std::string display = value ? value : "";
  unsetenv("DISPLAY");
  auto run = testsupport::RunProgram(exe, {}, cwd);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  return run;
}

// The message that asks for the game names the assets folder: the build makes
// it beside the program, so that folder is there to put the game into.
TEST(BuildOutput, TheAssetsFolderIsBesideTheProgram) {
  EXPECT_TRUE(fs::is_directory(fs::path(KESTREL_EXECUTABLE).parent_path() / "assets"));
}

TEST_F(MainTest, UnwritableUserdataPrintsTheFatalTextAndExitsOne) {
  fs::create_directory_symlink("/proc", install_ / "userdata");
  auto run = RunWithoutDisplay(exe_, install_.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text, "FATAL: Cannot write to userdata directory: " +
                                 (install_ / "userdata").string() +
                                 "\nPlease ensure the game directory has write permissions.\n");
}

TEST_F(MainTest, UserdataBeingAFileFailsTheProbe) {
  testsupport::WriteText(install_ / "userdata", "not a folder");
  auto run = RunWithoutDisplay(exe_, install_.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text.rfind("FATAL: Cannot write to userdata directory: ", 0), 0u) << run.stderr_text;
}

TEST_F(MainTest, InstanceNumbersNameTheLogFile) {
  struct Case {
    std::vector<std::string> args;
    const char* log;
  } cases[] = {
      {{"--instance", "3"}, "kestrelmoor-3.log"},
      {{"--instance=12"}, "kestrelmoor-8.log"},
      {{"--instance2"}, "kestrelmoor-2.log"},
      {{"--instance", "1"}, "kestrelmoor.log"},
  };
  for (const auto& c : cases) {
    fs::remove_all(install_ / "userdata");
    auto run = RunProgram(exe_, c.args, install_.path());
    EXPECT_EQ(run.exit_code, 1);
    std::vector<std::string> logs;
    for (const auto& e : fs::directory_iterator(install_ / "userdata" / "logs"))
      logs.push_back(e.path().filename().string());
    EXPECT_EQ(logs, std::vector<std::string>{c.log}) << c.args[0];
  }
}

TEST_F(MainTest, RelaunchAppendsToTheLogAndSaysSo) {
  ASSERT_EQ(RunProgram(exe_, {}, install_.path()).exit_code, 1);
  std::string first = ReadText(Log());
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(RunProgram(exe_, {"x--relaunchedy"}, install_.path()).exit_code, 1);
  std::string both = ReadText(Log());
  ASSERT_EQ(both.rfind(first, 0), 0u) << "the earlier run's lines were lost";
  auto later = Lines(both.substr(first.size()));
  ASSERT_GE(later.size(), 2u);
  EXPECT_EQ(later[0].substr(12), "Relaunched: default.xbe");
  // A fresh start truncates again.
  ASSERT_EQ(RunProgram(exe_, {}, install_.path()).exit_code, 1);
  EXPECT_EQ(ReadText(Log()).find("Relaunched"), std::string::npos);
}

// A logs or hdd folder that cannot be written is said, as an unwritable
// userdata is: the log's own failure on the terminal (there is no log), the
// hard disk's in the log, since the game's saves would be lost unseen.
TEST_F(MainTest, UnwritableLogsOrHardDiskFoldersAreSaid) {
  fs::create_directories(install_ / "userdata");
  fs::create_directory_symlink("/proc", install_ / "userdata" / "logs");
  auto run = RunProgram(exe_, {}, install_.path());
  EXPECT_EQ(run.exit_code, 1);
  const std::string logPath = (install_ / "userdata" / "logs" / "kestrelmoor.log").string();
  EXPECT_NE(run.stderr_text.find("] error: log: cannot write " + logPath + " ("), std::string::npos)
      << run.stderr_text;

  fs::remove(install_ / "userdata" / "logs");
  fs::remove_all(install_ / "userdata" / "hdd");
  fs::create_directory_symlink("/proc/self", install_ / "userdata" / "hdd");
  run = RunProgram(exe_, {}, install_.path());
  EXPECT_EQ(run.exit_code, 1);
  const std::string log = ReadText(Log());
  const std::string saves = (install_ / "userdata" / "hdd" / "E").string();
  const size_t said = log.find("] error: userdata: cannot write to " + saves + " (");
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_NE(log.find("): the game's saves cannot be stored. Make that folder writable and start the game again.\n",
                     said),
            std::string::npos)
      << log;
}

TEST_F(MainTest, LegacyItemsBesideTheExecutableMoveIn) {
  testsupport::WriteText(install_ / "settings.toml", "fps_cap = 30\n");
  testsupport::WriteText(install_ / "hdd" / "E" / "save.dat", "progress");
  testsupport::WriteText(install_ / "CrashDumps" / "old.dmp", "dump");
  ASSERT_EQ(RunProgram(exe_, {}, install_.path()).exit_code, 1);
  EXPECT_EQ(ReadText(install_ / "userdata" / "settings.toml"), "fps_cap = 30\n");
  EXPECT_EQ(ReadText(install_ / "userdata" / "hdd" / "E" / "save.dat"), "progress");
  EXPECT_EQ(ReadText(install_ / "userdata" / "crashes" / "old.dmp"), "dump");
  EXPECT_FALSE(fs::exists(install_ / "hdd"));
  EXPECT_FALSE(fs::exists(install_ / "settings.toml"));
}

TEST_F(MainTest, MalformedSettingsAreLoggedAndKept) {
  testsupport::WriteText(install_ / "userdata" / "settings.toml", "fps_cap = 1e400\n");
  auto run = RunProgram(exe_, {}, install_.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(ReadText(install_ / "userdata" / "settings.toml"), "fps_cap = 1e400\n");
  EXPECT_EQ(ReadText(install_ / "userdata" / "settings.toml.bad"), "fps_cap = 1e400\n");
  std::string log = ReadText(Log());
  EXPECT_NE(log.find("error: settings: "), std::string::npos) << log;
}

// A settings file nested deep enough to overflow the parser's stack (a dotted
// key of 31,000 parts, 62 KB) no longer kills every start: the program runs
// on with the defaults, keeps a copy and says why.
TEST_F(MainTest, SettingsNestedDeepEnoughToOverflowTheParserAreKeptAndLogged) {
  std::string text = "fps_cap = 30\n";
  for (int i = 0; i < 31000; ++i) text += i ? ".a" : "a";
  text += " = 1\n";
  testsupport::WriteText(install_ / "userdata" / "settings.toml", text);
  auto run = RunProgram(exe_, {}, install_.path());
  EXPECT_EQ(run.exit_code, 1) << "ends where a fresh folder ends: no game";
  EXPECT_EQ(ReadText(install_ / "userdata" / "settings.toml.bad"), text);
  std::string log = ReadText(Log());
  EXPECT_NE(log.find("could not be read (it nests tables or arrays more than 64 levels deep)"), std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find(kNotPrepared), std::string::npos);
}

}  // namespace
