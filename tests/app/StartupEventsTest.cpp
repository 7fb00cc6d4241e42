// The main thread's event handler on a real window (under Xvfb).
#include <SDL.h>

#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/CrashHandlers.h"
#include "app/DisplayMode.h"
#include "app/ImGuiSetup.h"
#include "app/Startup.h"
#include "app/Window.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/XWindows.h"

namespace {

// Feeds hand-built SDL events to app::HandleSdlEvent and checks its return value and the window,
// request and ImGui state that follows. The fixture opens a visible game window and a hidden
// second one, and makes only the first the main window, so events carrying the other's id show
// what must be ignored. Most events skip SDL's queue; the test of requests from other threads
// drains the real queue, since delivery is what it checks. The test body acts as the main thread
// throughout.
class StartupEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (Xvfb)";
    // A display of its own: focus and raise requests must meet only our windows.
    server_ = std::make_unique<shelltest::PrivateXServer>();
    // The server must be up before SDL_Init, which connects to the display.
    ASSERT_TRUE(server_->valid()) << "Xvfb did not start";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
    ASSERT_TRUE(app::RegisterWindowEvents());
    window_ = SDL_CreateWindow("events", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 400, 300,
                               SDL_WINDOW_RESIZABLE);
    other_ = SDL_CreateWindow("other", 0, 0, 100, 100, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr);
    app::SetMainWindow(window_);
  }
  // Runs even when SetUp skipped or failed part way, so either window may still be null. The app's
  // pointer is cleared before its window is destroyed, and SDL disconnects before the server goes
  // away.
  void TearDown() override {
    app::SetMainWindow(nullptr);
    if (other_) SDL_DestroyWindow(other_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
    server_.reset();
  }
  // Makes only the event: the real window is not focused, minimized or closed by it.
  SDL_Event WindowEvent(SDL_Window* w, Uint8 kind) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(w);
    e.window.event = kind;
    return e;
  }
  // The modifier travels inside the event, so no Alt key has to be held down in SDL's own keyboard
  // state.
  SDL_Event Key(SDL_Scancode code, SDL_Keycode sym, Uint16 mod, bool repeat) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = SDL_GetWindowID(window_);
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = code;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
  }
  // The desktop flag includes the plain fullscreen bit, so this is true for either kind of
  // fullscreen.
  bool Fullscreen() { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; }
  std::unique_ptr<shelltest::PrivateXServer> server_;
  SDL_Window* window_ = nullptr;
  SDL_Window* other_ = nullptr;
};

TEST_F(StartupEvents, QuitAndCloseRequests) {
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  EXPECT_TRUE(app::HandleSdlEvent(quit));
  // True from the handler means the program should end, which closing the second window must not
  // cause.
  EXPECT_TRUE(app::HandleSdlEvent(WindowEvent(window_, SDL_WINDOWEVENT_CLOSE)));
  EXPECT_FALSE(app::HandleSdlEvent(WindowEvent(other_, SDL_WINDOWEVENT_CLOSE)));
  SDL_Event unknown{};
  unknown.type = SDL_USEREVENT + 100;
  EXPECT_FALSE(app::HandleSdlEvent(unknown));
}

TEST_F(StartupEvents, WindowStateFollowsTheGameWindowOnly) {
  app::HandleSdlEvent(WindowEvent(window_, SDL_WINDOWEVENT_FOCUS_GAINED));
  EXPECT_TRUE(app::IsWindowFocused());
  app::HandleSdlEvent(WindowEvent(other_, SDL_WINDOWEVENT_FOCUS_LOST));
  EXPECT_TRUE(app::IsWindowFocused()) << "another window's focus is not the game's";
  app::HandleSdlEvent(WindowEvent(window_, SDL_WINDOWEVENT_FOCUS_LOST));
  EXPECT_FALSE(app::IsWindowFocused());
  app::HandleSdlEvent(WindowEvent(window_, SDL_WINDOWEVENT_MINIMIZED));
  EXPECT_TRUE(app::IsWindowMinimized());
  app::HandleSdlEvent(WindowEvent(window_, SDL_WINDOWEVENT_RESTORED));
  EXPECT_FALSE(app::IsWindowMinimized());
  // Minimized again because RESTORED has already cleared the state; MAXIMIZED must clear it by
  // itself.
  app::HandleSdlEvent(WindowEvent(window_, SDL_WINDOWEVENT_MINIMIZED));
  app::HandleSdlEvent(WindowEvent(window_, SDL_WINDOWEVENT_MAXIMIZED));
  EXPECT_FALSE(app::IsWindowMinimized());

  SDL_SetWindowSize(window_, 320, 240);
  // The X server applies a resize some time later, so this pumps and resends the size event for up
  // to 50 rounds of 10 ms, about half a second, until the new size is seen.
  for (int i = 0; i < 50 && app::DrawableSize() != app::PackSize(320, 240); ++i) {
    SDL_PumpEvents();
    app::HandleSdlEvent(WindowEvent(window_, SDL_WINDOWEVENT_SIZE_CHANGED));
    SDL_Delay(10);
  }
  EXPECT_EQ(app::DrawableSize(), app::PackSize(320, 240));
}

TEST_F(StartupEvents, F3AndAltReturnDoNotRepeat) {
  app::FrameCaptureRequested = false;
  app::HandleSdlEvent(Key(SDL_SCANCODE_F3, SDLK_F3, 0, /*repeat=*/true));
  EXPECT_FALSE(app::FrameCaptureRequested.load());
  app::HandleSdlEvent(Key(SDL_SCANCODE_F3, SDLK_F3, 0, false));
  // Reads and clears the flag in one step, so the request does not stay set for later tests.
  EXPECT_TRUE(app::FrameCaptureRequested.exchange(false));

  ASSERT_FALSE(Fullscreen());
  app::HandleSdlEvent(Key(SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_LALT, /*repeat=*/true));
  EXPECT_FALSE(Fullscreen());
  app::HandleSdlEvent(Key(SDL_SCANCODE_RETURN, SDLK_RETURN, 0, false));
  EXPECT_FALSE(Fullscreen()) << "Return without Alt";
  // Right Alt switches fullscreen on and left Alt switches it off, so both keys are covered and
  // the window ends as it began.
  app::HandleSdlEvent(Key(SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_RALT, false));
  EXPECT_TRUE(Fullscreen());
  app::HandleSdlEvent(Key(SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_LALT, false));
  EXPECT_FALSE(Fullscreen());
}

TEST_F(StartupEvents, RequestsFromOtherThreadsReachTheMainThread) {
  // A display-mode request: pending until the main thread applied it.
  std::thread([] { app::RequestApplyDisplayMode(); }).join();
  // The thread has been joined but no event polled yet, so the request must still be pending here.
  EXPECT_EQ(app::DisplayApplyState(), 1u);
  SDL_Event event;
  bool quit = false;
  while (SDL_PollEvent(&event)) quit |= app::HandleSdlEvent(event);
  EXPECT_EQ(app::DisplayApplyState(), 0u);
  EXPECT_FALSE(quit);

  std::thread([] { app::RequestQuit(); }).join();
  while (SDL_PollEvent(&event)) quit |= app::HandleSdlEvent(event);
  EXPECT_TRUE(quit);

  // A reveal from another thread returns once the main thread showed the window.
  SDL_HideWindow(window_);
  std::atomic<bool> revealed{false};
  std::thread presenter([&] {
    app::RevealGameWindow(false);
    revealed = true;
  });
  // Joining straight away would deadlock: the presenter waits for this thread to handle its
  // request. The 16 ms limit lets the loop see the flag even when no further event comes.
  while (!revealed) {
    if (SDL_WaitEventTimeout(&event, 16)) app::HandleSdlEvent(event);
  }
  presenter.join();
  EXPECT_EQ(SDL_GetWindowFlags(window_) & SDL_WINDOW_HIDDEN, 0u);
}

TEST_F(StartupEvents, ImGuiContextInputAndShutdown) {
  EXPECT_FALSE(app::ImGuiContextExists());
  app::CreateImGuiContext(window_);
  ASSERT_TRUE(app::ImGuiContextExists());
  {
    // The overlay's title carries an en dash, which the built-in font lacks.
    std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
    ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
    // No renderer has built the atlas, and glyphs can be looked up only after a build. The
    // no-fallback lookup returns null for a missing glyph instead of a substitute.
    ASSERT_TRUE(fonts.Build());
    ASSERT_FALSE(fonts.Fonts.empty());
    EXPECT_NE(fonts.Fonts[0]->FindGlyphNoFallback(0x2013), nullptr);
    EXPECT_NE(fonts.Fonts[0]->FindGlyphNoFallback('K'), nullptr);
  }
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.windowID = SDL_GetWindowID(window_);
  motion.motion.x = 42;
  motion.motion.y = 17;
  app::HandleSdlEvent(motion);
  SDL_Event click{};
  click.type = SDL_MOUSEBUTTONDOWN;
  click.button.windowID = SDL_GetWindowID(window_);
  click.button.button = SDL_BUTTON_RIGHT;
  app::HandleSdlEvent(click);
  click.type = SDL_MOUSEBUTTONUP;
  app::HandleSdlEvent(click);  // up before the next frame: still seen once
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.windowID = SDL_GetWindowID(window_);
  key.key.keysym.scancode = SDL_SCANCODE_F10;
  app::HandleSdlEvent(key);
  key.type = SDL_KEYUP;
  app::HandleSdlEvent(key);  // a tap between two frames: down for one frame
  // Copied from the key-up event, so the type is set back to key-down; no release follows.
  SDL_Event held = key;
  held.type = SDL_KEYDOWN;
  held.key.keysym.scancode = SDL_SCANCODE_F1;
  app::HandleSdlEvent(held);
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  text.text.windowID = SDL_GetWindowID(window_);
  // The two UTF-8 bytes of one character: 0xC3 0xA9 decodes to U+00E9, so one queued character is
  // expected below, not two.
  std::strcpy(text.text.text, "\xC3\xA9");
  app::HandleSdlEvent(text);
  SDL_Event otherMotion = motion;
  otherMotion.motion.windowID = SDL_GetWindowID(other_);
  // Sent after the real motion: if the handler accepted it, the mouse x would read 1 instead of
  // 42.
  otherMotion.motion.x = 1;
  app::HandleSdlEvent(otherMotion);
  app::RefreshDrawableSize();
  app::ImGuiPlatformNewFrame();
  {
    std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
    ImGuiIO& io = ImGui::GetIO();
    EXPECT_EQ(io.IniFilename, nullptr);
    EXPECT_EQ(io.ConfigFlags & 0x3, 0x3);
    EXPECT_EQ(io.MousePos.x, 42.0f);
    EXPECT_EQ(io.MousePos.y, 17.0f);
    // SDL numbers the right button 3, while ImGui keeps it at index 1.
    EXPECT_TRUE(io.MouseDown[1]);
    EXPECT_TRUE(io.KeysDown[SDL_SCANCODE_F10]);
    EXPECT_TRUE(io.KeysDown[SDL_SCANCODE_F1]);
    ASSERT_EQ(io.InputQueueCharacters.Size, 1);
    EXPECT_EQ(io.InputQueueCharacters[0], 0xE9);
    EXPECT_EQ(io.DisplaySize.x, float(app::PackedWidth(app::DrawableSize())));
  }
  // The next frame: the click and the tap are over; a held key stays down.
  app::ImGuiPlatformNewFrame();
  {
    std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
    ImGuiIO& io = ImGui::GetIO();
    EXPECT_FALSE(io.MouseDown[1]);
    EXPECT_FALSE(io.KeysDown[SDL_SCANCODE_F10]);
    EXPECT_TRUE(io.KeysDown[SDL_SCANCODE_F1]);
  }
  // The back end never offered its device: the renderer stays off.
  app::InitImGuiVulkanWhenReady();
  EXPECT_FALSE(app::OverlayRendererReady());
  // Shutdown must also work when the renderer was never set up, and it comes before TearDown
  // destroys the window the context was created for.
  app::ShutdownImGui();
  EXPECT_FALSE(app::ImGuiContextExists());
}

}  // namespace
