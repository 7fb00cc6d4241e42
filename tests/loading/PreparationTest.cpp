/*
 * Draws the preparation picture into off-screen SDL surfaces and compares single pixels, then runs
 * the preparation call itself with a task made up by each test. The driver tests share a fixture
 * that supplies the key path and an error callback which records its text instead of opening a
 * box. A task steers the run through the Progress it is given and through events pushed to the SDL
 * queue. The outcome is read from the return value, the captured log, the recorded boxes and,
 * where the test passes in its own Progress, the cancel flag.
 */
#include "app/loading/Preparation.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "app/loading/Progress.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"

namespace {

// ---- The picture -----------------------------------------------------------

struct Surface {
  // The pixel coordinates below assume this size, and At relies on 32 bits a pixel to read one as
  // a uint32_t. The destructor frees the pointer, so a Surface must not be copied.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 560, 184, 32, SDL_PIXELFORMAT_RGB888);
  ~Surface() { SDL_FreeSurface(s); }
  app::Rgb At(int x, int y) const {
    // SDL gives the pitch in bytes, so it is divided by 4 to step in whole pixels. The coordinates
    // are not checked and must lie inside the surface.
    const uint32_t p = static_cast<const uint32_t*>(s->pixels)[y * (s->pitch / 4) + x];
    app::Rgb c;
    SDL_GetRGB(p, s->format, &c.r, &c.g, &c.b);
    return c;
  }
  // Fills with black, which the tests below take to mean "not drawn".
  void Clear() { SDL_FillRect(s, nullptr, 0); }
};

bool Is(app::Rgb c, uint8_t r, uint8_t g, uint8_t b) { return c.r == r && c.g == g && c.b == b; }

TEST(PreparationWindow, GlyphsSpacesAndScale) {
  Surface surface;
  const app::Rgb white{255, 255, 255};
  // "A" is 0C 1E 33 33 3F 33 33 00, bit k is column k from the left.
  const uint8_t a[8] = {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00};
  const uint8_t zero[8] = {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00};
  surface.Clear();
  // Text starts at x 32 and advances 8 pixels a character at scale 1: "A" at 32, the space at 40,
  // "0" at 48.
  app::DrawBitmapText(surface.s, 10, "A 0", 3, 1, white);
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      // Row 0 of "A" is 0x0C, bits 2 and 3, so on y 10 just x 34 and 35 are white within this
      // cell. Comparing both ways also catches pixels that should have stayed dark.
      EXPECT_EQ(Is(surface.At(32 + k, 10 + r), 255, 255, 255), bool(a[r] & (1 << k))) << r << "," << k;
      EXPECT_TRUE(Is(surface.At(40 + k, 10 + r), 0, 0, 0));  // the space leaves a gap
      EXPECT_EQ(Is(surface.At(48 + k, 10 + r), 255, 255, 255), bool(zero[r] & (1 << k)));
    }
  // Scale 2 doubles every pixel; a character outside 33..126 also advances.
  surface.Clear();
  // The literal is split because "\x01A" would be read as the single hex escape 0x1A. Character 1
  // draws nothing but takes 16 pixels at scale 2, so "A" starts at x 48.
  app::DrawBitmapText(surface.s, 0, "\x01" "A", 2, 2, white);
  for (int r = 0; r < 16; ++r)
    for (int k = 0; k < 16; ++k) {
      EXPECT_TRUE(Is(surface.At(32 + k, r), 0, 0, 0));
      EXPECT_EQ(Is(surface.At(48 + k, r), 255, 255, 255), bool(a[r / 2] & (1 << (k / 2))));
    }
  surface.Clear();
  // With length 0 nothing may be drawn, not even a first glyph.
  app::DrawBitmapText(surface.s, 0, "", 0, 1, white);
  for (int x = 0; x < 560; ++x) EXPECT_TRUE(Is(surface.At(x, 3), 0, 0, 0));
  // Space (32) and 127 lie just outside the glyph range and give null, so a caller has to test the
  // pointer before reading rows. "~" (126) is the last character with a glyph.
  EXPECT_EQ(app::GlyphRows(' '), nullptr);
  EXPECT_EQ(app::GlyphRows(127), nullptr);
  EXPECT_EQ(app::GlyphRows('~')[0], 0x6E);
}

TEST(PreparationWindow, PanelStagesBarAndCounter) {
  Surface surface;
  app::Progress p;
  app::DrawPreparationWindow(surface.s, p);
  // Samples both sides of the panel's edge: x 543, y 167 is its last pixel, and 544, 168 already
  // shows the window background.
  EXPECT_TRUE(Is(surface.At(2, 2), 17, 22, 30));
  EXPECT_TRUE(Is(surface.At(20, 20), 36, 48, 64));
  EXPECT_TRUE(Is(surface.At(543, 167), 36, 48, 64));
  EXPECT_TRUE(Is(surface.At(544, 168), 17, 22, 30));
  EXPECT_TRUE(Is(surface.At(40, 105), 36, 48, 64));  // no bar before compiling

  // The stage text is exactly the table's text at scale 2 from y 67.
  auto textMatches = [&](const char* text, int y, int scale, app::Rgb colour) {
    // Draws the text alone on black, then requires the window to show the text colour at exactly
    // the same pixels. Over x 32 to 543 a missing pixel and a stray one both fail, so leftovers of
    // a longer earlier text would be noticed too.
    Surface expected;
    expected.Clear();
    app::DrawBitmapText(expected.s, y, text, std::strlen(text), scale, colour);
    for (int yy = y; yy < y + 8 * scale; ++yy)
      for (int x = 32; x < 544; ++x) {
        const bool lit = !Is(expected.At(x, yy), 0, 0, 0);
        if (lit != Is(surface.At(x, yy), colour.r, colour.g, colour.b)) return false;
      }
    return true;
  };
  EXPECT_TRUE(textMatches("Checking game disc...", 67, 2, {243, 245, 250}));
  EXPECT_TRUE(textMatches("Esc or close window to cancel", 145, 1, {213, 224, 235}));

  p.stage = app::Compiling;
  app::DrawPreparationWindow(surface.s, p);
  EXPECT_TRUE(Is(surface.At(40, 105), 36, 48, 64));  // total 0: still no bar
  EXPECT_TRUE(textMatches("Compiling game code...", 67, 2, {243, 245, 250}));
  // One file of four fills 496 * 1 / 4 = 124 pixels, x 32 to 155. Pixel 156 is therefore the first
  // of the empty track, which runs on to x 527.
  p.total = 4;
  p.done = 1;
  app::DrawPreparationWindow(surface.s, p);
  EXPECT_TRUE(Is(surface.At(32 + 123, 103), 140, 169, 199));
  EXPECT_TRUE(Is(surface.At(32 + 124, 103), 13, 20, 29));
  EXPECT_TRUE(Is(surface.At(527, 110), 13, 20, 29));
  EXPECT_TRUE(textMatches("1 / 4 files", 120, 1, {213, 224, 235}));
  p.done = 4;
  app::DrawPreparationWindow(surface.s, p);
  EXPECT_TRUE(Is(surface.At(527, 110), 140, 169, 199));  // the full 496 pixels
  EXPECT_TRUE(Is(surface.At(528, 110), 36, 48, 64));
  // The stage is still Compiling here, so this shows that the cancel flag takes precedence over
  // the stage's own text.
  p.cancel = true;
  app::DrawPreparationWindow(surface.s, p);
  EXPECT_TRUE(textMatches("Cancelling preparation...", 67, 2, {243, 245, 250}));
  for (int s = 0; s < 5; ++s) EXPECT_NE(std::string(app::PrepareStageText(s)), "");
  EXPECT_STREQ(app::PrepareStageText(4), "Starting game...");
}

// The banner's 34 glyphs would end at x 576 in monospace at scale 2, past the
// window's edge. It stays between the panel's inner margins (x 32 to 528) at
// full height, with every glyph drawn whole and apart from its neighbours.
TEST(PreparationWindow, BannerFitsBetweenTheMargins) {
  Surface surface;
  app::Progress p;
  app::DrawPreparationWindow(surface.s, p);
  auto lit = [&](int x, int y) { return Is(surface.At(x, y), 240, 222, 172); };
  // Each bound starts at the opposite extreme, so the first lit pixel sets all four. If the banner
  // were not drawn at all, left would stay 560 and the check for 32 would fail.
  int left = 560, right = -1, top = 184, bottom = -1;
  std::vector<bool> column(560, false);
  for (int y = 0; y < 184; ++y)
    for (int x = 0; x < 560; ++x)
      if (lit(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        column[size_t(x)] = true;
      }
  EXPECT_EQ(left, 32);
  EXPECT_LT(right, 528);
  // At scale 1 even monospace would end by x 32 + 34 * 8 = 304, so a right edge past 480 rules the
  // smaller scale out.
  EXPECT_GT(right, 480) << "the banner keeps scale 2";
  EXPECT_EQ(top, 32);
  EXPECT_EQ(bottom, 45);  // row 6 of "Q" at scale 2
  int glyphs = 0;
  // Counts the lit columns whose left neighbour is dark, that is, the starts of inked runs. Two
  // glyphs that touch would merge into one run and make the count fall short.
  for (int x = 1; x < 560; ++x) glyphs += column[size_t(x)] && !column[size_t(x) - 1];
  EXPECT_EQ(glyphs, 29);  // 34 characters, 5 of them spaces
  // At scale 2 each glyph row covers two pixel rows, so the pairs 32/33, 34/35 and so on have to
  // be identical.
  for (int y = 32; y < 48; y += 2)
    for (int x = 32; x < 528; ++x) EXPECT_EQ(lit(x, y), lit(x, y + 1)) << x << "," << y;
  // The first glyph is "O" at scale 2, its inked columns from x 32.
  const uint8_t* o = app::GlyphRows('O');
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 7; ++k) EXPECT_EQ(lit(32 + 2 * k, 32 + 2 * r), bool(o[r] & (1 << k))) << r << "," << k;
  // 496 is the room between the margins, 528 - 32.
  EXPECT_LE(app::ProportionalTextWidth("OZZEL QUINT: KESTRELMOOR - PC PORT", 34, 2), 496);
}

TEST(PreparationWindow, BannerKeepsMonospaceWhenItFitsAndShrinksWhenNothingElseDoes) {
  Surface surface, expected;
  const app::Rgb c{240, 222, 172};
  struct Case {
    std::string text;
    int monospaceScale;  // 0: proportional at scale 2
  } cases[] = {{"SHORT TITLE", 2}, {"OZZEL QUINT: KESTRELMOOR - PC PORT", 0}, {std::string(50, 'W'), 1}};
  // The room is 496 pixels. "SHORT TITLE" needs 11 * 16 = 176 in monospace at scale 2 and keeps
  // it; the 34 characters of the banner would need 544 and turn proportional; 50 times "W" drops
  // to scale 1, where monospace takes 50 * 8 = 400.
  for (const Case& k : cases) {
    surface.Clear();
    expected.Clear();
    app::DrawBannerText(surface.s, 32, k.text.c_str(), k.text.size(), c);
    if (k.monospaceScale) app::DrawBitmapText(expected.s, 32, k.text.c_str(), k.text.size(), k.monospaceScale, c);
    else app::DrawProportionalText(expected.s, 32, k.text.c_str(), k.text.size(), 2, c);
    // Differences are counted and checked once, so a wrong layout gives one failure for its text
    // instead of thousands of pixel failures.
    int differing = 0;
    for (int y = 0; y < 184; ++y)
      for (int x = 0; x < 560; ++x) differing += !Is(surface.At(x, y), expected.At(x, y).r, expected.At(x, y).g,
                                                    expected.At(x, y).b);
    EXPECT_EQ(differing, 0) << k.text;
  }
}

// ---- The driver (needs a display: Xvfb in the test run) ---------------------

class PreparationDriver : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running. The driver is set to x11 because
  // the tests look for that name in the log line of the first frame.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test script starts Xvfb)";
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  }
  // Builds a setup around the task. With withKey the key file exists before the call, which lets a
  // short run finish without a window; without it the window opens at once. The callback captures
  // this fixture, so the setup must not outlive it.
  app::PreparationSetup MakeSetup(std::function<void(app::GameFiles&, app::Progress&)> task, bool withKey) {
    app::PreparationSetup s;
    s.task = std::move(task);
    s.guestKey = dir_ / "guest.key";
    if (withKey) fixtures::WriteHostFile(s.guestKey, "k");
    // Stores "title|text" in place of a message box, which would wait for a user who is not there.
    s.showError = [this](const char* title, const std::string& text, void*) {
      boxes_.push_back(std::string(title) + "|" + text);
    };
    return s;
  }
  fixtures::TempDir dir_{"prep"};
  std::vector<std::string> boxes_;
};

// The display's window tree; a failed listing says so instead, so a test
// that looks for a window in it fails with the reason.
std::string WindowTree() {
  std::string out;
  FILE* p = popen("xwininfo -root -tree 2>/dev/null", "r");
  if (!p) return "xwininfo could not be started";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // popen succeeds as soon as the shell starts, so an xwininfo that is not installed shows up only
  // here, as exit code 127 from the shell.
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "xwininfo failed (wait status " + std::to_string(status) + ")";
  return out;
}

// The key exists and the stage does not change during the 60 ms, so no window may appear.
// StageChangeOpensTheTitledWindowAndEscInOtherWindowsIsIgnored begins with the same wait and then
// changes the stage.
TEST_F(PreparationDriver, ValidCacheShowsNoWindow) {
  testlog::Capture log;
  app::GameFiles game;
  EXPECT_TRUE(app::PreparePortableGuestWith(
      game, MakeSetup([](app::GameFiles&, app::Progress&) { std::this_thread::sleep_for(std::chrono::milliseconds(60)); },
                  true)));
  EXPECT_FALSE(log.HasSubstring("preparation frame presented")) << log.Dump();
  EXPECT_TRUE(boxes_.empty());
}

// The task throws immediately, yet a frame must still have been presented: without a key the
// window does not wait for a stage change. The log carries the bare message, while the box adds
// the hint about the log folder. The bytes E2 80 93 in the title are an en dash in UTF-8.
TEST_F(PreparationDriver, MissingKeyOpensTheWindowAtOnceAndFailuresAreBoxed) {
  testlog::Capture log;
  app::GameFiles game;
  EXPECT_FALSE(app::PreparePortableGuestWith(
      game, MakeSetup([](app::GameFiles&, app::Progress&) { throw std::runtime_error("Place your original Xbox game ISO in the assets folder."); },
                  false)));
  EXPECT_TRUE(log.Has("4|guest: preparation frame presented via SDL x11")) << log.Dump();
  EXPECT_TRUE(log.Has("3|guest: Place your original Xbox game ISO in the assets folder."));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0],
            "Kestrelmoor \xE2\x80\x93 Preparation Failed|Place your original Xbox game ISO in the assets folder.\n\n"
            "See userdata/logs/ for details.");
}

TEST_F(PreparationDriver, StageChangeOpensTheTitledWindowAndEscInOtherWindowsIsIgnored) {
  testlog::Capture log;
  app::GameFiles game;
  std::string tree;
  const bool result = app::PreparePortableGuestWith(
      game, MakeSetup(
                [&](app::GameFiles&, app::Progress& p) {
                  // With the key in place the window stays closed during this wait, so it is the
                  // new stage that opens it.
                  std::this_thread::sleep_for(std::chrono::milliseconds(60));
                  p.stage = app::Compiling;
                  p.total = 3;
                  // Waits at most 4 seconds (400 * 10 ms) for the frame, so that a window that
                  // does not open ends in a failed check and not in a hang.
                  for (int i = 0; i < 400 && !log.HasSubstring("preparation frame presented"); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  // The list has to be taken inside the task, while the window is still up; it is
                  // checked after the call.
                  tree = WindowTree();
                  // Esc aimed at another window does not cancel.
                  SDL_Event e{};
                  e.type = SDL_KEYDOWN;
                  e.key.windowID = 4242;
                  e.key.keysym.sym = SDLK_ESCAPE;
                  SDL_PushEvent(&e);
                  // Gives the event loop time to handle the key before the flag is read. Without
                  // the pause a wrong cancel could come too late to be seen.
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  // Throwing makes the call return false, which the check of the result below
                  // reports.
                  if (p.cancel) throw std::runtime_error("cancelled by a foreign Esc");
                  p.done = 3;
                },
                true));
  EXPECT_TRUE(result) << log.Dump();
  EXPECT_TRUE(log.Has("4|guest: preparation frame presented via SDL x11")) << log.Dump();
  EXPECT_NE(tree.find("\"Kestrelmoor \xE2\x80\x93 Game Preparation\": ("), std::string::npos)
      << tree.substr(0, 2000);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(PreparationDriver, QuitAfterSuccessStillCancelsWithoutABox) {
  testlog::Capture log;
  app::GameFiles game;
  app::Progress progress;
  auto setup = MakeSetup(
      [](app::GameFiles&, app::Progress& p) {
        SDL_Event e{};
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
        // The task returns normally once it sees the flag, so the false result comes from the
        // cancel and not from a failed task.
        for (int i = 0; i < 500 && !p.cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      false);
  // Passing in a Progress of its own lets the test read the cancel flag after the call has
  // returned.
  setup.progress = &progress;
  EXPECT_FALSE(app::PreparePortableGuestWith(game, setup));
  EXPECT_TRUE(progress.cancel.load());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(log.HasSubstring("3|"));
}

TEST_F(PreparationDriver, AnUnreadableCacheFolderIsAFailureText) {
  // The link points to itself, so looking up a path through it fails with an error instead of a
  // plain "not there".
  std::filesystem::create_directory_symlink("loop", dir_ / "loop");  // a path that cannot be resolved
  bool ran = false;
  auto setup = MakeSetup([&](app::GameFiles&, app::Progress&) { ran = true; }, false);
  setup.guestKey = dir_ / "loop/guest.key";
  testlog::Capture log;
  app::GameFiles game;
  EXPECT_FALSE(app::PreparePortableGuestWith(game, setup));
  // The error arises before the task starts, and it must still reach the box and the log like a
  // failure of the task.
  EXPECT_FALSE(ran);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].find("exists"), std::string::npos) << boxes_[0];
  EXPECT_NE(boxes_[0].find("\n\nSee userdata/logs/ for details."), std::string::npos);
  EXPECT_TRUE(log.HasSubstring("3|guest: ")) << log.Dump();
}

// After a success the caller may keep SDL video for its game window: it stays
// started, and what was queued during preparation is gone as if video had
// stopped. Without that wish, or after a failure, video is stopped.
TEST_F(PreparationDriver, VideoIsKeptForTheCallerOnlyAfterASuccessItAskedFor) {
  // videoAfter is true just where keepVideo and succeeds both are; the first two rows show that
  // the key makes no difference to that.
  struct Case {
    bool keepVideo, succeeds, withKey;
    bool videoAfter;
  } cases[] = {{true, true, true, true},     {true, true, false, true},  {true, false, true, false},
               {false, true, true, false},   {false, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep " << c.keepVideo << ", succeeds " << c.succeeds << ", key " << c.withKey);
    // Each round needs video stopped at its start, or the state left by the round before would be
    // mistaken for its own result. The SDL_QuitSubSystem below sees to that.
    ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    testlog::Capture log;
    app::GameFiles game;
    auto setup = MakeSetup(
        [&c](app::GameFiles&, app::Progress&) {
          // Queued while preparation runs, by then with video up.
          for (int i = 0; i < 500 && !SDL_WasInit(SDL_INIT_VIDEO); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          SDL_Event e{};
          e.type = SDL_USEREVENT;
          SDL_PushEvent(&e);
          if (!c.succeeds) throw std::runtime_error("guest compilation failed");
        },
        c.withKey);
    setup.keepVideo = c.keepVideo;
    EXPECT_EQ(app::PreparePortableGuestWith(game, setup), c.succeeds);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO) != 0, c.videoAfter);
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
      SDL_Event e;
      // Draining the queue shows whether the event pushed by the task outlived the preparation;
      // the game window must not receive it.
      bool userEvent = false;
      while (SDL_PollEvent(&e)) userEvent = userEvent || e.type == SDL_USEREVENT;
      EXPECT_FALSE(userEvent);
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    EXPECT_EQ(boxes_.size(), c.succeeds ? 0u : 1u);
    // The rounds share one fixture, so the recorded boxes are emptied by hand.
    boxes_.clear();
  }
}

// Esc (or a close request) sent to the preparation window once it shows ends
// the call cancelled and silent.
class OwnWindowEvent : public PreparationDriver {
 protected:
  void Run(bool escape) {
    testlog::Capture log;
    app::GameFiles game;
    app::Progress progress;
    auto setup = MakeSetup(
        [&](app::GameFiles&, app::Progress& p) {
          // The window must exist before its id can be looked up, and the logged frame is the sign
          // of that.
          for (int i = 0; i < 400 && !log.HasSubstring("preparation frame presented"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // SDL numbers windows from 1, so the low ids are tried and the window is recognised by
          // its title. If none matches, id stays 0, the event belongs to no window and the cancel
          // check in Run fails.
          Uint32 id = 0;
          for (Uint32 i = 1; i < 64 && !id; ++i)
            if (SDL_Window* w = SDL_GetWindowFromID(i); w && std::strstr(SDL_GetWindowTitle(w), "Game Preparation"))
              id = i;
          SDL_Event e{};
          if (escape) {
            e.type = SDL_KEYDOWN;
            e.key.windowID = id;
            e.key.keysym.sym = SDLK_ESCAPE;
          } else {
            e.type = SDL_WINDOWEVENT;
            e.window.event = SDL_WINDOWEVENT_CLOSE;
            e.window.windowID = id;
          }
          SDL_PushEvent(&e);
          for (int i = 0; i < 500 && !p.cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // The failure is thrown after the cancel on purpose: a task that breaks off because it
          // was cancelled must not put up an error box.
          throw std::runtime_error("guest compilation failed");
        },
        false);
    setup.progress = &progress;
    EXPECT_FALSE(app::PreparePortableGuestWith(game, setup));
    EXPECT_TRUE(progress.cancel.load()) << log.Dump();
    EXPECT_TRUE(boxes_.empty()) << log.Dump();  // a cancelled preparation shows nothing
  }
};

TEST_F(OwnWindowEvent, EscCancels) { Run(true); }
TEST_F(OwnWindowEvent, CloseCancels) { Run(false); }

}  // namespace
