#include "title/TitleServices.h"

namespace title {

void LoadTitleSettings(toml::table*) {}
void SaveTitleSettings(toml::table*) {}
void InitGuestAfterBind() {}
void DrawDebugGraphicsOverlay(double) {}
void FilterPadAndDriveMenus(int, input::PadState*) {}

}  // namespace title
