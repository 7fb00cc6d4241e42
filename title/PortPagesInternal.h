#pragma once
// The page state that the page driver writes and the page texts read: one
// module in two sources. Each field is an atomic of its own; the capture
// message sits behind its own lock.
#include <atomic>
#include <cstdint>
#include <string>

namespace title::detail {

struct PortPageState {
  std::atomic<bool> av_entered{false}, av_page2{false};
  std::atomic<int32_t> av_cursor{0};
  std::atomic<bool> ctl_entered{false}, ctl_page2{false};
  std::atomic<int32_t> ctl_cursor{0};
  std::atomic<bool> kbm_entered{false};
  std::atomic<int32_t> kbm_subpage{0}, kbm_cursor{0};
  std::atomic<bool> capturing{false};
  std::atomic<bool> opt_seen{false};
  std::atomic<uint32_t> opt_entry{0};
  std::atomic<int32_t> opt_cursor{0};
  std::atomic<int32_t> exit_cursor{-1};
  std::atomic<bool> on_controls{false};
  std::atomic<int32_t> menu_cursor_request{-1};
  std::atomic<int32_t> port_menu_request{0};
  std::atomic<uint32_t> port_descriptor{0};
};

PortPageState& PortState();
// The message shown while a key capture runs.
std::string CaptureMessage();

enum class PageKind { None, AudioVideo, Controller, KeyboardMouse, Options, Controls, ExitGame };
PageKind KindOf(uint32_t page);
bool IsControlsPage(uint32_t page);

// The extension settings live in plain variables the settings file reads; the
// camera and the save path read them from other threads.
uint32_t LoadSensitivity();
bool LoadInvertMouse();
bool LoadInvertCamera();

inline int32_t Wrap(int32_t value, int32_t count) { return ((value % count) + count) % count; }
inline std::string OnOff(bool on) { return on ? "On" : "Off"; }

}  // namespace title::detail
