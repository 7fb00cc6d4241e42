/*
 * Wraps POSIX named semaphores in heap-allocated handles, and tests whether a process has ended. A
 * handle comes from creating or opening a name and must be closed once; removing the name is a
 * separate step.
 */
#include "platform/NamedSemaphore.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

namespace platform {

struct NamedSemaphore {
  sem_t* sem;
};

NamedSemaphore* CreateNamedSemaphore(const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem != SEM_FAILED) return new NamedSemaphore{sem};
    if (errno != EEXIST) return nullptr;
    // Clears the name for the second attempt; if it is taken again by then, the result is null.
    sem_unlink(name.c_str());
  }
  return nullptr;
}

NamedSemaphore* OpenNamedSemaphore(const std::string& name) {
  sem_t* sem = sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return nullptr;
  return new NamedSemaphore{sem};
}

bool PostNamedSemaphore(NamedSemaphore* semaphore) {
  return semaphore && sem_post(semaphore->sem) == 0;
}

bool WaitNamedSemaphore(NamedSemaphore* semaphore, int64_t timeoutNs) {
  if (!semaphore) return false;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  // sem_timedwait takes an absolute time, so a retry after EINTR does not lengthen the wait.
  // 900,000,000 ns plus a timeout of 300,000,000 carries one second and leaves 200,000,000. A
  // negative timeout counts as zero.
  int64_t ns = deadline.tv_nsec + (timeoutNs > 0 ? timeoutNs : 0);
  deadline.tv_sec += time_t(ns / 1'000'000'000);
  deadline.tv_nsec = long(ns % 1'000'000'000);
  for (;;) {
    if (sem_timedwait(semaphore->sem, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void CloseNamedSemaphore(NamedSemaphore* semaphore) {
  if (!semaphore) return;
  sem_close(semaphore->sem);
  delete semaphore;
}

bool RemoveNamedSemaphore(const std::string& name) { return sem_unlink(name.c_str()) == 0; }

bool ProcessHasEnded(int pid) {
  siginfo_t info{};
  // With WNOHANG a child still running also returns 0, but leaves si_pid at 0.
  if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
  if (errno != ECHILD) return false;
  // For a process that is no child, signal 0 only probes; EPERM would mean it exists.
  return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace platform
