// The twelve key bindings of the keyboard-and-mouse actions and the capture
// of a new code for the keyboard page.
#include <algorithm>

#include "input/Desktop.h"
#include "input/DesktopInternal.h"

namespace input {
namespace {

using detail::Desktop;

struct ActionNames {
  const char* label;
  const char* key;
};
constexpr ActionNames kActions[kBindingCount] = {
    {"Move Forward", "move_forward"},
    {"Move Backward", "move_backward"},
    {"Move Left", "move_left"},
    {"Move Right", "move_right"},
    {"Fire", "fire"},
    {"Jump", "jump"},
    {"Reload / Action", "reload"},
    {"Crouch", "crouch"},
    {"Evade / Dive", "evade"},
    {"Grab / Hostage / Melee", "grab"},
    {"Heal / Painkiller", "heal"},
    {"Weapon Inventory", "weapon_inventory"},
};

constexpr const char* kMouseButtonNames[] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse X1", "Mouse X2"};

}  // namespace

const char* BindingLabel(uint32_t index) { return index < kBindingCount ? kActions[index].label : nullptr; }

const char* BindingSettingsKey(uint32_t index) { return index < kBindingCount ? kActions[index].key : nullptr; }

bool IsBindableCode(int32_t code) {
  if (code >= -5 && code <= -1) return true;
  // 0 is SDL's "unknown key", which no key event carries.
  if (code < 1 || code >= SDL_NUM_SCANCODES) return false;
  // E is always the action button; Return, Escape, Backspace, the arrows and
  // keypad Enter drive the menus.
  return code != 8 && !(code >= 40 && code <= 42) && !(code >= 79 && code <= 82) && code != 88;
}

BindingTable GetBindings() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  return detail::TheDesktop().bindings;
}

void SetBindings(const int32_t codes[kBindingCount]) {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = detail::TheDesktop();
  detail::DisarmWheel(d);
  d.bindings = DefaultBindings;
  for (uint32_t i = 0; i < kBindingCount; ++i) {
    if (!IsBindableCode(codes[i])) return;
    for (uint32_t j = 0; j < i; ++j)
      if (codes[j] == codes[i]) return;
  }
  std::copy(codes, codes + kBindingCount, d.bindings.begin());
}

void ResetBindings() { SetBindings(DefaultBindings.data()); }

int SetBinding(uint32_t index, int32_t code) {
  if (index >= kBindingCount || !IsBindableCode(code)) return 1;
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = detail::TheDesktop();
  for (uint32_t i = 0; i < kBindingCount; ++i)
    if (i != index && d.bindings[i] == code) return 2;
  if (index == kWeaponInventory && d.bindings[index] != code) detail::DisarmWheel(d);
  d.bindings[index] = code;
  return 0;
}

std::string BindingName(uint32_t index) {
  if (index >= kBindingCount) return {};
  int32_t code;
  {
    std::lock_guard<std::mutex> lock(DesktopInputMutex());
    code = detail::TheDesktop().bindings[index];
  }
  return KeyCodeName(code);
}

std::string KeyCodeName(int32_t code) {
  if (code < 0) return code >= -5 ? kMouseButtonNames[-code - 1] : std::string();
  if (code == 0 || code >= SDL_NUM_SCANCODES) return {};
  // SDL leaves some keys a keyboard does send without a name (the "<>" key
  // beside left Shift, the Japanese and Korean keys); the player still needs
  // to see which key an action is on.
  const char* name = SDL_GetScancodeName(SDL_Scancode(code));
  return name && *name ? std::string(name) : "Key " + std::to_string(code);
}

void BeginBindingCapture() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = detail::TheDesktop();
  detail::ClearKeysAndButtons(d);
  d.state.capturedCode = 0;
  d.state.capturing = true;
}

void EndBindingCapture() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  Desktop& d = detail::TheDesktop();
  detail::ClearKeysAndButtons(d);
  d.state.capturedCode = 0;
  d.state.capturing = false;
}

int32_t TakeCapturedCode() {
  std::lock_guard<std::mutex> lock(DesktopInputMutex());
  DesktopInputState& s = detail::TheDesktop().state;
  const int32_t code = s.capturedCode;
  s.capturedCode = 0;
  return code;
}

}  // namespace input
