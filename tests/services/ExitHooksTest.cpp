// Exit hooks: what the layers above the services register to run before the
// process ends, through the real exit path in a forked child.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/services/Exit.h"
#include "app/services/Log.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TestSupport.h"

namespace {

using testsupport::Lines;
using testsupport::ReadText;
using testsupport::TempDir;

// Each hook logs its letter, so the log shows which ran and in what order.
void HookA() { app::LogPrint(4, "hook A"); }
void HookB() { app::LogPrint(4, "hook B"); }
void HookC() { app::LogPrint(4, "hook C"); }

TEST(ExitHooks, RunOnceEachInRegistrationOrderBeforeTheExitLine) {
  TempDir dir;
  const auto end = shelltest::RunInChild([&] {
    app::OpenLogFile(dir.path().string(), "exit", false);
    if (!app::AddExitHook(HookB) || !app::AddExitHook(HookA)) _exit(20);
    if (!app::AddExitHook(HookB)) _exit(21);  // a second registration is not added again
    if (app::AddExitHook(nullptr)) _exit(22);
    app::ExitNow(7);
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 7);
  auto log = Lines(ReadText(dir / "exit.log"));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].substr(12), "hook B");
  EXPECT_EQ(log[1].substr(12), "hook A");
  EXPECT_EQ(log[2].substr(12), "Exit (7)");
}

TEST(ExitHooks, RegistrationsPastTheLimitAreRefusedAndTheRestStillRun) {
  TempDir dir;
  const auto end = shelltest::RunInChild([&] {
    app::OpenLogFile(dir.path().string(), "exit", false);
    // Distinct functions fill the table; lambdas without captures convert.
    void (*fillers[])() = {[] {}, [] {}, [] {}, [] {}, [] {}, [] {}, [] {}};
    static_assert(sizeof fillers / sizeof fillers[0] == app::kMaxExitHooks - 1);
    if (!app::AddExitHook(HookA)) _exit(20);
    for (auto f : fillers)
      if (!app::AddExitHook(f)) _exit(21);
    if (app::AddExitHook(HookC)) _exit(22);  // the ninth is refused
    app::ExitNow(0);
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exitCode, 0);
  auto log = Lines(ReadText(dir / "exit.log"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(12), "hook A");
  EXPECT_EQ(log[1].substr(12), "Exit (0)");
}

}  // namespace
