#include "app/Handover.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/Window.h"
#include "platform/NamedSemaphore.h"
#include "tests/fixtures/ChildProcess.h"

namespace {

enum class NewSide { Completes, DiesFirst, NeverPresents, CompletesTwice };

// Starts a stand-in for the new process: it waits (as if not yet started)
// until the old side created the semaphore, then checks for the handover.
pid_t StartNewProcess(NewSide behaviour, int& goWrite) {
  int go[2];
  if (pipe(go) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(10);
    static char arg0[] = "Kestrelmoor", arg1[] = "--relaunched";
    static char* argv[] = {arg0, arg1, nullptr};
    app::SetCommandLine(2, argv);
    if (!app::CheckHandover()) _exit(11);
    if (!app::IsHandoverPending()) _exit(12);
    switch (behaviour) {
      case NewSide::Completes:
        app::CompleteHandover();
        _exit(app::IsHandoverPending() ? 13 : 0);
      case NewSide::CompletesTwice:
        app::CompleteHandover();
        app::CompleteHandover();
        pause();  // stays alive: only the post may end the old side's wait
        _exit(0);
      case NewSide::DiesFirst:
        _exit(3);
      case NewSide::NeverPresents:
        pause();
        _exit(0);
    }
  }
  close(go[0]);
  goWrite = go[1];
  return pid;
}

struct Case {
  NewSide behaviour;
  int timeoutMs;
  app::HandoverResult expected;
};

TEST(Handover, OldSideSeesSignalDeathOrTimeOut) {
  const Case cases[] = {
      {NewSide::Completes, 60000, app::HandoverResult::Signalled},
      {NewSide::CompletesTwice, 60000, app::HandoverResult::Signalled},
      {NewSide::DiesFirst, 60000, app::HandoverResult::NewProcessEnded},
      {NewSide::NeverPresents, 300, app::HandoverResult::TimedOut},
  };
  for (const Case& c : cases) {
    int go = -1;
    pid_t child = StartNewProcess(c.behaviour, go);
    ASSERT_GT(child, 0);
    app::HandoverWaiter* waiter = app::CreateHandover(uint32_t(child));
    ASSERT_NE(waiter, nullptr);
    ASSERT_EQ(write(go, "g", 1), 1);
    close(go);
    EXPECT_EQ(app::WaitForHandover(waiter, c.timeoutMs), c.expected) << int(c.behaviour);
    // The name is gone afterwards, whatever the result.
    platform::NamedSemaphore* left =
        platform::OpenNamedSemaphore(app::HandoverEventName(uint32_t(child)));
    EXPECT_EQ(left, nullptr);
    platform::CloseNamedSemaphore(left);
    // The completing stand-in ends by itself right after its post.
    if (c.behaviour != NewSide::Completes) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (c.behaviour == NewSide::Completes) {
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

TEST(Handover, StaleNameFromACrashedProcessIsNotAdoptedAndIsReplaced) {
  // A process that created a name and was killed before removing it.
  const uint32_t fakeChild = 0x7FFF0000u + uint32_t(getpid() % 0xFFFF);
  const std::string name = app::HandoverEventName(fakeChild);
  shelltest::ChildEnd end = shelltest::RunInChild([&] {
    platform::NamedSemaphore* s = platform::CreateNamedSemaphore(name);
    platform::PostNamedSemaphore(s);  // even a left-over count must not leak into the next use
    kill(getpid(), SIGKILL);
  });
  ASSERT_EQ(end.signal, SIGKILL);
  platform::NamedSemaphore* stale = platform::OpenNamedSemaphore(name);
  ASSERT_NE(stale, nullptr) << "the crashed process should have left its name";
  platform::CloseNamedSemaphore(stale);

  // The old side of a later relaunch replaces it with a fresh, unsignalled one.
  app::HandoverWaiter* waiter = app::CreateHandover(fakeChild);
  ASSERT_NE(waiter, nullptr);
  EXPECT_EQ(app::WaitForHandover(waiter, 200), app::HandoverResult::NewProcessEnded);

  // A process that was not relaunched but finds a name with its own id
  // removes it and has nothing pending.
  end = shelltest::RunInChild([] {
    static char arg0[] = "Kestrelmoor";
    static char* argv[] = {arg0, nullptr};
    app::SetCommandLine(1, argv);
    const std::string own = app::HandoverEventName(uint32_t(getpid()));
    platform::CloseNamedSemaphore(platform::CreateNamedSemaphore(own));
    if (app::CheckHandover() || app::IsHandoverPending()) _exit(1);
    platform::NamedSemaphore* again = platform::OpenNamedSemaphore(own);
    _exit(again ? 2 : 0);
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
}

TEST(Handover, NameAndNothingPendingOnANormalStart) {
  EXPECT_EQ(app::HandoverEventName(1234), "/KestrelmoorHandover-1234");
  EXPECT_EQ(app::WaitForHandover(nullptr, 10), app::HandoverResult::NotCreated);
  shelltest::ChildEnd end = shelltest::RunInChild([] {
    static char arg0[] = "Kestrelmoor", arg1[] = "--relaunched";
    static char* argv[] = {arg0, arg1, nullptr};
    app::SetCommandLine(2, argv);
    app::CompleteHandover();  // nothing pending: does nothing
    _exit(app::CheckHandover() || app::IsHandoverPending() ? 1 : 0);
  });
  EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
