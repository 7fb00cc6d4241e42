#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {
namespace {

// What the child reports through the exec pipe when it fails before exec.
struct ChildFailure {
  int stage;  // 1 spawn (exec), 2 start (set-up)
  int error;
};

[[noreturn]] void ChildFail(int pipeFd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(pipeFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

int PidFdOpen(int pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

int SpawnChild(const ChildSpec& spec, SpawnStage& stage, int& errorCode) {
  stage = SpawnStage::Started;
  errorCode = 0;
  std::vector<char*> argv;
  for (const std::string& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    stage = SpawnStage::SpawnFailed;
    errorCode = errno;
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    stage = SpawnStage::SpawnFailed;
    errorCode = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (::setpgid(0, 0) != 0) ChildFail(pipeFds[1], 2);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(pipeFds[1], 2);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // This program ignores SIGPIPE; a tool gets the usual action back.
    ::signal(SIGPIPE, SIG_DFL);
    if (spec.stdinFd >= 0 && ::dup2(spec.stdinFd, 0) < 0) ChildFail(pipeFds[1], 2);
    if (spec.outputFd >= 0 && (::dup2(spec.outputFd, 1) < 0 || ::dup2(spec.outputFd, 2) < 0)) ChildFail(pipeFds[1], 2);
    if (!spec.workingDirectory.empty() && ::chdir(spec.workingDirectory.c_str()) != 0) ChildFail(pipeFds[1], 2);
    // Everything else is close-on-exec already; this also catches descriptors
    // opened by libraries that did not ask for it. The exec pipe stays until exec.
    if (pipeFds[1] > 3) ::close_range(3, unsigned(pipeFds[1]) - 1, 0);
    ::close_range(unsigned(pipeFds[1]) + 1, ~0u, 0);
    ::execv(spec.program.c_str(), argv.data());
    ChildFail(pipeFds[1], 1);
  }
  ::setpgid(pid, pid);  // also from the parent, so a kill right away reaches the group
  ::close(pipeFds[1]);
  ChildFailure failure{0, 0};
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (n == ssize_t(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    stage = failure.stage == 1 ? SpawnStage::SpawnFailed : SpawnStage::StartFailed;
    errorCode = failure.error;
    return -1;
  }
  return pid;
}

bool WaitChild(int pid, int timeoutMs, int& exitCode) {
  int pidfd = PidFdOpen(pid);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    ::close(pidfd);
    if (r == 0) return false;
  } else {
    // Without pidfd (old kernels): poll the state in small steps.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The child is a zombie now, so its group id cannot be reused: kill what it
  // left behind, then reap it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) exitCode = 1;
  else if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exitCode = 128 + WTERMSIG(status);
  else exitCode = 1;
  return true;
}

void KillChildGroup(int pid) {
  ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
