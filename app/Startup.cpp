/*
 * Brings the program up on the main thread and runs it to its end. RunWindowedStartup starts SDL
 * video, then adds the window, the Vulkan surface, Dear ImGui and the gamepads, each needing what
 * came before, and boots the title through the seam it was given. Control then stays in
 * RunMainLoop, which passes SDL events to HandleSdlEvent and serves requests that other threads
 * may be waiting on. The window handle, sizes and focus go out through setters so that code
 * elsewhere can read them. Once SDL video runs, the process ends from here and never returns to
 * the caller.
 */
#include "app/Startup.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/CrashHandlers.h"
#include "app/DisplayMode.h"
#include "app/Handover.h"
#include "app/ImGuiSetup.h"
#include "app/RendererServices.h"
#include "app/Splash.h"
#include "app/StartupPhases.h"
#include "app/Window.h"
#include "app/services/Exit.h"
#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "app/services/TitleProfile.h"
#include "gpu/vulkan/Instance.h"
#include "input/Desktop.h"
#include "input/Gamepads.h"
#include "platform/Locale.h"
#include "platform/Process.h"

namespace app {
namespace {

// Lets a std::string be built from a profile text that may be null.
const char* Text(const char* s) { return s ? s : ""; }

// Step 17: the instance extensions the window needs, the instance, the surface.
bool CreateVulkanSurface(SDL_Window* window) {
  // SDL is asked twice, first for the count and then for the names. A failure of either call, like
  // a count of zero, leaves the list empty, so one test below covers them all.
  unsigned count = 0;
  std::vector<const char*> names;
  if (SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) {
    names.resize(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, names.data())) names.clear();
  }
  if (names.empty()) {
    LogPrint(3, "sdl: no Vulkan instance extensions: %s", SDL_GetError());
    return false;
  }
  // The extensions must be set before the instance is created, because SDL can make a surface only
  // on an instance that has them enabled.
  gpu::SetRequiredInstanceExtensions(names.data(), uint32_t(names.size()));
  VkInstance instance = gpu::GetOrCreateVulkanInstance();
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  if (!instance) {
    LogPrint(3, "vulkan: surface failed: %s", "no Vulkan instance");
    return false;
  }
  if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) {
    LogPrint(3, "vulkan: surface failed: %s", SDL_GetError());
    return false;
  }
  gpu::SetVulkanInstanceAndSurface(instance, surface);
  return true;
}

void OnWindowEvent(SDL_Window* window, const SDL_WindowEvent& event) {
  switch (event.event) {
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: {
      CaptureDesktopSize(window);
      // One resize can arrive as both RESIZED and SIZE_CHANGED, so the packed sizes are compared
      // and only a real change is logged.
      const uint64_t before = DrawableSize();
      RefreshDrawableSize();
      const uint64_t now = DrawableSize();
      if (now != before)
        LogPrint(1, "display: window drawable now %ux%u", PackedWidth(now), PackedHeight(now));
      break;
    }
    case SDL_WINDOWEVENT_FOCUS_GAINED: SetWindowFocused(true); break;
    case SDL_WINDOWEVENT_FOCUS_LOST: SetWindowFocused(false); break;
    case SDL_WINDOWEVENT_MINIMIZED: SetWindowMinimized(true); break;
    // Maximizing also clears the minimized state, since a window can go straight from one to the
    // other.
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED: SetWindowMinimized(false); break;
    default: break;
  }
}

}  // namespace

// The order decides who sees an event: desktop input and gamepads get it first, even when it
// belongs to the splash, then Dear ImGui, then the requests of other threads. Only what none of
// them claims reaches the switch.
bool HandleSdlEvent(const SDL_Event& event) {
  input::HandleDesktopEvent(event);
  if (event.type == SDL_CONTROLLERDEVICEADDED)
    // SDL2 names an added device by its index, a removed one by its id.
    input::HandleGamepadDevice(SDL_JoystickGetDeviceInstanceID(event.cdevice.which), true);
  else if (event.type == SDL_CONTROLLERDEVICEREMOVED)
    input::HandleGamepadDevice(event.cdevice.which, false);
  // The splash is an SDL window of its own: its events are not the game's.
  if (HandleSplashEvent(event)) return false;
  ImGuiProcessEvent(event);
  // A reveal request carries a semaphore that its sender blocks on; it is posted in this call, so
  // these events must not be dropped earlier.
  if (HandleWindowRequest(event)) return false;

  SDL_Window* window = MainWindow();
  switch (event.type) {
    case SDL_QUIT:
      return true;
    case SDL_WINDOWEVENT:
      // Closing or resizing some other SDL window must neither quit the game nor change its stored
      // sizes.
      if (!window || event.window.windowID != SDL_GetWindowID(window)) return false;
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) return true;
      OnWindowEvent(window, event.window);
      return false;
    case SDL_KEYDOWN:
      // Without this, holding Alt+Enter would toggle fullscreen again on every key repeat.
      if (event.key.repeat) return false;
      if (event.key.keysym.scancode == SDL_SCANCODE_F3) {
        DumpGuestThreads();
      } else if (event.key.keysym.sym == SDLK_RETURN && (event.key.keysym.mod & KMOD_ALT)) {
        ToggleFullscreen();
      }
      return false;
    default:
      return false;
  }
}

void RunMainLoop() {
  for (;;) {
    bool quit = false;
    SDL_Event event;
    // The wait is capped so that the work below still runs about 60 times a second without input
    // (1000 / 16 = 62.5). A quit stops the draining at once and leaves later events unread.
    if (SDL_WaitEventTimeout(&event, 16)) {
      quit = HandleSdlEvent(event);
      while (!quit && SDL_PollEvent(&event)) quit = HandleSdlEvent(event);
    }
    // This also runs on the pass that quits, because a thread may be blocked in RevealGameWindow
    // until its ticket is marked done.
    ServicePendingReveal();
    input::UpdateRelativeMouse(MainWindow());
    InitImGuiVulkanWhenReady();
    if (quit) return;
  }
}

void ExitAfterMainLoop() {
  ShutdownImGui();
  RestoreDisplayMode();
  // Flushed after both steps above, so that lines they log still reach the file.
  FlushLog();
  ExitNow(0);
}

void FailStartupAfterThreads() {
  // The display mode is touched only on the thread that called RegisterWindowEvents; a failure on
  // another thread skips this step.
  if (IsMainThread()) RestoreDisplayMode();
  FlushLog();
  // An immediate exit does not flush C streams, so buffered output would be lost without this.
  std::fflush(nullptr);
  platform::ExitImmediately(1);
}

int RunWindowedStartup(const StartupSeams& seams) {
  const TitleProfile& profile = Profile();
  // Xlib turns titles into window properties by the locale's character set.
  platform::UseUtf8CharacterSet();
  const bool splash = ShowSplash();
  const bool handover = CheckHandover();
  MarkStartupPhase("startup splash and handover");

  if (!StartSdlVideo()) {
    LogPrint(3, "sdl: video failed to start: %s", SDL_GetError());
    return 1;
  }
  // This also records the calling thread as the main thread, which IsMainThread compares against
  // from here on.
  RegisterWindowEvents();
  CaptureDesktopSize(nullptr);
  // Known only now: the system report came before SDL started.
  LogPrint(4, "Desktop: %ux%u", PackedWidth(DesktopSize()), PackedHeight(DesktopSize()));
  MarkStartupPhase("startup video");

  // A Vulkan window makes SDL load the Vulkan loader and driver; the load
  // started before preparation may still run.
  gpu::FinishVulkanDriverLoad();
  MarkStartupPhase("startup vulkan driver");
  const uint64_t size = WindowSizeFromSettings();
  const std::string title = Text(profile.window_title);
  Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
  // With a splash or handover the window stays hidden until it is revealed later; otherwise it is
  // visible from its creation.
  if (splash || handover) flags |= SDL_WINDOW_HIDDEN;
  // A zero side is raised to 1, so a stored size of 0 x 720 asks for a 1 x 720 window.
  const int width = int(std::max<uint32_t>(PackedWidth(size), 1));
  const int height = int(std::max<uint32_t>(PackedHeight(size), 1));
  SDL_Window* window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, width, height, flags);
  if (!window) {
    LogPrint(3, "sdl: window failed: %s", SDL_GetError());
    FailStartupAfterThreads();
  }
  // Must precede RefreshDrawableSize, which finds the window through MainWindow and does nothing
  // while that is null.
  SetMainWindow(window);
  SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  RefreshDrawableSize();
  // Later changes arrive as focus events, so the starting state has to be read from SDL once.
  SetWindowFocused(SDL_GetKeyboardFocus() == window);
  MarkStartupPhase("startup window");

  if (!CreateVulkanSurface(window)) FailStartupAfterThreads();
  MarkStartupPhase("startup vulkan surface");
  CreateImGuiContext(window);
  // Before boot: the title may create its device and swap at once.
  RegisterRendererServices();
  MarkStartupPhase("startup imgui");
  input::InitGamepads();
  if (profile.window_created) profile.window_created(window);
  MarkStartupPhase("startup gamepads");

  const std::filesystem::path hardDisk =
      UserdataDirectory() / HardDiskFolderName(InstanceNumber());
  // Instance 2 of a title called Game shows as "Game [2]"; instance 0 keeps the plain title.
  if (InstanceNumber() != 0)
    SDL_SetWindowTitle(window, (title + " [" + std::to_string(InstanceNumber()) + "]").c_str());

  // The handover is tested first, so when a splash is up as well the mode is still applied here.
  if (handover) {
    ApplyDisplayMode(true);  // stays hidden until the handover completes
  } else if (!splash) {
    ApplyDisplayMode(true);
    SDL_ShowWindow(window);
  }
  // With a splash the first presented frame reveals the window and applies the mode.
  MarkStartupPhase("startup display mode");

  // A missing seam counts as a failed boot. On success the first guest thread is already running
  // when the loop starts, so its requests may be queued by then.
  if (!seams.bootTitle || !seams.bootTitle(hardDisk)) {
    ShowErrorBox(Text(profile.message_box_title),
                 "The game failed to start, see the log in the userdata/logs folder.", window);
    FailStartupAfterThreads();
  }
  MarkStartupPhase("startup boot");
  RunMainLoop();
  ExitAfterMainLoop();
}

}  // namespace app
