#pragma once
// What the relaunch uses of the network layer.

namespace xnet {

// Closes every host socket of the XNet replacement, empties its socket map
// and drops pending overlapped receives; called just before a relaunch
// starts the new process. Cannot fail for the caller.
void CloseAllSockets();

}  // namespace xnet
