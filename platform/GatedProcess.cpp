/*
 * Starts a child by fork with two close-on-exec pipes: the child blocks reading one until its
 * write end closes, and reports a failed execv through the other. StartGatedProcess fills
 * GatedProcess with the parent's pipe ends and the child's id, and OpenGate uses up both ends.
 * OpenGate must therefore follow a successful start, once per process.
 */
#include "platform/GatedProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

bool StartGatedProcess(const std::string& program, const std::vector<std::string>& arguments, GatedProcess& out,
                       int& errorCode) {
  int gate[2], error[2];
  if (pipe2(gate, O_CLOEXEC) != 0) {
    errorCode = errno;
    return false;
  }
  if (pipe2(error, O_CLOEXEC) != 0) {
    errorCode = errno;
    close(gate[0]);
    close(gate[1]);
    return false;
  }
  // Everything the child touches is built before the fork: after it only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    errorCode = errno;
    for (int fd : {gate[0], gate[1], error[0], error[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGPIPE, SIG_DFL);  // ignored here; the new program decides for itself
    // Marks the descriptors rather than closing them, as the child still needs gate[0] and
    // error[1] until execv.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // While the child held this write end, its own read would never reach end of file.
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    execv(program.c_str(), argv.data());
    const int e = errno;
    (void)!write(error[1], &e, sizeof e);
    _exit(127);
  }
  close(gate[0]);
  // A successful exec must leave no writer, or OpenGate's read would never end.
  close(error[1]);
  out.pid = pid;
  out.gateFd = gate[1];
  out.errorFd = error[0];
  return true;
}

bool OpenGate(GatedProcess& process, int& errorCode) {
  CloseFd(process.gateFd);
  int e = 0;
  ssize_t got;
  while ((got = read(process.errorFd, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  CloseFd(process.errorFd);
  // A whole errno means execv failed, so the child is reaped here; after success it is left
  // unreaped.
  if (got == ssize_t(sizeof e)) {
    errorCode = e;
    waitpid(process.pid, nullptr, 0);
    return false;
  }
  return true;
}

}  // namespace platform
