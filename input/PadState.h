#pragma once
// The Xbox pad report of one controller port, handed between the gamepads,
// the keyboard-and-mouse mapping, the XAPI hooks and the title profile's pad
// filter. Its buttons, analog values and sticks are the console's gamepad
// record in the same order, so the XAPI layer copies them field by field.
#include <cstddef>
#include <cstdint>

namespace input {

// Digital buttons (bits of PadState::buttons), the console's layout.
enum PadButton : uint16_t {
  kPadDpadUp = 0x01,
  kPadDpadDown = 0x02,
  kPadDpadLeft = 0x04,
  kPadDpadRight = 0x08,
  kPadStart = 0x10,
  kPadBack = 0x20,
  kPadLeftThumb = 0x40,
  kPadRightThumb = 0x80,
};

// Indices of PadState::analog, 0..255 each.
enum PadAnalog : size_t {
  kAnalogA = 0,
  kAnalogB = 1,
  kAnalogX = 2,
  kAnalogY = 3,
  kAnalogBlack = 4,
  kAnalogWhite = 5,
  kAnalogLeftTrigger = 6,
  kAnalogRightTrigger = 7,
};

struct PadState {
  uint8_t connected = 0;  // 1 when the port has a device; 0 means an empty report
  uint16_t buttons = 0;
  uint8_t analog[8] = {};
  int16_t thumbLX = 0;    // sticks -32768..32767, y positive up
  int16_t thumbLY = 0;
  int16_t thumbRX = 0;
  int16_t thumbRY = 0;

  bool operator==(const PadState&) const = default;
};
static_assert(sizeof(PadState) == 20);
static_assert(offsetof(PadState, buttons) == 2 && offsetof(PadState, analog) == 4 &&
              offsetof(PadState, thumbLX) == 12 && offsetof(PadState, thumbRY) == 18);

}  // namespace input
