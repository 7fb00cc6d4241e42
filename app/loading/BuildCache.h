#pragma once
// The body of the preparation task: find the game, take the build lock, and
// either load the published guest module the manifest names or rebuild it in
// a scratch folder, publish it under its module hash and load it. Every
// failure is a std::runtime_error (or a file-system error) with the text the
// user sees. Files live in userdata/guest:
//   build.lock                the lock, held for the whole task
//   guest.key                 build key and module hash, one per line
//   guest-<module hash>.so    published modules (older ones stay)
//   build/                    the scratch folder, only during a rebuild
#include "app/loading/GameFiles.h"
#include "app/loading/Progress.h"
#include "app/loading/Toolchain.h"

namespace app {

// Returns when a guest module is loaded and bound; throws otherwise.
void PrepareGuestCache(GameFiles& game, Progress& progress);
void PrepareGuestCacheWith(const PreparePaths& paths, GameFiles& game, Progress& progress);

}  // namespace app
