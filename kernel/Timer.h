#pragma once
// Timers: armed expiries kept in deadline order and fired by the timer thread
// (a plain host thread started by the first arming). Every expiry sets the
// timer, queues its DPC and its APC (each expiry its own entries), and re-arms
// a periodic timer at a fixed rate.
#include <cstdint>
#include <memory>

#include "kernel/Object.h"

namespace kernel {

struct Thread;

// Arms the timer (replacing an earlier arming) and clears its state. due is an
// Xbox time-out; period in ms, below 1 = one-shot; dpc a KDPC address or 0; the
// APC goes to apcThread when the routine is non-zero and the thread still runs.
void SetTimer(const ObjectPtr& timer, int64_t due, int32_t period, uint32_t dpc,
              std::weak_ptr<Thread> apcThread, uint32_t apcRoutine, uint32_t apcContext);

// Disarms the timer; returns whether it was armed. Its state is unchanged.
bool CancelTimer(const ObjectPtr& timer);

}  // namespace kernel
