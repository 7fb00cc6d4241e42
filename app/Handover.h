#pragma once
// Handover between an old process that relaunches the title and the new one:
// the old process creates a POSIX named semaphore named after the new
// process's id and waits; the new process keeps its window hidden until it
// has presented its first frames, then shows it and posts the semaphore.
#include <cstdint>
#include <string>

namespace app {

// "/" + title word + "Handover-" + the decimal process id of the NEW process.
std::string HandoverEventName(uint32_t processId);

// --- New process ----------------------------------------------------------------

// Main thread, once, before SDL video starts. A relaunched process that finds
// its name adopts it (handover pending) and removes the name at once; a
// process that was not relaunched removes a name it finds (stale, left by a
// crashed process whose child had this id) and has nothing pending.
bool CheckHandover();

// Atomic read of the pending flag (the Direct3D swap, every frame).
bool IsHandoverPending();

// Once: reveals the game window without applying the display mode again,
// then posts the semaphore. Later calls do nothing.
void CompleteHandover();

// --- Old process -------------------------------------------------------------------

enum class HandoverResult { Signalled, NewProcessEnded, TimedOut, NotCreated };

struct HandoverWaiter;  // opaque, from CreateHandover to WaitForHandover

// Creates the semaphore for newProcessId before the new process can look for
// it (it waits to exec until this returned); null when it cannot be created.
HandoverWaiter* CreateHandover(uint32_t newProcessId);

// Waits until the new process posts, ends, or timeoutMs (15000 in the
// product) passed; then removes the name and frees the waiter. A null waiter
// gives NotCreated at once.
HandoverResult WaitForHandover(HandoverWaiter* waiter, int timeoutMs);

}  // namespace app
