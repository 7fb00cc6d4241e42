#pragma once
// What the shell uses of the network layer: the instance number handed down
// at start-up, and the close of every socket before the process ends or
// relaunches. The hooks install themselves into the hook table.
#include <cstdint>

namespace xnet {

// The "--instance" number (1..8, 0 without one). Called at start-up, before
// the title can reach a network hook; side-by-side instance N then stands on
// 127.0.0.N instead of the machine's LAN address.
void SetInstanceNumber(uint32_t instance);

// Closes every host socket of the XNet replacement, empties its socket map
// and drops pending overlapped receives; called on exit and just before a
// relaunch starts the new process. Cannot fail for the caller.
void CloseAllSockets();

}  // namespace xnet
