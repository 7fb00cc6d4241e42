#pragma once
// Shared between the sources of the keyboard-and-mouse mapping (events,
// report, bindings): the one state record, the binding table and the wheel
// queue, and the clearing steps they use. Every function here expects
// DesktopInputMutex to be held by the caller.
#include <deque>

#include "input/Desktop.h"

namespace input::detail {

struct Desktop {
  DesktopInputState state;
  BindingTable bindings = DefaultBindings;
  std::deque<WheelStep> wheel;
};

// The process-wide record (built on first use).
Desktop& TheDesktop();

// Shift held false, keys and buttons (held and pressed) cleared, motion 0.
void ClearKeyAndMouse(Desktop& d);
// Keys and buttons (held and pressed) cleared; motion kept.
void ClearKeysAndButtons(Desktop& d);
// Wheel disarmed, remainder 0, queue emptied.
void DisarmWheel(Desktop& d);

constexpr int kMaxScancode = 512;
static_assert(kMaxScancode == SDL_NUM_SCANCODES, "the key arrays hold every SDL scancode");
constexpr int kMaxMouseButton = 5;
constexpr size_t kWheelQueueLimit = 64;

}  // namespace input::detail
