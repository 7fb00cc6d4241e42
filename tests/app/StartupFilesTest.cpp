// What start-up says about the files and folders it writes, run for real: the
// shell's test program in a temporary install folder, with real read-only and
// full file systems made in a mount namespace of the program's own, a real
// second copy of a running instance, a real host crash, and the instance
// number as a user types it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/app/ShellProcess.h"
#include "tests/fixtures/PrivateMounts.h"
#include "tests/fixtures/XWindows.h"

namespace {

using shelltest::ChildEnd;
using shelltest::Field;
using shelltest::Shell;
namespace fs = std::filesystem;

class StartupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (Xvfb)";
  }
};

#define SKIP_WITHOUT_PRIVATE_MOUNTS()                                   \
  do {                                                                  \
    std::string why;                                                    \
    if (!fixtures::CanMakePrivateMounts(why)) GTEST_SKIP() << why;      \
  } while (0)

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The time stamps of a log's lines, in file order.
std::vector<double> Stamps(const std::string& log) {
  std::vector<double> out;
  std::regex stamp(R"((^|\n)\[\s*(\d+\.\d{3})\] )");
  for (std::sregex_iterator it(log.begin(), log.end(), stamp), end; it != end; ++it)
    out.push_back(std::stod((*it)[2].str()));
  return out;
}

// A log that cannot take a line (a full disk) is said once on the terminal,
// with the reason, while every line still reaches the terminal.
TEST_F(StartupFiles, AFullDiskUnderTheLogIsSaidOnceOnTheTerminal) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  Shell shell("shell");
  const std::string logs = (shell.userdata() / "logs").string();
  fs::create_directories(logs);
  shell.BeforeExec([logs] {
    return fixtures::EnterPrivateMountNamespace() && fixtures::MountTmpfs(logs, 16 * 1024, false) &&
           fixtures::FillFileSystem(logs);
  });
  shell.Start({}, {{"KESTREL_HARNESS_BOOT", "quit"}});
  const ChildEnd end = shell.Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0) << shell.Terminal();
  const std::string terminal = shell.Terminal();
  EXPECT_NE(terminal.find("] error: log: cannot write to " + logs +
                          "/kestrelmoor.log (No space left on device): log lines are being lost from here on"),
            std::string::npos)
      << terminal;
  EXPECT_EQ(Count(terminal, "log lines are being lost"), 1u) << terminal;
  EXPECT_TRUE(std::regex_search(terminal, std::regex(R"(\] Exit \(0\)\n$)"))) << terminal;
}

// A userdata on a read-only file system is named as such, with what helps,
// on the terminal and in the box the user closes.
TEST_F(StartupFiles, AReadOnlyFileSystemIsNamedWithWhatToDo) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  shelltest::PrivateXServer server;
  ASSERT_TRUE(server.valid()) << "Xvfb did not start";
  Shell shell("shell");
  const std::string userdata = shell.userdata().string();
  fs::create_directories(userdata);
  shell.BeforeExec(
      [userdata] { return fixtures::EnterPrivateMountNamespace() && fixtures::MountTmpfs(userdata, 64 * 1024, true); });
  shell.Start({});
  int closed = 0;
  for (int i = 0; i < 3000 && !shell.Ended(); ++i) {
    closed += shelltest::CloseWindowsNamed("Kestrelmoor", 0);
    usleep(20000);
  }
  const ChildEnd end = shell.Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_GE(closed, 1) << "no error box appeared";
  EXPECT_EQ(shell.Terminal(),
            "FATAL: Cannot write to userdata directory: " + userdata +
                "\nIt is on a read-only file system, where no change of permissions "
                "helps. Copy the game folder to a place you can write to, such as your home folder, and start "
                "it from there, or remount that file system read-write.\n");
}

// The hard-disk check probes the folders the game writes to: the hard-disk
// folder itself (a relaunch's launch data, the kept frame), partition E, and
// the save folders TDATA and UDATA where they exist, where the title keeps
// its saves; each warning names what is really lost. A full disk, which lets
// the probe file be made but keeps nothing written into it, is said as well.
TEST_F(StartupFiles, TheHardDiskCheckNamesTheFolderThatCannotBeWritten) {
  SKIP_WITHOUT_PRIVATE_MOUNTS();
  struct Said {
    std::string folder;  // relative to userdata/hdd
    const char* why;
    bool saves;
  };
  const char* readOnly = "Read-only file system";
  const char* full = "No space left on device";
  struct Row {
    const char* name;
    std::vector<std::string> folders;  // made under userdata/hdd (on the full disk when there is one)
    std::vector<std::string> readOnly, writable;
    bool fullDisk;  // userdata/hdd is a small file system filled to the last byte
    std::vector<Said> said;
  };
  const Row rows[] = {
      {"hdd read-only, E writable", {"E"}, {""}, {"E"}, false, {{"", readOnly, false}}},
      {"E read-only", {"E"}, {"E"}, {}, false, {{"E", readOnly, true}}},
      {"both writable", {"E"}, {}, {}, false, {}},
      {"TDATA and UDATA read-only", {"E/TDATA", "E/UDATA"}, {"E/TDATA", "E/UDATA"}, {}, false,
       {{"E/TDATA", readOnly, true}, {"E/UDATA", readOnly, true}}},
      {"UDATA read-only", {"E/TDATA", "E/UDATA"}, {"E/UDATA"}, {}, false, {{"E/UDATA", readOnly, true}}},
      {"a full disk", {"E/TDATA", "E/UDATA"}, {}, {}, true,
       {{"", full, false}, {"E", full, true}, {"E/TDATA", full, true}, {"E/UDATA", full, true}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Shell shell("shell");
    const std::string hdd = (shell.userdata() / "hdd").string();
    for (const std::string& f : r.folders) fs::create_directories(hdd + "/" + f);
    shell.BeforeExec([hdd, r] {
      if (!fixtures::EnterPrivateMountNamespace()) return false;
      if (r.fullDisk) {
        if (!fixtures::MountTmpfs(hdd, 64 * 1024, false)) return false;
        std::error_code ec;
        for (const std::string& f : r.folders) fs::create_directories(hdd + "/" + f, ec);
        if (ec || !fixtures::FillFileSystem(hdd)) return false;
      }
      for (const std::string& f : r.readOnly)
        if (!fixtures::BindReadOnly(f.empty() ? hdd : hdd + "/" + f)) return false;
      for (const std::string& f : r.writable)
        if (!fixtures::BindWritable(hdd + "/" + f)) return false;
      return true;
    });
    shell.Start({}, {{"KESTREL_HARNESS_BOOT", "quit"}});
    EXPECT_EQ(shell.Wait().exitCode, 0) << shell.Terminal();
    const std::string log = shell.Log();
    for (const Said& s : r.said) {
      const std::string folder = s.folder.empty() ? hdd : hdd + "/" + s.folder;
      const std::string loses = s.saves ? "the game's saves cannot be stored"
                                        : "a relaunch cannot carry its launch data over and the last frame "
                                          "cannot be kept";
      const std::string line = "] error: userdata: cannot write to " + folder + " (" + s.why + "): " + loses +
                               ". Make that folder writable and start the game again.\n";
      EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
    }
    EXPECT_EQ(Count(log, "] error: userdata: cannot write to "), r.said.size()) << log;
  }
}

// The log says which instance runs and, when the number given is not used as
// written (out of range, not a number), what was given and what is used. No
// number and 0 are the same copy as 1 (hard disk hdd, log without a number)
// and are shown as instance 1; the line that says a value is refused gives
// the same range as its advice.
TEST_F(StartupFiles, TheInstanceInUseIsLoggedAndANumberNotUsedAsWrittenIsSaid) {
  struct Row {
    std::vector<std::string> args;
    int folder;  // the hard disk's and the log's number (0: hdd and the unnumbered log)
    std::string running;
    bool said;
  };
  const Row rows[] = {
      {{"--instance", "9"}, 8, "instance 8", true},
      {{"--instance", "99999999999"}, 8, "instance 8", true},
      {{"--instance", "-1"}, 0, "instance 1 (the default)", true},
      {{"--instance", "abc"}, 0, "instance 1 (the default)", true},
      {{"--instance", "3"}, 3, "instance 3", false},
      {{"--instance", "1"}, 0, "instance 1", false},
      {{"--instance", "0"}, 0, "instance 1 (the default)", false},
      {{}, 0, "instance 1 (the default)", false},
  };
  for (const Row& r : rows) {
    std::string joined;
    for (const std::string& a : r.args) joined += a + " ";
    SCOPED_TRACE("arguments: " + joined);
    Shell shell("shell");
    shell.Start(r.args, {{"KESTREL_HARNESS_BOOT", "quit"}});
    const std::string hdd = r.folder < 2 ? "hdd" : "hdd" + std::to_string(r.folder);
    EXPECT_EQ(Field(shell.Line("boot "), "hdd"), (shell.userdata() / hdd).string());
    EXPECT_EQ(shell.Wait().exitCode, 0) << shell.Terminal();
    const std::string name = r.folder < 2 ? "kestrelmoor" : "kestrelmoor-" + std::to_string(r.folder);
    const std::string log = shell.Log(name + ".log");
    const std::string shown = std::to_string(std::max(r.folder, 1));
    EXPECT_NE(log.find("] Instance: " + shown + " (hard disk userdata/" + hdd + ", log userdata/logs/" + name +
                       ".log)\n"),
              std::string::npos)
        << log;
    if (r.said) {
      const std::string said = "] error: instance: --instance \"" + r.args[1] +
                               "\" is not a whole number from 1 to 8, so this copy runs as " + r.running +
                               ". Give a number from 1 to 8 to choose the instance.\n";
      EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
    }
    EXPECT_EQ(log.find("error: instance:") != std::string::npos, r.said) << log;
    EXPECT_EQ(log.find("Instance: 0"), std::string::npos) << log;
  }
}

// A crash in host code names the crashing thread and its registers: the
// harness's own thread writes through a null pointer with a known value in
// r12, and the report gives the thread's id and name, r12 and the faulting
// instruction's address as rip.
TEST_F(StartupFiles, AHostCrashNamesItsThreadAndRegisters) {
  Shell shell("shell");
  shell.Start({}, {{"KESTREL_HARNESS_BOOT", "crash"}});
  const std::string thread = Field(shell.Line("crash "), "thread");
  ASSERT_FALSE(thread.empty()) << shell.Terminal();
  const ChildEnd end = shell.Wait();
  EXPECT_EQ(end.signal, SIGSEGV);
  const std::string log = shell.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\] error: host exception C0000005 at 0x([0-9a-f]+)\n)"))) << log;
  const unsigned long long at = std::stoull(m[1].str(), nullptr, 16);
  EXPECT_NE(log.find("] error:   on host thread " + thread + " (harness-crash)\n"), std::string::npos) << log;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(error:   r12 ([0-9A-F]{16}) r13 )"))) << log;
  EXPECT_EQ(m[1].str(), "05CA1AB1E0DDBA11");
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(error:   rip ([0-9A-F]{16}) eflags [0-9A-F]{16}\n)")))
      << log;
  EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16), at);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(error:   rax 0000000000000000 rbx [0-9A-F]{16} rcx )"))) << log;
}

// A refused copy names a free instance to use, counting from 1 (the default
// copy) like every other message; when all eight run, it says so. The running
// copies are stood in for by this process holding their hard disks' locks.
TEST_F(StartupFiles, ARefusalNamesAFreeInstanceCountingFromOne) {
  shelltest::PrivateXServer server;
  ASSERT_TRUE(server.valid()) << "Xvfb did not start";
  struct Row {
    std::vector<std::string> args;
    std::vector<int> held;  // instances whose hard disk is held (1: hdd)
    std::string said;
  };
  const Row rows[] = {
      {{"--instance", "3"},
       {2, 3, 4, 5, 6, 7, 8},
       "Kestrelmoor is already running as instance 3 from this folder (userdata/hdd3, log "
       "userdata/logs/kestrelmoor-3.log). To run another copy beside it, start it with --instance 1."},
      {{"--instance", "0"},
       {1, 2, 3, 4, 5, 6, 7, 8},
       "Kestrelmoor is already running as instance 1 from this folder (userdata/hdd, log "
       "userdata/logs/kestrelmoor.log). Instances 1 to 8 are all running; close one of them first."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.said);
    Shell shell("shell");
    std::vector<int> locks;
    for (int n : r.held) {
      const fs::path folder = shell.userdata() / (n < 2 ? std::string("hdd") : "hdd" + std::to_string(n));
      fs::create_directories(folder);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << folder;
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << folder;
      locks.push_back(fd);
    }
    shell.Start(r.args);
    for (int i = 0; i < 3000 && !shell.Ended(); ++i) {
      shelltest::CloseWindowsNamed("Kestrelmoor", 0);
      usleep(20000);
    }
    const ChildEnd end = shell.Wait();
    for (int fd : locks) ::close(fd);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_NE(shell.Terminal().find("] error: " + r.said + "\n"), std::string::npos) << shell.Terminal();
  }
}

// A second copy of a running instance is refused; a quit sent to it while its
// box shows ends it, and all the running copy's log gets is the one refusal
// line, in time order with the lines before it.
TEST_F(StartupFiles, ARefusedCopyAddsOneTimeOrderedLineToTheRunningLog) {
  shelltest::PrivateXServer server;
  ASSERT_TRUE(server.valid()) << "Xvfb did not start";
  Shell first("first");
  first.Start({});
  ASSERT_FALSE(first.Line("boot ").empty()) << first.Terminal();
  // Some time on the running copy's clock, so a line stamped with the refused
  // copy's own (younger) clock would come out of order.
  usleep(1500 * 1000);
  const std::string before = first.Log();
  ASSERT_FALSE(before.empty());

  Shell second("second", first);
  second.Start({});
  bool boxShown = false;
  for (int i = 0; i < 1500 && !second.Ended() && !boxShown; ++i) {
    boxShown = shelltest::WindowsNamed("Kestrelmoor").size() >= 2;  // the game window and the box
    if (!boxShown) usleep(20000);
  }
  ASSERT_TRUE(boxShown) << second.Terminal();
  ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
  const ChildEnd end = second.Wait(30000);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_NE(second.Terminal().find("Quit requested by SIGTERM"), std::string::npos) << second.Terminal();

  const std::string after = first.Log();
  ASSERT_EQ(after.rfind(before, 0), 0u) << "the running copy's log lost lines:\n" << after;
  const std::string added = after.substr(before.size());
  EXPECT_TRUE(std::regex_match(added, std::regex(R"(\[\s*\d+\.\d{3}\] error: Kestrelmoor is already running as )"
                                                 R"(instance 1 from this folder [^\n]*\n)")))
      << added;
  const std::vector<double> stamps = Stamps(after);
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_LE(stamps[i - 1], stamps[i]) << after;

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait().exitCode, 0);
}

}  // namespace
