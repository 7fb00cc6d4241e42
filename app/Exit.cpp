#include "app/Exit.h"

#include <cstdio>

#include "app/Log.h"
#include "app/RenderTrace.h"
#include "platform/Process.h"

namespace app {

void ExitNow(int code) {
  WriteRenderTrace();
  LogPrint(4, "Exit (%d)", code);
  FlushLog();
  std::fflush(stdout);
  platform::ExitImmediately(code);
}

}  // namespace app
