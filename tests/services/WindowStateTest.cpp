// The window state every thread reads and the requests any thread may make,
// with and without the shell's registered side.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/services/WindowState.h"
#include "tests/fixtures/LogCapture.h"

namespace {

// Atomic because the callbacks add to these on a second thread in one test, while the test's own
// thread reads them.
std::atomic<int> g_quits{0};
std::atomic<int> g_applies{0};
void CountQuit() { ++g_quits; }
void CountApply() { ++g_applies; }

class WindowRequestsTest : public ::testing::Test {
 protected:
  // The registration outlives a test, so each one starts from default-constructed requests and
  // zero counts.
  void SetUp() override {
    app::SetWindowRequests({});
    g_quits = 0;
    g_applies = 0;
  }
  void TearDown() override { app::SetWindowRequests({}); }
};

// A quit before the window exists is answered by the caller (it ends the
// program itself): nothing is queued and no error line is written.
TEST_F(WindowRequestsTest, BeforeTheWindowExistsQuitIsNoErrorAndApplyDoesNothing) {
  testlog::Capture capture;
  // A known starting value, so the check below shows that an apply request with nothing registered
  // left the state alone.
  app::SetDisplayApplyState(0);
  app::RequestApplyDisplayMode();
  EXPECT_FALSE(app::RequestQuit());
  EXPECT_EQ(app::DisplayApplyState(), 0u);
  EXPECT_FALSE(capture.HasSubstring("Could not queue quit event")) << capture.Dump();
  EXPECT_FALSE(capture.HasSubstring("3|")) << capture.Dump();
}

TEST_F(WindowRequestsTest, RegisteredRequestsRunOnTheCallingThread) {
  app::WindowRequests requests;
  requests.quit = CountQuit;
  requests.applyDisplayMode = CountApply;
  app::SetWindowRequests(requests);
  // The join comes before the counts are read, so all three requests have been made by then. Two
  // applies must count as 2: repeated requests are not merged into one.
  std::thread([] {
    app::RequestQuit();
    app::RequestApplyDisplayMode();
    app::RequestApplyDisplayMode();
  }).join();
  EXPECT_EQ(g_quits.load(), 1);
  EXPECT_EQ(g_applies.load(), 2);
}

TEST(WindowState, SizesPackAndClampAndFlagsReadBack) {
  struct Case {
    int width, height;
    uint64_t packed;
  };
  // A negative dimension is stored as 0 and leaves the other one intact, so -5 by 720 reads back
  // as 0 by 720. The 16384 square must come through unclamped.
  const Case cases[] = {{1920, 1080, app::PackSize(1920, 1080)},
                        {0, 0, 0},
                        {-5, 720, app::PackSize(0, 720)},
                        {640, -1, app::PackSize(640, 0)},
                        {16384, 16384, app::PackSize(16384, 16384)}};
  for (const Case& c : cases) {
    app::SetDrawableSize(c.width, c.height);
    EXPECT_EQ(app::DrawableSize(), c.packed) << c.width << "x" << c.height;
  }
  // Unequal values, so that swapped halves would show up.
  EXPECT_EQ(app::PackedWidth(app::PackSize(3, 4)), 3u);
  EXPECT_EQ(app::PackedHeight(app::PackSize(3, 4)), 4u);
  app::SetDesktopSize(2560, 1440);
  EXPECT_EQ(app::GetDesktopSize(), app::PackSize(2560, 1440));
  // Both flags are held true together, which shows that setting one does not clear the other.
  app::SetWindowFocused(true);
  app::SetWindowMinimized(true);
  EXPECT_TRUE(app::IsWindowFocused());
  EXPECT_TRUE(app::IsWindowMinimized());
  app::SetWindowFocused(false);
  app::SetWindowMinimized(false);
  EXPECT_FALSE(app::IsWindowFocused());
  EXPECT_FALSE(app::IsWindowMinimized());
}

}  // namespace
