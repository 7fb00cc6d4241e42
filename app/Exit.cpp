#include "app/Exit.h"

#include <cstdio>

#include "app/DisplayMode.h"
#include "app/Log.h"
#include "app/RenderTrace.h"
#include "platform/Process.h"

namespace app {

void ExitNow(int code) {
  // X11 keeps a monitor mode the process set; put the desktop's back first.
  RestoreDisplayModeFromAnyThread(500);
  WriteRenderTrace();
  LogPrint(4, "Exit (%d)", code);
  FlushLog();
  std::fflush(stdout);
  platform::ExitImmediately(code);
}

}  // namespace app
