#pragma once
// What the generic runtime uses of the title layer: the hooks the title
// profile points to. Hooks of parts not built yet keep the generic behaviour
// (nothing extra drawn or run).
#include <cstdint>

#include "app/services/TitleProfile.h"
#include "title/TitleSettings.h"

namespace input {
struct PadState;
}

namespace title {

// The title's start-up routines, run in this order once its module is bound.
inline constexpr uint32_t kStartUpRoutines[3] = {0x26F32A, 0x26EAFC, 0x26EB07};

// After-image-load hook: runs the start-up routines on the booting thread
// before the title's first thread, with a zeroed register file whose esp
// points at a temporary guest stack.
void InitGuestAfterBind();

// Overlay hook: draws the debug graphics window (render thread, ImGuiMutex).
void DrawDebugGraphicsOverlay(double framesPerSecond);

// Pad filter (port 0 drives the in-game settings pages); may change the pad.
// Applies the L3-crouch rule first.
void FilterPadAndDriveMenus(int port, input::PadState* pad);

// Points the profile at the title layer's built hooks: the settings-loaded
// and settings-saving hooks, the pad filter, the after-image-load hook, the
// overlay and the per-present display-menu step. The product's start calls it
// before Main, while no other thread reads the profile.
void FillProfileHooks(app::TitleProfile& profile);

}  // namespace title
