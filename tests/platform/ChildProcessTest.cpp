/*
 * Starts real shell commands through the child process calls and judges them from outside, by what
 * they leave in log and pid files and by their state in /proc. Each test works in its own
 * temporary folder, removed when the test's scope ends. RunShell covers the cases that run a
 * script to its end, while the group kill test spawns directly because it needs the child still
 * running. A last test checks that a file lock excludes a second descriptor until the first is
 * closed.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/FileLock.h"

namespace {

struct Dir {
  std::string path;
  Dir() {
    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    char t[] = "/tmp/childproc-XXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() { std::system(("rm -rf " + path).c_str()); }
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Running (a zombie waiting for its reaper no longer runs).
bool Alive(pid_t pid) {
  // Signal 0 only asks whether the pid exists. A zombie passes too, so the state has to come from
  // /proc.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain spaces or parentheses, so the last one is
  // sought. In "123 (sh) Z 1" it is at index 7 and the state at 9. If the process vanished after
  // the kill call, the text is empty and the answer is false.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int RunShell(const std::string& script, const std::string& cwd, int out, int& exitCode) {
  // The "sh" after the script becomes $0, so the script's "$@" holds just the last three. A space,
  // a trailing backslash and a quote would show any re-splitting or lost escaping.
  platform::ChildSpec spec{"/bin/sh", {"sh", "-c", script, "sh", "arg one", "back\\", "q\"uote"}, cwd, -1, out};
  platform::SpawnStage stage;
  int error = 0;
  int pid = platform::SpawnChild(spec, stage, error);
  if (pid < 0) return -1;
  // A false return means the child is still running after that second, so the wait goes on with no
  // upper limit.
  while (!platform::WaitChild(pid, 1000, exitCode)) {
  }
  return pid;
}

TEST(ChildProcess, ArgumentsFolderStreamsAndExitCodes) {
  Dir dir;
  const std::string log = dir.path + "/out.log";
  // O_CLOEXEC keeps this descriptor out of the child, where it would raise the count of open
  // descriptors checked below.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "before\n", 7), 7);
  int exitCode = -1;
  // The child sees its arguments intact, runs in the folder given, writes both
  // streams to the log, and inherits no descriptor beyond the standard three.
  ASSERT_GT(RunShell("printf '%s|' \"$@\"; pwd; echo err >&2; ls /proc/self/fd | wc -l; exit 2", dir.path, fd,
                     exitCode),
            0);
  EXPECT_EQ(exitCode, 2);
  ::close(fd);
  const std::string text = Read(log);
  EXPECT_EQ(text.rfind("before\n", 0), 0u);
  // printf repeats its format for each argument and adds no newline, so the folder from pwd
  // follows the last bar directly.
  EXPECT_NE(text.find("arg one|back\\|q\"uote|" + dir.path + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("err\n"), std::string::npos);
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_NE(text.find("\n4\n"), std::string::npos) << text;

  platform::SpawnStage stage;
  int error = 0;
  platform::ChildSpec missing{dir.path + "/no-such-tool", {"no-such-tool"}, dir.path, -1, -1};
  EXPECT_LT(platform::SpawnChild(missing, stage, error), 0);
  EXPECT_EQ(stage, platform::SpawnStage::SpawnFailed);
  EXPECT_EQ(error, ENOENT);
  // The program exists here and only the folder is missing, so the stage must differ from that of
  // the missing program above.
  platform::ChildSpec badFolder{"/bin/true", {"true"}, dir.path + "/no-such-folder", -1, -1};
  EXPECT_LT(platform::SpawnChild(badFolder, stage, error), 0);
  EXPECT_EQ(stage, platform::SpawnStage::StartFailed);

  ASSERT_GT(RunShell("kill -9 $$", dir.path, -1, exitCode), 0);
  // A child ended by a signal reports 128 plus the signal number, here 137.
  EXPECT_EQ(exitCode, 128 + 9);
}

TEST(ChildProcess, KillingTheGroupEndsGrandchildren) {
  Dir dir;
  const std::string pids = dir.path + "/pids";
  // The pid is written under another name and then renamed, so the polling below cannot read a
  // half-written number. The second sleep keeps the shell itself alive until it is killed.
  platform::ChildSpec spec{"/bin/sh",
                           {"sh", "-c", "sleep 30 & echo $! > " + pids + ".tmp; mv " + pids + ".tmp " + pids +
                                            "; sleep 30"},
                           dir.path, -1, -1};
  platform::SpawnStage stage;
  int error = 0;
  const int pid = platform::SpawnChild(spec, stage, error);
  ASSERT_GT(pid, 0);
  pid_t grandchild = 0;
  // A file that is not there yet reads as empty and atoi gives 0, so the loop goes on, sleeping
  // about 10 seconds in total at most.
  for (int i = 0; i < 2000 && !grandchild; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    grandchild = std::atoi(Read(pids).c_str());
  }
  ASSERT_GT(grandchild, 0);
  int exitCode;
  EXPECT_FALSE(platform::WaitChild(pid, 0, exitCode));
  platform::KillChildGroup(pid);
  // There is no polling here: the direct child must have stopped running by the time
  // KillChildGroup returns.
  EXPECT_FALSE(Alive(pid));
  // The grandchild is not ours to reap; it is gone once init has reaped it.
  for (int i = 0; i < 400 && Alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Alive(grandchild));
}

TEST(ChildProcess, LeftoversAreKilledWhenTheToolEnds) {
  Dir dir;
  const std::string pids = dir.path + "/pids";
  int exitCode = -1;
  ASSERT_GT(RunShell("sleep 30 & echo $! > " + pids + "; exit 0", dir.path, -1, exitCode), 0);
  EXPECT_EQ(exitCode, 0);
  const pid_t leftover = std::atoi(Read(pids).c_str());
  ASSERT_GT(leftover, 0);
  // The polling sleeps for about 2 seconds in total, far less than the leftover's 30, so its
  // natural end should not pass for a kill.
  for (int i = 0; i < 400 && Alive(leftover); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Alive(leftover));
}

// Both descriptors belong to this one process, so the lock must be tied to the opened file and not
// to the process, or the second attempt would succeed.
TEST(FileLock, ExclusiveBetweenDescriptorsAndReleasedOnClose) {
  Dir dir;
  const std::string path = dir.path + "/build.lock";
  const int a = platform::OpenLockFile(path);
  const int b = platform::OpenLockFile(path);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(platform::TryLockFile(a), platform::LockResult::Locked);
  EXPECT_EQ(platform::TryLockFile(b), platform::LockResult::Busy);
  // A child process does not inherit the lock's descriptor.
  EXPECT_NE(::fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
  platform::CloseLockFile(a);
  EXPECT_EQ(platform::TryLockFile(b), platform::LockResult::Locked);
  platform::CloseLockFile(b);
  EXPECT_LT(platform::OpenLockFile(dir.path), -0);  // a folder cannot be the lock file
  EXPECT_LT(platform::OpenLockFile(dir.path + "/missing/build.lock"), 0);
}

}  // namespace
