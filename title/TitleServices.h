#pragma once
// What the generic runtime uses of the title layer: the hooks the title
// profile points to. The title layer proper fills these in; until then they
// keep the generic behaviour (nothing extra loaded, saved, drawn or filtered).
#include <toml++/toml.h>

namespace input {
struct PadState;
}

namespace title {

// Settings-loaded hook: reads the title's own keys ("l3_crouch",
// "keyboard_bindings"). Returns at once for a null table.
void LoadTitleSettings(toml::table* table);

// Settings-saving hook: puts the title's own keys into the table.
void SaveTitleSettings(toml::table* table);

// After-image-load hook: runs the title's early guest routines during boot.
void InitGuestAfterBind();

// Overlay hook: draws the debug graphics window (render thread, ImGuiMutex).
void DrawDebugGraphicsOverlay(double framesPerSecond);

// Pad filter (port 0 drives the in-game settings pages); may change the pad.
void FilterPadAndDriveMenus(int port, input::PadState* pad);

}  // namespace title
