/*
 * Raises SIGTRAP, then again with the default action and the signal unblocked, with _exit as the
 * last resort.
 */
#include "platform/Breakpoint.h"

#include <csignal>
#include <unistd.h>

namespace platform {

void RaiseBreakpointTrap() {
  raise(SIGTRAP);
  signal(SIGTRAP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTRAP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTRAP);
  _exit(128 + SIGTRAP);
}

}  // namespace platform
