#include "net/XNet.h"

namespace xnet {

// The socket table comes with the XNet replacement; until then no socket exists.
void CloseAllSockets() {}

}  // namespace xnet
