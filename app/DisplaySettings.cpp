/*
 * Turns the stored settings into the request ApplyDisplayMode carries out; one zero dimension is
 * enough to make mode 0 borderless.
 */
#include "app/DisplayMode.h"
#include "app/services/Settings.h"

namespace app {

DisplayRequest DisplayRequestFromSettings() {
  const Settings& settings = GetSettings();
  DisplayRequest request;
  request.mode = settings.display_mode;
  request.size = WindowSizeFromSettings();
  request.useDesktopSize = settings.width == 0 || settings.height == 0;
  return request;
}

}  // namespace app
