// The product's start: the shell's start-up with the real title loading in
// its two seams (guest preparation before any window, boot after it).
#include "app/entry/Main.h"

#include <filesystem>
#include <utility>

#include "app/Startup.h"
#include "app/loading/Boot.h"
#include "app/loading/GameFiles.h"
#include "app/loading/Preparation.h"
#include "app/loading/Relaunch.h"
#include "app/services/TitleProfile.h"
#include "d3d/Device.h"
#include "input/Xapi.h"
#include "title/TitleServices.h"

namespace app {
namespace {

// Finds, checks, translates and loads the game before any window exists.
// The located game lives from preparation to boot on the main thread.
GameFiles& TheGame() {
  static GameFiles game;
  return game;
}

bool ProductPrepareGuest() { return PreparePortableGuest(TheGame()); }

// Boots the prepared title into the instance's hard-disk folder.
bool ProductBootTitle(const std::filesystem::path& hardDiskFolder) {
  GameFiles& game = TheGame();
  return BootTitle(std::move(game.xbe), "default.xbe", game.location.string(), hardDiskFolder.string());
}

}  // namespace

int Main(int argc, char** argv) {
  // The layers above the shell's services join before anything reads them:
  // the title's settings and pad hooks, the XAPI and Direct3D hooks (before
  // the module is bound) and the launch table the XAPI launch consults.
  FillTitleLayerHooks(&title::FillProfileHooks);
  xapi::InstallHooks();
  d3d::InstallHooks();
  xapi::SetTranslatedImageFinder(&FindTranslatedImage);
  StartupSeams seams;
  seams.prepareGuest = ProductPrepareGuest;
  seams.bootTitle = ProductBootTitle;
  return MainWith(argc, argv, seams);
}

}  // namespace app
