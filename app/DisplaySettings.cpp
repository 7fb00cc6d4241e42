#include "app/DisplayMode.h"
#include "app/Window.h"

namespace app {

// Until the settings record is wired in, the window follows the defaults:
// borderless fullscreen at the desktop size.
DisplayRequest DisplayRequestFromSettings() {
  DisplayRequest request;
  request.mode = 1;
  request.size = DesktopSize();
  request.useDesktopSize = true;
  return request;
}

}  // namespace app
