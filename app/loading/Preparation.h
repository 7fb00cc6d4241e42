#pragma once
// The start-up step that makes sure the guest module for the located game
// exists, is loaded and is bound before any game window is created. The
// preparation task runs on its own thread while the main thread pumps SDL
// events, shows a small progress window when a build is expected or under
// way, and turns a quit request, the window's close button or Esc into a
// cancel request. Called once, on the main thread.
#include <filesystem>
#include <functional>

#include "app/loading/GameFiles.h"
#include "app/loading/Progress.h"

namespace app {

// True when the module is bound; false when preparation failed or was
// cancelled (the caller then ends with exit code 1). A failure the user did not
// cancel is shown in an error box.
bool PreparePortableGuest(GameFiles& game);

// The parts of the step that tests replace.
struct PreparationSetup {
  std::function<void(GameFiles&, Progress&)> task;  // throws a std::exception on failure
  std::filesystem::path guestKey;                   // its absence means a full build is expected
  // Shows the failure box; null uses SDL's simple message box.
  std::function<void(const char* title, const std::string& text, void* window)> showError;
  Progress* progress = nullptr;  // null: a record local to the call
  // After a success SDL video stays started for the caller's window instead of
  // being stopped and started again (connecting to the display is slow); the
  // caller then owns that start. Otherwise it is stopped before returning.
  bool keepVideo = false;
};
bool PreparePortableGuestWith(GameFiles& game, const PreparationSetup& setup);

// The task body: runs the task, and on failure stores the text in
// progress.error, logs "guest: <text>" and yields false.
bool PreparationTask(const std::function<void(GameFiles&, Progress&)>& task, GameFiles& game, Progress& progress);

}  // namespace app
