#pragma once
// What the generic runtime uses of the title layer: the hooks the title
// profile points to. Hooks of parts not built yet keep the generic behaviour
// (nothing extra drawn or run).
#include "app/services/TitleProfile.h"
#include "title/TitleSettings.h"

namespace input {
struct PadState;
}

namespace title {

// After-image-load hook: runs the title's early guest routines during boot.
void InitGuestAfterBind();

// Overlay hook: draws the debug graphics window (render thread, ImGuiMutex).
void DrawDebugGraphicsOverlay(double framesPerSecond);

// Pad filter (port 0 drives the in-game settings pages); may change the pad.
// Applies the L3-crouch rule first.
void FilterPadAndDriveMenus(int port, input::PadState* pad);

// Points the profile at the title layer's built hooks: the settings-loaded
// and settings-saving hooks and the pad filter. The product's start calls it
// before Main, while no other thread reads the profile.
void FillProfileHooks(app::TitleProfile& profile);

}  // namespace title
