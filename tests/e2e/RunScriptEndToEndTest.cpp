// scripts/run.sh as a user runs it, on this build as it is
// (KESTREL_RUN_BUILD_DIR: no package check, no build step) and in a demo
// folder of the test's own (KESTREL_DEMO_DIR). Two copies started through it
// side by side keep running through real key presses and a refused third
// start; a start replaces changed files by rename and leaves the others
// alone and leaves no copy it could not finish; its closing lines name the
// folder of the instance the program took, and never a folder nothing could
// be written to.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/InstallFolder.h"
#include "tests/e2e/WindowDriving.h"
#include "tests/fixtures/FileSizeLimit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/XWindows.h"

namespace {

namespace fs = std::filesystem;

const char* const kXdotool = "/usr/bin/xdotool";

std::string ReadFile(const fs::path& path) { return fixtures::ReadHostFile(path.string()); }

void WriteFile(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(fixtures::WriteHostFile(path.string(), text)) << path;
}

// Puts new contents in place of path by rename, so whoever holds the old file
// keeps it as it was.
void ReplaceFile(const fs::path& path, const std::string& text) {
  WriteFile(path.string() + ".test-new", text);
  fs::rename(path.string() + ".test-new", path);
}

// One start of run.sh in the background, its output (stdout and stderr) in a
// file of the demo folder's parent.
class ScriptRun {
 public:
  ScriptRun(const fs::path& demo, const std::vector<std::string>& args, bool display,
            const std::function<void()>& inChild = {}) {
    static int count = 0;
    out_ = demo.parent_path() / (demo.filename().string() + ".run" + std::to_string(++count) + ".txt");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      setenv("KESTREL_RUN_BUILD_DIR", KESTREL_BUILD_DIR, 1);
      setenv("KESTREL_DEMO_DIR", demo.c_str(), 1);
      setenv("SDL_VIDEODRIVER", "x11", 1);
      if (!display) unsetenv("DISPLAY");
      if (inChild) inChild();
      std::vector<char*> argv{const_cast<char*>("bash"), const_cast<char*>(KESTREL_RUN_SCRIPT)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv("/bin/bash", argv.data());
      _exit(127);
    }
  }
  ~ScriptRun() {
    if (!ended_ && pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The test title run.sh started, 0 while there is none.
  pid_t ProgramPid() const {
    std::istringstream children(ReadFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                                         "/children"));
    for (pid_t child = 0; children >> child;)
      if (ReadFile("/proc/" + std::to_string(child) + "/comm") == "Kestrelmoor\n") return child;
    return 0;
  }
  bool Ended() {
    if (ended_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    ended_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // Waits for the script's end, calling `meanwhile` every 100 ms; its exit
  // code, or -1 when it was still running after `seconds` (it is killed).
  int Wait(int seconds, const std::function<void()>& meanwhile = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Ended()) {
      if (std::chrono::steady_clock::now() > end) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
        return -1;
      }
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return exitCode_;
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  bool ended_ = false;
  int exitCode_ = -1;
};

// Polls until done() or `seconds` passed; true when done.
bool WaitUntil(int seconds, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string ClosingLine(const fs::path& hddFile) { return "run.sh: its frame is in " + hddFile.string() + "\n"; }

bool HasExitLine(const fs::path& log) { return e2e::HasLine(e2e::LogLines(ReadFile(log)), "Exit (0)"); }

TEST(RunScriptEndToEnd, TwoCopiesKeepRunningThroughKeysAndARefusedStartAndKeepTheirOwnFrames) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the end-to-end runs need an X display";
  ASSERT_TRUE(fs::exists(kXdotool)) << "xdotool is missing (scripts/deps.sh installs it)";
  // A display of the test's own: the keys must reach this test's windows.
  const shelltest::PrivateXServer server;
  ASSERT_TRUE(server.valid()) << "Xvfb did not start";
  const fixtures::TempDir dir("run-sh");
  const fs::path demo = fs::path(dir.Path()) / "demo";
  const fs::path hdd = demo / "userdata/hdd", hdd2 = demo / "userdata/hdd2";

  // The first start prepares the guest module, then boots; the second finds
  // it prepared.
  ScriptRun first(demo, {}, true);
  ASSERT_TRUE(WaitUntil(240, [&] { return first.Ended() || fs::exists(hdd / "display.bin"); }))
      << first.Output();
  ASSERT_FALSE(first.Ended()) << first.Output();
  struct stat frame {};
  ASSERT_EQ(stat((hdd / "display.bin").c_str(), &frame), 0);
  // Whether the first copy's frame is still the one it persisted.
  const auto frameKept = [&] {
    struct stat now {};
    return stat((hdd / "display.bin").c_str(), &now) == 0 && now.st_ino == frame.st_ino;
  };
  ScriptRun second(demo, {"--instance", "2"}, true);
  ASSERT_TRUE(WaitUntil(120, [&] { return second.Ended() || fs::exists(hdd2 / "display.bin"); }))
      << second.Output();
  ASSERT_FALSE(second.Ended()) << second.Output();
  EXPECT_TRUE(frameKept()) << "the second start deleted or replaced the first copy's frame";

  // The same instance again: the program refuses in an error box, which a
  // user closes.
  ScriptRun refused(demo, {}, true);
  EXPECT_EQ(refused.Wait(120,
                         [&] {
                           if (ReadFile(demo / "userdata/logs/kestrelmoor.log").find("is already running") !=
                               std::string::npos)
                             shelltest::CloseWindowsNamed("Kestrelmoor", 0);
                         }),
            1)
      << refused.Output();
  EXPECT_EQ(refused.Output().find("its frame is in"), std::string::npos) << refused.Output();
  EXPECT_TRUE(frameKept()) << "the refused start deleted or replaced the running copy's frame";

  // Real keys to each window: the game keys, the display menu and its arrows.
  struct Copy {
    ScriptRun* run;
    const char* name;
    unsigned long window = 0;  // found once, before the keys
  };
  Copy copies[] = {{&first, "the first copy"}, {&second, "the second copy (--instance 2)"}};
  for (Copy& copy : copies) {
    const pid_t program = copy.run->ProgramPid();
    ASSERT_NE(program, 0) << copy.name << " is not running\n" << copy.run->Output();
    copy.window = e2e::FindWindowOf(program, copy.name);
    ASSERT_NE(copy.window, 0u) << copy.run->Output();
    for (const char* keys : {"space", "Escape", "F10", "Up Down Left Right", "F10"})
      e2e::RunOnWindow(copy.window, copy.name,
                       "xdotool windowfocus --sync $w && xdotool key --delay 150 " + std::string(keys));
  }
  // Closed as a user closes them, through the windows the keys went to: a
  // lookup now would walk a tree in which other programs' windows (and the
  // first copy's, once closed) come and go. A copy that died on a key ends
  // with a signal's code instead.
  {
    const shelltest::WindowChurn churn;
    ASSERT_TRUE(churn.valid());
    for (const Copy& copy : copies) {
      const bool running = copy.run->ProgramPid() != 0;
      EXPECT_TRUE(running) << copy.name << " ended before being closed\n" << copy.run->Output();
      if (running) e2e::CloseWindow(copy.window, copy.name);
    }
  }
  EXPECT_EQ(first.Wait(60), 0) << first.Output();
  EXPECT_EQ(second.Wait(60), 0) << second.Output();
  EXPECT_TRUE(HasExitLine(demo / "userdata/logs/kestrelmoor.log")) << ReadFile(demo / "userdata/logs/kestrelmoor.log");
  EXPECT_TRUE(HasExitLine(demo / "userdata/logs/kestrelmoor-2.log"))
      << ReadFile(demo / "userdata/logs/kestrelmoor-2.log");
  EXPECT_TRUE(fs::exists(hdd / "display.bin"));
  EXPECT_TRUE(fs::exists(hdd2 / "display.bin"));
  EXPECT_NE(first.Output().find(ClosingLine(hdd / "display.bin")), std::string::npos) << first.Output();
  EXPECT_NE(second.Output().find(ClosingLine(hdd2 / "display.bin")), std::string::npos) << second.Output();
}

// Without a display and with every instance's folder held as a running copy
// holds it, the program refuses at once: a start that only sets up.
class RunScriptSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(demo_ / "userdata");
    for (int n = 0; n <= 8; ++n) {
      if (n == 1) continue;
      const fs::path folder = demo_ / "userdata" / (n == 0 ? "hdd" : "hdd" + std::to_string(n));
      fs::create_directories(folder);
      const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << folder;
      ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << folder;
      locks_.push_back(fd);
    }
  }
  void TearDown() override {
    for (const int fd : locks_) close(fd);
  }
  // Runs run.sh to its end; its output.
  std::string Start(const std::vector<std::string>& args = {}, const std::function<void()>& inChild = {}) {
    ScriptRun run(demo_, args, false, inChild);
    const int code = run.Wait(120);
    EXPECT_EQ(code, 1) << run.Output();
    return run.Output();
  }
  struct Entry {
    ino_t inode = 0;
    int64_t mtime = 0;
    bool folder = false;
  };
  // Every file, link and folder of the demo but userdata, by relative path.
  std::map<std::string, Entry> Entries() const {
    std::map<std::string, Entry> entries;
    for (auto it = fs::recursive_directory_iterator(demo_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(demo_).string();
      if (rel == "userdata") {
        it.disable_recursion_pending();
        continue;
      }
      struct stat s {};
      if (lstat(it->path().c_str(), &s) == 0)
        entries[rel] = {s.st_ino, int64_t(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec, S_ISDIR(s.st_mode)};
    }
    return entries;
  }

  const fixtures::TempDir dir_{"run-sh"};
  const fs::path demo_ = fs::path(dir_.Path()) / "demo";
  const fs::path kit_ = fs::path(KESTREL_BUILD_DIR) / "tests/kit";
  std::vector<int> locks_;
};

TEST_F(RunScriptSetUp, ReplacesChangedFilesByRenameAndLeavesTheOthersAlone) {
  Start();
  const std::map<std::string, Entry> before = Entries();
  for (const char* rel : {"Kestrelmoor", "libkestrel-shaderc.so", "compiler/xbe_vantor", "compiler/clang",
                          "compiler/config/game.toml", "assets/default.xbe", "assets/data/hello.txt",
                          "assets/loop.flag"})
    EXPECT_EQ(before.count(rel), 1u) << rel;
  EXPECT_TRUE(ReadFile(demo_ / "compiler/config/game.toml") == ReadFile(kit_ / "configs/title.toml"));

  // Started again over an unchanged set-up: nothing is written.
  Start();
  const std::map<std::string, Entry> again = Entries();
  for (const auto& [rel, entry] : before) {
    ASSERT_EQ(again.count(rel), 1u) << rel;
    EXPECT_EQ(again.at(rel).inode, entry.inode) << rel << " was replaced";
    EXPECT_EQ(again.at(rel).mtime, entry.mtime) << rel << " was written";
  }
  EXPECT_EQ(again.size(), before.size());

  // Changed files, each held open as a running copy holds them (the shader
  // module mapped as the loader maps it), a link pointing elsewhere and a file
  // the kit does not have.
  const std::vector<std::string> changed = {"libkestrel-shaderc.so", "Kestrelmoor", "compiler/xbe_vantor",
                                            "compiler/config/game.toml", "assets/default.xbe",
                                            "assets/data/hello.txt"};
  std::map<std::string, int> held;
  for (const std::string& rel : changed) {
    ReplaceFile(demo_ / rel, "an older " + rel + "\n");
    held[rel] = open((demo_ / rel).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held[rel], 0) << rel;
  }
  const std::string old = "an older libkestrel-shaderc.so\n";
  void* mapped = mmap(nullptr, old.size(), PROT_READ, MAP_PRIVATE, held["libkestrel-shaderc.so"], 0);
  ASSERT_NE(mapped, MAP_FAILED);
  fs::remove(demo_ / "compiler/clang");
  fs::create_symlink("/bin/true", demo_ / "compiler/clang");
  WriteFile(demo_ / "compiler/left-over.txt", "stale\n");
  const std::map<std::string, Entry> stale = Entries();

  Start();
  const std::map<std::string, Entry> after = Entries();
  for (const std::string& rel : changed) {
    struct stat s {};
    ASSERT_EQ(fstat(held[rel], &s), 0);
    EXPECT_NE(after.at(rel).inode, s.st_ino) << rel << " was not replaced by a new file";
    std::string text(size_t(s.st_size), '\0');
    EXPECT_EQ(pread(held[rel], text.data(), text.size(), 0), ssize_t(text.size()));
    EXPECT_TRUE(text == "an older " + rel + "\n") << rel << " was written in place under whoever holds it";
    close(held[rel]);
  }
  EXPECT_TRUE(std::string(static_cast<const char*>(mapped), old.size()) == old)
      << "the mapped shader module was written in place";
  munmap(mapped, old.size());
  for (const char* rel : {"Kestrelmoor", "libkestrel-shaderc.so", "compiler/xbe_vantor", "assets/default.xbe"})
    EXPECT_TRUE(ReadFile(demo_ / rel) == ReadFile(kit_ / rel)) << rel << " differs from the kit's";
  EXPECT_TRUE(ReadFile(demo_ / "compiler/config/game.toml") == ReadFile(kit_ / "configs/title.toml"));
  EXPECT_EQ(ReadFile(demo_ / "assets/data/hello.txt"), "hello from the test title\n");
  EXPECT_EQ(fs::read_symlink(demo_ / "compiler/clang"), fs::read_symlink(kit_ / "compiler/clang"));
  EXPECT_TRUE(access((demo_ / "Kestrelmoor").c_str(), X_OK) == 0);
  EXPECT_FALSE(fs::exists(demo_ / "compiler/left-over.txt"));
  // What was not changed is still the same file (a folder's time is that of
  // its last renamed entry).
  for (const auto& [rel, entry] : before) {
    if (std::find(changed.begin(), changed.end(), rel) != changed.end() || rel == "compiler/clang") continue;
    ASSERT_EQ(after.count(rel), 1u) << rel;
    EXPECT_EQ(after.at(rel).inode, entry.inode) << rel << " was replaced";
    if (!entry.folder) {
      EXPECT_EQ(after.at(rel).mtime, entry.mtime) << rel << " was written";
    }
  }
  EXPECT_EQ(after.size(), before.size()) << "left-over or temporary files";
}

TEST_F(RunScriptSetUp, ClosingLinesNameTheFolderOfTheInstanceTheProgramTook) {
  struct Case {
    std::vector<std::string> args;
    const char* folder;  // the hard disk folder the instance argument selects
  };
  const std::vector<Case> cases = {
      {{}, "hdd"},
      {{"--instance", "1"}, "hdd"},
      {{"--instance", "2"}, "hdd2"},
      {{"--instance", "9"}, "hdd8"},
      {{"--instance", "-1"}, "hdd"},
      {{"--instance", "abc"}, "hdd"},
      {{"--instance=3"}, "hdd3"},
      {{"--instance4"}, "hdd4"},
      {{"--instance", " +5x"}, "hdd5"},
      {{"--instance", "0007"}, "hdd7"},
      {{"--instance", "99999999999999999999"}, "hdd8"},
      {{"--instanceabc", "6"}, "hdd"},
      {{"--instance"}, "hdd"},
      {{"--windowed", "--instance=6", "--instance", "2"}, "hdd6"},
  };
  // A frame each earlier copy left: a start deletes none of them.
  std::vector<fs::path> frames;
  for (const fs::directory_entry& e : fs::directory_iterator(demo_ / "userdata")) {
    frames.push_back(e.path() / "display.bin");
    WriteFile(frames.back(), "an earlier frame");
  }
  // The log of each running copy: a refused start adds its one line there.
  fs::create_directories(demo_ / "userdata/logs");
  for (int n = 0; n <= 8; ++n)
    WriteFile(demo_ / "userdata/logs" / (n < 2 ? "kestrelmoor.log" : "kestrelmoor-" + std::to_string(n) + ".log"),
              "[    0.100] a running copy's line\n");
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    const std::string out = Start(c.args);
    const fs::path hdd = demo_ / "userdata" / c.folder;
    const std::string number = std::string(c.folder).substr(3);
    const fs::path log = demo_ / "userdata/logs" / (number.empty() ? "kestrelmoor.log" : "kestrelmoor-" + number + ".log");
    // The program's refusal names the folder it took; run.sh names the same,
    // and the log the refusal went to.
    EXPECT_NE(out.find("(userdata/" + std::string(c.folder) + ", log "), std::string::npos) << name << "\n" << out;
    EXPECT_NE(out.find("run.sh: it persisted no frame in " + hdd.string() + "; see " + log.string()),
              std::string::npos)
        << name << "\n" << out;
    for (const fs::path& path : frames)
      EXPECT_EQ(ReadFile(path), "an earlier frame") << name << ": " << path << " was deleted or changed";
  }
}

// A userdata or log folder that cannot be written: the program says so
// itself and writes no log, so run.sh's own lines point at no log folder.
TEST_F(RunScriptSetUp, AnUnwritableUserdataOrLogFolderIsNotPointedAtForALog) {
  struct Case {
    const char* folder;
    const char* programSays;  // with every instance held, the program's refusal for a folder of logs
  };
  const Case cases[] = {{"userdata", "Cannot write to userdata directory"},
                        {"userdata/logs", "is already running as instance"}};
  if (const std::string why = e2e::WhyPermissionOverridesStay(); !why.empty()) GTEST_SKIP() << why;
  Start();  // the set-up
  for (const Case& c : cases) {
    const fs::path folder = demo_ / c.folder;
    fs::remove_all(demo_ / "userdata/logs");  // no log of an earlier start to append to
    fs::create_directories(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    // The same user, bound by the folder's permissions even as root (who
    // otherwise writes anywhere); the build and the rest of the demo stay
    // its own, wherever they are.
    ScriptRun run(demo_, {}, false, [] {
      if (!e2e::DropPermissionOverrides()) _exit(125);
    });
    EXPECT_EQ(run.Wait(120), 1) << c.folder << "\n" << run.Output();
    const std::string out = run.Output();
    std::string own;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("run.sh: ", 0) == 0) own += line + "\n";
    EXPECT_NE(out.find(c.programSays), std::string::npos) << c.folder << "\n" << out;
    EXPECT_EQ(own.find("userdata/logs"), std::string::npos) << c.folder << "\n" << own;
    EXPECT_NE(own.find("run.sh: it persisted no frame and wrote no log"), std::string::npos) << c.folder << "\n"
                                                                                                << own;
    chmod(folder.c_str(), 0755);
  }
}

// A build folder of the test's own whose kit holds small stand-ins, the
// program a shell script of the test's (run in the demo folder): run.sh is
// judged on its own work, with the size of each copy and the time of each
// file the program writes in the test's hands.
class StandInBuild {
 public:
  explicit StandInBuild(const fs::path& folder) : folder_(folder) {
    for (const char* rel : {"compiler/config", "configs", "assets"}) fs::create_directories(Kit() / rel);
    SetProgram("exit 1");
    SetShaderModule(std::string(1000, 's'));
    WriteFile(Kit() / "compiler/xbe_vantor", "a translator");
    WriteFile(Kit() / "compiler/config/game.toml", "# the kit's own\n");
    WriteFile(Kit() / "configs/title.toml", "# the title's\n");
    WriteFile(Kit() / "assets/default.xbe", "a title");
  }
  fs::path Kit() const { return folder_ / "tests/kit"; }
  void SetProgram(const std::string& script) {
    WriteFile(Kit() / "Kestrelmoor", "#!/bin/sh\n" + script + "\n");
    fs::permissions(Kit() / "Kestrelmoor", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  void SetShaderModule(const std::string& bytes) { WriteFile(Kit() / "libkestrel-shaderc.so", bytes); }
  // In the child run.sh is started from: this is the build it runs.
  std::function<void()> Use(const std::function<void()>& also = {}) const {
    return [folder = folder_, also] {
      setenv("KESTREL_RUN_BUILD_DIR", folder.c_str(), 1);
      if (also) also();
    };
  }

 private:
  fs::path folder_;
};

// The closing lines tell a frame or log this run wrote by the file having
// changed, not by its time: here each is written with the time it had
// before (as one written in the clock step the start began in looks no
// newer than the start).
TEST_F(RunScriptSetUp, ClosingLinesTellAFileWrittenByThisRunThoughItsTimeDidNotMove) {
  struct Case {
    const char* name;
    const char* program;  // run in the demo folder; `old` gives files the time they had before
    bool logBefore;       // a log of an earlier run is there at the start
    const char* says;     // the closing line: "frame", "log" or "none"
  };
  const Case cases[] = {
      {"a line added to the log", "printf 'this run\\n' >> $LOG && old $LOG", true, "log"},
      {"the log rotated, the new one as large", "mv $LOG $LOG.1 && cp -p $LOG.1 $LOG", true, "log"},
      {"a new log", "printf 'this run\\n' > $LOG && old $LOG", false, "log"},
      {"the frame renamed over the old one, as large",
       "printf 'a brand new frame' > $FRAME.new && old $FRAME.new && mv $FRAME.new $FRAME", true, "frame"},
      {"the frame grown in place", "printf ' and more' >> $FRAME && old $FRAME", true, "frame"},
      {"nothing written", ":", true, "none"},
      {"nothing written, no log before", ":", false, "none"},
  };
  const time_t old = 981173106;  // 2001-02-03, an earlier run's time
  const fs::path hdd = demo_ / "userdata/hdd", logs = demo_ / "userdata/logs", log = logs / "kestrelmoor.log";
  StandInBuild build(dir_.Path() + "/build");
  for (const Case& c : cases) {
    fs::remove_all(logs);
    fs::create_directories(logs);
    WriteFile(hdd / "display.bin", "an earlier frame");
    if (c.logBefore) WriteFile(log, "an earlier run's line\n");
    for (const fs::path& path : {hdd / "display.bin", log}) {
      const timespec times[2] = {{old, 0}, {old, 0}};
      if (fs::exists(path)) {
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
      }
    }
    build.SetProgram("LOG=userdata/logs/kestrelmoor.log FRAME=userdata/hdd/display.bin\nold() { touch -d @" +
                     std::to_string(old) + " \"$1\"; }\n" + c.program + "\nexit 1");
    const std::string out = Start({}, build.Use());
    const std::map<std::string, std::string> lines = {
        {"frame", "run.sh: its frame is in " + (hdd / "display.bin").string() + "\n"},
        {"log", "run.sh: it persisted no frame in " + hdd.string() + "; see " + log.string() + "\n"},
        {"none", "run.sh: it persisted no frame and wrote no log; its messages are above\n"}};
    for (const auto& [says, line] : lines)
      EXPECT_EQ(out.find(line) != std::string::npos, says == c.says) << c.name << ": " << says << "\n" << out;
  }
}

// A copy run.sh cannot finish (a full disk, here a file size limit) is
// removed and the start stops saying so; a later start removes what earlier
// ones left (killed mid-copy) but the copies of a start still running.
TEST_F(RunScriptSetUp, ACopyThatCannotBeFinishedIsNotLeftBehind) {
  StandInBuild build(dir_.Path() + "/build");
  Start({}, build.Use());
  const std::string small = ReadFile(demo_ / "libkestrel-shaderc.so");
  ASSERT_EQ(small, ReadFile(build.Kit() / "libkestrel-shaderc.so"));

  // A new module too large to be written.
  build.SetShaderModule(std::string(256 << 10, 'n'));
  const std::string out = Start({}, build.Use([] {
    new fixtures::FileSizeLimit(64 << 10);  // kept through the exec
  }));
  EXPECT_NE(out.find("run.sh: could not copy " + (build.Kit() / "libkestrel-shaderc.so").string() + " to " +
                     (demo_ / "libkestrel-shaderc.so").string()),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("the test title ended"), std::string::npos) << "the program was started\n" << out;
  EXPECT_TRUE(ReadFile(demo_ / "libkestrel-shaderc.so") == small) << "the module in use was changed";
  const auto newCopies = [&] {
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(demo_))
      if (e.path().filename().string().find(".run-new-") != std::string::npos)
        found.push_back(e.path().lexically_relative(demo_).string());
    std::sort(found.begin(), found.end());
    return found;
  };
  EXPECT_EQ(newCopies(), std::vector<std::string>{});

  // Copies of earlier starts that were killed, and of one running now (this
  // process stands for it).
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = ".run-new-" + std::to_string(gone), live = ".run-new-" + std::to_string(getpid());
  for (const std::string& rel : {"libkestrel-shaderc.so" + dead, "compiler/xbe_vantor" + dead,
                                 "assets/readme.txt" + dead, "libkestrel-shaderc.so" + live,
                                 "compiler/config/game.toml" + live})
    WriteFile(demo_ / rel, "partial");
  Start({}, build.Use());
  EXPECT_TRUE(ReadFile(demo_ / "libkestrel-shaderc.so") == ReadFile(build.Kit() / "libkestrel-shaderc.so"));
  EXPECT_EQ(newCopies(), (std::vector<std::string>{"compiler/config/game.toml" + live, "libkestrel-shaderc.so" + live}));
}

// userdata as a link to a folder that is not there (a disk not mounted): the
// start stops naming the link and where it points, and makes nothing there.
TEST_F(RunScriptSetUp, AUserdataLinkToAMissingFolderIsNamed) {
  const std::string targets[] = {dir_.Path() + "/the disk not mounted/userdata", "../gone/userdata"};
  for (const std::string& target : targets) {
    fs::remove_all(demo_ / "userdata");
    fs::create_symlink(target, demo_ / "userdata");
    const std::string out = Start();
    EXPECT_NE(out.find("run.sh: " + (demo_ / "userdata").string() + " is a symbolic link to " + target +
                       ", a folder that is missing\n"),
              std::string::npos)
        << target << "\n" << out;
    EXPECT_EQ(out.find("File exists"), std::string::npos) << target << "\n" << out;
    EXPECT_EQ(fs::read_symlink(demo_ / "userdata"), target);
    EXPECT_FALSE(fs::exists(demo_ / "userdata")) << "the missing folder was made: " << target;
  }
}

// A start refused because another copy runs as its instance keeps no frame,
// though that copy writes its own meanwhile (two starts close together): the
// closing line says no frame was kept and names the log the refusal went to.
// The stand-in writes the running copy's frame and log as that copy would and
// refuses as the program does; the last cases are runs that did keep theirs,
// one of them failing after another start was refused while it ran.
TEST_F(RunScriptSetUp, ARefusedStartDoesNotClaimTheFrameTheRunningCopyWrote) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* before;   // in the log before the start: "" (no log) or its lines
    const char* program;  // run in the demo folder; see the shell functions below
    bool refused;         // the closing line: no frame kept (true) or the frame (false)
    bool held = true;     // another copy holds the instance when the start ends
  };
  const std::string earlier = "an earlier run's line\n";
  const std::string earlierRefusal =
      earlier + "[    0.250] error: Kestrelmoor is already running as instance 1 from this folder (userdata/hdd, "
                "log userdata/logs/kestrelmoor.log). To run another copy beside it, start it with --instance 2.\n";
  const Case cases[] = {
      {"the running copy's frame written, then the refusal", {}, earlier.c_str(), "frame && refuse $LOG", true},
      {"the refusal, then the running copy's frame", {}, earlier.c_str(), "refuse $LOG && frame", true},
      {"refused as instance 2", {"--instance", "2"}, earlier.c_str(), "frame && refuse $LOG", true},
      {"refused before the running copy rotated its log", {}, earlier.c_str(),
       "refuse $LOG && mv $LOG $PREVIOUS && line > $LOG && frame", true},
      {"refused after the running copy made its first log", {}, "", "line > $LOG && refuse $LOG && frame", true},
      {"refused, the running copy ended since", {}, earlier.c_str(), "frame && refuse $LOG", true, false},
      {"a frame kept, an earlier start's refusal in the log", {}, earlierRefusal.c_str(), "frame && line >> $LOG",
       false},
      {"a frame kept, an earlier start's refusal in the log it rotated", {}, earlierRefusal.c_str(),
       "mv $LOG $PREVIOUS && line > $LOG && frame", false},
      {"a frame kept, another error in the log", {}, earlier.c_str(),
       "frame && printf '[    1.000] error: something else\\n' >> $LOG", false},
      {"a frame kept by a run that failed, another start refused while it ran", {}, earlier.c_str(),
       "mv $LOG $PREVIOUS && line > $LOG && frame && refuse $LOG", false, false},
      {"a frame kept by a first run that failed, another start refused while it ran", {}, "",
       "line > $LOG && refuse $LOG && frame", false, false},
  };
  StandInBuild build(dir_.Path() + "/build");
  const fs::path logs = demo_ / "userdata/logs";
  for (const Case& c : cases) {
    const bool second = !c.args.empty();
    const std::string folder = second ? "hdd2" : "hdd", name = second ? "kestrelmoor-2" : "kestrelmoor";
    const fs::path hdd = demo_ / "userdata" / folder, log = logs / (name + ".log");
    fs::remove_all(logs);
    fs::create_directories(logs);
    WriteFile(hdd / "display.bin", "an earlier frame");
    if (*c.before) WriteFile(log, c.before);
    const std::string refusal = "[    0.300] error: Kestrelmoor is already running as instance " +
                                std::string(second ? "2" : "1") + " from this folder (userdata/" + folder +
                                ", log userdata/logs/" + name + ".log). To run another copy beside it, start "
                                "it with --instance 3.";
    build.SetProgram("FRAME=userdata/" + folder + "/display.bin LOG=userdata/logs/" + name +
                     ".log PREVIOUS=userdata/logs/" + name + ".previous.log\n"
                     "frame() { printf 'the running copy frame' > $FRAME.new && mv $FRAME.new $FRAME; }\n"
                     "line() { printf '[    0.100] the running copy line\\n'; }\n"
                     "refuse() { echo '" + refusal + "' >&2 && echo '" + refusal + "' >> \"$1\"; }\n" +
                     c.program + "\nexit 1");
    // The running copy's hold on the instance (the fixture's), let go when
    // that copy is this run or has ended.
    const size_t held = second ? 1 : 0;
    if (!c.held) {
      ASSERT_EQ(flock(locks_[held], LOCK_UN), 0);
    }
    const std::string out = Start(c.args, build.Use());
    if (!c.held) {
      ASSERT_EQ(flock(locks_[held], LOCK_EX | LOCK_NB), 0);
    }
    ASSERT_EQ(ReadFile(hdd / "display.bin"), "the running copy frame") << c.name << "\n" << out;
    const std::string frameLine = "run.sh: its frame is in " + (hdd / "display.bin").string() + "\n";
    const std::string noFrameLine = "run.sh: it persisted no frame in " + hdd.string() + "; see " + log.string() + "\n";
    EXPECT_EQ(out.find(frameLine) != std::string::npos, !c.refused) << c.name << "\n" << out;
    EXPECT_EQ(out.find(noFrameLine) != std::string::npos, c.refused) << c.name << "\n" << out;
  }
}

}  // namespace
