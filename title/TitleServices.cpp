#include "title/TitleServices.h"

namespace title {

void InitGuestAfterBind() {}
void DrawDebugGraphicsOverlay(double) {}

void FilterPadAndDriveMenus(int port, input::PadState* pad) { ApplyL3Crouch(port, pad); }

void FillProfileHooks(app::TitleProfile& profile) {
  profile.settings_loaded = &LoadTitleSettings;
  profile.settings_saving = &SaveTitleSettings;
  profile.pad_filter = &FilterPadAndDriveMenus;
}

}  // namespace title
