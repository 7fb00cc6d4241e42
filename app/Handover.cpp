/*
 * Lets a relaunched process tell the previous instance when to stop waiting, through a named
 * semaphore keyed by the new process's id. The old side calls CreateHandover, then
 * WaitForHandover; the new side calls CheckHandover, then CompleteHandover. The semaphore must
 * exist before CheckHandover runs, which looks once and otherwise reports no handover.
 */
#include "app/Handover.h"

#include <unistd.h>

#include <atomic>

#include "app/Window.h"
#include "app/services/Log.h"
#include "app/services/TitleProfile.h"
#include "platform/Clock.h"
#include "platform/NamedSemaphore.h"

namespace app {
namespace {

std::atomic<bool> g_pending{false};
platform::NamedSemaphore* g_semaphore = nullptr;  // written before other threads exist

// Longest single wait, 20 ms, so that the other process's end is noticed between waits.
constexpr int64_t kPollSliceNs = 20'000'000;

}  // namespace

struct HandoverWaiter {
  std::string name;
  uint32_t processId = 0;
  platform::NamedSemaphore* semaphore = nullptr;
};

// Both processes must build the same name: without a title word, id 42 gives /Handover-42.
std::string HandoverEventName(uint32_t processId) {
  const char* word = Profile().title_word ? Profile().title_word : "";
  // Appended piece by piece: a literal put in front of a temporary string
  // reads to GCC 12's Release optimiser as an overlapping copy.
  std::string name = "/";
  name += word;
  name += "Handover-";
  name += std::to_string(processId);
  return name;
}

bool CheckHandover() {
  const std::string name = HandoverEventName(uint32_t(getpid()));
  platform::NamedSemaphore* semaphore = platform::OpenNamedSemaphore(name);
  if (!semaphore) return false;
  // Either way the name has served: nobody else may find it later.
  platform::RemoveNamedSemaphore(name);
  if (!IsRelaunchedProcess()) {
    platform::CloseNamedSemaphore(semaphore);
    return false;
  }
  g_semaphore = semaphore;
  // Set after the pointer, so whoever sees the flag also finds the semaphore.
  g_pending.store(true);
  LogPrint(1, "handover: the previous instance waits for the first frames");
  return true;
}

bool IsHandoverPending() { return g_pending.load(); }

void CompleteHandover() {
  // The exchange lets one caller through, so the semaphore is posted and closed once.
  if (!g_pending.exchange(false)) return;
  // Revealed before the post, while the old instance may still be waiting.
  RevealGameWindow(false);
  platform::PostNamedSemaphore(g_semaphore);
  platform::CloseNamedSemaphore(g_semaphore);
  g_semaphore = nullptr;
}

HandoverWaiter* CreateHandover(uint32_t newProcessId) {
  auto* waiter = new HandoverWaiter;
  waiter->name = HandoverEventName(newProcessId);
  waiter->processId = newProcessId;
  waiter->semaphore = platform::CreateNamedSemaphore(waiter->name);
  if (!waiter->semaphore) {
    delete waiter;
    return nullptr;
  }
  return waiter;
}

// Consumes the waiter: it is deleted on return, whatever the result.
HandoverResult WaitForHandover(HandoverWaiter* waiter, int timeoutMs) {
  if (!waiter) return HandoverResult::NotCreated;
  const int64_t deadline = platform::MonotonicNanoseconds() + int64_t(timeoutMs) * 1'000'000;
  HandoverResult result = HandoverResult::TimedOut;
  for (;;) {
    const int64_t remaining = deadline - platform::MonotonicNanoseconds();
    // A timeout of zero or less ends here without trying the semaphore.
    if (remaining <= 0) break;
    if (platform::WaitNamedSemaphore(waiter->semaphore, std::min(remaining, kPollSliceNs))) {
      result = HandoverResult::Signalled;
      break;
    }
    if (platform::ProcessHasEnded(int(waiter->processId))) {
      // It may have posted just before it ended.
      result = platform::WaitNamedSemaphore(waiter->semaphore, 0) ? HandoverResult::Signalled
                                                                   : HandoverResult::NewProcessEnded;
      break;
    }
  }
  // Needed when the new process ended or stalled before CheckHandover removed the name.
  platform::RemoveNamedSemaphore(waiter->name);
  platform::CloseNamedSemaphore(waiter->semaphore);
  delete waiter;
  return result;
}

}  // namespace app
