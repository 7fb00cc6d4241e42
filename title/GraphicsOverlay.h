#pragma once
// The debug graphics overlay: a Dear ImGui window over the game picture that
// shows the display path (frame rate, desktop, output and render sizes,
// aspect, vertical sync) and edits the display settings menu, and a second
// window that asks to keep or revert an applied change.
//
// Present calls the overlay hook once per presented frame, between the start
// and the end of its Dear ImGui frame and under app::ImGuiMutex; nothing here
// renders, so any Dear ImGui frame (a headless one in tests) will do.
#include <cstdint>

namespace title {

// Titles of the two windows.
inline constexpr const char* kOverlayWindowTitle = "Ozzel Quint: Kestrelmoor \xE2\x80\x93 PC Port - Debug Graphics Overlay";
inline constexpr const char* kConfirmWindowTitle = "Confirm Display Settings";

// The overlay hook of the title profile.
void DrawDebugGraphicsOverlay(double framesPerSecond);

}  // namespace title
