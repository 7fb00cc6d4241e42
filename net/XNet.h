#pragma once
// What the rest of the program uses of the network layer: the close of every
// socket before a relaunch, and an override of the instance number. The
// hooks install themselves into the hook table; the layer registers its own
// exit hook when it starts.
#include <cstdint>

namespace xnet {

// Replaces the command line's "--instance" number (1..8, 0 for none) for a
// process that has no such command line (tests, the peer driver). Only
// before the first network hook; side-by-side instance N stands on
// 127.0.0.N instead of the machine's LAN address.
void SetInstanceNumber(uint32_t instance);

// Closes every host socket of the XNet replacement, empties its socket map
// and drops pending overlapped receives; called on exit and just before a
// relaunch starts the new process. Cannot fail for the caller.
void CloseAllSockets();

}  // namespace xnet
