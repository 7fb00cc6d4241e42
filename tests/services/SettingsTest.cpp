/*
 * Checks how settings are read from a TOML file, saved back, and turned into the sizes, scales and
 * modes the program uses. Most tests write a file into a temporary folder, load it into the
 * process-wide settings, and compare the values, the log lines and the files left behind. Much of
 * this guards the user's own text: a file that can't be used as written must survive as a numbered
 * backup, and a failed or killed save must leave the old file whole. Later tests set values
 * directly and check the derived results, then what the log lists and how concurrent saves behave.
 */
#include "app/services/Settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "app/services/Log.h"
#include "app/services/SettingsText.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/FileSizeLimit.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TestSupport.h"

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// The settings, the title profile and the log capture are shared by the whole process, so they are
// put back around each test. Without that, one test's values would show up as another's defaults.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  // Also covers a test that a failed ASSERT ends early: its profile or log capture may still be
  // set and refer to locals that no longer exist.
  void TearDown() override {
    app::SetTitleProfileForTesting(nullptr);
    app::SetLogCapture(nullptr);
    ResetAll();
  }
  // The mouse and camera values live outside app::Settings, so assigning a fresh struct does not
  // reset them and each is set by hand.
  static void ResetAll() {
    app::GetSettings() = app::Settings{};
    input::MouseSensitivity = 100;
    input::InvertMouseY = false;
    title::InvertCameraY = false;
    // A known desktop size, because a configured size with a zero in it falls back to the
    // desktop's. The window size and aspect tests count on 1280x720.
    app::SetDesktopSize(1280, 720);
    app::SetDrawableSize(0, 0);
  }
  fs::path File() const { return dir_ / "settings.toml"; }
  // Resets nothing and removes no backup. Loops over several files call ResetAll first, and delete
  // an old backup where they check the new one.
  void Load(const std::string& text) {
    WriteText(File(), text);
    app::LoadSettingsFrom(File());
  }
  TempDir dir_;
};

// Each row: a file, then the value one field reads back as text.
struct ReadRule {
  const char* file;
  // Reads the setting back as text, so that one table can hold numbers, switches and strings.
  std::string (*field)();
  const char* expected;
};

std::string Width() { return std::to_string(uint32_t(app::GetSettings().width)); }
std::string Mode() { return std::to_string(uint32_t(app::GetSettings().display_mode)); }
std::string Vsync() { return app::GetSettings().vsync ? "true" : "false"; }
std::string Aspect() { return app::GetSettings().aspect_ratio.get(); }
std::string Hdr() { return app::GetSettings().hdr.get(); }
std::string JoinIp() { return app::GetSettings().join_ip.get(); }
std::string Sensitivity() { return std::to_string(input::MouseSensitivity); }
std::string InvertY() { return input::InvertMouseY ? "true" : "false"; }

// Number fields take whole floats and booleans: 1920.0 reads as 1920 and true as 1. A fraction, a
// negative number, a string or anything past 4294967295 leaves the default. Words must match
// exactly, case included, and display_mode takes just words, so the number 2 leaves the default 1.
TEST_F(SettingsTest, ReadRules) {
  const ReadRule rules[] = {
      {"width = 1920", Width, "1920"},
      {"width = 1920.0", Width, "1920"},
      {"width = 4294967295", Width, "4294967295"},
      {"width = true", Width, "1"},
      {"width = -1", Width, "0"},
      {"width = 1920.5", Width, "0"},
      {"width = 4294967296", Width, "0"},
      {"width = -1.0", Width, "0"},
      {"width = nan", Width, "0"},
      {"width = inf", Width, "0"},
      {"width = '1920'", Width, "0"},
      {"display_mode = 'windowed'", Mode, "2"},
      {"display_mode = 'fullscreen'", Mode, "0"},
      {"display_mode = 2", Mode, "1"},
      {"display_mode = 'Windowed'", Mode, "1"},
      {"vsync = false", Vsync, "false"},
      {"vsync = 0", Vsync, "false"},
      {"vsync = 7", Vsync, "true"},
      {"vsync = 'no'", Vsync, "true"},
      {"aspect_ratio = '21:9'", Aspect, "21:9"},
      {"aspect_ratio = '21:10'", Aspect, "auto"},
      {"hdr = 'on'", Hdr, "on"},
      {"hdr = 'ON'", Hdr, "off"},
      {"join_ip = '192.168.1.7'", JoinIp, "192.168.1.7"},
      {"join_ip = 7", JoinIp, ""},
      {"mouse_sensitivity = 250", Sensitivity, "250"},
      {"mouse_sensitivity = 'fast'", Sensitivity, "100"},
      {"invert_mouse_y = 1", InvertY, "true"},
  };
  for (const auto& rule : rules) {
    // Without a reset, a refused value would show the previous row's result instead of the
    // default.
    ResetAll();
    Load(std::string(rule.file) + "\n");
    EXPECT_EQ(rule.field(), rule.expected) << rule.file;
  }
}

TEST_F(SettingsTest, EveryKeyRoundTrips) {
  app::Settings& s = app::GetSettings();
  s.display_mode = 2;
  s.width = 2560;
  s.height = 1440;
  s.render_percent = 75;
  s.fps_cap = 144;
  s.vsync = false;
  s.anisotropic_filtering = 16;
  s.aspect_ratio = std::string("16:10");
  s.ultrawide = false;
  s.join_ip = std::string("10.0.0.2");
  s.hdr = std::string("auto");
  s.hdr_paper_white = 300;
  s.hdr_peak = 1000;
  input::MouseSensitivity = 42;
  input::InvertMouseY = true;
  title::InvertCameraY = true;
  // Kept to compare with what is loaded after the reset. It does not hold the mouse and camera
  // values, which are therefore checked one by one.
  const app::Settings saved = s;
  ASSERT_TRUE(app::SaveSettingsTo(File()));

  ResetAll();
  app::LoadSettingsFrom(File());
  EXPECT_TRUE(app::GetSettings() == saved);
  EXPECT_EQ(input::MouseSensitivity, 42u);
  EXPECT_TRUE(input::InvertMouseY);
  EXPECT_TRUE(title::InvertCameraY);

  // The saved form: every key once, in the TOML library's sorted order.
  EXPECT_EQ(ReadText(File()),
            "anisotropic_filtering = 16\n"
            "aspect_ratio = '16:10'\n"
            "display_mode = 'windowed'\n"
            "fps_cap = 144\n"
            "hdr = 'auto'\n"
            "hdr_paper_white = 300\n"
            "hdr_peak = 1000\n"
            "height = 1440\n"
            "invert_camera_y = true\n"
            "invert_mouse_y = true\n"
            "join_ip = '10.0.0.2'\n"
            "mouse_sensitivity = 42\n"
            "render_percent = 75\n"
            "ultrawide = false\n"
            "vsync = false\n"
            "width = 2560\n");
}

// The texts cover what a writer must quote or escape: both kinds of quote, a backslash, a line
// break, a tab and UTF-8 bytes, besides an empty and a very long value.
TEST_F(SettingsTest, TextValuesRoundTripExactly) {
  const std::string texts[] = {"", "it's", "a\"b\\c", "na\xC3\xAFve \xE2\x80\x93 host", "line\nbreak\ttab",
                               std::string(3000, 'z')};
  for (const auto& text : texts) {
    ResetAll();
    app::GetSettings().join_ip = text;
    ASSERT_TRUE(app::SaveSettingsTo(File()));
    // Clears the value just set, so that a load that reads nothing can't pass on what memory still
    // holds.
    ResetAll();
    app::LoadSettingsFrom(File());
    EXPECT_EQ(app::GetSettings().join_ip.get(), text);
  }
}

TEST_F(SettingsTest, MalformedFilesNeverCrashAndLoseNothing) {
  struct Case {
    const char* text;
    bool parses;
    // A file with a syntax error loads nothing, so fps_cap stays at 60 even when a good "fps_cap =
    // 30" comes first. A file that parses but holds a value of the wrong kind loses just that
    // value, and 30 loads.
    uint32_t fps_cap;  // what loads
  } cases[] = {
      {"fps_cap = 30\nwidth = = 3\n", false, 60},
      {"fps_cap = 1e400\n", false, 60},
      {"fps_cap = 30\n[fps_cap]\n", false, 60},
      {"fps_cap = 30\nvsync = 'no'\nheight = [1, 2]\n", true, 30},
      {"\xff\xfe garbage \x01\n", false, 60},
      {"fps_cap = 30\ndisplay_mode = { a = 1 }\n", true, 30},
  };
  for (const auto& c : cases) {
    ResetAll();
    std::vector<std::string> errors;
    app::SetLogCapture([&](int level, const std::string& m) {
      if (level == 3) errors.push_back(m);
    });
    // With the previous case's backup still there, this file would differ from it and its copy
    // would go to the next name.
    fs::remove(dir_ / "settings.toml.bad");
    Load(c.text);
    app::SetLogCapture(nullptr);
    EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), c.fps_cap) << c.text;
    // Holds for the files that parse too, since each of those has a value of the wrong kind to
    // report.
    EXPECT_FALSE(errors.empty()) << c.text;
    // The user's text survives a later save in the backup.
    ASSERT_TRUE(app::SaveSettingsTo(File()));
    EXPECT_EQ(ReadText(dir_ / "settings.toml.bad"), c.text);
  }
}

// Puts the separator between the parts and not at the ends: Repeat("a", ".", 3) gives "a.a.a".
// With an empty separator the parts simply follow each other.
std::string Repeat(const std::string& part, const std::string& separator, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? separator : "") + part;
  return out;
}

// Files built to overflow the parser's stack (each nests about 31,000 levels,
// 62 KB) load no setting, keep a copy of themselves and never crash.
TEST_F(SettingsTest, DeeplyNestedFilesTakeTheBadFilePath) {
  // Five ways to nest: a dotted key, a table header, an array-of-tables header, inline tables, and
  // a dotted key inside one. The largest is about 140 KB, well below the file size limit, so it is
  // the depth that gets them refused.
  const std::string cases[] = {
      "fps_cap = 30\n" + Repeat("a", ".", 31000) + " = 1\n",
      "fps_cap = 30\n[" + Repeat("a", ".", 31000) + "]\n",
      "fps_cap = 30\n[[" + Repeat("a", ".", 31000) + "]]\n",
      "fps_cap = 30\nx = " + Repeat("{ a = ", "", 20000) + "1" + Repeat("}", "", 20000) + "\n",
      "fps_cap = 30\nx = { " + Repeat("a", ".", 31000) + " = 1 }\n",
  };
  for (const std::string& text : cases) {
    ResetAll();
    std::vector<std::string> errors;
    app::SetLogCapture([&](int level, const std::string& m) {
      if (level == 3) errors.push_back(m);
    });
    fs::remove(dir_ / "settings.toml.bad");
    Load(text);
    app::SetLogCapture(nullptr);
    EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 60u) << text.substr(0, 40);
    // Exactly one message: the file is turned down as a whole, with no further lines about single
    // keys.
    ASSERT_EQ(errors.size(), 1u) << text.substr(0, 40);
    EXPECT_NE(errors[0].find("could not be read (it nests tables or arrays more than 64 levels deep)"),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(ReadText(dir_ / "settings.toml.bad"), text);
    EXPECT_EQ(ReadText(File()), text) << "the user's file stays until a save";
  }
}

TEST_F(SettingsTest, NestingBoundIsExactAndStringsAndCommentsDoNotCount) {
  struct Case {
    std::string text;
    // The deepest point of the text. Each open bracket or brace and each dot in a key adds one, so
    // "[[a.b]]" is 2 + 1 = 3, and "{ a.b = [1.5, { c = 2 }] }" is 1 + 1 + 1 + 1 = 4. A header does
    // not add to the keys below it: "[a]" followed by "b.c" is 1. Dots in numbers and times count
    // for nothing.
    int depth;
  } cases[] = {
      {"a = 1\n", 0},
      {"a.b.c = 1\n", 2},
      {"[a.b]\nc = 1\n", 2},
      {"[[a.b]]\nc = 1\n", 3},
      {"[a]\nb.c = 1\n", 1},
      {"x = 1.5\ny = 1979-05-27T07:32:00.5Z\n", 0},
      {"'a.b.c' = 1\n\"d.e\".f = 2\n", 1},
      {"# a.b.c = [[[\nx = 1\n", 0},
      {"x = [[1, 2], [3]]\n", 2},
      {"x = { a.b = [1.5, { c = 2 }] }\n", 4},
      {"s = \"\"\"a.b\n[c.d.e]\n\"\"\"\nt = '''x.y.z'''\n", 0},
      {"s = \"a\\\".b.c\"\n", 0},
      {"a.b = 1\nc = 2\n", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(app::TomlNestingDepth(c.text), c.depth) << c.text;

  // The limit itself loads (its deep key is only an unknown one); one level
  // more takes the bad-file path.
  const int limit = app::kMaxSettingsNesting;
  {
    testlog::Capture log;
    // A key of limit + 1 parts has limit dots, so its depth is exactly the limit.
    Load("fps_cap = 30\n" + Repeat("a", ".", limit + 1) + " = 1\n");
    EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 30u);
    EXPECT_FALSE(log.HasSubstring("levels deep")) << log.Dump();
    // Just the top of the deep key is named, not the levels below it.
    EXPECT_TRUE(log.Has("3|settings: unknown key \"a\" at the top level is ignored")) << log.Dump();
  }
  ResetAll();
  // The load above kept a copy because of its unknown key. It has to go, or the check below would
  // find that one.
  fs::remove(dir_ / "settings.toml.bad");
  {
    testlog::Capture log;
    Load("fps_cap = 30\n" + Repeat("a", ".", limit + 2) + " = 1\n");
    EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 60u);
    EXPECT_TRUE(log.HasSubstring("it nests tables or arrays more than 64 levels deep")) << log.Dump();
    EXPECT_TRUE(fs::exists(dir_ / "settings.toml.bad"));
  }
}

TEST_F(SettingsTest, OversizedFileIsMovedAsideWhole) {
  // The comment alone has kMaxSettingsFileBytes characters, so the file is over the limit while
  // being valid TOML. Size is then the one reason to refuse it.
  std::string text = "fps_cap = 30\n# " + std::string(app::kMaxSettingsFileBytes, 'x') + "\n";
  std::vector<std::string> errors;
  app::SetLogCapture([&](int level, const std::string& m) {
    if (level == 3) errors.push_back(m);
  });
  Load(text);
  app::SetLogCapture(nullptr);
  EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 60u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(File().string() + " could not be read (more than 1048576 bytes)"), std::string::npos)
      << errors[0];
  EXPECT_EQ(ReadText(dir_ / "settings.toml.bad"), text);
  // An oversized file is moved, whereas one with a syntax error is copied and stays in place until
  // a save.
  EXPECT_FALSE(fs::exists(File()));
  // A later save writes a fresh file and leaves the backup alone.
  ASSERT_TRUE(app::SaveSettingsTo(File()));
  EXPECT_EQ(ReadText(dir_ / "settings.toml.bad"), text);
}

TEST_F(SettingsTest, FolderOrPipeInPlaceOfTheFileIsReported) {
  fs::create_directory(File());
  std::vector<std::string> errors;
  app::SetLogCapture([&](int level, const std::string& m) {
    if (level == 3) errors.push_back(m);
  });
  app::LoadSettingsFrom(File());
  app::SetLogCapture(nullptr);
  EXPECT_TRUE(app::GetSettings() == app::Settings{});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "settings: " + File().string() +
                           " is a folder, not a file; using the defaults, and settings cannot be saved");
  EXPECT_TRUE(fs::is_directory(File()));
  // A save must not replace a folder, so it reports failure. The pipe further down is different:
  // there the save succeeds and puts a file in its place.
  EXPECT_FALSE(app::SaveSettingsTo(File()));

  // A named pipe is reported without being opened for a blocking read.
  fs::remove(File());
  // No process has the other end open, so a plain blocking open for reading would wait without
  // end.
  ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
  errors.clear();
  app::SetLogCapture([&](int level, const std::string& m) {
    if (level == 3) errors.push_back(m);
  });
  app::LoadSettingsFrom(File());
  app::SetLogCapture(nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "settings: " + File().string() + " is not a regular file; using the defaults");
  // The save that puts a file in the pipe's place says so.
  testlog::Capture log;
  ASSERT_TRUE(app::SaveSettingsTo(File()));
  EXPECT_TRUE(log.Has("3|settings: " + File().string() +
                      " was a FIFO, not a file; the settings were saved as a plain file in its place"))
      << log.Dump();
  // symlink_status looks at the entry itself without following a link, so this also rules out a
  // link to a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File())));
}

// The second file differs from the first backup and gets the next name. The third equals that
// first backup, so no further copy is made.
TEST_F(SettingsTest, BackupsNeverReplaceAnEarlierDifferentOne) {
  Load("a = = 1\n");
  Load("b = = 2\n");
  Load("a = = 1\n");
  EXPECT_EQ(ReadText(dir_ / "settings.toml.bad"), "a = = 1\n");
  EXPECT_EQ(ReadText(dir_ / "settings.toml.bad-2"), "b = = 2\n");
  EXPECT_FALSE(fs::exists(dir_ / "settings.toml.bad-3"));
}

// Backup names already taken by something that is no regular file (a named
// pipe would block a read for ever, a folder) are reported and passed over;
// the copy goes to the next free name. Run in a child so a hang shows as one.
TEST_F(SettingsTest, BackupNamesHeldByPipesOrFoldersAreSkippedWithoutBlocking) {
  const std::string text = "fps_cap = = 30\n";
  const fs::path pipe = dir_ / "settings.toml.bad", folder = dir_ / "settings.toml.bad-2";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directory(folder);
  WriteText(File(), text);
  const fs::path messages = dir_ / "messages.txt";
  // The child's memory is not shared with the parent, so the messages it captures travel back
  // through a file.
  const shelltest::ChildEnd end = shelltest::RunInChild([&] {
    std::string lines;
    app::SetLogCapture([&](int level, const std::string& m) {
      if (level == 3) lines += m + "\n";
    });
    app::LoadSettingsFrom(File());
    app::SetLogCapture(nullptr);
    WriteText(messages, lines);
  });
  ASSERT_FALSE(end.timedOut) << "loading blocked on a backup name";
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
  // The third name, since the pipe and the folder hold the first two.
  const fs::path copy = dir_ / "settings.toml.bad-3";
  EXPECT_EQ(ReadText(copy), text);
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(ReadText(messages),
            "settings: " + pipe.string() + " is not a regular file; no copy is kept there\n" +
            "settings: " + folder.string() + " is not a regular file; no copy is kept there\n" +
            "settings: " + File().string() +
                " could not be read (line 1: Error while parsing value: could not determine value type);"
                " using the defaults, a copy is kept as " + copy.string() + "\n");
}

// A backup name held by a file too large to be a copy of the settings is
// passed over with a line that says so; the copy goes to the next free name.
// When no name is left for a copy, that is said too.
TEST_F(SettingsTest, BackupNamesHeldByFilesTooLargeAreSkippedAndSaid) {
  const fs::path large = dir_ / "settings.toml.bad";
  WriteText(large, "x");
  // Extends the file to one byte past the limit without writing a megabyte of content.
  fs::resize_file(large, app::kMaxSettingsFileBytes + 1);
  std::vector<std::string> errors;
  app::SetLogCapture([&](int level, const std::string& m) {
    if (level == 3) errors.push_back(m);
  });
  Load("fps_cap = 'thirty'\n");  // a value of the wrong kind: the file is kept as found
  // The wrong value is reported as well, so the two lines about the copy are counted from the end
  // of the list.
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[errors.size() - 2], "settings: " + large.string() + " is larger than " +
                                           std::to_string(app::kMaxSettingsFileBytes) +
                                           " bytes, so not a copy of this file; no copy is kept there");
  EXPECT_EQ(errors.back(), "settings: the file as found is kept as " + (dir_ / "settings.toml.bad-2").string());
  EXPECT_EQ(ReadText(dir_ / "settings.toml.bad-2"), "fps_cap = 'thirty'\n");
  // Every name taken by something else: nowhere to keep a copy.
  for (int n = 2; n <= 9; ++n) {
    // bad-2 to bad-9 become folders while the first name still holds the large file. That takes
    // all nine names, and the last message shows that no tenth is tried.
    const fs::path name = dir_ / ("settings.toml.bad-" + std::to_string(n));
    fs::remove(name);
    fs::create_directory(name);
  }
  errors.clear();
  Load("fps_cap = 'sixty'\n");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "settings: no copy of the file as found could be kept; a save will replace it");
  app::SetLogCapture(nullptr);
}

TEST_F(SettingsTest, MissingFileKeepsDefaultsSilentlyAndCreatesNothing) {
  std::vector<std::string> lines;
  // Takes every level, not just errors, because a first start without a file must log nothing at
  // all.
  app::SetLogCapture([&](int, const std::string& m) { lines.push_back(m); });
  app::LoadSettingsFrom(File());
  app::SetLogCapture(nullptr);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(app::GetSettings() == app::Settings{});
  EXPECT_FALSE(fs::exists(File()));
}

// A link in place of settings.toml is read through, but a save never writes
// through it: it puts a plain file in the link's place. The player hears of
// both, at start (before any save) and at the save that replaced the link,
// and the link's target is never touched.
TEST_F(SettingsTest, ALinkInPlaceOfTheFileIsSaidAtLoadAndAtTheSaveThatReplacesIt) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* name;
    // A function, so that the target is made inside the loop, just before the link to it.
    std::function<fs::path()> makeTarget;  // what the link points at
    uint32_t fpsAfterLoad;
    std::string loadLine;  // the link's target is appended at %s
  };
  const std::string path = File().string();
  const Case cases[] = {
      {"a file",
       [&] {
         WriteText(elsewhere / "mine.toml", "fps_cap = 30\n");
         return elsewhere / "mine.toml";
       },
       30, " is a symbolic link to %s; the settings are read from there, and the next save replaces the link with a "
           "plain file (%s is left as it is)"},
      {"nothing", [&] { return elsewhere / "gone.toml"; }, 60,
       " is a symbolic link to %s, which does not exist; using the defaults, and the next save replaces the link with "
       "a plain file"},
      {"a folder",
       [&] {
         fs::create_directory(elsewhere / "folder");
         return elsewhere / "folder";
       },
       60,
       " is a symbolic link to %s, which is a folder; using the defaults, and the next save replaces the link with a "
       "plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    // The previous case ended with a plain file here, and a link can't be created over an existing
    // name.
    fs::remove(File());
    const fs::path target = c.makeTarget();
    // Stays empty for a missing target and for a folder. Further down this decides whether the
    // target's text is compared or just that no file appeared there.
    const std::string targetText = fs::is_regular_file(target) ? ReadText(target) : "";
    fs::create_symlink(target, File());
    std::string expectedLoad = "3|settings: " + path + c.loadLine;
    // Fills in every %s, since the first case names the target twice.
    for (size_t at; (at = expectedLoad.find("%s")) != std::string::npos;)
      expectedLoad.replace(at, 2, target.string());
    {
      testlog::Capture log;
      app::LoadSettingsFrom(File());
      EXPECT_TRUE(log.Has(expectedLoad)) << log.Dump();
      EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), c.fpsAfterLoad);
    }
    {
      testlog::Capture log;
      // Differs from both the 30 in the target and the default 60, so finding 45 in the file
      // proves that this save wrote it.
      app::GetSettings().fps_cap = 45;
      ASSERT_TRUE(app::SaveSettingsTo(File()));
      EXPECT_TRUE(log.Has("3|settings: " + path + " was a symbolic link to " + target.string() +
                          "; the settings were saved as a plain file in its place, and " + target.string() +
                          " was left as it is"))
          << log.Dump();
    }
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(File())));
    EXPECT_NE(ReadText(File()).find("fps_cap = 45"), std::string::npos);
    if (!targetText.empty()) EXPECT_EQ(ReadText(target), targetText);
    else EXPECT_FALSE(fs::is_regular_file(target));
    // Once a plain file, neither a load nor a save speaks of a link.
    testlog::Capture log;
    app::LoadSettingsFrom(File());
    ASSERT_TRUE(app::SaveSettingsTo(File()));
    EXPECT_FALSE(log.HasSubstring("symbolic link")) << log.Dump();
  }
}

// The hooks below capture nothing, so their calls are counted in globals.
int g_loadedCalls = 0;
int g_savingCalls = 0;

TEST_F(SettingsTest, ProfileHooksAndAProfileWithoutThem) {
  static bool flag = false;
  static uint32_t value = 5;
  app::TitleProfile hooked{};
  hooked.settings_file_name = "settings.toml";
  // Each entry is a key with two pointers, one for a switch and one for a number. The one that is
  // not null says which kind the key is.
  hooked.extension_settings = {{"extra_flag", &flag, nullptr}, {"extra_value", nullptr, &value}};
  hooked.settings_loaded = [](toml::table* t) {
    ++g_loadedCalls;
    EXPECT_TRUE(t->contains("title_key"));
    return false;
  };
  // Works on the table that is about to be written, so it can add a key the program has no field
  // for and remove one it would have saved.
  hooked.settings_saving = [](toml::table* t) {
    ++g_savingCalls;
    t->insert_or_assign("title_key", 7);
    t->erase("hdr_peak");
  };
  app::SetTitleProfileForTesting(&hooked);
  Load("title_key = 1\nextra_flag = true\nextra_value = 9\n");
  EXPECT_EQ(g_loadedCalls, 1);
  EXPECT_TRUE(flag);
  EXPECT_EQ(value, 9u);
  Load("title_key = = 1\n");  // does not parse: the hook is not called
  EXPECT_EQ(g_loadedCalls, 1);
  // The hooks' changes show in the text: title_key comes out as 7 although the file said 1, and
  // hdr_peak is gone although it is an ordinary setting.
  ASSERT_TRUE(app::SaveSettingsTo(File()));
  std::string text = ReadText(File());
  EXPECT_NE(text.find("title_key = 7\n"), std::string::npos);
  EXPECT_NE(text.find("extra_value = 9\n"), std::string::npos);
  EXPECT_EQ(text.find("hdr_peak"), std::string::npos);

  app::TitleProfile bare{};
  bare.settings_file_name = "settings.toml";
  app::SetTitleProfileForTesting(&bare);
  app::GetSettings().fps_cap = 30;
  ASSERT_TRUE(app::SaveSettingsTo(File()));
  ResetAll();
  app::LoadSettingsFrom(File());
  EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 30u);
  // Thirteen matches the fields of app::Settings that the round-trip test fills in. With this
  // profile nothing is added to them.
  EXPECT_EQ(testsupport::Lines(ReadText(File())).size(), 13u);
}

TEST_F(SettingsTest, FailedSaveLeavesThePreviousFileWhole) {
  app::GetSettings().fps_cap = 30;
  ASSERT_TRUE(app::SaveSettingsTo(File()));
  const std::string before = ReadText(File());
  // A save that hits the file-size limit half-way (like a full disk).
  pid_t pid = fork();
  if (pid == 0) {
    // By default the signal for crossing the limit ends the process. Ignored, it lets the write
    // fail with an error that the save can handle.
    signal(SIGXFSZ, SIG_IGN);
    // 64 bytes, far less than the 500 characters of join_ip set below. The limit is set in the
    // child, so the parent's own files are not affected.
    rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    app::GetSettings().join_ip = std::string(500, 'x');
    // Leaves at once, without running the test framework's own exit steps in the child. Code 3
    // stands for a save that returned false, as it should here.
    _exit(app::SaveSettingsTo(File()) ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadText(File()), before);
  // Just the settings file may remain, so a failed save must also clear away anything it wrote on
  // the way.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename(), "settings.toml") << "left behind";
}

// A save the file system refuses is never silent: a line with the file and
// the reason, and the reason kept for the menus until a save succeeds.
TEST_F(SettingsTest, AFailedSaveIsLoggedAndKeptUntilASaveSucceeds) {
  struct Case {
    const char* how;
    int error;
    // Makes the next save fail; what it returns, when destroyed, lets saves
    // succeed again.
    std::function<std::shared_ptr<void>(const fs::path&)> refuse;
  };
  const Case cases[] = {
      {"the file-size limit, as a full disk", EFBIG,
       [](const fs::path&) { return std::make_shared<fixtures::FileSizeLimit>(16); }},
      {"a folder with contents in the file's place", EISDIR,
       [](const fs::path& file) {
         fs::remove(file);
         WriteText(file / "kept.txt", "x");
         // A shared_ptr runs its deleter even when the pointer it holds is null, so this is a
         // guard that removes the folder when it is reset.
         return std::shared_ptr<void>(nullptr, [file](void*) { fs::remove_all(file); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    app::ClearSettingsSaveProblemForTesting();
    app::GetSettings().fps_cap = 30;
    ASSERT_TRUE(app::SaveSettingsTo(File()));
    EXPECT_EQ(app::SettingsSaveProblem(), "");
    EXPECT_EQ(app::SettingsSaveProblemLine(), "");
    {
      testlog::Capture log;
      std::shared_ptr<void> refusal = c.refuse(File());
      app::GetSettings().fps_cap = 90;
      EXPECT_FALSE(app::SaveSettingsTo(File()));
      // Takes the obstacle away before the checks. The reason must still be there, since a save
      // that succeeds is what clears it, not the end of the cause.
      refusal.reset();
      const std::string reason = std::strerror(c.error);
      EXPECT_EQ(app::SettingsSaveProblem(), reason);
      EXPECT_EQ(app::SettingsSaveProblemLine(), "Settings could not be saved: " + reason);
      EXPECT_TRUE(log.Has("3|settings: " + File().string() + " could not be saved (" + reason +
                          "); the change is in use now, but the next start will not have it"))
          << log.Dump();
    }
    // The next save that succeeds ends the report.
    EXPECT_TRUE(app::SaveSettingsTo(File()));
    EXPECT_EQ(app::SettingsSaveProblem(), "");
    EXPECT_EQ(app::SettingsSaveProblemLine(), "");
    // The 90 was set before the save that failed. It stayed in memory, so the next save writes it
    // without being told again.
    EXPECT_NE(ReadText(File()).find("fps_cap = 90\n"), std::string::npos);
  }
}

// A key the program does not know is ignored, but named once in the log with
// its table, and the file as written is kept before a save leaves it out. A
// key the title's saving hook retires on purpose (a migrated legacy key) is
// not unknown.
TEST_F(SettingsTest, UnknownKeysAreNamedAndTheFileAsFoundIsKept) {
  static bool flag = false;
  app::TitleProfile profile{};
  profile.settings_file_name = "settings.toml";
  profile.extension_settings = {{"extra_flag", &flag, nullptr}};
  profile.settings_saving = [](toml::table* t) {
    t->erase("legacy_key");
    // Declares a and c as keys of this table. In the file below, a is therefore known while b and
    // deeper are not, and c, which the file leaves out, is not reported.
    t->insert_or_assign("title_table", toml::table{{"a", 1}, {"c", 2}});
  };
  app::SetTitleProfileForTesting(&profile);

  const std::string misspelt =
      "fps_limit = 30\nfps_cap = 45\nlegacy_key = 1\nextra_flag = true\n[title_table]\na = 2\nb = 3\n"
      "[title_table.deeper]\nx = 1\n";
  {
    testlog::Capture log;
    Load(misspelt);
    std::vector<std::string> errors;
    for (const std::string& l : log.Lines())
      if (l.rfind("3|", 0) == 0) errors.push_back(l);
    // The exact list also fixes the order, top level first and the copy last. The x inside the
    // unknown table gets no line of its own.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "3|settings: unknown key \"fps_limit\" at the top level is ignored",
                          "3|settings: unknown key \"b\" in [title_table] is ignored",
                          "3|settings: unknown key \"deeper\" in [title_table] is ignored",
                          "3|settings: the file as found is kept as " + File().string() + ".bad"}));
  }
  // Everything known still loads.
  EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 45u);
  EXPECT_TRUE(flag);
  // A save drops the unknown keys; the player's text survives in the copy.
  ASSERT_TRUE(app::SaveSettingsTo(File()));
  EXPECT_EQ(ReadText(File()).find("fps_limit"), std::string::npos);
  EXPECT_EQ(ReadText(dir_ / "settings.toml.bad"), misspelt);

  // Only known keys (and the retired one): nothing to say, no copy.
  fs::remove(dir_ / "settings.toml.bad");
  {
    testlog::Capture log;
    Load("fps_cap = 50\nlegacy_key = 1\n[title_table]\na = 2\n");
    // Not even a line about a copy, which is what tells a retired key from an unknown one.
    EXPECT_FALSE(log.HasSubstring("settings:")) << log.Dump();
  }
  EXPECT_EQ(uint32_t(app::GetSettings().fps_cap), 50u);
  EXPECT_FALSE(fs::exists(dir_ / "settings.toml.bad"));
}

TEST_F(SettingsTest, KilledSavesNeverLeaveATruncatedFile) {
  // Long enough for a cut-off file to show, either as a parse error or as a shorter text.
  app::GetSettings().join_ip = std::string(20000, 'a');
  ASSERT_TRUE(app::SaveSettingsTo(File()));
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      // Saves without a pause and without an end: the parent's kill is the one way out of this
      // loop.
      for (uint32_t i = 0;; ++i) {
        app::GetSettings().fps_cap = i;
        app::SaveSettingsTo(File());
      }
    }
    // From 2 ms in the first round to 35 ms in the twelfth, so that the kills land at different
    // points of a save.
    usleep(2000 + 3000 * round);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Empties join_ip in the parent, so its full length at the end must come from the file.
    ResetAll();
    std::vector<std::string> errors;
    app::SetLogCapture([&](int level, const std::string& m) {
      if (level == 3) errors.push_back(m);
    });
    app::LoadSettingsFrom(File());
    app::SetLogCapture(nullptr);
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(app::GetSettings().join_ip.get().size(), 20000u);
  }
}

// A named aspect can change the width while the height stays: 1080 lines at 16:9 need 1080 x 16 /
// 9 = 1920, and at 4:3 they need 1440. "auto" leaves the size alone, as does 1000x1080 with 16:9.
// A zero on either side gives the whole desktop size, and each side stops at 16384.
TEST_F(SettingsTest, WindowSizeTable) {
  struct Case {
    uint32_t w, h;
    const char* aspect;
    uint32_t ew, eh;
  } cases[] = {
      {1440, 1080, "16:9", 1920, 1080}, {1440, 1080, "auto", 1440, 1080},
      {1920, 1080, "4:3", 1440, 1080},  {1280, 720, "4:3", 960, 720},
      {1000, 1080, "16:9", 1000, 1080}, {1920, 0, "auto", 1280, 720},
      {0, 1080, "auto", 1280, 720},     {4000000000u, 4000000000u, "auto", 16384, 16384},
  };
  for (const auto& c : cases) {
    app::GetSettings().width = c.w;
    app::GetSettings().height = c.h;
    app::GetSettings().aspect_ratio = std::string(c.aspect);
    // Both sides come back in one 64-bit value, which PackedWidth and PackedHeight take apart.
    uint64_t size = app::WindowSizeFromSettings();
    EXPECT_EQ(app::PackedWidth(size), c.ew) << c.w << "x" << c.h << " " << c.aspect;
    EXPECT_EQ(app::PackedHeight(size), c.eh) << c.w << "x" << c.h << " " << c.aspect;
  }
}

TEST_F(SettingsTest, AspectPolicyTable) {
  struct Case {
    uint32_t w, h;
    const char* aspect;
    bool ultrawide;
    bool widescreen;
    // The scale is the aspect divided by 16:9, used for shapes wider than that: 2560 / 1080 =
    // 2.370, and divided by 1.778 this gives 1.333. It stops at 4, so the aspect ends at 64:9.
    // With ultrawide off it stays 1 and the aspect 16:9. Under "auto" 1600x1200 counts as 4:3,
    // while 1500x1000 already counts as widescreen.
    float scale, ratio;
  } cases[] = {
      {2560, 1080, "auto", true, true, 1.3333333f, 2.3703704f},
      {2560, 1080, "auto", false, true, 1.0f, 16.0f / 9.0f},
      {1600, 1200, "auto", true, false, 1.0f, 4.0f / 3.0f},
      {1500, 1000, "auto", true, true, 1.0f, 16.0f / 9.0f},
      {1920, 1080, "4:3", true, false, 1.0f, 4.0f / 3.0f},
      {1024, 768, "16:9", true, true, 1.0f, 16.0f / 9.0f},
      {1920, 1080, "16:10", true, true, 1.0f, 16.0f / 9.0f},
      {1920, 1080, "21:9", true, true, 1.3125f, 7.0f / 3.0f},
      {1920, 1080, "32:9", true, true, 2.0f, 32.0f / 9.0f},
      {1920, 1080, "32:9", false, true, 1.0f, 16.0f / 9.0f},
      {20000, 1000, "auto", true, true, 4.0f, 64.0f / 9.0f},
  };
  for (const auto& c : cases) {
    app::GetSettings().width = c.w;
    app::GetSettings().height = c.h;
    app::GetSettings().aspect_ratio = std::string(c.aspect);
    app::GetSettings().ultrawide = c.ultrawide;
    app::AspectPolicy p = app::ComputeAspectPolicy();
    EXPECT_EQ(p.widescreen, c.widescreen) << c.w << "x" << c.h << " " << c.aspect;
    EXPECT_NEAR(p.horizontal_scale, c.scale, 1e-4) << c.w << "x" << c.h << " " << c.aspect;
    EXPECT_NEAR(p.aspect, c.ratio, 1e-4) << c.w << "x" << c.h << " " << c.aspect;
  }
  // Windowed without a configured size follows the window's drawable size.
  app::GetSettings().width = 0;
  app::GetSettings().height = 0;
  app::GetSettings().aspect_ratio = std::string("auto");
  app::GetSettings().display_mode = 2;
  // 800x600 is 4:3, so the window is not widescreen. Borderless mode passes this size over, which
  // the change to mode 1 below shows.
  app::SetDrawableSize(800, 600);
  EXPECT_FALSE(app::IsWidescreen());
  app::GetSettings().display_mode = 1;
  EXPECT_TRUE(app::IsWidescreen());  // the 1280x720 desktop
  EXPECT_EQ(app::AspectOverride(), 0.0f);
}

TEST_F(SettingsTest, RenderScaleAndHdrClamps) {
  struct Case {
    uint32_t percent, height, target;
    // The scale is the given percentage of the output height divided by the target height: 50
    // percent of 2160 is 1080, and 1080 / 480 = 2.25. A target of 0 gives 1, and 5000 percent is
    // held at 4.
    float scale;
  } cases[] = {
      {50, 2160, 480, 2.25f}, {100, 1080, 0, 1.0f}, {100, 480, 480, 1.0f}, {5000, 480, 480, 4.0f},
      // Below 10 percent acts as 10 percent of the output height.
      {0, 2160, 480, 0.45f}, {5, 1024, 480, 0.1f * 1024.0f / 480.0f}, {10, 1024, 480, 0.1f * 1024.0f / 480.0f},
      // The floor of the scale itself only matters for outputs below the target.
      {10, 240, 480, 0.1f},
  };
  for (const auto& c : cases) {
    // Any width other than 0 will do: a zero here would replace the height under test with the
    // desktop's.
    app::GetSettings().width = 16;
    app::GetSettings().height = c.height;
    app::GetSettings().render_percent = c.percent;
    EXPECT_FLOAT_EQ(app::RenderScaleFor(c.target), c.scale) << c.percent;
  }
  struct Hdr {
    const char* mode;
    uint32_t paper, peak;
    // Modes come out as 0 for off or an unknown word, 1 for auto and 2 for on. Paper white is held
    // between 80 and 480. The peak is held between 80 and 10000, except that 0 stays 0.
    uint32_t emode, epaper, epeak;
  } hdrs[] = {{"on", 10, 0, 2, 80, 0}, {"auto", 999, 5, 1, 480, 80}, {"bogus", 200, 20000, 0, 200, 10000}};
  for (const auto& h : hdrs) {
    app::GetSettings().hdr = std::string(h.mode);
    app::GetSettings().hdr_paper_white = h.paper;
    app::GetSettings().hdr_peak = h.peak;
    EXPECT_EQ(app::HdrMode(), h.emode);
    EXPECT_EQ(app::HdrPaperWhite(), h.epaper);
    EXPECT_EQ(app::HdrPeak(), h.epeak);
  }
}

TEST_F(SettingsTest, LogSettingsListsTheSavedForm) {
  std::vector<std::string> lines;
  app::SetLogCapture([&](int level, const std::string& m) {
    if (level == 4) lines.push_back(m);
  });
  app::LogSettings();
  app::SetLogCapture(nullptr);
  // The heading and the 16 keys in sorted order, which is why join_ip is found at index 11.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "Settings:");
  EXPECT_EQ(lines[1], "  anisotropic_filtering = 0");
  EXPECT_EQ(lines[3], "  display_mode = 'borderless'");
  EXPECT_EQ(lines[11], "  join_ip = ''");
}

// The log gives each value as read and, beside one the program does not use
// as written, the value it uses.
TEST_F(SettingsTest, LogSettingsGivesTheValueInUseBesideAChangedOne) {
  Load("width = 20000\nheight = 99999\nrender_percent = 5\nfps_cap = 500\nanisotropic_filtering = 64\n"
       "hdr_paper_white = 10\nhdr_peak = 20000\nmouse_sensitivity = 5000\n");
  std::vector<std::string> lines;
  app::SetLogCapture([&](int level, const std::string& m) {
    if (level == 4) lines.push_back(m);
  });
  app::LogSettings();
  app::SetLogCapture(nullptr);
  // fps_cap is listed without an addition: 500 is used as it stands, unlike the seven values
  // around it.
  const std::vector<std::string> expected = {
      "  anisotropic_filtering = 64 (using 16)",
      "  fps_cap = 500",
      "  hdr_paper_white = 10 (using 80)",
      "  hdr_peak = 20000 (using 10000)",
      "  height = 99999 (using 16384)",
      "  mouse_sensitivity = 5000 (using 400)",
      "  render_percent = 5 (using 10)",
      "  width = 20000 (using 16384)",
  };
  for (const std::string& line : expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  // Values used as written carry nothing more.
  for (const std::string& line : lines) {
    // The reverse of the loop above. That one finds missing lines, and this one finds an addition
    // beside a value that should have none.
    if (line.find("(using") != std::string::npos) {
      EXPECT_NE(std::find(expected.begin(), expected.end(), line), expected.end()) << line;
    }
  }

  // A value in range, and a size of 0 (the desktop's), are used as written.
  ResetAll();
  Load("width = 0\nheight = 1080\nrender_percent = 50\nmouse_sensitivity = 10\nhdr_peak = 0\n");
  lines.clear();
  app::SetLogCapture([&](int level, const std::string& m) {
    if (level == 4) lines.push_back(m);
  });
  app::LogSettings();
  app::SetLogCapture(nullptr);
  for (const std::string& line : lines) EXPECT_EQ(line.find("(using"), std::string::npos) << line;
}

TEST_F(SettingsTest, ConcurrentSavesAndReadsStayWhole) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string a = app::GetSettings().aspect_ratio.get();
      // "auto" is allowed because the reader may run before the first saver has set anything.
      // Anything else would be a half-written text.
      ASSERT_TRUE(a == "16:9" || a == "4:3" || a == "auto") << a;
      // The result is not looked at. The call is there to read the settings while other threads
      // change them.
      app::ComputeAspectPolicy();
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 3; ++t)
    savers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Adding t makes neighbouring threads pick different texts at the same step, so the savers
        // compete over the value as well as over the file.
        app::GetSettings().aspect_ratio = std::string((i + t) % 2 ? "16:9" : "4:3");
        ASSERT_TRUE(app::SaveSettingsTo(File()));
      }
    });
  for (auto& s : savers) s.join();
  // Set after the savers are done, so the reader keeps running through all of their saves.
  stop = true;
  reader.join();
  ResetAll();
  app::LoadSettingsFrom(File());
  std::string a = app::GetSettings().aspect_ratio.get();
  // "auto" is left out here, unlike in the reader: after the reset it would mean that the file
  // gave no value.
  EXPECT_TRUE(a == "16:9" || a == "4:3");
}

}  // namespace
