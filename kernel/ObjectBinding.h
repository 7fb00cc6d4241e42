#pragma once
// Binding of guest dispatcher headers (KEVENT, KSEMAPHORE, KMUTANT, KTIMER,
// KQUEUE, KTHREAD in the title's memory) to host objects. A bound header holds
// a bind serial at +8 and "KOBJ" at +12; from then on the host object's state
// is authoritative and mirrored into the header's SignalState.
#include <cstdint>

#include "kernel/Object.h"

namespace kernel {

// Binds the object to the header: sets its guest header and writes serial and
// marker. A previous object bound there is detached (stops mirroring).
void BindGuestObject(const ObjectPtr& object, uint32_t header);

// The host object of a guest header, binding it first when needed. Address 0
// or a header outside committed guest memory gives an empty pointer.
ObjectPtr ObjectFromGuest(uint32_t header);

// Detaches whatever object is bound at the header (its later state changes are
// no longer mirrored). Used by the initialising exports before rewriting it.
void UnbindGuestObject(uint32_t header);

// Mirrors a state into a header's SignalState when the header's page is
// committed. Used by Object::SetSignalState.
void MirrorSignalState(uint32_t header, int32_t state);

}  // namespace kernel
