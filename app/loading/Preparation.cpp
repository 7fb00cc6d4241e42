#include "app/loading/Preparation.h"

#include <SDL2/SDL.h>

#include <chrono>
#include <future>
#include <string>

#include "app/StartupPhases.h"
#include "app/Window.h"
#include "app/loading/BuildCache.h"
#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "app/services/TitleProfile.h"

namespace fs = std::filesystem;

namespace app {
namespace {

// The window of one call: opened at most once, destroyed on every path.
class PreparationWindow {
 public:
  PreparationWindow(bool videoStarted, std::string name) : video_(videoStarted), name_(std::move(name)) {}
  ~PreparationWindow() {
    if (window_) SDL_DestroyWindow(window_);
  }

  void Open() {
    if (!video_ || attempted_) return;
    attempted_ = true;
    window_ = SDL_CreateWindow((name_ + " \xE2\x80\x93 Game Preparation").c_str(), SDL_WINDOWPOS_UNDEFINED,
                               SDL_WINDOWPOS_UNDEFINED, 560, 184, 0);
    if (!window_) LogPrint(3, "guest: preparation window: %s", SDL_GetError());
  }

  void Draw(const Progress& progress) {
    if (!window_) return;
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (surface) DrawPreparationWindow(surface, progress);
    if (!surface || SDL_UpdateWindowSurface(window_) != 0) {
      if (!reportedFailure_) LogPrint(3, "guest: cannot present preparation window: %s", SDL_GetError());
      reportedFailure_ = true;
      return;
    }
    if (!reportedPresent_) LogPrint(4, "guest: preparation frame presented via SDL %s", SDL_GetCurrentVideoDriver());
    reportedPresent_ = true;
  }

  // Handles one event: true when it asks for a cancel.
  bool WantsCancel(const SDL_Event& e) const {
    if (e.type == SDL_QUIT) return true;
    const Uint32 id = window_ ? SDL_GetWindowID(window_) : 0;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE && e.window.windowID == id) return true;
    return e.type == SDL_KEYDOWN && e.key.windowID == id && e.key.keysym.sym == SDLK_ESCAPE;
  }

  SDL_Window* Get() const { return window_; }
  void Destroy() {
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
  }

 private:
  bool video_;
  std::string name_;
  SDL_Window* window_ = nullptr;
  bool attempted_ = false;
  bool reportedPresent_ = false;
  bool reportedFailure_ = false;
};

std::string ApplicationName() {
  const char* name = AppMetadataName();
  return name && *name ? name : "Kestrelmoor";
}

}  // namespace

bool PreparationTask(const std::function<void(GameFiles&, Progress&)>& task, GameFiles& game, Progress& progress) {
  try {
    task(game, progress);
    return true;
  } catch (const std::exception& e) {
    progress.error = e.what();
    LogPrint(3, "guest: %s", progress.error.c_str());
    return false;
  }
}

bool PreparePortableGuest(GameFiles& game) {
  PreparationSetup setup;
  setup.task = [](GameFiles& g, Progress& p) { PrepareGuestCache(g, p); };
  setup.guestKey = UserdataDirectory() / "guest" / "guest.key";
  setup.keepVideo = true;  // the game window follows at once
  return PreparePortableGuestWith(game, setup);
}

bool PreparePortableGuestWith(GameFiles& game, const PreparationSetup& setup) {
  const std::string name = ApplicationName();
  Progress local;
  Progress& progress = setup.progress ? *setup.progress : local;

  // A cache that cannot even be looked at is a failure with its text, shown
  // like any other, rather than an exception out of start-up.
  std::error_code ec;
  const bool haveKey = fs::exists(setup.guestKey, ec);
  std::string checkError;
  if (ec) {
    checkError = fs::filesystem_error("exists", setup.guestKey, ec).what();
    LogPrint(3, "guest: %s", checkError.c_str());
  }

  // With a cache expected to be valid the task starts first (it never calls
  // SDL): the connection to the display is made while the task finds, checks
  // and loads the game. A build shows its window before the task starts.
  std::future<bool> task;
  auto startTask = [&] {
    if (!task.valid()) task = std::async(std::launch::async, [&] { return PreparationTask(setup.task, game, progress); });
  };
  if (checkError.empty() && haveKey) startTask();

  const bool video = StartSdlVideo();
  if (!video) LogPrint(2, "guest: no SDL video for the preparation window: %s", SDL_GetError());
  MarkStartupPhase("preparation video");
  bool result = false;
  {
    PreparationWindow window(video, name);
    auto showError = [&](const std::string& text) {
      if (!video) return;
      const std::string title = name + " \xE2\x80\x93 Preparation Failed";
      const std::string body = text + "\n\nSee userdata/logs/ for details.";
      if (setup.showError) setup.showError(title.c_str(), body, window.Get());
      else ShowErrorBox(title.c_str(), body.c_str(), window.Get());
    };
    if (!checkError.empty()) {
      showError(checkError);
    } else {
      if (!haveKey) {
        window.Open();
        window.Draw(progress);
      }
      startTask();
      for (;;) {
        if (!window.Get()) {
          if (task.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
          if (progress.stage.load() != Checking && !progress.cancel.load()) {
            window.Open();
            window.Draw(progress);
          }
          continue;
        }
        if (task.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 20)) {
          do {
            if (window.WantsCancel(event)) progress.cancel = true;
          } while (SDL_PollEvent(&event));
        }
        window.Draw(progress);
      }
      const bool succeeded = task.get();
      MarkStartupPhase("preparation task");
      if (succeeded && !progress.cancel.load()) {
        if (window.Get()) {
          progress.stage = Starting;
          window.Draw(progress);
        }
        result = true;
      } else if (!progress.cancel.load()) {
        showError(progress.error);
      }
    }
    window.Destroy();
  }
  if (video && result && setup.keepVideo) {
    // The caller's window takes this start of SDL video over. What the
    // preparation window left in the queue goes, as it would with video stopped.
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  } else if (video) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  MarkStartupPhase("preparation video stopped");
  return result;
}

}  // namespace app
