/*
 * Checks how a display mode is planned and applied, and how a hidden window is revealed. The plan
 * table hands made-up display facts to PlanDisplayMode, which needs no window, and compares the
 * plan it returns. The fixture tests start an X server of their own, open a real SDL window and
 * compare both SDL's window state and the captured log lines. Each of these tests is a sequence: a
 * step starts from the state the step before it left, so its calls cannot be reordered freely.
 */
#include "app/DisplayMode.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/Window.h"
#include "app/services/Settings.h"
#include "app/services/Log.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/XWindows.h"

namespace shelltest {
// tests/app/WindowViewable.cpp
bool IsWindowNamedViewable(const std::string& name);
}  // namespace shelltest

namespace {

using app::DisplayAction;
using app::DisplayFacts;
using app::MonitorMode;

// One row of the plan table: the arguments of PlanDisplayMode, then the plan it must return.
// logicalW and logicalH are compared only in Windowed rows and modeIndex only in Exclusive rows,
// so the 0 and -1 elsewhere check nothing. The action and the error text are compared in every
// row.
struct PlanCase {
  const char* name;
  uint32_t mode, width, height;
  bool useDesktop;
  DisplayFacts facts;
  DisplayAction action;
  int logicalW, logicalH, modeIndex;
  const char* error;
};

// Describes a 1920x1080 monitor whose current mode is also its desktop mode, so a row varies just
// the refresh rate, the mode list, the density, the usable area and the driver. Leaving usableW at
// 0 keeps hasUsableBounds false, which stands for a display that reports no usable area.
DisplayFacts Facts(std::vector<MonitorMode> modes, int currentRefresh, float density = 1.0f,
                   int usableW = 0, int usableH = 0, const char* driver = "x11") {
  DisplayFacts f;
  f.desktop = {1920, 1080, currentRefresh};
  f.hasCurrent = true;
  f.current = f.desktop;
  f.modes = std::move(modes);
  f.windowDensity = density;
  f.hasUsableBounds = usableW > 0;
  f.usableWidth = usableW;
  f.usableHeight = usableH;
  f.videoDriver = driver;
  return f;
}

// Adds window borders to the facts; they reduce the room for the content. A usable area of
// 1920x1040 less a 20x40 frame leaves 1900x1000, so 3840x2160 is scaled by 1000/2160 to 1778x1000.
// Without the frame the factor is 1040/2160, which gives 1849x1040.
DisplayFacts Framed(DisplayFacts f, int frameWidth, int frameHeight) {
  f.frameWidth = frameWidth;
  f.frameHeight = frameHeight;
  return f;
}

// Windowed rows divide the requested size by the density and then shrink it to fit, keeping its
// shape: 2560x1440 at density 2 becomes 1280x720. The edge rows pin the limits: a size of 0
// becomes 1x1, and a density of 0 is treated as 0.1, so 100 becomes 1000 instead of a division by
// zero.
TEST(DisplayModePlan, TableOfModes) {
  // Two entries have the size 1920x1080, so the current refresh rate decides between them: 144 Hz
  // picks index 1 and 60 Hz picks index 0. The 1280x720 entry lets the Wayland row ask for a size
  // that is in the list and still expect a failure.
  const std::vector<MonitorMode> twoRates = {{1920, 1080, 60}, {1920, 1080, 144}, {1280, 720, 60}};
  // Seen from 60 Hz both entries are 10 Hz away, so a later entry must be strictly nearer to
  // replace an earlier one.
  const std::vector<MonitorMode> tie = {{1920, 1080, 50}, {1920, 1080, 70}};
  const PlanCase cases[] = {
      {"fit to usable area", 2, 3840, 2160, false, Facts({}, 60, 1.0f, 1920, 1040),
       DisplayAction::Windowed, 1849, 1040, -1, ""},
      {"fit with the frame", 2, 3840, 2160, false, Framed(Facts({}, 60, 1.0f, 1920, 1040), 20, 40),
       DisplayAction::Windowed, 1778, 1000, -1, ""},
      {"density 2", 2, 2560, 1440, false, Facts({}, 60, 2.0f, 3840, 2160), DisplayAction::Windowed,
       1280, 720, -1, ""},
      {"never grows", 2, 800, 600, false, Facts({}, 60, 1.0f, 1920, 1040), DisplayAction::Windowed,
       800, 600, -1, ""},
      {"zero size", 2, 0, 0, false, Facts({}, 60), DisplayAction::Windowed, 1, 1, -1, ""},
      {"tiny density", 2, 100, 100, false, Facts({}, 60, 0.0f), DisplayAction::Windowed, 1000,
       1000, -1, ""},
      {"nearest refresh 144", 0, 1920, 1080, false, Facts(twoRates, 144), DisplayAction::Exclusive,
       0, 0, 1, ""},
      {"nearest refresh 60", 0, 1920, 1080, false, Facts(twoRates, 60), DisplayAction::Exclusive,
       0, 0, 0, ""},
      {"equal distance keeps the earlier", 0, 1920, 1080, false, Facts(tie, 60),
       DisplayAction::Exclusive, 0, 0, 0, ""},
      {"no matching mode", 0, 1920, 1080, false, Facts({{1280, 720, 60}}, 60), DisplayAction::Fail,
       0, 0, -1, "No enumerated fullscreen mode matches 1920x1080 on this display."},
      {"empty list", 0, 1280, 720, false, Facts({}, 60), DisplayAction::Fail, 0, 0, -1,
       "No enumerated fullscreen mode matches 1280x720 on this display."},
      {"desktop size means borderless", 0, 0, 0, true, Facts({}, 60), DisplayAction::Desktop, 0, 0,
       -1, ""},
      {"borderless", 1, 1280, 720, false, Facts({}, 60), DisplayAction::Desktop, 0, 0, -1, ""},
      {"unknown mode", 7, 1280, 720, false, Facts({}, 60), DisplayAction::Desktop, 0, 0, -1, ""},
      {"wayland mismatch", 0, 1280, 720, false, Facts(twoRates, 60, 1.0f, 0, 0, "wayland"),
       DisplayAction::Fail, 0, 0, -1,
       "Wayland cannot switch the monitor mode. Use Borderless for this resolution."},
      {"wayland desktop size", 0, 1920, 1080, false, Facts(twoRates, 60, 1.0f, 0, 0, "wayland"),
       DisplayAction::Desktop, 0, 0, -1, ""},
  };
  for (const PlanCase& c : cases) {
    app::DisplayPlan plan = app::PlanDisplayMode(c.mode, c.width, c.height, c.useDesktop, c.facts);
    EXPECT_EQ(plan.action, c.action) << c.name;
    EXPECT_EQ(plan.error, c.error) << c.name;
    if (c.action == DisplayAction::Windowed) {
      EXPECT_EQ(plan.logicalWidth, c.logicalW) << c.name;
      EXPECT_EQ(plan.logicalHeight, c.logicalH) << c.name;
    }
    if (c.action == DisplayAction::Exclusive) {
      EXPECT_EQ(plan.modeIndex, c.modeIndex) << c.name;
    }
  }
}

// Covers a character of three UTF-8 bytes, a null pointer, which gives an empty string, and a
// character outside the 16-bit range, which needs four bytes.
TEST(Window, WideTextToUtf8) {
  EXPECT_EQ(app::WideToUtf8(L"Kestrelmoor \u2013 PC Port"), "Kestrelmoor \xE2\x80\x93 PC Port");
  EXPECT_EQ(app::WideToUtf8(nullptr), "");
  EXPECT_EQ(app::WideToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

// The real window under Xvfb.
class DisplayModeWindow : public ::testing::Test {
 protected:
  // A skip or a failed assertion here returns early, and the test body does not run. TearDown
  // still does, so it has to cope with a window and a server that were never made.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (Xvfb)";
    // A display of its own: other tests' windows taking focus would undo an
    // exclusive fullscreen mode on a shared one.
    server_ = std::make_unique<shelltest::PrivateXServer>();
    ASSERT_TRUE(server_->valid()) << "Xvfb did not start";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_DisplayMode desktop{};
    ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &desktop), 0);
    desktop_ = desktop;
    // The log may call this from another thread, as in the reveal test, hence the lock. Only level
    // 3 gets a prefix, so a test can tell an error from an ordinary line by its text.
    app::SetLogCapture([this](int level, const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back((level == 3 ? "error: " : "") + m);
    });
  }
  // The order matters. The capture goes first because its callback holds a pointer to this
  // fixture, the window is destroyed while SDL is still running, and the server stops last because
  // SDL is connected to it until SDL_Quit.
  void TearDown() override {
    app::SetLogCapture(nullptr);
    if (window_) SDL_DestroyWindow(window_);
    app::SetMainWindow(nullptr);
    SDL_Quit();
    server_.reset();
  }
  void CreateWindow(bool hidden) {
    window_ = SDL_CreateWindow("display test", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640,
                               480, SDL_WINDOW_RESIZABLE | (hidden ? SDL_WINDOW_HIDDEN : 0));
    ASSERT_NE(window_, nullptr);
    app::SetMainWindow(window_);
  }
  // Empties the buffer as it returns it, so each comparison covers just the lines logged since the
  // previous call.
  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Builds the exact line expected after a mode is applied. The logical size is used for the
  // drawable size too, so it holds only at density 1, and the monitor mode is that of the desktop,
  // which is why no test here switches to another resolution.
  std::string ModeLine(uint32_t mode, uint32_t w, uint32_t h, int lw, int lh, int applied) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "display: mode %u, selected %ux%u, logical %dx%d, drawable %dx%d, monitor mode "
                  "%dx%d at %.2f Hz, applied %d",
                  mode, w, h, lw, lh, lw, lh, desktop_.w, desktop_.h, double(desktop_.refresh_rate),
                  applied);
    return text;
  }
  std::unique_ptr<shelltest::PrivateXServer> server_;
  SDL_Window* window_ = nullptr;
  SDL_DisplayMode desktop_{};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(DisplayModeWindow, EachModeLogsItsLineAndExclusiveIsRestored) {
  CreateWindow(false);
  const uint32_t dw = uint32_t(desktop_.w), dh = uint32_t(desktop_.h);

  // Exclusive fullscreen in the monitor's own mode.
  app::ApplyDisplayModeWith(true, {0, app::PackSize(dw, dh), false});
  // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit plus one more. Masking
  // with it tells the three states apart: both bits for borderless, the single bit for exclusive,
  // 0 for a window.
  EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP, SDL_WINDOW_FULLSCREEN);
  EXPECT_EQ(app::DisplayApplyState(), 0u);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{ModeLine(0, dw, dh, int(dw), int(dh), 1)});
  EXPECT_EQ(app::DrawableSize(), app::PackSize(dw, dh));

  // Before the process ends the desktop's mode is back and the window is out of fullscreen.
  EXPECT_TRUE(app::RestoreDisplayMode());
  EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
  SDL_DisplayMode current{};
  ASSERT_EQ(SDL_GetCurrentDisplayMode(0, &current), 0);
  EXPECT_EQ(current.w, desktop_.w);
  EXPECT_EQ(current.h, desktop_.h);
  // The first call already gave the mode back, so a second one has nothing to restore and reports
  // false.
  EXPECT_FALSE(app::RestoreDisplayMode());

  // Borderless fullscreen on the desktop.
  app::ApplyDisplayModeWith(false, {1, app::PackSize(640, 480), false});
  EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP,
            SDL_WINDOW_FULLSCREEN_DESKTOP);
  // The selected 640x480 is logged as asked, but a borderless window takes the desktop's size.
  EXPECT_EQ(TakeLines(), std::vector<std::string>{ModeLine(1, 640, 480, int(dw), int(dh), 1)});
  EXPECT_FALSE(app::RestoreDisplayMode()) << "borderless changes no monitor mode";

  // Alt+Return leaves fullscreen and comes back to the kind last set.
  app::ToggleFullscreen();
  EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
  app::ToggleFullscreen();
  EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP,
            SDL_WINDOW_FULLSCREEN_DESKTOP);
  // The window it made is the settings' size (the desktop's here) fitted to the screen.
  const std::string desktopSize = std::to_string(dw) + "x" + std::to_string(dh);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "display: Alt+Enter switched to a window, logical " + desktopSize,
                             "display: Alt+Enter switched to fullscreen, logical " + desktopSize}));

  // A window twice the desktop's size shrinks uniformly to the usable area.
  app::DisplayFacts facts;
  ASSERT_TRUE(app::ReadDisplayFacts(window_, facts));
  // The expected size comes from the planner with the facts just read, since the usable area
  // depends on the display. The facts must be read before the mode is applied.
  app::DisplayPlan plan = app::PlanDisplayMode(2, dw * 2, dh * 2, false, facts);
  app::ApplyDisplayModeWith(false, {2, app::PackSize(dw * 2, dh * 2), false});
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  EXPECT_EQ(w, plan.logicalWidth);
  EXPECT_EQ(h, plan.logicalHeight);
  EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             ModeLine(2, dw * 2, dh * 2, plan.logicalWidth, plan.logicalHeight, 1)});
}

TEST_F(DisplayModeWindow, MissingExclusiveModeFallsBackToAFittedWindowAtStartUp) {
  CreateWindow(false);
  app::ApplyDisplayModeWith(true, {0, app::PackSize(1000, 700), false});
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "error: display: could not apply mode 0 at 1000x700: No enumerated fullscreen mode "
            "matches 1000x700 on this display.");
  EXPECT_EQ(lines[1], "display: unavailable startup fullscreen mode, using a fitted window");
  // The line still names mode 0 as selected, and its final 0 records that this mode was not
  // applied, although a 1000x700 window was made.
  EXPECT_EQ(lines[2], ModeLine(0, 1000, 700, 1000, 700, 0));
  EXPECT_EQ(app::DisplayApplyState(), 2u);

  // Not at start-up: the failure is logged and nothing falls back.
  app::ApplyDisplayModeWith(false, {0, app::PackSize(1000, 600), false});
  lines = TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  // The selected height is 600 but the logical height is still 700: the window from the first
  // request was left as it was.
  EXPECT_EQ(lines[1], ModeLine(0, 1000, 600, 1000, 700, 0));
}

TEST_F(DisplayModeWindow, HiddenWindowStaysHiddenAndEarlyRequestsDoNothing) {
  app::SetDisplayApplyState(0);
  app::RequestApplyDisplayMode();  // no window yet
  EXPECT_EQ(app::DisplayApplyState(), 0u);
  CreateWindow(true);
  app::ApplyDisplayModeWith(true, {1, app::PackSize(0, 0), true});
  EXPECT_NE(SDL_GetWindowFlags(window_) & SDL_WINDOW_HIDDEN, 0u);
  EXPECT_EQ(app::DisplayApplyState(), 0u);
  app::ApplyDisplayModeWith(true, {2, app::PackSize(800, 600), false});
  // Applying a mode must not show the window, whether it is borderless or windowed; showing it is
  // left to the reveal.
  EXPECT_NE(SDL_GetWindowFlags(window_) & SDL_WINDOW_HIDDEN, 0u);
}

// A size of 0 in the settings means the desktop as it is when the mode is
// applied, not as it was captured earlier.
TEST_F(DisplayModeWindow, ApplyTakesTheDesktopSizeBeforeBuildingTheRequest) {
  CreateWindow(false);
  app::Settings& settings = app::GetSettings();
  const app::Settings saved = settings;
  settings.display_mode = 2;
  settings.width = 0;
  settings.height = 0;
  app::SetDesktopSize(111, 222);  // stale
  app::ApplyDisplayMode(false);
  // Put back before the first assertion, because a failing ASSERT returns from the test and would
  // leave the changed settings to later tests.
  settings = saved;
  const std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  char selected[64];
  std::snprintf(selected, sizeof selected, "display: mode 2, selected %dx%d,", desktop_.w, desktop_.h);
  EXPECT_EQ(lines[0].rfind(selected, 0), 0u) << lines[0];
  EXPECT_EQ(app::DesktopSize(), app::PackSize(uint32_t(desktop_.w), uint32_t(desktop_.h)));
}

// A reveal whose event the queue refuses is not lost: the requesting thread
// waits, and the main thread shows the window at its next pass of the loop.
TEST_F(DisplayModeWindow, RevealThatCannotBeQueuedIsDoneByTheMainThread) {
  CreateWindow(true);
  ASSERT_TRUE(app::RegisterWindowEvents());  // this thread is the main thread
  ASSERT_FALSE(shelltest::IsWindowNamedViewable("display test"));
  // Returning 0 makes SDL drop the event, so the presenter thread's reveal request cannot enter
  // the queue while other events pass.
  SDL_SetEventFilter([](void*, SDL_Event* e) { return e->type == app::RevealWindowEvent() ? 0 : 1; }, nullptr);
  std::atomic<bool> returned{false};
  std::thread presenter([&] {
    app::RevealGameWindow(false);
    returned = true;
  });
  bool serviced = false;
  const Uint32 deadline = SDL_GetTicks() + 20000;
  while (!returned && !SDL_TICKS_PASSED(SDL_GetTicks(), deadline)) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) app::HandleWindowRequest(event);
    // The call stands on the left of the || so that it runs on every pass, even after serviced has
    // become true.
    serviced = app::ServicePendingReveal() || serviced;
    SDL_Delay(5);
  }
  presenter.join();
  SDL_SetEventFilter(nullptr, nullptr);
  EXPECT_TRUE(serviced);
  EXPECT_FALSE(app::ServicePendingReveal()) << "carried out once";
  EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_HIDDEN, 0u);
  bool viewable = false;
  // The X server maps a window asynchronously, so SDL's flag can change before the window is
  // viewable. This allows about two seconds, 200 tries of 10 ms.
  for (int i = 0; i < 200 && !viewable; ++i) {
    SDL_PumpEvents();
    viewable = shelltest::IsWindowNamedViewable("display test");
    if (!viewable) SDL_Delay(10);
  }
  EXPECT_TRUE(viewable);
  bool logged = false;
  for (const std::string& line : TakeLines())
    logged = logged || line.rfind("error: sdl: could not queue the window reveal", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
