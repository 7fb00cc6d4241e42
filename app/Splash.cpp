#include "app/Splash.h"

#include <SDL.h>
#include <stb_image.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "app/Window.h"
#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "app/services/TitleProfile.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace app {
namespace {

constexpr int64_t kMinimumShownNs = 1'000'000'000;
constexpr uint32_t kDecodeFailed = 0x80004005u;  // the file exists but is no usable picture
// Far above any start-up picture (a 3840 x 2160 bitmap is 33 MB), and below
// the decoder's int-sized lengths.
constexpr size_t kMaxSplashFileBytes = size_t(64) << 20;

SDL_Window* g_splash = nullptr;  // main thread only
SDL_Cursor* g_waitCursor = nullptr;  // shown while the splash is up
SplashImage g_image;             // kept for repaints
std::atomic<bool> g_shown{false};
std::atomic<int64_t> g_deadlineNs{0};

void Paint() {
  if (!g_splash) return;
  SDL_Surface* target = SDL_GetWindowSurface(g_splash);
  if (!target) return;
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
      g_image.bgra.data(), int(g_image.width), int(g_image.height), 32, int(g_image.width * 4),
      SDL_PIXELFORMAT_ARGB8888);
  if (!source) return;
  // Premultiplied pixels over black are the pixels' colour channels as they are.
  SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
  SDL_BlitSurface(source, nullptr, target, nullptr);
  SDL_FreeSurface(source);
  SDL_UpdateWindowSurface(g_splash);
}

}  // namespace

uint32_t SplashSideLimit(int screenSide) {
  // Without a screen size (no display bounds) a generous fixed limit still
  // keeps the decode to a few hundred megabytes at most.
  constexpr uint32_t kWithoutScreen = 8192;
  return screenSide > 0 ? uint32_t(screenSide) * 2 : kWithoutScreen;
}

bool DecodeSplashImage(const std::string& path, SplashImage& image, uint32_t& failureCode, uint32_t maxWidth,
                       uint32_t maxHeight) {
  std::string bytes;
  switch (platform::ReadRegularFile(path, kMaxSplashFileBytes, bytes)) {
    case platform::ReadOutcome::Read:
      break;
    case platform::ReadOutcome::NotAFile:
      LogPrint(3, "splash: %s is not a regular file", path.c_str());
      failureCode = uint32_t(EINVAL);
      return false;
    case platform::ReadOutcome::TooLarge:
      LogPrint(3, "splash: %s is larger than %zu bytes", path.c_str(), kMaxSplashFileBytes);
      failureCode = uint32_t(EFBIG);
      return false;
    case platform::ReadOutcome::Missing:
    case platform::ReadOutcome::Failed:
      failureCode = uint32_t(errno);
      return false;
  }
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h,
                             &channels) ||
      w <= 0 || h <= 0) {
    failureCode = kDecodeFailed;
    return false;
  }
  if (uint32_t(w) > maxWidth || uint32_t(h) > maxHeight) {
    LogPrint(3, "splash: %s is %dx%d, larger than the screen can show (at most %ux%u); no splash", path.c_str(), w,
             h, maxWidth, maxHeight);
    failureCode = uint32_t(EFBIG);
    return false;
  }
  stbi_uc* rgba = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                        int(bytes.size()), &w, &h, &channels, 4);
  if (!rgba || w <= 0 || h <= 0) {
    if (rgba) stbi_image_free(rgba);
    failureCode = kDecodeFailed;
    return false;
  }
  image.width = uint32_t(w);
  image.height = uint32_t(h);
  image.bgra.resize(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
    const stbi_uc* s = rgba + i * 4;
    uint8_t* d = image.bgra.data() + i * 4;
    const unsigned a = s[3];
    d[0] = uint8_t((s[2] * a + 127) / 255);
    d[1] = uint8_t((s[1] * a + 127) / 255);
    d[2] = uint8_t((s[0] * a + 127) / 255);
    d[3] = uint8_t(a);
  }
  stbi_image_free(rgba);
  return true;
}

bool ShowSplash() {
  if (IsRelaunchedProcess()) return false;
  const TitleProfile& profile = Profile();
  if (!profile.splash_stem) return false;
  return ShowSplashFrom(ExeDirectory().string(), profile.splash_stem,
                        profile.window_title ? profile.window_title : "");
}

bool ShowSplashFrom(const std::string& folder, const std::string& stem, const std::string& title) {
  std::string path;
  for (const char* extension : {".bmp", ".png"}) {
    std::string candidate = (std::filesystem::path(folder) / (stem + extension)).string();
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) {
      path = candidate;  // the first file that exists decides, usable or not
      break;
    }
  }
  if (path.empty()) return false;
  // The splash comes before the start of SDL video proper; the subsystem is
  // reference-counted, so the later SDL_Init stays as it is. Started first:
  // the screen's size bounds the picture before it is decoded.
  if (!StartSdlVideo()) return false;
  SDL_Rect screen{0, 0, 0, 0};
  SDL_GetDisplayBounds(0, &screen);
  SplashImage image;
  uint32_t failure = 0;
  if (!DecodeSplashImage(path, image, failure, SplashSideLimit(screen.w), SplashSideLimit(screen.h))) {
    LogPrint(2, "splash: %s could not be read (%08X)", path.c_str(), failure);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  const int x = screen.x + (screen.w - int(image.width)) / 2;
  const int y = screen.y + (screen.h - int(image.height)) / 2;
  SDL_Window* window =
      SDL_CreateWindow(title.c_str(), x, y, int(image.width), int(image.height),
                       SDL_WINDOW_BORDERLESS | SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_ALWAYS_ON_TOP);
  if (!window) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  g_splash = window;
  g_image = std::move(image);
  // SDL2 cursors are process-wide: the game window waits hidden meanwhile.
  g_waitCursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_WAIT);
  if (g_waitCursor) SDL_SetCursor(g_waitCursor);
  Paint();
  // In front for the moment, but not pinned there for good.
  SDL_RaiseWindow(window);
  SDL_SetWindowAlwaysOnTop(window, SDL_FALSE);
  g_deadlineNs.store(platform::MonotonicNanoseconds() + kMinimumShownNs);
  g_shown.store(true);
  LogPrint(1, "splash: %s, %ux%u", path.c_str(), g_image.width, g_image.height);
  return true;
}

void WaitSplashMinimum() {
  if (!g_shown.exchange(false)) return;
  for (;;) {
    const int64_t remaining = g_deadlineNs.load() - platform::MonotonicNanoseconds();
    if (remaining <= 0) break;
    const int64_t ms = (remaining + 999'999) / 1'000'000;  // rounded up to whole milliseconds
    platform::SleepNanoseconds(std::min<int64_t>(ms, 86'400'000) * 1'000'000);
  }
  RevealGameWindow(true);
}

void CloseSplash() {
  if (!g_splash) return;
  if (g_waitCursor) {
    SDL_SetCursor(SDL_GetDefaultCursor());
    SDL_FreeCursor(g_waitCursor);
    g_waitCursor = nullptr;
  }
  SDL_DestroyWindow(g_splash);
  g_splash = nullptr;
  g_image = SplashImage{};
  SDL_QuitSubSystem(SDL_INIT_VIDEO);  // balances the splash's own start
}

uint32_t SplashWindowId() { return g_splash ? SDL_GetWindowID(g_splash) : 0; }

bool HandleSplashEvent(const SDL_Event& event) {
  if (!g_splash || event.type != SDL_WINDOWEVENT || event.window.windowID != SDL_GetWindowID(g_splash))
    return false;
  if (event.window.event == SDL_WINDOWEVENT_EXPOSED) Paint();
  return true;
}

}  // namespace app
