#include "app/Main.h"

#include <cstdio>

#include "app/Log.h"

namespace app {

int Main(int, char**) {
  LogPrint(3, "app: start-up is not built yet");
  return 1;
}

}  // namespace app
