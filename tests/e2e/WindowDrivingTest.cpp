// Keys, photographs and close requests reach only a window a lookup found:
// one sent to window 0 (the id of a lookup that found nothing) would go to
// no window without a word, and the program would wait for it for ever. A
// lookup walks the whole window tree, and other programs' windows come and
// go meanwhile.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/e2e/WindowDriving.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/XWindows.h"

namespace {

// A display of the test's own: its windows meet no other test's.
class WindowDriving : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.valid()) << "Xvfb did not start"; }
  const shelltest::PrivateXServer server_;
};

TEST_F(WindowDriving, NothingIsSentToWindowZeroAndTheTestSaysWhose) {
  const fixtures::TempDir dir("window-zero");
  const std::string ran = dir / "ran";
  struct Case {
    const char* what;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"a close request", [] { e2e::CloseWindow(0, "the second copy"); }},
      {"keys", [&] { e2e::RunOnWindow(0, "the second copy", "touch " + fixtures::ShellQuoted(ran)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NONFATAL_FAILURE(c.send(), "the second copy");
  }
  EXPECT_FALSE(fixtures::HostExists(ran)) << "the keys were sent with no window to go to";
  EXPECT_FALSE(shelltest::RequestClose(0)) << "a close request to window 0 was taken as sent";
}

TEST_F(WindowDriving, ALookupThatFindsNothingFailsTheTest) {
  unsigned long found = 1;
  EXPECT_NONFATAL_FAILURE(found = e2e::FindWindowOf(getpid(), "this test's process", 1),
                          "no window of this test's process");
  EXPECT_EQ(found, 0u);
}

// Each lookup finds the window while another program makes and destroys
// windows all the time.
TEST_F(WindowDriving, ALookupFindsTheWindowWhileOtherWindowsComeAndGo) {
  const shelltest::ProcessWindow own;
  ASSERT_NE(own.id(), 0u);
  const shelltest::WindowChurn churn;
  ASSERT_TRUE(churn.valid());
  const int lookups = 60;
  int missed = 0;
  for (int i = 0; i < lookups; ++i) {
    const std::vector<unsigned long> windows = shelltest::WindowsOfProcess(getpid());
    missed += windows.empty() || windows.back() != own.id();
  }
  EXPECT_EQ(missed, 0) << "lookups that missed the window, of " << lookups << " (" << churn.churned()
                       << " other windows came and went)";
  EXPECT_GT(churn.churned(), 0u);
}

}  // namespace
