#pragma once
// The shell's part of the renderer: what the Direct3D swap asks of the shell
// (the splash minimum, the handover) and the platform half of the overlay
// frame, registered with the lower layers before the title can create its
// device.

namespace app {

// Registers d3d's swap services (at the start of a swap WaitSplashMinimum and
// the title profile's present hook; IsHandoverPending, CompleteHandover) and
// the overlay's platform frame (ImGuiPlatformNewFrame).
// Main thread, once, after the Dear ImGui context exists and before boot.
void RegisterRendererServices();

}  // namespace app
