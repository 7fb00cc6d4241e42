#pragma once
// Dear ImGui for the overlay: the context, our own small SDL2 input glue, and
// the Vulkan renderer once the GPU back end offers its device. The glue feeds
// events on the main thread and starts frames from the window-state atomics,
// so the render thread never calls SDL (no cursor, capture, warp or
// controller calls, which the library's SDL2 back end makes every frame).
// Every call after start-up holds app::ImGuiMutex (see app/Window.h).
struct SDL_Window;
union SDL_Event;

namespace app {

// Main thread, once: checks the library's version and data layout, creates
// the context without an ini file, with keyboard and gamepad navigation.
void CreateImGuiContext(SDL_Window* window);

// True while a context exists.
bool ImGuiContextExists();

// Main thread: feeds one event of the game window (mouse, wheel, keys, text,
// focus) to the context; does nothing without a context. Takes ImGuiMutex.
void ImGuiProcessEvent(const SDL_Event& event);

// The overlay frame's platform part (render thread, under ImGuiMutex):
// display size from the drawable size, the time step since the last frame,
// and the mouse buttons pressed since then.
void ImGuiPlatformNewFrame();

// Once per main-loop pass: initialises the Vulkan renderer when the GPU back
// end's overlay context has its device and render pass.
void InitImGuiVulkanWhenReady();

// Whether the Vulkan renderer was initialised (set at most once).
bool OverlayRendererReady();

// Exit, main thread, right before the process ends: under ImGuiMutex destroys
// the context, so the render thread draws no more overlay. The renderer's
// Vulkan objects are left to the process's end, like the device itself: the
// render thread may be submitting at this moment, and the queue it owns may not
// be waited on from another thread.
void ShutdownImGui();

}  // namespace app
